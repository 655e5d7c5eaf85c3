// The link's routines (WaitForReply, ReadByte, SendByte) and their reply-wait rules, on an
// in-memory line whose clock moves only when a read waits; the progress's percentage; the log of
// strings.
#include "MemoryComPort.h"

#include "link/Link.h"

#include <gtest/gtest.h>

namespace {

class LinkRoutinesTest : public testing::Test {
protected:
    void SetUp() override {
        Port.Open();
        Link.ComPort = &Port;
        Link.Log = &Log;
        Link.Clock = &Clock;
        Link.ProcessMessages = [this] { ++EventsServed; };
    }
    // Puts the start of the test at ms milliseconds into a clock second.
    void StartAt(int ms) { Line.EpochMs = 1'700'000'000'000 + ms; }

    TMemoryLine Line;
    TComPort Port{std::make_unique<TMemoryComPort>(Line)};
    TStringsLog Log;
    TMemoryClock Clock{Line};
    TLink Link;
    int EventsServed = 0;
};

TEST_F(LinkRoutinesTest, StrayBytesBeforeTheReplyInTheSameSecondLeaveNoTrace) {
    StartAt(100);
    Line.Deliver(0, {0x78, 0x79, 'K'});
    EXPECT_TRUE(WaitForReply(Link, 'K', 1));
    EXPECT_TRUE(Log.Lines.empty());
    EXPECT_TRUE(Line.Written.empty());
}

TEST_F(LinkRoutinesTest, StrayByteAfterTheFirstSecondEndsAOneSecondWait) {
    StartAt(900);
    Line.Deliver(200, {0x78, 'K'}); // the clock second has turned when they come
    EXPECT_FALSE(WaitForReply(Link, 'K', 1));
    EXPECT_EQ(Line.NowMs, 200);
    EXPECT_EQ(Line.Incoming.size(), 1u) << "the wait must end before it reads the 'K'";
}

TEST_F(LinkRoutinesTest, RetryMovesTheDeadlineFromThePreviousDeadline) {
    StartAt(0);
    Line.Deliver(2000, {'R'});
    EXPECT_FALSE(WaitForReply(Link, 'A', 5));
    EXPECT_EQ(Log.Lines, (std::vector<std::string>{"Retrying", ""}));
    EXPECT_EQ(Line.NowMs, 10000); // base + 5 + 5 seconds
}

TEST_F(LinkRoutinesTest, RetriesAddUp) {
    StartAt(0);
    Line.Deliver(0, {'R'});
    Line.Deliver(100, {'R'});
    Line.Deliver(2500, {'K'}); // inside base + 1 + 1 + 1 seconds
    EXPECT_TRUE(WaitForReply(Link, 'K', 1));
    EXPECT_EQ(Log.Lines, (std::vector<std::string>{"Retrying", "", "Retrying", ""}));
}

TEST_F(LinkRoutinesTest, ErrorByteEndsTheWaitAtOnce) {
    StartAt(0);
    Line.Deliver(300, {'E', 'F'});
    EXPECT_FALSE(WaitForReply(Link, 'F', 1));
    EXPECT_EQ(Log.Lines, (std::vector<std::string>{"Writing error"}));
    EXPECT_EQ(Line.NowMs, 300);
}

TEST_F(LinkRoutinesTest, ZeroByteIsTakenForSilence) {
    StartAt(0);
    Line.Deliver(100, {0x00});
    EXPECT_FALSE(WaitForReply(Link, 'K', 1));
    EXPECT_TRUE(Log.Lines.empty());
    EXPECT_EQ(Line.NowMs, 1100);
}

TEST_F(LinkRoutinesTest, SilentWaitEndsWithinASecondOfItsLength) {
    for (const int startMs : {0, 500, 999}) {
        SCOPED_TRACE(startMs);
        Line.NowMs = 0;
        StartAt(startMs);
        EXPECT_FALSE(WaitForReply(Link, 'A', 5));
        EXPECT_GE(Line.NowMs, 4000);
        EXPECT_LE(Line.NowMs, 6000);
    }
}

TEST_F(LinkRoutinesTest, ZeroSecondsStillReadsOnce) {
    StartAt(0);
    Line.Deliver(300, {'K'});
    EXPECT_TRUE(WaitForReply(Link, 'K', 0));
    EXPECT_FALSE(WaitForReply(Link, 'K', 0));
    EXPECT_EQ(Line.Reads, 2);
}

TEST_F(LinkRoutinesTest, EventsAreServedBeforeEveryRead) {
    StartAt(0);
    EXPECT_FALSE(WaitForReply(Link, 'A', 3));
    EXPECT_EQ(Line.Reads, 3);
    EXPECT_EQ(EventsServed, 3);
}

TEST_F(LinkRoutinesTest, ReadByteWaitsItsLimitAndReturnsZeroOnSilence) {
    EXPECT_EQ(ReadByte(Link, 1), 0);
    EXPECT_EQ(Line.NowMs, 1000);
    EXPECT_EQ(Port.Timeouts->ReadTotalConstant(), 1000);
    Line.Deliver(1500, {0x5A});
    EXPECT_EQ(ReadByte(Link, 2), 0x5A);
    EXPECT_EQ(Port.Timeouts->ReadTotalConstant(), 2000);
    EXPECT_EQ(EventsServed, 0);
}

TEST_F(LinkRoutinesTest, SendByteDiscardsUnreadInputAndSendsTheLowByte) {
    Line.Deliver(0, {'A', 'A'});
    SendByte(Link, 0x151);
    EXPECT_EQ(Line.Written, (std::vector<std::uint8_t>{0x51}));
    EXPECT_TRUE(Line.Incoming.empty());
}

TEST(ProgressPercentTest, PercentIsTruncatedAndExactPast32Bits) {
    EXPECT_EQ(ProgressPercent(64, 100), 64u);
    EXPECT_EQ(ProgressPercent(64, 128), 50u);
    EXPECT_EQ(ProgressPercent(128, 128), 100u);
    EXPECT_EQ(ProgressPercent(64, 32768), 0u);
    // 5 GiB: 32-bit arithmetic would wrap both the size and bytes * 100.
    const std::uint64_t size = 5ULL << 30;
    EXPECT_EQ(ProgressPercent(size / 2, size), 50u);
    EXPECT_EQ(ProgressPercent(size - 64, size), 99u);
    EXPECT_EQ(ProgressPercent(size, size), 100u);
}

TEST(StringsLogTest, ReplaceLastOnAnEmptyLogAppends) {
    TStringsLog log;
    log.ReplaceLast("Completed: 1%");
    log.Append("");
    log.ReplaceLast("Completed: 2%");
    EXPECT_EQ(log.Lines, (std::vector<std::string>{"Completed: 1%", "Completed: 2%"}));
}

} // namespace
