// Which boards an image is for: any field of the device information record may be required
// (hardware versions, boot versions, identifiers, MAP sensors as values and ranges; option bits
// set or clear). A board that the criteria do not take is declined once its record is read, and
// the decline names the field, the board's value and what is required, in the words that the
// events, the flash record and people share. A field that the board's record does not reach is
// no value at all: a board is never taken, nor named, on bytes it did not send.
#pragma once

#include "Decline.h"

#include "link/Link.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The values a field may have: any one of the ranges (a single value is a range of one).
using TValueRanges = std::vector<TValueRange>;

// What a board must be for the image; a field without a requirement takes any value.
struct TBoardCriteria {
    TValueRanges HardwareVersions{}; // empty: any
    TValueRanges BootVersions{};
    TValueRanges Identifiers{};
    TValueRanges MapSensors{};
    TOptionBits Options{}; // no bits: any

    // No field is required: every board is taken.
    bool Empty() const;
    bool operator==(const TBoardCriteria&) const = default;
};

// The fields that take values and ranges, in the order CheckBoard checks them.
inline constexpr TBoardField RangeFields[] = {TBoardField::HardwareVersion,
                                              TBoardField::BootVersion, TBoardField::Identifier,
                                              TBoardField::MapSensor};

// The values and ranges that criteria require of field, one of RangeFields.
const TValueRanges& RangesOf(const TBoardCriteria& criteria, TBoardField field);
TValueRanges& RangesOf(TBoardCriteria& criteria, TBoardField field);

// The bytes a record must have to hold field: up to its last one (4 for the identifier, 5 for
// the hardware version, ... 8 for the options).
std::size_t RecordBytesFor(TBoardField field);
// The value of field as the board sent it in record; none when the record stops before the
// field's last byte (the window's log shows such bytes as 0, which the board never said).
std::optional<std::uint32_t> SentValue(const TDeviceRecord& record, TBoardField field);

// The first field that criteria require and record does not give as they take it, in the order
// hardware version, boot version, identifier, MAP sensor, options (the costliest mistake
// first): a value they do not take, or no value where the record stops before the field. None
// when the board is taken; a field that is not required is never looked at.
std::optional<TFieldMismatch> CheckBoard(const TBoardCriteria& criteria,
                                         const TDeviceRecord& record);

// The RecordIncomplete decline of a board whose record stops before field, which something
// other than the criteria needs (a serial number is drawn by the identifier); none when the
// record reaches it.
std::optional<TDecline> DeclineWithout(TBoardField field, const TDeviceRecord& record);

// Why a board that criteria do not take is declined (NotForThisBoard, or RecordIncomplete where
// its record does not reach the field, with CheckBoard's mismatch); none when they take it.
std::optional<TDecline> DeclineByCriteria(const TBoardCriteria& criteria,
                                          const TDeviceRecord& record);

// What is wrong with a requirement written as text.
struct TCriterionProblem {
    enum TWhat {
        Empty,          // nothing, or nothing between two commas
        NotHexadecimal, // Item is no hexadecimal number, nor two joined by "-"
        TooLarge,       // Item is above the field's largest value (FF, FFFFFFFF)
        Reversed,       // Item is a range whose first value is above its last ("2F-21")
        BothSetAndClear // the bits in Item are required both set and clear
    };
    TWhat What = Empty;
    std::string Item{}; // the part of the text that is wrong, as given
    bool operator==(const TCriterionProblem&) const = default;
};

// The largest value field has: FF, or FFFFFFFF for the identifier.
std::uint32_t LargestValue(TBoardField field);

// One value or range of field in hexadecimal, as the record shows it: "03", "21-2F". Blanks
// around it are left out; upper or lower case.
std::variant<TValueRange, TCriterionProblem> ParseValueRange(TBoardField field,
                                                             std::string_view text);
// Values and ranges of field joined by commas: "03,04", "21-2F", "00,02-05".
std::variant<TValueRanges, TCriterionProblem> ParseValueRanges(TBoardField field,
                                                               std::string_view text);
// An option byte's bits in hexadecimal: "02", "03".
std::variant<std::uint8_t, TCriterionProblem> ParseOptionBits(std::string_view text);
// What is wrong with bits required both set and clear; none when they are not.
std::optional<TCriterionProblem> OptionBitsProblem(const TOptionBits& bits);

// The field's name as the record's display shows it: "HW Version", "ID", ...
std::string_view BoardFieldLabel(TBoardField field);
// A value of field as the record shows it: two hexadecimal digits, eight for the identifier.
std::string BoardValueText(TBoardField field, std::uint32_t value);
// What the ranges take, in the words the events and people share: "03", "03 or 04",
// "00, 02-05 or 0A".
std::string RangesText(TBoardField field, const TValueRanges& ranges);
// What the bits require: "02 set", "01 clear", "02 set, 01 clear"; "" for none.
std::string OptionBitsText(const TOptionBits& bits);
// What mismatch's field requires: RangesText or OptionBitsText.
std::string RequiredText(const TFieldMismatch& mismatch);
// The board's field against what is required: "HW Version 04, the image is for 03"; for a
// record that does not reach the field, what it has and lacks: "its record has 4 bytes: no HW
// Version", "its record has 3 of 8 bytes: no ID", "its record is empty: no ID".
std::string MismatchText(const TFieldMismatch& mismatch);
// Why the board was declined: "not for this board: " and MismatchText; for a record that does
// not reach the field, MismatchText alone.
std::string MismatchReasonText(const TFieldMismatch& mismatch);
