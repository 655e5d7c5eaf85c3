// Which bytes on a line are a bootloader's announcement: an "A" that stands alone, timed as the
// bytes came.
#include "NamedRow.h"
#include "line/Announcement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TClock = TAnnouncementRule::TClock;

// Bytes as one read gave them, at a time after the start.
struct TRead {
    std::string Bytes;
    TClock::duration At;
};

struct TRuleCase {
    const char* Name;
    long Rate;
    std::vector<TRead> Reads;
    bool Announces;
    // Asked before every read; else only after the last, as after a read that came late.
    bool AskedBetween = true;
};

using kivo_test::PrintTo;

class AnnouncementRuleTest : public testing::TestWithParam<TRuleCase> {};

// As a listener reads: before each read it asks whether an announcement stands by then; after
// the last, once the line has stayed quiet a second.
TEST_P(AnnouncementRuleTest, AnnouncesOnlyAnALone) {
    const TRuleCase& c = GetParam();
    TAnnouncementRule rule(c.Rate);
    const TClock::time_point start{};
    bool announced = false;
    for (const TRead& read : c.Reads) {
        if (c.AskedBetween)
            announced = announced || rule.Announced(start + read.At);
        rule.Heard(reinterpret_cast<const std::uint8_t*>(read.Bytes.data()), read.Bytes.size(),
                   start + read.At);
    }
    announced = announced || rule.Announced(start + c.Reads.back().At + 1s);
    EXPECT_EQ(announced, c.Announces);
}

// A read of each byte of text, a character time at 57600 bit/s apart, from at.
std::vector<TRead> Trickle(const std::string& text, TClock::duration at) {
    std::vector<TRead> reads;
    for (const char c : text) {
        reads.push_back({std::string(1, c), at});
        at += 174us;
    }
    return reads;
}

std::vector<TRuleCase> Cases() {
    std::vector<TRuleCase> cases = {
        {"OneA", 57600, {{"A", 0ms}}, true},
        {"AEvery100ms", 57600, {{"A", 0ms}, {"A", 100ms}, {"A", 200ms}}, true},
        {"AppTextInOneRead", 57600, {{"APP v1 READY\r\n", 0ms}}, false},
        {"AppTextEvery200ms",
         57600,
         {{"APP v1 READY\r\n", 0ms}, {"APP v1 READY\r\n", 200ms}, {"APP v1 READY\r\n", 400ms}},
         false},
        {"AThenLineEndACharacterLater", 57600, {{"A", 0ms}, {"\r\n", 174us}}, false},
        {"LineEndThenAACharacterLater", 57600, {{"\r\n", 0ms}, {"A", 174us}}, false},
        {"NoiseThenAAlone", 57600, {{"\x00\x55\x78", 0ms}, {"A", 50ms}}, true},
        {"AWellBeforeOtherBytes", 57600, {{"A", 0ms}, {"x", 60ms}}, true},
        // A byte past the guard does not take back an "A" that stood alone, even when it is
        // heard before anyone asked.
        {"AThenByteAfterGuardAtOnce", 57600, {{"A", 0ms}, {"x", 60ms}}, true, false},
        {"AAmongOtherBytes", 57600, {{"xAy", 0ms}}, false},
        // Bytes a few milliseconds apart are one text: a USB adapter hands them on in packets.
        {"AThenTextMillisecondsLater", 57600, {{"A", 0ms}, {"PP", 8ms}}, false},
        // At a slow rate a character takes longer: the guard grows with it.
        {"SlowLineTextAfterA", 1200, {{"A", 0ms}, {"\n", 30ms}}, false},
        {"FastLineTextAfterA", 57600, {{"A", 0ms}, {"\n", 30ms}}, true},
        {"TextThenAnnouncing", 57600, {{"booting\r\n", 0ms}, {"A", 100ms}, {"A", 200ms}}, true},
    };
    TRuleCase trickled{"AppTextByteByByte", 57600, Trickle("APP v1 READY\r\n", 0ms), false};
    cases.push_back(trickled);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Lines, AnnouncementRuleTest, testing::ValuesIn(Cases()),
                         kivo_test::RowName());

TEST(AnnouncementRuleTest, GuardIsAFewCharacterTimesAndNeverUnderTheMinimum) {
    EXPECT_EQ(TAnnouncementRule(57600).Guard(), TAnnouncementRule::MinGuard);
    EXPECT_EQ(TAnnouncementRule(300).Guard(),
              std::chrono::duration_cast<TClock::duration>(4 * 10 * 1'000'000'000ns / 300));
}

TEST(AnnouncementRuleTest, AnnouncesOnceTheGuardAfterTheAHasPassed) {
    TAnnouncementRule rule(57600);
    const TClock::time_point start{};
    const std::uint8_t a = 'A';
    rule.Heard(&a, 1, start);
    ASSERT_TRUE(rule.Due());
    EXPECT_FALSE(rule.Announced(start + rule.Guard()));
    EXPECT_TRUE(rule.Announced(*rule.Due()));
    rule = TAnnouncementRule(57600); // a new listen: nothing heard
    EXPECT_FALSE(rule.Due());
    EXPECT_FALSE(rule.Announced(start + 1s));
}

} // namespace
