// A device's information record as the link reads it, for tests that hold a record up to what
// is made of it: the bytes that came, the length byte, the first eight decoded.
#pragma once

#include "link/Link.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace kivo_test {

// The record of which bytes came, of a length byte that announced length of them (as many as
// came when unset: a whole record), decoded as the link decodes it, with the bytes that did not
// come as 0.
inline TDeviceRecord RecordOf(std::vector<std::uint8_t> bytes,
                              std::optional<std::uint8_t> length = std::nullopt) {
    TDeviceRecord record;
    record.Length = length.value_or(static_cast<std::uint8_t>(bytes.size()));
    record.Whole = record.Length == bytes.size();
    std::uint8_t buffer[64] = {};
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), sizeof buffer), buffer);
    record.Info = DecodeDeviceInfo(buffer);
    record.Bytes = std::move(bytes);
    return record;
}

} // namespace kivo_test
