// Bytes of the bootloader's wire protocol. Shared by the link and the simulated device;
// nothing else of the protocol is shared, so that neither side mirrors a fault of the other.
#pragma once

#include <cstdint>

namespace Protocol {

constexpr std::uint8_t Announce = 'A'; // device: the bootloader is present and listening
constexpr std::uint8_t Query = 'Q';    // host: first asks for the record, then starts the image
constexpr std::uint8_t Ready = 'K';    // device: record follows / send the next block
constexpr std::uint8_t Finished = 'F'; // device: the whole image is taken
constexpr std::uint8_t Error = 'E';    // device: write error; ends the host's current wait
constexpr std::uint8_t Retry = 'R';    // device: retrying; prolongs the host's current wait

constexpr int BlockSize = 64; // image bytes per block; one checksum byte follows each block

} // namespace Protocol
