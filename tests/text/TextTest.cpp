// The texts every layer writes alike: hexadecimal of bytes and numbers, UTC time stamps and
// rounded seconds.
#include "NamedRow.h"

#include "text/Text.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using namespace std::chrono;
using kivo_test::PrintTo;

TEST(HexTextTest, WritesTwoDigitsAByteInEitherCase) {
    // The bytes 00 and 0A show that a leading zero digit is kept, and B0 and FF that a byte with
    // its top bit set still gives just two digits.
    const std::array<std::uint8_t, 5> bytes{0x00, 0x0A, 0x7F, 0xB0, 0xFF};
    EXPECT_EQ(HexText(bytes), "000A7FB0FF");
    EXPECT_EQ(HexText(bytes, THexCase::Lower), "000a7fb0ff");
    EXPECT_EQ(HexText(std::vector<std::uint8_t>{}), "");
}

struct THexNumberRow {
    const char* Name;
    std::uint64_t Value;
    // The least number of digits, not a limit: a longer value keeps all its digits.
    std::size_t Width;
    THexCase Letters;
    const char* Text;
};

class HexNumberTest : public testing::TestWithParam<THexNumberRow> {};

TEST_P(HexNumberTest, IsZeroPaddedToItsWidthAndNeverCut) {
    const THexNumberRow& row = GetParam();
    EXPECT_EQ(HexNumber(row.Value, row.Width, row.Letters), row.Text);
}

// 0x403 at width 4 gains one zero, while 0x7FF8 at width 1 keeps its four digits. Zero at width 0
// still gives one digit, and 64 set bits give sixteen.
INSTANTIATE_TEST_SUITE_P(
    Rows, HexNumberTest,
    testing::Values(THexNumberRow{"Byte", 0x3, 2, THexCase::Upper, "03"},
                    THexNumberRow{"ByteLetters", 0xAB, 2, THexCase::Upper, "AB"},
                    THexNumberRow{"UsbId", 0x403, 4, THexCase::Lower, "0403"},
                    THexNumberRow{"Identifier", 0x1234ABCD, 8, THexCase::Upper, "1234ABCD"},
                    THexNumberRow{"ZeroIdentifier", 0, 8, THexCase::Upper, "00000000"},
                    THexNumberRow{"ZeroNoWidth", 0, 0, THexCase::Upper, "0"},
                    THexNumberRow{"WiderThanAsked", 0x7FF8, 1, THexCase::Upper, "7FF8"},
                    THexNumberRow{"Largest", ~std::uint64_t{0}, 2, THexCase::Lower,
                                  "ffffffffffffffff"}),
    kivo_test::RowName());

TEST(UtcTimestampTest, IsIso8601WithMilliseconds) {
    // A sys_days value is midnight UTC, so the machine's time zone cannot change the expected
    // text.
    const sys_days day = year{2026} / December / 15;
    EXPECT_EQ(UtcTimestamp(day + hours{9} + minutes{5} + seconds{7} + milliseconds{42}),
              "2026-12-15T09:05:07.042Z");
    EXPECT_EQ(UtcTimestamp(sys_days{year{2024} / February / 29}), "2024-02-29T00:00:00.000Z");
}

TEST(UtcTimeOfTest, ReadsWhatUtcTimestampWritesAndNothingElse) {
    // Whole milliseconds, since the text holds nothing finer and the round trip must give back an
    // equal time.
    const system_clock::time_point when =
        sys_days{year{2026} / December / 15} + hours{23} + minutes{59} + milliseconds{999};
    EXPECT_EQ(UtcTimeOf(UtcTimestamp(when)), when);
    // Besides missing parts, these have the right shape but a value that is refused: February 30,
    // hour 24, the last millisecond before 1970, and the start of 2201.
    for (const char* text : {"", "2026-12-15", "2026-12-15T09:05:07.042", "2026-12-15T09:05:07Z",
                             "2026-02-30T00:00:00.000Z", "1969-12-31T23:59:59.999Z",
                             "2201-01-01T00:00:00.000Z", "2026-12-15T24:00:00.000Z"})
        EXPECT_EQ(UtcTimeOf(text), std::nullopt) << text;
}

TEST(RoundedSecondsTest, KeepsMilliseconds) {
    EXPECT_DOUBLE_EQ(RoundedSeconds(6.12345), 6.123);
    // 2.0625 is exact in binary, so 2062.5 ms is a true tie; rounding to even would give 2.062.
    EXPECT_DOUBLE_EQ(RoundedSeconds(2.0625), 2.063); // half a millisecond: up
    EXPECT_DOUBLE_EQ(RoundedSeconds(0.0004), 0.0);
}

} // namespace
