// The stamps as a table against an image: each encoding and source, the image's edges, overlaps
// and check values over ranges that hold other stamps, refused or written byte for byte; the
// --stamp and --serials texts. The check values' expected bytes are the published check value
// of CRC-32 ("123456789" gives CBF43926) and sums worked out by hand or by Python's zlib, never
// by the code under test.
#include "line/Stamps.h"

#include "NamedRow.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using kivo_test::PrintTo;

// The last offset is 31. A four-byte field at 28 ends exactly on it and is taken, while one at 29
// needs offset 32 and is refused. The offsets in the tables below depend on this size.
constexpr std::size_t ImageSize = 32;

// "123456789" and zeros: the range 0-8 is CRC-32's check text.
std::vector<std::uint8_t> BaseImage() {
    // The zeros behind the text matter too: offset 9 holds 0, so a sum over 0-9 equals the sum
    // over 0-8.
    std::vector<std::uint8_t> image(ImageSize, 0);
    const std::string text = "123456789";
    std::copy(text.begin(), text.end(), image.begin());
    return image;
}

// Two hexadecimal digits make one byte, in the order they are written: "E8030000" gives E8 03 00
// 00. An odd digit left at the end is dropped without a word, and std::stoul throws if a pair does
// not start with a digit.
std::vector<std::uint8_t> Bytes(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::vector<std::uint8_t> Ascii(const std::string& text) {
    return {text.begin(), text.end()};
}

// One set of stamps with its expected outcome. With Problem empty, the image must equal the base
// image with Written laid over it; with Problem set, Written is not looked at and Index and Other
// are compared instead.
struct TStampCase {
    const char* Name;
    // The position in this list is the number that Index and Other refer to.
    std::vector<std::string> Stamps;
    std::optional<TSerialRange> Serials;
    // The bytes written, by offset; every other byte stays as it was.
    std::map<std::uint64_t, std::vector<std::uint8_t>> Written = {};
    std::optional<TStampProblem::TWhat> Problem = std::nullopt;
    std::size_t Index = 0;
    // The second stamp of a conflict between two. For "serial@0:le4" and "device_id@3:le4", which
    // share offset 3, Index is 1 and Other is 0. Refusals that concern one stamp expect 0 here.
    std::size_t Other = 0;
    // Serial number, identifier and flash time, in that order. 1000 is 0x3E8 and 1767225600 is
    // 0x6955B900, hence the little-endian bytes E8 03 00 00 and 00 B9 55 69 in the table.
    TStampValues Values = {1000, 0x12345678, 1767225600}; // 2026-01-01T00:00:00Z
};

// First, last and step. The default serial value, 1000, is the first number of this range.
const TSerialRange Serials1000{1000, 1999, 1};

class StampTest : public testing::TestWithParam<TStampCase> {};

// A set of stamps passes three stages: the reading of each text, the check of the set against the
// image size and the serial range, and the writing of the values. The first problem met ends the
// run, so each case shows which refusal comes first.
TEST_P(StampTest, WritesOrRefuses) {
    const TStampCase& c = GetParam();
    // A stamp wrong on its own is refused as it is read, as --stamp reads it.
    std::vector<TStamp> stamps;
    std::optional<TStampProblem> problem;
    // The loop ends at the first refused text, so the stamps behind it are not read.
    for (std::size_t i = 0; i < c.Stamps.size() && !problem; ++i) {
        auto parsed = ParseStamp(c.Stamps[i]);
        if (auto* refused = std::get_if<TStampProblem>(&parsed)) {
            problem = *refused;
            // ParseStamp sees a single text and cannot know its place in the list, so the place is
            // filled in here.
            problem->Index = i;
        } else {
            stamps.push_back(std::get<TStamp>(parsed));
        }
    }
    std::vector<std::uint8_t> image = BaseImage();
    // This check gets the serial range but no values, so a field has to suit the whole range: one
    // byte takes 0-255, but 0-256 is refused before a number is written.
    if (!problem)
        problem = StampsProblem(stamps, c.Serials, ImageSize);
    // Writing can still refuse, since the values are first known here: a flash time of 2^32 needs
    // 33 bits and does not fit the four bytes of "time@12:le4".
    if (!problem)
        problem = ApplyStamps(stamps, c.Values, image);
    if (c.Problem) {
        ASSERT_TRUE(problem) << "the stamps were taken";
        EXPECT_EQ(problem->What, *c.Problem);
        EXPECT_EQ(problem->Index, c.Index);
        EXPECT_EQ(problem->Other, c.Other);
        return;
    }
    // The message reads problem only when the assertion fails, which is just when it holds a
    // value.
    ASSERT_FALSE(problem) << "problem " << problem->What << " at stamp " << problem->Index;
    std::vector<std::uint8_t> expected = BaseImage();
    // std::copy checks no bounds, so each offset in Written plus its byte count must stay within
    // ImageSize.
    for (const auto& [offset, bytes] : c.Written)
        std::copy(bytes.begin(), bytes.end(), expected.begin() + static_cast<long>(offset));
    // Comparing whole images also catches a byte changed outside the stamps' own fields.
    EXPECT_EQ(image, expected);
}

// Ranges include both ends: 0-8 is nine bytes, whose sum 0x31 + ... + 0x39 is 477, or 0x01DD. A
// CRC listed before the serial it covers still takes in the written serial, whereas a check value
// over a later check value is refused. The place 0xFFFFFFFFFFFFFFFE plus four bytes would wrap to
// 2 in 64 bits, so a plain end comparison would let it pass. Cases with their own Values spell out
// the defaults in front of them, because the fields are filled by position.
INSTANTIATE_TEST_SUITE_P(
    Stamps, StampTest,
    testing::Values(
        TStampCase{
            "SerialLittleEndian", {"serial@0x10:le4"}, Serials1000, {{16, Bytes("E8030000")}}},
        TStampCase{"SerialBigEndianAtTheLastBytes",
                   {"serial@28:be4"},
                   Serials1000,
                   {{28, Bytes("000003E8")}}},
        TStampCase{"SerialDecimalWithZerosInFront",
                   {"serial@10:dec6"},
                   Serials1000,
                   {{10, Ascii("001000")}}},
        TStampCase{"SerialHexadecimal", {"serial@10:hex4"}, Serials1000, {{10, Ascii("03E8")}}},
        TStampCase{"SerialOfOneByteTakesARangeUpTo255",
                   {"serial@31:le1"},
                   TSerialRange{0, 255, 1},
                   {{31, Bytes("E8")}},
                   std::nullopt,
                   0,
                   0,
                   {232, 0, 0}},
        TStampCase{"SerialOfOneByteRefusesARangeUpTo256",
                   {"serial@31:le1"},
                   TSerialRange{0, 256, 1},
                   {},
                   TStampProblem::TooNarrow},
        TStampCase{
            "IdentifierAsTheRecordHasIt", {"device_id@12:le4"}, {}, {{12, Bytes("78563412")}}},
        TStampCase{"IdentifierInEightBytesBigEndian",
                   {"device_id@12:be8"},
                   {},
                   {{12, Bytes("0000000012345678")}}},
        TStampCase{
            "IdentifierAsHexadecimalDigits", {"device_id@12:hex8"}, {}, {{12, Ascii("12345678")}}},
        TStampCase{
            "IdentifierAsDecimalDigits", {"device_id@12:dec10"}, {}, {{12, Ascii("0305419896")}}},
        TStampCase{
            "IdentifierRefusesThreeBytes", {"device_id@12:le3"}, {}, {}, TStampProblem::TooNarrow},
        TStampCase{"FlashTimeLittleEndian", {"time@12:le4"}, {}, {{12, Bytes("00B95569")}}},
        TStampCase{"FlashTimeDecimal", {"time@12:dec10"}, {}, {{12, Ascii("1767225600")}}},
        TStampCase{"FlashTimePastAFourByteField",
                   {"time@12:le4"},
                   {},
                   {},
                   TStampProblem::ValueTooLarge,
                   0,
                   0,
                   {0, 0, std::int64_t{1} << 32}},
        TStampCase{"Crc32OfTheCheckText", {"crc32(0-8)@28:le4"}, {}, {{28, Bytes("2639F4CB")}}},
        TStampCase{"Crc32BigEndian", {"crc32(0-8)@28:be4"}, {}, {{28, Bytes("CBF43926")}}},
        TStampCase{
            "Crc32AsHexadecimalDigits", {"crc32(0-8)@20:hex8"}, {}, {{20, Ascii("CBF43926")}}},
        TStampCase{"Sum16OfTheCheckText", {"sum16(0-8)@30:le2"}, {}, {{30, Bytes("DD01")}}},
        TStampCase{"Sum16BigEndian", {"sum16(0-8)@30:be2"}, {}, {{30, Bytes("01DD")}}},
        TStampCase{"Sum16AsDecimalDigits", {"sum16(0-8)@20:dec5"}, {}, {{20, Ascii("00477")}}},
        TStampCase{"Sum16RefusesOneByte", {"sum16(0-8)@30:le1"}, {}, {}, TStampProblem::TooNarrow},
        // Python: zlib.crc32(struct.pack("<I", 1000) + b"56789")
        TStampCase{"Crc32OverTheSerialTakesItsValue",
                   {"crc32(0-8)@28:le4", "serial@0:le4"},
                   Serials1000,
                   {{0, Bytes("E8030000")}, {28, Bytes("D367573C")}}},
        // The sum of "123456789" and a 0 at 10, then the CRC-32 over 0-11 (Python's zlib).
        TStampCase{"CheckValueOverAnEarlierOne",
                   {"sum16(0-9)@10:le2", "crc32(0-11)@28:le4"},
                   {},
                   {{10, Bytes("DD01")}, {28, Bytes("F0D34434")}}},
        TStampCase{"CheckValueOverALaterOne",
                   {"crc32(0-15)@28:le4", "sum16(0-9)@10:le2"},
                   {},
                   {},
                   TStampProblem::CoversLater,
                   0,
                   1},
        TStampCase{
            "CheckValueOverItself", {"crc32(0-31)@28:le4"}, {}, {}, TStampProblem::CoversItself},
        TStampCase{"CheckValueRangePastTheEnd",
                   {"crc32(0-32)@0:le4"},
                   {},
                   {},
                   TStampProblem::OutsideImage},
        TStampCase{"PlacePastTheEndByOneByte",
                   {"serial@29:le4"},
                   Serials1000,
                   {},
                   TStampProblem::OutsideImage},
        TStampCase{"PlaceFarPastTheEnd",
                   {"device_id@0xFFFFFFFFFFFFFFFE:le4"},
                   {},
                   {},
                   TStampProblem::OutsideImage},
        TStampCase{"StampsSideBySide",
                   {"serial@0:le4", "device_id@4:be4"},
                   Serials1000,
                   {{0, Bytes("E8030000")}, {4, Bytes("12345678")}}},
        TStampCase{"StampsSharingAByte",
                   {"serial@0:le4", "device_id@3:le4"},
                   Serials1000,
                   {},
                   TStampProblem::Overlaps,
                   1,
                   0},
        TStampCase{"SerialWithoutSerialNumbers",
                   {"device_id@0:le4", "serial@4:le4"},
                   {},
                   {},
                   TStampProblem::NoSerials,
                   1},
        TStampCase{"SerialNumbersWithoutASerialStamp",
                   {"device_id@0:le4"},
                   Serials1000,
                   {},
                   TStampProblem::SerialsUnused}),
    kivo_test::RowName());

// An accepted Text must already have the spelling that StampText produces, as it is compared
// character for character.
struct TParseCase {
    const char* Name;
    const char* Text;
    std::optional<TStampProblem::TWhat> Problem; // none: it reads and is written back as Text
};

class StampTextTest : public testing::TestWithParam<TParseCase> {};

TEST_P(StampTextTest, ReadsAndWritesBackOrSaysWhatIsWrong) {
    const TParseCase& c = GetParam();
    const auto parsed = ParseStamp(c.Text);
    if (c.Problem) {
        // std::get<0> runs only if the assertion fails, when the variant holds the stamp; on a
        // problem it would throw.
        ASSERT_TRUE(std::holds_alternative<TStampProblem>(parsed))
            << StampText(std::get<0>(parsed));
        EXPECT_EQ(std::get<TStampProblem>(parsed).What, *c.Problem);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<TStamp>(parsed));
    EXPECT_EQ(StampText(std::get<TStamp>(parsed)), c.Text);
    // Reading the written text again must give an equal stamp, so nothing is lost on the way
    // through text.
    EXPECT_EQ(ParseStamp(StampText(std::get<TStamp>(parsed))), parsed);
}

// 18446744073709551616 is 2^64, one more than a 64-bit offset can hold. The sizes 0 and 9 lie just
// outside the 1 to 8 bytes of a binary field; digit fields may be longer, as dec10 above shows.
INSTANTIATE_TEST_SUITE_P(
    Texts, StampTextTest,
    testing::Values(
        TParseCase{"Serial", "serial@0x7FF8:le4", std::nullopt},
        TParseCase{"CheckValue", "crc32(0-0x7FFB)@0x7FFC:be4", std::nullopt},
        TParseCase{"Sum", "sum16(0x10-0x1F)@0x20:dec5", std::nullopt},
        TParseCase{"NoPlace", "serial", TStampProblem::Malformed},
        TParseCase{"NoEncoding", "serial@16", TStampProblem::Malformed},
        TParseCase{"NoSize", "serial@16:le", TStampProblem::Malformed},
        TParseCase{"UnknownSource", "mac@16:le6", TStampProblem::UnknownSource},
        TParseCase{"UnknownEncoding", "serial@16:bcd4", TStampProblem::UnknownEncoding},
        TParseCase{"OffsetNoNumber", "serial@0xZZ:le4", TStampProblem::NotANumber},
        TParseCase{"NegativeOffset", "serial@-4:le4", TStampProblem::NotANumber},
        TParseCase{"OffsetTooLarge", "serial@18446744073709551616:le4", TStampProblem::NotANumber},
        TParseCase{"NineBytes", "serial@0:le9", TStampProblem::SizeOutOfRange},
        TParseCase{"NoBytes", "serial@0:le0", TStampProblem::SizeOutOfRange},
        TParseCase{"CheckWithoutRange", "crc32@0:le4", TStampProblem::RangeMissing},
        TParseCase{"RangeOnASerial", "serial(0-4)@8:le4", TStampProblem::RangeNotTaken},
        TParseCase{"RangeBackwards", "crc32(8-4)@16:le4", TStampProblem::RangeBackwards},
        TParseCase{"RangeUnclosed", "crc32(0-4@16:le4", TStampProblem::Malformed}),
    kivo_test::RowName());

struct TSerialsCase {
    const char* Name;
    const char* Text;
    // Either the range read or the reason for refusing it; the variant's comparison covers both
    // which one it is and its content.
    std::variant<TSerialRange, TSerialsProblem> Expected;
};

class SerialsTextTest : public testing::TestWithParam<TSerialsCase> {};

TEST_P(SerialsTextTest, ReadsARangeOrSaysWhatIsWrong) {
    const TSerialsCase& c = GetParam();
    EXPECT_EQ(ParseSerialRange(c.Text), c.Expected);
    // Only an accepted range has a text to write back. A step of 1 is left out of it: {1000, 1999,
    // 1} gives "1000-1999", and step 2 adds "/2".
    if (const auto* range = std::get_if<TSerialRange>(&c.Expected)) {
        EXPECT_EQ(SerialRangeText(*range), c.Text);
    }
}

// The largest number taken is 2^53 - 1. One more is too large, and so is a number that overflows
// 64 bits, rather than malformed. The last number is kept as written even if the step passes over
// it: 1000-1999/2 reaches 1998 but keeps 1999.
INSTANTIATE_TEST_SUITE_P(
    Texts, SerialsTextTest,
    testing::Values(
        TSerialsCase{"Range", "1000-1999", TSerialRange{1000, 1999, 1}},
        TSerialsCase{"EverySecond", "1000-1999/2", TSerialRange{1000, 1999, 2}},
        TSerialsCase{"OneNumber", "7-7", TSerialRange{7, 7, 1}},
        TSerialsCase{"TheLargest", "9007199254740990-9007199254740991",
                     TSerialRange{9007199254740990, 9007199254740991, 1}},
        TSerialsCase{"AboveTheLargest", "1-9007199254740992",
                     TSerialsProblem{TSerialsProblem::TooLarge}},
        TSerialsCase{"AboveSixtyFourBits", "1-99999999999999999999",
                     TSerialsProblem{TSerialsProblem::TooLarge}},
        TSerialsCase{"Backwards", "2000-1000", TSerialsProblem{TSerialsProblem::Backwards}},
        TSerialsCase{"StepZero", "1-10/0", TSerialsProblem{TSerialsProblem::ZeroStep}},
        TSerialsCase{"Hexadecimal", "0x10-0x20", TSerialsProblem{TSerialsProblem::Malformed}},
        TSerialsCase{"OneEnd", "1000", TSerialsProblem{TSerialsProblem::Malformed}},
        TSerialsCase{"Signed", "+1-5", TSerialsProblem{TSerialsProblem::Malformed}}),
    kivo_test::RowName());

// The third argument is the largest serial number to hold. Each pair sits on a boundary: 999999
// has six digits and 1000000 seven; 65535 fills two bytes and 65536 needs a third.
TEST(StampSizeTest, TheLeastFieldHoldsEveryValueOfTheSource) {
    EXPECT_EQ(LeastStampSize(TStampSource::Serial, TStampEncoding::Decimal, 999999), 6u);
    EXPECT_EQ(LeastStampSize(TStampSource::Serial, TStampEncoding::Decimal, 1000000), 7u);
    EXPECT_EQ(LeastStampSize(TStampSource::Serial, TStampEncoding::LittleEndian, 65535), 2u);
    EXPECT_EQ(LeastStampSize(TStampSource::Serial, TStampEncoding::LittleEndian, 65536), 3u);
    // Without a serial number the width follows from the source alone: 32 bits make eight
    // hexadecimal digits.
    EXPECT_EQ(LeastStampSize(TStampSource::Crc32, TStampEncoding::Hexadecimal), 8u);
    EXPECT_EQ(LeastStampSize(TStampSource::FlashTime, TStampEncoding::Decimal), 10u);
}

} // namespace
