/*
 * Splits a broker's URL into its parts, or returns the first problem found. ParseMqttUrl works
 * from the outside in: the scheme sets Tls and the default port, what follows the authority is
 * checked and cut off, a user name is taken, and the rest is host and port. MqttUrlText goes the
 * other way, without the user name.
 */
#include "MqttUrl.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {

std::string Lower(std::string_view text) {
    std::string lower(text);
    // std::tolower is undefined for a negative char, hence the unsigned char.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

bool IsHostNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

bool IsIpv6Char(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.' || c == '%' ||
           IsHostNameChar(c); // a zone after "%" is an interface's name
}

} // namespace

std::variant<TMqttUrl, TMqttUrlProblem> ParseMqttUrl(std::string_view text) {
    using P = TMqttUrlProblem;
    TMqttUrl url;
    const std::size_t mark = text.find("://");
    if (mark == std::string_view::npos)
        return P{P::NotMqtt, std::string(text)};
    const std::string scheme = Lower(text.substr(0, mark));
    if (scheme != "mqtt" && scheme != "mqtts")
        return P{P::NotMqtt, std::string(text.substr(0, mark))};
    url.Tls = scheme == "mqtts";
    url.Port = url.Tls ? MqttsPort : MqttPort;
    std::string_view rest = text.substr(mark + 3);
    // The authority ends at the first "/", "?" or "#"; only a lone "/" may follow it.
    const std::size_t end = rest.find_first_of("/?#");
    if (end != std::string_view::npos) {
        if (rest.substr(end) != "/")
            return P{P::SomethingAfter, std::string(rest.substr(end))};
        rest = rest.substr(0, end);
    }
    // The last "@" splits, so a user name may hold one: "a@b@host" gives "a@b" and "host".
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view user = rest.substr(0, at);
        // The problem carries just the part before the colon, so the password is not repeated in
        // it.
        if (const std::size_t colon = user.find(':'); colon != std::string_view::npos)
            return P{P::Password, std::string(user.substr(0, colon))};
        if (!user.empty())
            url.UserName = std::string(user);
        rest = rest.substr(at + 1);
    }
    std::string_view port;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos)
            return P{P::Ipv6Brackets, std::string(rest)};
        url.Host = std::string(rest.substr(1, close - 1));
        if (url.Host.empty() || url.Host.find(':') == std::string::npos ||
            !std::all_of(url.Host.begin(), url.Host.end(), IsIpv6Char))
            return P{P::BadHost, url.Host};
        rest = rest.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return P{P::SomethingAfter, std::string(rest)};
            port = rest.substr(1);
            if (port.empty())
                return P{P::BadPort, ""};
        }
    } else {
        const std::size_t colon = rest.find(':');
        // Two colons without brackets leave it open where a port would start, as in "::1:1883".
        if (colon != std::string_view::npos && rest.find(':', colon + 1) != std::string_view::npos)
            return P{P::Ipv6Brackets, std::string(rest)};
        url.Host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = rest.substr(colon + 1);
            // "host:" is refused rather than given the default port, so an empty port further down
            // means that there was no colon.
            if (port.empty())
                return P{P::BadPort, ""};
        }
        if (url.Host.empty())
            return P{P::NoHost, ""};
        if (!std::all_of(url.Host.begin(), url.Host.end(), IsHostNameChar))
            return P{P::BadHost, url.Host};
    }
    if (!port.empty()) {
        unsigned value = 0;
        const auto [stop, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        // from_chars stops at the first character that is not a digit, so stop must be the end:
        // "1883x" is refused. 70000 fits value but not a port's 16 bits.
        if (error != std::errc() || stop != port.data() + port.size() || value == 0 ||
            value > 65535)
            return P{P::BadPort, std::string(port)};
        url.Port = static_cast<std::uint16_t>(value);
    }
    return url;
}

std::string MqttUrlText(const TMqttUrl& url) {
    const std::string host =
        url.Host.find(':') != std::string::npos ? "[" + url.Host + "]" : url.Host;
    return std::string(url.Tls ? "mqtts" : "mqtt") + "://" + host + ":" + std::to_string(url.Port);
}
