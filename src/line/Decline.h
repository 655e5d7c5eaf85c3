// Why a board was declined: it was read, and gets no second "Q" and no block. Front ends choose
// the words; scripts and the record get the kind's and the field's names.
#pragma once

#include "SerialRange.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A field of the device information record.
enum class TBoardField { Identifier, BootVersion, HardwareVersion, MapSensor, Options };

// The field's name in the events and the record: "device_id", "hw_version", ...
std::string_view BoardFieldName(TBoardField field);

// Values from First to Last, both included.
struct TValueRange {
    std::uint32_t First = 0;
    std::uint32_t Last = 0;
    bool operator==(const TValueRange&) const = default;
};

// Option bits that must be set, and bits that must be clear.
struct TOptionBits {
    std::uint8_t Set = 0;
    std::uint8_t Clear = 0;
    bool operator==(const TOptionBits&) const = default;
};

// A board's field that what is required does not take: the field, the board's value, and what
// is required (ranges for a number, bits for the options).
struct TFieldMismatch {
    TBoardField Field = TBoardField::Identifier;
    std::uint32_t Value = 0;
    std::vector<TValueRange> Allowed; // every field but Options
    TOptionBits Bits;                 // Options
    bool operator==(const TFieldMismatch&) const = default;
};

struct TDecline {
    enum TKind {
        FlashedAlready,  // confirmed earlier in this run (a station without --reflash)
        NotForThisBoard, // the image's board criteria do not take it: Mismatch says why
        SetAside,        // its uploads failed Failures times in a row, more than the retries
        SerialsUsedUp    // every serial number of the range Serials is given
    };
    TKind Kind = FlashedAlready;
    std::optional<TFieldMismatch> Mismatch;
    int Failures = 0;                      // SetAside
    std::optional<TSerialRange> Serials{}; // SerialsUsedUp: the range
    // The same board was declined on this line before and has stayed there: nothing is told of
    // it again (no line for people, no event, no record line).
    bool Repeat = false;
    bool operator==(const TDecline&) const = default;
};

// The kind's name in the events and the record: "flashed-already", "not-for-this-board",
// "retries-used-up", "serials-used-up".
std::string_view DeclineKindName(TDecline::TKind kind);

// Why a board was set aside, in the words the events and people share: "set aside: its upload
// failed 4 times in a row".
std::string SetAsideReasonText(int failures);
