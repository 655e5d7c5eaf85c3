// SendFile's first wait for "A", whose length the caller chooses, and a caller that abandons the
// upload from its event hand-over. On an in-memory line with a simulated clock.
#include "MemoryComPort.h"

#include "link/Link.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

class SendFileTest : public testing::Test {
protected:
    void SetUp() override {
        Port.SetPort("mem");
        Link.ComPort = &Port;
        Link.Log = &Log;
        Link.Clock = &Clock;
    }

    TMemoryLine Line;
    TComPort Port{std::make_unique<TMemoryComPort>(Line)};
    TStringsLog Log;
    TMemoryClock Clock{Line};
    TLink Link;
};

class AnnounceWaitTest : public SendFileTest, public testing::WithParamInterface<int> {};

const std::vector<std::string> TimeoutLines = {"Port opened", "Waiting for bootloader...",
                                               "Connection timeout", "Port closed"};

TEST_F(SendFileTest, AnnounceWaitDefaultsToFiveSeconds) {
    EXPECT_EQ(Link.AnnounceWait, AnnounceWaitSeconds);
    EXPECT_EQ(AnnounceWaitSeconds, 5);
}

TEST_P(AnnounceWaitTest, SilentDeviceTimesOutAfterTheChosenWait) {
    const int seconds = GetParam();
    Link.AnnounceWait = seconds;
    SendFile(Link, "");
    EXPECT_EQ(Log.Lines, TimeoutLines);
    // The deadline counts whole clock seconds: up to a second less than asked.
    EXPECT_GE(Line.NowMs, (seconds - 1) * 1000);
    EXPECT_LE(Line.NowMs, seconds * 1000);
    EXPECT_FALSE(Line.IsOpen);
}

TEST_P(AnnounceWaitTest, AnnouncementJustBeforeTheDeadlineIsTaken) {
    const int seconds = GetParam();
    Link.AnnounceWait = seconds;
    Line.EpochMs = 1'700'000'000'000; // on a whole second, so the deadline is exact
    Line.Deliver(seconds * 1000 - 500, {'A'});
    SendFile(Link, "");
    ASSERT_GE(Log.Lines.size(), 3u);
    EXPECT_EQ(Log.Lines[2], "Connection timeout") << "no K follows the A";
    EXPECT_EQ(Line.Written, (std::vector<std::uint8_t>{'Q'}));
}

INSTANTIATE_TEST_SUITE_P(Seconds, AnnounceWaitTest, testing::Values(1, 5, 30),
                         [](const auto& info) { return std::to_string(info.param) + "s"; });

TEST_F(SendFileTest, EventHandOverThatThrowsReleasesThePort) {
    int served = 0;
    Link.ProcessMessages = [&] {
        if (++served == 3)
            throw std::runtime_error("stop");
    };
    EXPECT_THROW(SendFile(Link, ""), std::runtime_error);
    EXPECT_FALSE(Port.Connected());
    EXPECT_FALSE(Line.IsOpen);
    EXPECT_EQ(Log.Lines, (std::vector<std::string>{"Port opened", "Waiting for bootloader..."}));
}

} // namespace
