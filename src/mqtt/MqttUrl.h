// A broker's address as --mqtt and --fleet take it: "mqtt://HOST[:PORT]" (TCP, 1883 unless
// told), "mqtts://HOST[:PORT]" (TLS, 8883), with a user name before the host when the broker
// wants one ("mqtt://line-3@broker"). A password is never taken from a URL: it would stand on a
// command line, in the shell's history and in the process list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

constexpr std::uint16_t MqttPort = 1883;  // IANA's port for MQTT over TCP
constexpr std::uint16_t MqttsPort = 8883; // and over TLS

struct TMqttUrl {
    bool Tls = false; // mqtts://
    std::string Host; // a name, an IPv4 address, or an IPv6 address without brackets
    std::uint16_t Port = MqttPort;
    std::optional<std::string> UserName; // from "USER@HOST"
};

// What is wrong with a URL, and the part of it that is (Text).
struct TMqttUrlProblem {
    enum TWhat {
        NotMqtt,        // not mqtt:// or mqtts://: Text is what stands before "://", or the URL
        NoHost,         // nothing where the host goes
        BadHost,        // a host that no look-up takes: Text
        Ipv6Brackets,   // an IPv6 address without brackets, or brackets unclosed
        BadPort,        // Text is not a port from 1 to 65535
        SomethingAfter, // a path or a query after the host and port: Text
        Password        // "USER:PASSWORD@": Text is the user name
    };
    TWhat What = NotMqtt;
    std::string Text;
    bool operator==(const TMqttUrlProblem&) const = default;
};

// Takes text apart; the scheme's case does not matter.
std::variant<TMqttUrl, TMqttUrlProblem> ParseMqttUrl(std::string_view text);

// The URL without its user name, as messages name the broker: "mqtt://broker:1883",
// "mqtts://[::1]:8883".
std::string MqttUrlText(const TMqttUrl& url);
