// Board criteria: each field of the device information record against what is required, at the
// edges of its ranges, with the reason a declined board is given; and the requirements as text.
#include "line/BoardCriteria.h"

#include "DeviceRecords.h"
#include "NamedRow.h"

#include <gtest/gtest.h>

namespace {

using kivo_test::PrintTo;
using kivo_test::RecordOf;

// The record of the display's example: 78 56 34 12 03 21 01 03.
const std::vector<std::uint8_t> Example{0x78, 0x56, 0x34, 0x12, 0x03, 0x21, 0x01, 0x03};

// Cuts the example short to stand for a record that ends early. FirstOf(5) keeps the four ID bytes
// and the HW Version but no Boot Version. The count must not exceed the eight bytes of Example, or
// the end iterator would run past it.
std::vector<std::uint8_t> FirstOf(std::size_t count) {
    return {Example.begin(), Example.begin() + static_cast<std::ptrdiff_t>(count)};
}

// Turns each value into a range that starts and ends on it, as both ends of a range count as
// inside: Values({0x02, 0x03}) gives 02-02 and 03-03.
TValueRanges Values(std::initializer_list<std::uint32_t> values) {
    TValueRanges ranges;
    for (const std::uint32_t value : values)
        ranges.push_back({value, value});
    return ranges;
}

// The defaults describe a board that is taken and sent its whole record, so such a row needs only
// a name and its criteria. A declined row fills in the texts as well.
struct TCheckCase {
    const char* Name;
    // A field with no ranges, or with no option bits, requires nothing. It is then not looked at,
    // even when the record is too short to hold it, as UnrequiredFieldsNotSent shows.
    TBoardCriteria Criteria;
    const char* Reason = ""; // "": the board is taken
    const char* Field = "";  // the field's name in the events and the record
    const char* Value = "";  // "" in a decline: the record does not reach the field
    // The requirement on its own, without the sentence around it. In a mismatch of values it is
    // also how Reason ends, after "the image is for".
    const char* Required = "";
    // The whole example unless a row says otherwise. Its ID is stored low byte first, so 78 56 34
    // 12 reads as 12345678; then come HW Version 03, Boot Version 21, MAP Sensor 01 and Options
    // 03. A second argument to RecordOf gives the length the record should have had: three bytes
    // with 8 read as "3 of 8 bytes".
    TDeviceRecord Record = RecordOf(Example);
};

class CheckBoardTest : public testing::TestWithParam<TCheckCase> {};

// Puts the same criteria and record to both functions, as they have to agree: CheckBoard tells
// which field fails, and DeclineByCriteria wraps that same mismatch in a decline with its kind.
TEST_P(CheckBoardTest, TakesTheBoardOrSaysWhyNot) {
    const TCheckCase& c = GetParam();
    // At most one mismatch comes back, however many fields fail. In FirstFieldThatFailsIsNamed all
    // five do, and only the HW Version is reported; a row that expects another field must
    // therefore let the HW Version pass or leave it out.
    const std::optional<TFieldMismatch> mismatch = CheckBoard(c.Criteria, c.Record);
    const std::optional<TDecline> decline = DeclineByCriteria(c.Criteria, c.Record);
    // Made a std::string so that the text is compared and not the pointer. An empty reason means
    // that the board is taken: neither function may return anything, and the test ends here
    // because the rest reads the mismatch.
    if (std::string(c.Reason).empty()) {
        // The dereference is reached only when the check fails, and then there is a mismatch to
        // describe.
        EXPECT_FALSE(mismatch) << MismatchReasonText(*mismatch);
        EXPECT_FALSE(decline);
        return;
    }
    // Stops the test when there is no mismatch, since the lines below dereference it.
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(MismatchReasonText(*mismatch), c.Reason);
    EXPECT_EQ(BoardFieldName(mismatch->Field), c.Field);
    // Tells the two kinds of decline apart. A value in the row means that the board sent the field
    // and it did not fit; an empty one means that the record ended before it.
    // HwZeroOfAFourByteRecord needs this: it requires 00, and a missing byte taken as zero would
    // wrongly match.
    const bool sent = *c.Value != '\0';
    EXPECT_EQ(mismatch->Value.has_value(), sent);
    // The check above does not end the test, so the value still has to be present before it is
    // read.
    if (mismatch->Value) {
        EXPECT_EQ(BoardValueText(mismatch->Field, *mismatch->Value), c.Value);
    }
    EXPECT_EQ(RequiredText(*mismatch), c.Required);
    ASSERT_TRUE(decline);
    // HwNotInTheList sends 03 and gives NotForThisBoard; HwOfAFourByteRecord sends no HW Version
    // and gives RecordIncomplete.
    EXPECT_EQ(decline->Kind, sent ? TDecline::NotForThisBoard : TDecline::RecordIncomplete);
    EXPECT_EQ(decline->Mismatch, mismatch);
}

// Ranges are tried at and just beyond their ends. Boot Version 21 passes 21-2F and 10-21 but fails
// 10-20 and 22-2F, so both ends count as inside. For options, each Set bit must be 1 and each
// Clear bit 0: against 03, Set 03 with Clear FC passes, while Clear 01 fails because that bit is
// on.
INSTANTIATE_TEST_SUITE_P(
    Fields, CheckBoardTest,
    testing::Values(
        TCheckCase{"NothingRequired", {}},
        TCheckCase{"HwInTheList", {.HardwareVersions = Values({0x02, 0x03})}},
        TCheckCase{"HwNotInTheList",
                   {.HardwareVersions = Values({0x04})},
                   "not for this board: HW Version 03, the image is for 04",
                   "hw_version",
                   "03",
                   "04"},
        TCheckCase{"HwNoneOfThree",
                   {.HardwareVersions = {{0x00, 0x00}, {0x04, 0x06}, {0x0A, 0x0A}}},
                   "not for this board: HW Version 03, the image is for 00, 04-06 or 0A",
                   "hw_version",
                   "03",
                   "00, 04-06 or 0A"},
        TCheckCase{"BootAtTheRangesFirst", {.BootVersions = {{0x21, 0x2F}}}},
        TCheckCase{"BootAtTheRangesLast", {.BootVersions = {{0x10, 0x21}}}},
        TCheckCase{"BootOneAboveTheRange",
                   {.BootVersions = {{0x10, 0x20}}},
                   "not for this board: Boot Version 21, the image is for 10-20",
                   "boot_version",
                   "21",
                   "10-20"},
        TCheckCase{"BootOneBelowTheRange",
                   {.BootVersions = {{0x22, 0x2F}}},
                   "not for this board: Boot Version 21, the image is for 22-2F",
                   "boot_version",
                   "21",
                   "22-2F"},
        TCheckCase{"IdInARange", {.Identifiers = {{0x12340000, 0x1234FFFF}}}},
        TCheckCase{"IdInTheWholeRange", {.Identifiers = {{0x00000000, 0xFFFFFFFF}}}},
        TCheckCase{"IdBelowTheRange",
                   {.Identifiers = {{0x12345679, 0xFFFFFFFF}}},
                   "not for this board: ID 12345678, the image is for 12345679-FFFFFFFF",
                   "device_id",
                   "12345678",
                   "12345679-FFFFFFFF"},
        TCheckCase{"MapInTheList", {.MapSensors = Values({0x01, 0x02})}},
        TCheckCase{"MapNotInTheList",
                   {.MapSensors = Values({0x00, 0x02})},
                   "not for this board: MAP Sensor 01 (115 kPa), the image is for 00 or 02",
                   "map_sensor",
                   "01",
                   "00 or 02"},
        TCheckCase{"OptionsSetAndClearAsRequired", {.Options = {.Set = 0x03, .Clear = 0xFC}}},
        TCheckCase{"OptionsBitNotSet",
                   {.Options = {.Set = 0x04}},
                   "not for this board: Options 03, the image is for 04 set",
                   "options",
                   "03",
                   "04 set"},
        TCheckCase{"OptionsBitNotClear",
                   {.Options = {.Set = 0x02, .Clear = 0x01}},
                   "not for this board: Options 03, the image is for 02 set, 01 clear",
                   "options",
                   "03",
                   "02 set, 01 clear"},
        // The hardware is named first: the costliest mistake.
        TCheckCase{"FirstFieldThatFailsIsNamed",
                   {.HardwareVersions = Values({0x04}),
                    .BootVersions = Values({0x22}),
                    .Identifiers = Values({0x1}),
                    .MapSensors = Values({0x0}),
                    .Options = {.Set = 0x80}},
                   "not for this board: HW Version 03, the image is for 04",
                   "hw_version",
                   "03",
                   "04"},
        TCheckCase{"OnlyTheFailingFieldIsNamed",
                   {.HardwareVersions = Values({0x03}),
                    .BootVersions = Values({0x21}),
                    .Identifiers = Values({0x12345678}),
                    .MapSensors = Values({0x02})},
                   "not for this board: MAP Sensor 01 (115 kPa), the image is for 02",
                   "map_sensor",
                   "01",
                   "02"},
        // A record that stops before a field: the board is declined for what it did not send,
        // never taken on the zero the missing bytes decode to.
        TCheckCase{"HwOfAFourByteRecord",
                   {.HardwareVersions = Values({0x03})},
                   "its record has 4 bytes: no HW Version",
                   "hw_version",
                   "",
                   "03",
                   RecordOf(FirstOf(4))},
        TCheckCase{"HwZeroOfAFourByteRecord",
                   {.HardwareVersions = Values({0x00})},
                   "its record has 4 bytes: no HW Version",
                   "hw_version",
                   "",
                   "00",
                   RecordOf(FirstOf(4))},
        TCheckCase{"IdOfARecordCutShort",
                   {.Identifiers = Values({0x00000000})},
                   "its record has 3 of 8 bytes: no ID",
                   "device_id",
                   "",
                   "00000000",
                   RecordOf(FirstOf(3), 8)},
        TCheckCase{"IdOfAOneByteRecord",
                   {.Identifiers = {{0x00000000, 0xFFFFFFFF}}},
                   "its record has 1 byte: no ID",
                   "device_id",
                   "",
                   "00000000-FFFFFFFF",
                   RecordOf(FirstOf(1))},
        TCheckCase{"MapOfAnEmptyRecord",
                   {.MapSensors = Values({0x00})},
                   "its record is empty: no MAP Sensor",
                   "map_sensor",
                   "",
                   "00",
                   RecordOf({})},
        TCheckCase{"OptionsOfASevenByteRecord",
                   {.Options = {.Clear = 0xFF}},
                   "its record has 7 bytes: no Options",
                   "options",
                   "",
                   "FF clear",
                   RecordOf(FirstOf(7))},
        TCheckCase{"UnrequiredFieldsNotSent",
                   {.HardwareVersions = Values({0x03}), .Identifiers = Values({0x12345678})},
                   "",
                   "",
                   "",
                   "",
                   RecordOf(FirstOf(5))},
        TCheckCase{"FirstMissingFieldNamed",
                   {.Identifiers = Values({0x5678}), .Options = {.Set = 0x01}},
                   "its record has 2 bytes: no ID",
                   "device_id",
                   "",
                   "00005678",
                   RecordOf(FirstOf(2))},
        TCheckCase{"MismatchBeforeAMissingField",
                   {.HardwareVersions = Values({0x04}), .Options = {.Set = 0x01}},
                   "not for this board: HW Version 03, the image is for 04",
                   "hw_version",
                   "03",
                   "04",
                   RecordOf(FirstOf(5))}),
    kivo_test::RowName());

// A row expects either Ranges or a Problem. When Problem is set it decides the test and Ranges is
// not looked at, so failing rows leave it empty.
struct TParseCase {
    const char* Name;
    // The field sets how large a value may be: "100" is too large for the HW Version, which ends
    // at FF, while the ID goes up to FFFFFFFF.
    TBoardField Field;
    const char* Text;
    TValueRanges Ranges = {};
    std::optional<TCriterionProblem> Problem = {};
};

class ParseRangesTest : public testing::TestWithParam<TParseCase> {};

TEST_P(ParseRangesTest, GivesTheRangesOrTheProblem) {
    const TParseCase& c = GetParam();
    const auto parsed = ParseValueRanges(c.Field, c.Text);
    if (c.Problem) {
        // Checked before std::get, which would throw on ranges and hide what went wrong.
        ASSERT_TRUE(std::holds_alternative<TCriterionProblem>(parsed));
        // Compares the kind and the text together. The text is the single list item at fault, not
        // the whole input: "03,100" gives "100". A range counts as one item, so "0-100000000" is
        // named in full although only its end is too large.
        EXPECT_EQ(std::get<TCriterionProblem>(parsed), *c.Problem);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<TValueRanges>(parsed))
        << std::get<TCriterionProblem>(parsed).Item;
    // The order of the list is kept, and blanks around an item are dropped: " 0a , 2f-3e " gives
    // 0A-0A, then 2F-3E.
    EXPECT_EQ(std::get<TValueRanges>(parsed), c.Ranges);
}

using P = TCriterionProblem;
// Used for rows about a value of one byte; the constant below serves those that need 32 bits.
constexpr auto Hw = TBoardField::HardwareVersion;
constexpr auto Id = TBoardField::Identifier;

// ManyDigitsTooLarge has twenty hexadecimal digits, 80 bits, more than a 64-bit number holds: it
// must still be called too large and not wrap round to something that fits. A dash with one side
// left out is NotHexadecimal, whereas Empty is kept for an item with no text at all, such as the
// one after a trailing comma.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseRangesTest,
    testing::Values(
        TParseCase{"List", Hw, "03,04", Values({3, 4})},
        TParseCase{"Range", TBoardField::BootVersion, "21-2F", {{0x21, 0x2F}}},
        TParseCase{"RangeOfOne", Hw, "03-03", {{3, 3}}},
        TParseCase{"BlanksAndLowerCase", Hw, " 0a , 2f-3e ", {{0x0A, 0x0A}, {0x2F, 0x3E}}},
        TParseCase{"OneDigit", TBoardField::MapSensor, "1,2", Values({1, 2})},
        TParseCase{"LargestByte", Hw, "FF", Values({0xFF})},
        TParseCase{"LargestId", Id, "FFFFFFFF", Values({0xFFFFFFFF})},
        TParseCase{"ByteTooLarge", Hw, "03,100", {}, P{P::TooLarge, "100"}},
        TParseCase{"IdTooLarge", Id, "0-100000000", {}, P{P::TooLarge, "0-100000000"}},
        TParseCase{"ManyDigitsTooLarge",
                   Id,
                   "FFFFFFFFFFFFFFFFFFFF",
                   {},
                   P{P::TooLarge, "FFFFFFFFFFFFFFFFFFFF"}},
        TParseCase{"Reversed", Hw, "2F-21", {}, P{P::Reversed, "2F-21"}},
        TParseCase{"Nothing", Hw, "", {}, P{P::Empty, ""}},
        TParseCase{"NothingBetweenCommas", Hw, "03,,04", {}, P{P::Empty, ""}},
        TParseCase{"TrailingComma", Hw, "03,", {}, P{P::Empty, ""}},
        TParseCase{"CPrefix", Hw, "0x03", {}, P{P::NotHexadecimal, "0x03"}},
        TParseCase{"NotADigit", Hw, "3G", {}, P{P::NotHexadecimal, "3G"}},
        TParseCase{"RangeWithoutEnd", Hw, "03-", {}, P{P::NotHexadecimal, "03-"}},
        TParseCase{"RangeWithoutStart", Hw, "-03", {}, P{P::NotHexadecimal, "-03"}},
        TParseCase{"RangeOfThree", Hw, "03-04-05", {}, P{P::NotHexadecimal, "03-04-05"}}),
    kivo_test::RowName());

// Option bits are one value with no list or ranges, but they share the problem kinds of the range
// parser. Each std::get also checks the outcome: it throws, and so fails the test, if the parser
// gave the other alternative.
TEST(OptionBitsTest, AreOneByteInHexadecimal) {
    EXPECT_EQ(std::get<std::uint8_t>(ParseOptionBits("02")), 0x02);
    EXPECT_EQ(std::get<std::uint8_t>(ParseOptionBits(" fc ")), 0xFC);
    // 1FF is 511, above the 255 a byte can hold. The parentheses around P{...} are needed because
    // braces do not keep a comma from splitting a macro's arguments.
    EXPECT_EQ(std::get<P>(ParseOptionBits("1FF")), (P{P::TooLarge, "1FF"}));
    EXPECT_EQ(std::get<P>(ParseOptionBits("0x02")), (P{P::NotHexadecimal, "0x02"}));
    EXPECT_EQ(std::get<P>(ParseOptionBits("")), (P{P::Empty, ""}));
}

// No board can have the same bit both on and off, so such criteria would decline every one; the
// problem is reported from the criteria alone, with no record needed.
TEST(OptionBitsTest, BitRequiredBothSetAndClearIsNamed) {
    EXPECT_EQ(OptionBitsProblem({.Set = 0x02, .Clear = 0x01}), std::nullopt);
    // 0x03 and 0x81 share only bit 0, so the item is "01". Bits 0x02 and 0x80 are each required
    // one way only and are not named.
    EXPECT_EQ(OptionBitsProblem({.Set = 0x03, .Clear = 0x81}), (P{P::BothSetAndClear, "01"}));
}

} // namespace
