// Names of ports on the network: "rfc2217://HOST:PORT" (Telnet with the COM-PORT-OPTION, the
// server sets its line as told) and "socket://HOST:PORT" (raw TCP, the server's line settings
// rule), as serial libraries name them. Anything else is a local port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class TNetPortScheme {
    Rfc2217, // rfc2217://
    RawTcp   // socket://
};

// A network port's name, taken apart.
struct TNetPortName {
    TNetPortScheme Scheme = TNetPortScheme::Rfc2217;
    std::string Host;       // a host name, an IPv4 address or an IPv6 address without brackets
    std::uint16_t Port = 0; // the TCP port, 1 to 65535
};

// Whether name is meant as a network port: it begins with a URL scheme and "://"
// ("rfc2217://", "socket://", or one this program does not know, which ParseNetworkPortName
// then refuses). A device path never looks like that.
bool IsNetworkPortName(std::string_view name);

// A network port's name, or what is wrong with it.
struct TNetPortNameParse {
    std::optional<TNetPortName> Name;
    // Empty when Name is set; else one sentence, without the name itself, that says what is
    // wrong and how a network port is written, e.g. "no port after the host: ...".
    std::string Problem;
};

// Takes name apart: scheme (case does not matter), host (an IPv6 address in brackets), and a
// port from 1 to 65535, with nothing after it.
TNetPortNameParse ParseNetworkPortName(std::string_view name);

// "HOST:PORT" as a user would type it: "10.0.0.5:4001", "[::1]:4001".
std::string NetPortAddressText(const TNetPortName& name);

// What a network port is, as the problem texts say it.
inline constexpr const char* NetPortForms =
    "a network port is written rfc2217://HOST:PORT or socket://HOST:PORT, with PORT from 1 to "
    "65535 and an IPv6 HOST in brackets (rfc2217://[::1]:4001)";
