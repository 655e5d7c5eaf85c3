/*
 * Turns the text of stamps and serial ranges into values and back, checks them, and writes a
 * board's values into an image in memory. ParseStamp checks a stamp on its own through
 * StampProblem; StampsProblem checks the whole list against the serial range and the image's size.
 * ApplyStamps needs that second check to have passed for an image of the same size, since it takes
 * its subspans without looking at the bounds. It writes the plain values first and the checks
 * (crc32, sum16) after them, so that a check is taken over bytes already stamped.
 */
#include "Stamps.h"

#include "text/Text.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace {

struct TNamed {
    std::string_view Name;
    TStampSource Source;
};
// The one table for both directions, StampSourceName and StampSourceOf: a name changed here
// changes what is written and what is read together, and texts with the old name are no longer
// understood.
constexpr std::array<TNamed, 5> Sources{{{"serial", TStampSource::Serial},
                                         {"device_id", TStampSource::DeviceId},
                                         {"time", TStampSource::FlashTime},
                                         {"crc32", TStampSource::Crc32},
                                         {"sum16", TStampSource::Sum16}}};

struct TEncodingNamed {
    std::string_view Name;
    TStampEncoding Encoding;
};
// No name here may hold a digit: ParseStamp takes the first digit after the colon as the start of
// the size.
constexpr std::array<TEncodingNamed, 4> Encodings{{{"le", TStampEncoding::LittleEndian},
                                                   {"be", TStampEncoding::BigEndian},
                                                   {"dec", TStampEncoding::Decimal},
                                                   {"hex", TStampEncoding::Hexadecimal}}};

// The largest value a source gives; a serial's is its range's last.
std::uint64_t LargestValue(TStampSource source, std::uint64_t last) {
    switch (source) {
    case TStampSource::Serial:
        return last;
    case TStampSource::Sum16:
        // So a sum16 needs 2 bytes, 4 hexadecimal digits or 5 decimal ones (65535).
        return 0xFFFF;
    case TStampSource::DeviceId:
    case TStampSource::Crc32:
    case TStampSource::FlashTime: // a 4-byte field holds the time until 2106
        break;
    }
    return 0xFFFFFFFF;
}

// The digits value takes in base, at least one.
std::uint32_t Digits(std::uint64_t value, std::uint64_t base) {
    std::uint32_t digits = 1;
    // Counts the divisions until one digit is left: 9999 in base 256 gives 39 after one, so 2.
    // Base 256 makes the digits bytes, and 0 still takes one.
    while (value >= base) {
        value /= base;
        ++digits;
    }
    return digits;
}

// Writes value into field as encoding says; false when it does not fit.
bool Encode(std::uint64_t value, TStampEncoding encoding, std::span<std::uint8_t> field) {
    const std::size_t size = field.size();
    switch (encoding) {
    case TStampEncoding::LittleEndian:
    case TStampEncoding::BigEndian: {
        // Shifting a 64-bit value by 64 is undefined, so the test is left out for 8 bytes, which
        // hold any value. With 2 bytes, 0xFFFF passes and 0x10000 is refused, before anything is
        // written.
        if (size < 8 && value >> (8 * size) != 0)
            return false;
        for (std::size_t i = 0; i < size; ++i) {
            // Byte i counts from the lowest. 0x1234 in 4 bytes becomes 34 12 00 00 as
            // little-endian and 00 00 12 34 as big-endian, where the index runs from the field's
            // end.
            const auto byte = static_cast<std::uint8_t>(i < 8 ? value >> (8 * i) : 0);
            field[encoding == TStampEncoding::LittleEndian ? i : size - 1 - i] = byte;
        }
        return true;
    }
    case TStampEncoding::Decimal:
    case TStampEncoding::Hexadecimal: {
        const bool decimal = encoding == TStampEncoding::Decimal;
        // A number too long is refused, never cut, and the field keeps its old bytes.
        if (Digits(value, decimal ? 10 : 16) > size)
            return false;
        std::string digits = decimal ? std::to_string(value) : HexNumber(value, size);
        // Zeros in front fill the field, with no terminator after the digits: 42 in a field of 6
        // becomes 000042.
        digits.insert(0, size - digits.size(), '0');
        std::copy(digits.begin(), digits.end(), field.begin());
        return true;
    }
    }
    return false;
}

// Both ends belong to their range: 0 to 3 and 4 to 7 do not overlap, 0 to 4 and 4 to 7 do.
bool Overlap(std::uint64_t from1, std::uint64_t to1, std::uint64_t from2, std::uint64_t to2) {
    return from1 <= to2 && from2 <= to1;
}

// Needs a Size of at least 1 and a place inside the image, or the sum can wrap around;
// StampsProblem sees to both before it calls this.
std::uint64_t LastByte(const TStamp& stamp) {
    return stamp.Offset + stamp.Size - 1;
}

// Sets only what every problem has; the caller fills in the fields that its kind of problem uses.
TStampProblem Problem(TStampProblem::TWhat what, std::size_t index = 0) {
    TStampProblem problem;
    problem.What = what;
    problem.Index = index;
    return problem;
}

// A decimal number, or a hexadecimal one after 0x.
std::optional<std::uint64_t> Number(std::string_view text) {
    int base = 10;
    // Longer than 2, so that a bare "0x" stays decimal and fails at its x. A leading 0 alone does
    // not change the base: 010 is ten.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, base);
    // The whole text must be used up, so "12k" is refused, and so are a sign and a number beyond
    // 64 bits.
    if (text.empty() || error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

} // namespace

std::string_view StampSourceName(TStampSource source) {
    for (const TNamed& named : Sources)
        if (named.Source == source)
            return named.Name;
    // A value outside the table gives an empty name, not an error.
    return "";
}

// The match is exact, capitals included.
std::optional<TStampSource> StampSourceOf(std::string_view name) {
    for (const TNamed& named : Sources)
        if (named.Name == name)
            return named.Source;
    return std::nullopt;
}

std::string_view StampEncodingName(TStampEncoding encoding) {
    for (const TEncodingNamed& named : Encodings)
        if (named.Encoding == encoding)
            return named.Name;
    return "";
}

std::optional<TStampEncoding> StampEncodingOf(std::string_view name) {
    for (const TEncodingNamed& named : Encodings)
        if (named.Name == name)
            return named.Encoding;
    return std::nullopt;
}

std::uint32_t LargestStampSize(TStampEncoding encoding) {
    switch (encoding) {
    case TStampEncoding::Decimal:
        return 20; // 2^64 - 1 has 20 digits
    case TStampEncoding::Hexadecimal:
        // 16 hexadecimal digits, or 8 bytes below, hold every 64-bit value.
        return 16;
    case TStampEncoding::LittleEndian:
    case TStampEncoding::BigEndian:
        break;
    }
    return 8;
}

// The width that holds the source's largest value, so that a field cannot turn out too narrow
// partway through a range. For serials up to 9999 that is 4 decimal digits or 2 bytes; for crc32,
// 10 decimal digits, 8 hexadecimal ones or 4 bytes. Sources other than the serial do not look at
// last.
std::uint32_t LeastStampSize(TStampSource source, TStampEncoding encoding, std::uint64_t last) {
    const std::uint64_t largest = LargestValue(source, last);
    switch (encoding) {
    case TStampEncoding::Decimal:
        return Digits(largest, 10);
    case TStampEncoding::Hexadecimal:
        return Digits(largest, 16);
    case TStampEncoding::LittleEndian:
    case TStampEncoding::BigEndian:
        break;
    }
    return Digits(largest, 256);
}

// Gives the first problem found, with Index left at 0: StampsProblem sets it to the stamp's place
// in the list.
std::optional<TStampProblem> StampProblem(const TStamp& stamp) {
    if (stamp.Size < 1 || stamp.Size > LargestStampSize(stamp.Encoding)) {
        TStampProblem problem = Problem(TStampProblem::SizeOutOfRange);
        problem.Number = stamp.Size;
        problem.High = LargestStampSize(stamp.Encoding);
        return problem;
    }
    // A stamp that is no check must leave From and To at 0, so a range given to it is reported and
    // not silently ignored.
    if (!stamp.IsCheck() && (stamp.From != 0 || stamp.To != 0))
        return Problem(TStampProblem::RangeNotTaken);
    // From equal to To is allowed: a range of one byte.
    if (stamp.IsCheck() && stamp.From > stamp.To)
        return Problem(TStampProblem::RangeBackwards);
    // A serial's least width depends on the range's last number, which is not known here;
    // StampsProblem checks it.
    if (stamp.Source != TStampSource::Serial) {
        const std::uint32_t least = LeastStampSize(stamp.Source, stamp.Encoding);
        if (stamp.Size < least) {
            TStampProblem problem = Problem(TStampProblem::TooNarrow);
            problem.Low = least;
            return problem;
        }
    }
    return std::nullopt;
}

std::optional<TStampProblem> StampsProblem(const std::vector<TStamp>& stamps,
                                           const std::optional<TSerialRange>& serials,
                                           std::uint64_t imageSize) {
    // This comes first because the steps below count on each Size being at least 1 and no check's
    // range running backwards.
    for (std::size_t i = 0; i < stamps.size(); ++i)
        if (auto problem = StampProblem(stamps[i])) {
            problem->Index = i;
            return problem;
        }
    const auto serial = std::find_if(stamps.begin(), stamps.end(), [](const TStamp& stamp) {
        return stamp.Source == TStampSource::Serial;
    });
    // Past this line a serial stamp implies a serial range, so the loop below may read
    // serials->Last. The index is that of the first serial stamp; a list may hold several.
    if (serial != stamps.end() && !serials)
        return Problem(TStampProblem::NoSerials, static_cast<std::size_t>(serial - stamps.begin()));
    // The opposite case is refused too: numbers would be set aside that no stamp writes.
    if (serial == stamps.end() && serials)
        return Problem(TStampProblem::SerialsUnused);
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        const TStamp& stamp = stamps[i];
        if (stamp.Source == TStampSource::Serial) {
            // Sized for the last number, not the first: a range of 1 to 1000 needs 4 decimal
            // digits.
            const std::uint32_t least = LeastStampSize(stamp.Source, stamp.Encoding, serials->Last);
            if (stamp.Size < least) {
                TStampProblem problem = Problem(TStampProblem::TooNarrow, i);
                problem.Low = least;
                return problem;
            }
        }
        // Subtracting after the first test avoids Offset + Size, which could wrap around for a
        // huge offset. In an image of 1000 bytes, 4 bytes at 996 fit (4 > 4 is false) and at 997
        // they do not (4 > 3).
        const bool placeOutside = stamp.Offset > imageSize || stamp.Size > imageSize - stamp.Offset;
        // To is the last byte covered, so it may be at most imageSize - 1. From needs no test,
        // being no larger than To.
        const bool rangeOutside = stamp.IsCheck() && stamp.To >= imageSize;
        if (placeOutside || rangeOutside) {
            TStampProblem problem = Problem(TStampProblem::OutsideImage, i);
            problem.Number = imageSize;
            // True when only the covered range is outside; a field that is outside is reported
            // first.
            problem.InRange = !placeOutside;
            return problem;
        }
        // Comparing with the earlier stamps alone meets each pair once, and their places have
        // already passed the test above.
        for (std::size_t j = 0; j < i; ++j)
            if (Overlap(stamps[j].Offset, LastByte(stamps[j]), stamp.Offset, LastByte(stamp))) {
                TStampProblem problem = Problem(TStampProblem::Overlaps, i);
                problem.Other = j;
                return problem;
            }
    }
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        const TStamp& check = stamps[i];
        if (!check.IsCheck())
            continue;
        // Writing the check would change the bytes it was computed from.
        if (Overlap(check.From, check.To, check.Offset, LastByte(check)))
            return Problem(TStampProblem::CoversItself, i);
        // ApplyStamps writes checks in list order, so a check may cover an earlier one but not a
        // later one, whose bytes would change afterwards. sum16(0-0xFF)@0x100:le2 followed by
        // crc32(0-0x101)@0x102:le4 is accepted; the other way round it is CoversLater.
        for (std::size_t j = i + 1; j < stamps.size(); ++j)
            if (stamps[j].IsCheck() &&
                Overlap(check.From, check.To, stamps[j].Offset, LastByte(stamps[j]))) {
                TStampProblem problem = Problem(TStampProblem::CoversLater, i);
                problem.Other = j;
                return problem;
            }
    }
    return std::nullopt;
}

// Changes image in place and stops at the first value that does not fit. The stamps before it are
// written by then, so after a problem the image must not be used.
std::optional<TStampProblem> ApplyStamps(const std::vector<TStamp>& stamps,
                                         const TStampValues& values,
                                         std::span<std::uint8_t> image) {
    const auto write = [&](std::size_t i, std::uint64_t value) -> std::optional<TStampProblem> {
        const TStamp& stamp = stamps[i];
        if (Encode(value, stamp.Encoding, image.subspan(stamp.Offset, stamp.Size)))
            return std::nullopt;
        // Reached by a value larger than its field, such as a time of 2^32 seconds in 4 bytes.
        TStampProblem problem = Problem(TStampProblem::ValueTooLarge, i);
        problem.Number = value;
        return problem;
    };
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        std::uint64_t value = 0;
        switch (stamps[i].Source) {
        case TStampSource::Serial:
            value = values.Serial;
            break;
        case TStampSource::DeviceId:
            value = values.DeviceId;
            break;
        case TStampSource::FlashTime:
            // Before 1970 fits no unsigned field: as large as can be, so that it is refused.
            value = values.FlashTime < 0 ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(values.FlashTime);
            break;
        case TStampSource::Crc32:
        case TStampSource::Sum16:
            // Left for the second loop: the bytes a check covers may hold stamps that come later
            // in the list.
            continue;
        }
        if (auto problem = write(i, value))
            return problem;
    }
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        const TStamp& stamp = stamps[i];
        if (!stamp.IsCheck())
            continue;
        // The + 1 is there because To is covered as well: 0-0xFF is 256 bytes.
        const auto range = std::span<const std::uint8_t>(image).subspan(
            stamp.From, static_cast<std::size_t>(stamp.To - stamp.From + 1));
        const std::uint64_t value =
            stamp.Source == TStampSource::Crc32 ? Crc32Of(range) : Sum16Of(range);
        if (auto problem = write(i, value))
            return problem;
    }
    return std::nullopt;
}

std::uint32_t Crc32Of(std::span<const std::uint8_t> bytes) {
    // This call gives zlib's starting value, which is also the result for no bytes at all.
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes a 32-bit length at a time.
    constexpr std::size_t Chunk = 1u << 30;
    // Each call goes on from the crc of the one before, so the result is that of a single pass: 3
    // GiB take three calls.
    for (std::size_t done = 0; done < bytes.size(); done += Chunk) {
        const std::size_t length = std::min(Chunk, bytes.size() - done);
        crc = crc32(crc, bytes.data() + done, static_cast<uInt>(length));
    }
    return static_cast<std::uint32_t>(crc);
}

std::uint16_t Sum16Of(std::span<const std::uint8_t> bytes) {
    std::uint16_t sum = 0;
    // The sum is kept modulo 65536: 258 bytes of 0xFF add up to 65790 and give 254. No bytes give
    // 0.
    for (const std::uint8_t byte : bytes)
        sum = static_cast<std::uint16_t>(sum + byte);
    return sum;
}

// Reads source@offset:encoding and size, with (from-to) after the source of a check.
// "crc32(0-0xFF)@0x100:le4" gives From 0, To 255, Offset 256, little-endian, Size 4. A problem
// carries the part of the text it is about where that helps. Whether the stamp fits an image is
// left to StampsProblem.
std::variant<TStamp, TStampProblem> ParseStamp(std::string_view text) {
    const auto malformed = [](std::string_view part) {
        TStampProblem problem = Problem(TStampProblem::Malformed);
        problem.Text = std::string(part);
        return problem;
    };
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos)
        return malformed(text);
    std::string_view source = text.substr(0, at);
    const std::string_view place = text.substr(at + 1);
    TStamp stamp;

    std::optional<std::string_view> range;
    if (const std::size_t open = source.find('('); open != std::string_view::npos) {
        // The source holds at least the opening bracket, so back() has a character to look at.
        // "crc32(" is refused here, which also keeps the length below from going under 0.
        if (source.back() != ')')
            return malformed(source);
        range = source.substr(open + 1, source.size() - open - 2);
        source = source.substr(0, open);
    }
    const auto sourceOf = StampSourceOf(source);
    if (!sourceOf) {
        TStampProblem problem = Problem(TStampProblem::UnknownSource);
        problem.Text = std::string(source);
        return problem;
    }
    stamp.Source = *sourceOf;
    const auto number = [](std::string_view part) -> std::variant<std::uint64_t, TStampProblem> {
        if (const auto value = Number(part))
            return *value;
        TStampProblem problem = Problem(TStampProblem::NotANumber);
        problem.Text = std::string(part);
        return problem;
    };
    if (range) {
        // Tested before the range is read, so "serial(abc)" is told that it takes no range, not
        // that abc is no number.
        if (!stamp.IsCheck())
            return Problem(TStampProblem::RangeNotTaken);
        const std::size_t dash = range->find('-');
        if (dash == std::string_view::npos)
            return malformed(*range);
        auto from = number(range->substr(0, dash));
        auto to = number(range->substr(dash + 1));
        // Both ends are read by now; when both are wrong, the first is the one reported.
        for (auto* end : {&from, &to})
            if (const auto* problem = std::get_if<TStampProblem>(end))
                return *problem;
        stamp.From = std::get<std::uint64_t>(from);
        stamp.To = std::get<std::uint64_t>(to);
    } else if (stamp.IsCheck()) {
        // There is no default range: a check has to say which bytes it covers.
        return Problem(TStampProblem::RangeMissing);
    }

    const std::size_t colon = place.find(':');
    if (colon == std::string_view::npos)
        return malformed(place);
    auto offset = number(place.substr(0, colon));
    if (const auto* problem = std::get_if<TStampProblem>(&offset))
        return *problem;
    stamp.Offset = std::get<std::uint64_t>(offset);
    const std::string_view field = place.substr(colon + 1);
    // Splits "le4" into "le" and "4". With no digit the whole field is taken as the encoding, so
    // "le" is known but then malformed for want of a size, while "4" has an unknown, empty
    // encoding.
    const std::size_t digits = field.find_first_of("0123456789");
    const auto encoding = StampEncodingOf(field.substr(0, digits));
    if (!encoding) {
        TStampProblem problem = Problem(TStampProblem::UnknownEncoding);
        problem.Text = std::string(field.substr(0, digits));
        return problem;
    }
    stamp.Encoding = *encoding;
    std::uint32_t size = 0;
    const std::string_view sizeText =
        digits == std::string_view::npos ? std::string_view() : field.substr(digits);
    const char* end = sizeText.data() + sizeText.size();
    // The size is decimal only, unlike offsets: "le0x4" stops at the x and is malformed, as is a
    // size beyond 32 bits.
    const auto [stop, error] = std::from_chars(sizeText.data(), end, size);
    if (sizeText.empty() || error != std::errc() || stop != end)
        return malformed(field);
    stamp.Size = size;
    // Catches what reads well but cannot be, such as le9 or crc32 in le2.
    if (auto problem = StampProblem(stamp))
        return *problem;
    return stamp;
}

std::string StampOffsetText(std::uint64_t offset) {
    // Zero stays a plain 0 and the rest get 0x, as in 0x100 for 256; Number reads both forms.
    if (offset == 0)
        return "0";
    return "0x" + HexNumber(offset, 1);
}

// Writes the form that ParseStamp reads, so a change to one has to be made in the other.
std::string StampText(const TStamp& stamp) {
    // Appended piece by piece: GCC 12 at -O3 (the Windows build) takes a chain of + on
    // temporaries for an overlapping copy.
    std::string text(StampSourceName(stamp.Source));
    if (stamp.IsCheck())
        text.append("(")
            .append(StampOffsetText(stamp.From))
            .append("-")
            .append(StampOffsetText(stamp.To))
            .append(")");
    text.append("@").append(StampOffsetText(stamp.Offset)).append(":");
    text.append(StampEncodingName(stamp.Encoding)).append(std::to_string(stamp.Size));
    return text;
}

// Reads first-last or first-last/step, all decimal: "1000-1999/2" gives 1000, 1002 and so on.
// Without a slash Step keeps its default of 1.
std::variant<TSerialRange, TSerialsProblem> ParseSerialRange(std::string_view text) {
    const auto decimal = [](std::string_view part, std::uint64_t& value) {
        const char* end = part.data() + part.size();
        const auto [stop, error] = std::from_chars(part.data(), end, value);
        if (part.empty() || stop != end || part[0] == '+' ||
            (error != std::errc() && error != std::errc::result_out_of_range))
            return std::optional<TSerialsProblem>(TSerialsProblem{TSerialsProblem::Malformed});
        // from_chars leaves value alone on overflow, so it is set to the maximum, and
        // SerialRangeProblem then reports TooLarge where Malformed would mislead.
        if (error == std::errc::result_out_of_range)
            value = std::numeric_limits<std::uint64_t>::max(); // above LargestSerial
        return std::optional<TSerialsProblem>();
    };
    TSerialRange range;
    const std::size_t dash = text.find('-');
    const std::size_t slash = text.find('/');
    // A slash before the dash cannot be the step's.
    if (dash == std::string_view::npos || (slash != std::string_view::npos && slash < dash))
        return TSerialsProblem{TSerialsProblem::Malformed};
    // Without a slash, npos as the length takes the rest of the text. In "1000-1999/2" the dash is
    // at 4 and the slash at 9, so the length is 4.
    const std::string_view last =
        text.substr(dash + 1, slash == std::string_view::npos ? slash : slash - dash - 1);
    if (auto problem = decimal(text.substr(0, dash), range.First))
        return *problem;
    if (auto problem = decimal(last, range.Last))
        return *problem;
    if (slash != std::string_view::npos)
        if (auto problem = decimal(text.substr(slash + 1), range.Step))
            return *problem;
    if (auto problem = SerialRangeProblem(range))
        return *problem;
    return range;
}

std::optional<TSerialsProblem> SerialRangeProblem(const TSerialRange& range) {
    // The step is held to the same limit as the numbers.
    if (range.First > LargestSerial || range.Last > LargestSerial || range.Step > LargestSerial)
        return TSerialsProblem{TSerialsProblem::TooLarge};
    // First equal to Last is a range of one number. Last need not be hit by the steps: 1 to 10 by
    // 4 gives 1, 5 and 9.
    if (range.First > range.Last)
        return TSerialsProblem{TSerialsProblem::Backwards};
    // SerialCount divides by Step, so a range has to pass here before it is counted.
    if (range.Step == 0)
        return TSerialsProblem{TSerialsProblem::ZeroStep};
    return std::nullopt;
}

std::string SerialRangeText(const TSerialRange& range) {
    std::string text = std::to_string(range.First);
    text.append("-").append(std::to_string(range.Last));
    // A step of 1 is left out, as ParseSerialRange assumes it, so the text reads back as the same
    // range.
    if (range.Step != 1)
        text.append("/").append(std::to_string(range.Step));
    return text;
}
