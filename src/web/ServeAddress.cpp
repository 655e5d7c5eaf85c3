/*
 * Turns the text of a serving address into a host and port, and back. Parsing splits the text at a
 * colon, has Asio check the host and from_chars the port, and stops at the first problem, whose
 * message ends with the accepted forms. Formatting puts back the brackets that parsing takes off.
 */
#include "ServeAddress.h"

#include <boost/asio/ip/address.hpp>

#include <charconv>

namespace {

constexpr const char* Forms = "it takes PORT or ADDR:PORT, with ADDR an IP address (an IPv6 "
                              "one in brackets: [::1]:8080) and PORT from 0 to 65535";

TServeAddressParse Problem(const std::string& what) {
    return {std::nullopt, what + "; " + Forms};
}

std::string Quoted(std::string_view text) {
    std::string quoted(1, '"');
    quoted.append(text).push_back('"');
    return quoted;
}

} // namespace

bool TServeAddress::IsLoopback() const {
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(Host, error);
    return !error && address.is_loopback();
}

TServeAddressParse ParseServeAddress(std::string_view text) {
    TServeAddress address;
    std::string_view port = text;
    // The last colon ends the host, so [::1]:8080 splits into [::1] and 8080. Without a colon the
    // whole text is the port, and Host keeps its default.
    if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        std::string_view host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        else if (host.find(':') != std::string_view::npos)
            return Problem("an IPv6 address goes in brackets");
        boost::system::error_code error;
        const auto parsed = boost::asio::ip::make_address(std::string(host), error);
        if (error || host.empty())
            return Problem(Quoted(host) + " is not an IP address");
        address.Host = parsed.to_string();
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so 80x leaves end short. A number too big for
    // unsigned also fails here, while 70000 reaches the range check.
    if (port.empty() || error != std::errc() || end != port.data() + port.size())
        return Problem(Quoted(port) + " is not a port number");
    if (value > 65535)
        return Problem(std::string(port) + " is out of range");
    address.Port = static_cast<std::uint16_t>(value);
    return {address, {}};
}

std::string ServeAddressText(const TServeAddress& address) {
    const bool v6 = address.Host.find(':') != std::string::npos;
    return (v6 ? "[" + address.Host + "]" : address.Host) + ":" + std::to_string(address.Port);
}
