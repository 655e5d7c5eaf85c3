// Where the station's page is served: "[ADDR:]PORT" as --serve takes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct TServeAddress {
    std::string Host = "127.0.0.1"; // an IPv4 or IPv6 address, without brackets
    std::uint16_t Port = 0;         // 0: a free port, which the server then tells
    // Whether only this machine can reach it: a loopback address.
    bool IsLoopback() const;
};

// An address, or what is wrong with it.
struct TServeAddressParse {
    std::optional<TServeAddress> Address;
    std::string Problem; // empty when Address is set; else one sentence without the text itself
};

// "8080", "0.0.0.0:8080", "[::1]:8080": a TCP port from 0 to 65535, after an IP address when
// one is given (127.0.0.1 when not).
TServeAddressParse ParseServeAddress(std::string_view text);

// "127.0.0.1:8080", "[::1]:8080".
std::string ServeAddressText(const TServeAddress& address);
