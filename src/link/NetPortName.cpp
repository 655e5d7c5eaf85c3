/*
 * Splits a network port's name into scheme, host and port, or says in one sentence why it cannot.
 * SchemeOf decides whether a name is a network name at all, and both the test and the parser go
 * through it, so they agree. The parser then works on what follows the scheme and returns at the
 * first check that fails, so a name with several faults reports just one. No host is looked up
 * here.
 */
#include "NetPortName.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr std::string_view SchemeEnd = "://";
// Bounds the text before std::stoul, which throws on a number too large for it. Leading zeros
// count: "04001" is port 4001, "004001" is refused.
constexpr std::size_t MaxPortDigits = 5; // 65535

// The cast matters: std::isalnum is undefined for a negative char, which a byte above 127 can be.
bool IsSchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// The scheme of "scheme://...", lower-cased; nullopt when name does not begin with one.
std::optional<std::string> SchemeOf(std::string_view name) {
    const std::size_t end = name.find(SchemeEnd);
    // The tests for a missing or leading "://" come first, so name[0] is read only when a
    // character precedes it.
    if (end == std::string_view::npos || end == 0 ||
        std::isalpha(static_cast<unsigned char>(name[0])) == 0 ||
        !std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(end), IsSchemeChar))
        return std::nullopt;
    std::string scheme(name.substr(0, end));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme;
}

bool IsHostNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

// An IPv6 address as written between brackets, with an optional zone ("fe80::1%eth0").
bool IsIpv6Text(std::string_view text) {
    // Without a '%', zone is npos and substr takes the whole text as the address.
    const std::size_t zone = text.find('%');
    const std::string_view address = text.substr(0, zone);
    if (address.find(':') == std::string_view::npos)
        return false;
    const bool addressOk = std::all_of(address.begin(), address.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
    });
    if (zone == std::string_view::npos)
        return addressOk;
    // A '%' promises a zone, so "fe80::1%" with nothing after it is refused.
    const std::string_view zoneName = text.substr(zone + 1);
    return addressOk && !zoneName.empty() &&
           std::all_of(zoneName.begin(), zoneName.end(), IsHostNameChar);
}

TNetPortNameParse Problem(const std::string& what) {
    return {std::nullopt, what + "; " + NetPortForms};
}

} // namespace

bool IsNetworkPortName(std::string_view name) {
    return SchemeOf(name).has_value();
}

TNetPortNameParse ParseNetworkPortName(std::string_view name) {
    const std::optional<std::string> scheme = SchemeOf(name);
    if (!scheme)
        return Problem("not a network port's name");
    TNetPortName result;
    if (*scheme == "rfc2217")
        result.Scheme = TNetPortScheme::Rfc2217;
    else if (*scheme == "socket")
        result.Scheme = TNetPortScheme::RawTcp;
    else
        return Problem("\"" + *scheme + "://\" is not a kind of network port that is known here");

    std::string_view rest = name.substr(scheme->size() + SchemeEnd.size());
    if (rest.empty())
        return Problem("no host and port after \"" + *scheme + "://\"");
    // Runs before host and port are split, so "h:1/x" is told about "/x" and not about a port that
    // is no number.
    if (const std::size_t extra = rest.find_first_of("/?#"); extra != std::string_view::npos)
        return Problem("nothing may follow the port, but \"" + std::string(rest.substr(extra)) +
                       "\" does");

    std::string_view portText;
    if (rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos)
            return Problem("the IPv6 address has no closing bracket");
        // For "[::1]:4001" close is 4: the address is the 3 characters "::1", and ":4001" remains.
        // "[]" gives an empty address, which IsIpv6Text refuses for want of a colon.
        const std::string_view address = rest.substr(1, close - 1);
        if (!IsIpv6Text(address))
            return Problem("\"" + std::string(address) + "\" in brackets is not an IPv6 address");
        result.Host = address;
        rest.remove_prefix(close + 1);
        if (rest.empty() || rest.front() != ':')
            return Problem("no port after the host");
        portText = rest.substr(1);
    } else {
        // With two colons outside brackets, as in "::1:4001", nothing tells where the address ends
        // and the port begins.
        const std::size_t colon = rest.find(':');
        if (colon != std::string_view::npos && rest.find(':', colon + 1) != std::string_view::npos)
            return Problem("an IPv6 address must be written in brackets");
        const std::string_view host = rest.substr(0, colon);
        if (host.empty())
            return Problem("no host before the port");
        if (!std::all_of(host.begin(), host.end(), IsHostNameChar))
            return Problem("\"" + std::string(host) + "\" is not a host name or address");
        result.Host = host;
        if (colon == std::string_view::npos)
            return Problem("no port after the host");
        portText = rest.substr(colon + 1);
    }

    if (portText.empty())
        return Problem("no port after the host");
    // Keeps out the sign and leading blanks that std::stoul would accept, such as "+80".
    if (!std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return Problem("the port \"" + std::string(portText) + "\" is not a number");
    // Stays 0 when the text is too long to convert, and the range check below refuses it with the
    // same words as "0" or "70000".
    unsigned long port = 0;
    if (portText.size() <= MaxPortDigits)
        port = std::stoul(std::string(portText));
    if (port < 1 || port > 65535 || portText.size() > MaxPortDigits)
        return Problem("the port " + std::string(portText) + " is out of range");
    result.Port = static_cast<std::uint16_t>(port);
    return {result, {}};
}

std::string NetPortAddressText(const TNetPortName& name) {
    // The parser lets a colon into Host only from brackets, so a colon here means IPv6, and the
    // brackets go back on.
    const bool ipv6 = name.Host.find(':') != std::string::npos;
    return (ipv6 ? "[" + name.Host + "]" : name.Host) + ":" + std::to_string(name.Port);
}
