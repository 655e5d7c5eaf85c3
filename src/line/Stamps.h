// Per-unit stamps: data written into the image as one board receives it (its serial number, its
// own identifier, the flash time) and check values recomputed over ranges of the image after
// them (a CRC-32 as zlib computes it, a 16-bit sum of the bytes). Pure: a table of stamps against
// an image's bytes; the serial number comes from the ledger (Ledger.h), the rest from the board's
// record and the clock. docs/per-unit.md describes the stamps and their texts.
#pragma once

#include "SerialRange.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

enum class TStampSource {
    Serial,    // the board's serial number, from the station's range
    DeviceId,  // the identifier of the board's record
    FlashTime, // seconds since 1970 (UTC) when its image is made
    Crc32,     // CRC-32 (zlib's) of a range of the image, once every other stamp is written
    Sum16      // the bytes of a range added up, modulo 65536, likewise
};

enum class TStampEncoding {
    LittleEndian, // an unsigned number of Size bytes, least significant first
    BigEndian,    // most significant first
    Decimal,      // ASCII digits, Size of them, zeros in front
    Hexadecimal   // ASCII digits 0-9 and A-F, likewise
};

// One stamp: what is written where. Offsets count from the image's first byte.
struct TStamp {
    TStampSource Source = TStampSource::Serial;
    std::uint64_t Offset = 0;
    std::uint32_t Size = 4; // bytes
    TStampEncoding Encoding = TStampEncoding::LittleEndian;
    // A check value's range, both ends included; 0 for other sources.
    std::uint64_t From = 0;
    std::uint64_t To = 0;
    bool operator==(const TStamp&) const = default;

    bool IsCheck() const { return Source == TStampSource::Crc32 || Source == TStampSource::Sum16; }
};

// The names of sources and encodings, as recipes and --stamp write them: "serial", "device_id",
// "time", "crc32", "sum16"; "le", "be", "dec", "hex".
std::string_view StampSourceName(TStampSource source);
std::optional<TStampSource> StampSourceOf(std::string_view name);
std::string_view StampEncodingName(TStampEncoding encoding);
std::optional<TStampEncoding> StampEncodingOf(std::string_view name);

// The most bytes a field of encoding takes: 8 for a number, 20 decimal digits, 16 hexadecimal.
std::uint32_t LargestStampSize(TStampEncoding encoding);
// The least size of a field of encoding that holds every value of source (a serial's depends on
// its range: the least that holds last).
std::uint32_t LeastStampSize(TStampSource source, TStampEncoding encoding, std::uint64_t last = 0);

// What is wrong with a stamp, or with an image's stamps together. Index is the stamp's place in
// its list, Other another stamp's.
struct TStampProblem {
    enum TWhat {
        Malformed,       // a --stamp text that is not SOURCE@OFFSET:ENCODING: Text is the part
        UnknownSource,   // Text
        UnknownEncoding, // Text
        NotANumber,      // Text, where an offset or a range's end goes
        SizeOutOfRange,  // Size is not from 1 to High, the encoding's largest
        TooNarrow,       // the field cannot hold every value of its source: Low is the least size
        RangeMissing,    // a check value without the range it is computed over
        RangeNotTaken,   // a range given to a source that is no check value
        RangeBackwards,  // From is above To
        OutsideImage,    // the place (InRange: the range) ends past the image's Number bytes
        Overlaps,        // its place and stamp Other's share bytes
        CoversItself,    // a check value's range holds its own place
        CoversLater,     // a check value's range holds check value Other's, computed after it
        NoSerials,       // a serial stamp, and no serial numbers are given
        SerialsUnused,   // serial numbers are given, and no stamp writes them
        ValueTooLarge    // Number, the source's value now, does not fit the field
    };
    TWhat What = Malformed;
    std::size_t Index = 0;
    std::size_t Other = 0;
    std::string Text{};
    std::uint64_t Number = 0;
    std::uint64_t Low = 0;
    std::uint64_t High = 0;
    bool InRange = false;
    bool operator==(const TStampProblem&) const = default;
};

// What is wrong with stamp on its own (its size, its field's width, its range); none when
// nothing is. A serial's width is checked with its range, by StampsProblem.
std::optional<TStampProblem> StampProblem(const TStamp& stamp);

// The first thing wrong with stamps together in an image of imageSize bytes, the serial
// numbers serials given: each inside the image, none overlapping another, no check value's
// range holding its own place or a later one's, serial numbers given exactly when a stamp writes
// them, and every serial fitting its fields. Stamps are checked on their own first.
std::optional<TStampProblem> StampsProblem(const std::vector<TStamp>& stamps,
                                           const std::optional<TSerialRange>& serials,
                                           std::uint64_t imageSize);

// The values that one board's stamps write.
struct TStampValues {
    std::uint64_t Serial = 0; // with a serial stamp
    std::uint32_t DeviceId = 0;
    std::int64_t FlashTime = 0; // seconds since 1970, UTC
};

// Writes stamps, which StampsProblem passed for image's size, into image: the serial, identifier
// and time first, then the check values in their order, each over the image as the ones before
// it left it. A value that does not fit its field (a time past a 4-byte field's year 2106) is a
// problem, and leaves image partly written.
std::optional<TStampProblem> ApplyStamps(const std::vector<TStamp>& stamps,
                                         const TStampValues& values, std::span<std::uint8_t> image);

// zlib's CRC-32 (the polynomial 0x04C11DB7 reflected, from and to all ones) of bytes.
std::uint32_t Crc32Of(std::span<const std::uint8_t> bytes);
// The bytes added up, modulo 65536.
std::uint16_t Sum16Of(std::span<const std::uint8_t> bytes);

// An offset as stamps write it: "0" or "0x7FF8".
std::string StampOffsetText(std::uint64_t offset);

// A stamp from its --stamp text: SOURCE@OFFSET:ENCODING, where a check value's SOURCE is
// crc32(FROM-TO) or sum16(FROM-TO), ENCODING is le, be, dec or hex with the field's size in bytes
// (le4, hex8), and numbers are decimal or hexadecimal after 0x: "serial@0x7FF8:le4",
// "crc32(0-0x7FFB)@0x7FFC:le4". Checked on its own as StampProblem does.
std::variant<TStamp, TStampProblem> ParseStamp(std::string_view text);
// The stamp's --stamp text, with hexadecimal offsets: ParseStamp gives stamp back from it.
std::string StampText(const TStamp& stamp);

// What is wrong with a --serials text.
struct TSerialsProblem {
    enum TWhat {
        Malformed, // not FIRST-LAST or FIRST-LAST/STEP, of decimal numbers
        Backwards, // FIRST is above LAST
        ZeroStep,  // STEP is 0
        TooLarge   // a number is above LargestSerial
    };
    TWhat What = Malformed;
    bool operator==(const TSerialsProblem&) const = default;
};

// A range from its --serials text: "1000-1999", "1000-1999/2" (every second one).
std::variant<TSerialRange, TSerialsProblem> ParseSerialRange(std::string_view text);
// The range's --serials text.
std::string SerialRangeText(const TSerialRange& range);
// What is wrong with range, as ParseSerialRange checks it; none when nothing is.
std::optional<TSerialsProblem> SerialRangeProblem(const TSerialRange& range);
