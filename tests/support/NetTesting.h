// What the network ports' tests share: the log of an upload into the simulated device, and the
// images that Telnet must carry byte for byte.
#pragma once

#include "SimDevice.h"
#include "SimFixture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace NetTesting {

using TBytes = std::vector<std::uint8_t>;
using TLines = std::vector<std::string>;

inline TLines operator+(TLines a, const TLines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The log of a confirmed upload of size bytes.
inline TLines ConfirmedLog(std::size_t size) {
    return DefaultRecordLines + TLines{"File size: " + std::to_string(size), "Completed: 100%",
                                       "SUCCESS!", "Port closed"};
}

// blocks 64-byte blocks of every byte value in turn, 0x00 to 0xFF and again.
inline TBytes EveryByteValue(std::size_t blocks) {
    TBytes image(blocks * 64);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i);
    return image;
}

} // namespace NetTesting
