// A station's serial numbers: First, First + Step, ... up to Last. Each board gets one, written
// into its image; the ledger (Ledger.h) sees that none is given twice.
#pragma once

#include <cstdint>

struct TSerialRange {
    std::uint64_t First = 0;
    std::uint64_t Last = 0;
    std::uint64_t Step = 1;
    bool operator==(const TSerialRange&) const = default;
};

// The largest serial number: JSON readers (the page's script among them) keep whole numbers
// exact up to 2^53 - 1, and a serial read back wrong is a serial given twice.
constexpr std::uint64_t LargestSerial = (std::uint64_t{1} << 53) - 1;

// Whether some serial number is in both ranges: two stations with such ranges give a number
// twice unless they share one ledger.
bool SerialRangesShare(const TSerialRange& a, const TSerialRange& b);

// How many numbers the range holds.
constexpr std::uint64_t SerialCount(const TSerialRange& range) {
    return range.Last < range.First ? 0 : (range.Last - range.First) / range.Step + 1;
}
