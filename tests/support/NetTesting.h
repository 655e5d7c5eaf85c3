// What the network ports' tests share: the simulated device's options and the log of an upload
// into it, and the images that Telnet must carry byte for byte.
#pragma once

#include "SimDevice.h"

#include <cstdint>
#include <string>
#include <vector>

namespace NetTesting {

using TBytes = std::vector<std::uint8_t>;
using TLines = std::vector<std::string>;

// The log lines of the simulated device's default record.
inline const TLines RecordLines = {"ID: 12345678",           "Boot Version: 21",
                                   "HW Version: 03",         "MAP Sensor: 115 kPa",
                                   "Options: DF DD  (0x03)", ""};

inline TLines operator+(TLines a, const TLines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The log of a confirmed upload of size bytes.
inline TLines ConfirmedLog(std::size_t size) {
    return RecordLines + TLines{"File size: " + std::to_string(size), "Completed: 100%", "SUCCESS!",
                                "Port closed"};
}

// A device that takes n blocks and then confirms.
inline TSimOptions Blocks(int n) {
    TSimOptions o;
    o.Blocks = n;
    return o;
}

// blocks 64-byte blocks of every byte value in turn, 0x00 to 0xFF and again.
inline TBytes EveryByteValue(std::size_t blocks) {
    TBytes image(blocks * 64);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i);
    return image;
}

} // namespace NetTesting
