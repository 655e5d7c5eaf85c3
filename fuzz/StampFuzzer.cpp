// Fuzz target: the per-unit texts and the stamps themselves. The first byte chooses what the rest
// is: a --stamp value (read, or a typed problem; a stamp read is written back as a text that reads
// as the same stamp), a --serials value (a range within its limits, written back alike), a
// ledger's text (folded, or a problem placed on one of its lines; a number drawn from it is above
// every number of its range in it), or stamps, one a line, against an image made of the rest:
// stamps that pass their checks write only their own places, and the check values there are those
// of a CRC-32 computed bit by bit here and of a plain sum, over the stamped image.
#include "line/Ledger.h"
#include "line/Stamps.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "StampFuzzer: %s\n", what.c_str());
    std::abort();
}

// CRC-32 as the standard defines it, bit by bit: no table, no zlib.
std::uint32_t BitwiseCrc32(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (const std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::uint64_t Decode(std::span<const std::uint8_t> field, TStampEncoding encoding) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < field.size(); ++i) {
        switch (encoding) {
        case TStampEncoding::LittleEndian:
            value |= i < 8 ? std::uint64_t{field[i]} << (8 * i) : 0;
            break;
        case TStampEncoding::BigEndian:
            value = value << 8 | field[i];
            break;
        case TStampEncoding::Decimal:
            value = value * 10 + static_cast<std::uint64_t>(field[i] - '0');
            break;
        case TStampEncoding::Hexadecimal:
            value = value * 16 + static_cast<std::uint64_t>(
                                     field[i] <= '9' ? field[i] - '0' : field[i] - 'A' + 10);
            break;
        }
    }
    return value;
}

void FuzzStampText(std::string_view text) {
    const auto parsed = ParseStamp(text);
    if (!std::holds_alternative<TStamp>(parsed))
        return;
    const TStamp& stamp = std::get<TStamp>(parsed);
    if (StampProblem(stamp))
        Fail("a stamp read passes no check: " + std::string(text));
    if (ParseStamp(StampText(stamp)) != parsed)
        Fail("written back as another stamp: " + StampText(stamp));
}

void FuzzSerials(std::string_view text) {
    const auto parsed = ParseSerialRange(text);
    if (!std::holds_alternative<TSerialRange>(parsed))
        return;
    const TSerialRange& range = std::get<TSerialRange>(parsed);
    if (range.First > range.Last || range.Last > LargestSerial || range.Step == 0)
        Fail("a range beyond its limits: " + std::string(text));
    if (ParseSerialRange(SerialRangeText(range)) != parsed)
        Fail("written back as another range: " + SerialRangeText(range));
}

void FuzzLedger(std::string_view text) {
    TLedgerState state;
    if (const auto problem = state.AddLines(text, 1)) {
        const auto lines = 1 + static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
        if (problem->Line < 1 || problem->Line > lines)
            Fail("a problem placed outside the text: line " + std::to_string(problem->Line));
        return;
    }
    const TSerialRange range{1000, 1999, 3};
    if (const auto next = NextSerial(state, range)) {
        const auto highest = state.HighestIn(range);
        if ((highest && *next <= *highest) || *next > range.Last || (*next - range.First) % 3 != 0)
            Fail("the next number is not above every number drawn: " + std::to_string(*next));
    }
}

void FuzzStamps(std::string_view text) {
    // Stamps, one a line, up to an empty line; the image is what follows it.
    const std::size_t end = text.find("\n\n");
    const std::string_view head = text.substr(0, end);
    std::vector<std::uint8_t> image;
    if (end != std::string_view::npos)
        image.assign(text.begin() + static_cast<long>(end) + 2, text.end());
    std::vector<TStamp> stamps;
    for (std::size_t start = 0; start <= head.size();) {
        const std::size_t stop = std::min(head.find('\n', start), head.size());
        const auto parsed = ParseStamp(head.substr(start, stop - start));
        if (!std::holds_alternative<TStamp>(parsed))
            return;
        stamps.push_back(std::get<TStamp>(parsed));
        start = stop + 1;
    }
    const std::optional<TSerialRange> serials = TSerialRange{0, 999999, 1};
    if (StampsProblem(stamps, serials, image.size()))
        return;
    const std::vector<std::uint8_t> before = image;
    const TStampValues values{123456, 0x12345678, 1767225600};
    if (ApplyStamps(stamps, values, image))
        return;
    std::vector<bool> stamped(image.size(), false);
    for (const TStamp& stamp : stamps)
        std::fill_n(stamped.begin() + static_cast<long>(stamp.Offset), stamp.Size, true);
    for (std::size_t i = 0; i < image.size(); ++i)
        if (!stamped[i] && image[i] != before[i])
            Fail("a byte outside every stamp changed at " + std::to_string(i));
    for (const TStamp& stamp : stamps) {
        const std::span<const std::uint8_t> field(image.data() + stamp.Offset, stamp.Size);
        const std::uint64_t value = Decode(field, stamp.Encoding);
        std::uint64_t expected = 0;
        const std::span<const std::uint8_t> range(image.data() + stamp.From,
                                                  stamp.IsCheck() ? stamp.To - stamp.From + 1 : 0);
        switch (stamp.Source) {
        case TStampSource::Serial:
            expected = values.Serial;
            break;
        case TStampSource::DeviceId:
            expected = values.DeviceId;
            break;
        case TStampSource::FlashTime:
            expected = static_cast<std::uint64_t>(values.FlashTime);
            break;
        case TStampSource::Crc32:
            expected = BitwiseCrc32(range);
            break;
        case TStampSource::Sum16: {
            std::uint32_t sum = 0;
            for (const std::uint8_t byte : range)
                sum += byte;
            expected = sum & 0xFFFF;
            break;
        }
        }
        // A check value is over the image as the stamps before it left it; one after it never
        // lies in its range, so the final image gives the same value.
        if (value != expected)
            Fail(StampText(stamp) + " holds " + std::to_string(value) + ", not " +
                 std::to_string(expected));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        FuzzStampText(text);
        break;
    case 1:
        FuzzSerials(text);
        break;
    case 2:
        FuzzLedger(text);
        break;
    default:
        FuzzStamps(text);
    }
    return 0;
}
