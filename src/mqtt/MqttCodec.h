// MQTT 3.1.1 (OASIS, 2014) as bytes in and bytes out, with no socket: the client (MqttClient.cpp)
// sends what the encoders make and feeds the decoder what it receives. Only what a client sends
// is encoded, and only what a server sends is decoded: a server's stream may be cut anywhere by
// the network, and a malformed one is a problem to close the connection for, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Mqtt {

// Control packet types: the high four bits of a packet's first byte.
constexpr std::uint8_t Connect = 1;   // client: the session's start
constexpr std::uint8_t Connack = 2;   // server: its answer to CONNECT
constexpr std::uint8_t Publish = 3;   // either way: a message
constexpr std::uint8_t Puback = 4;    // QoS 1: the message is taken
constexpr std::uint8_t Pubrec = 5;    // QoS 2, first answer
constexpr std::uint8_t Pubrel = 6;    // QoS 2, second step
constexpr std::uint8_t Pubcomp = 7;   // QoS 2, last answer
constexpr std::uint8_t Subscribe = 8; // client: topic filters to receive
constexpr std::uint8_t Suback = 9;    // server: its answer to SUBSCRIBE
constexpr std::uint8_t Unsubscribe = 10;
constexpr std::uint8_t Unsuback = 11;
constexpr std::uint8_t Pingreq = 12;  // client: are you there (keep-alive)
constexpr std::uint8_t Pingresp = 13; // server: yes
constexpr std::uint8_t Disconnect = 14;

constexpr std::uint8_t ProtocolLevel = 4; // 3.1.1, in CONNECT
constexpr std::string_view ProtocolName = "MQTT";

// CONNECT's flags byte.
constexpr std::uint8_t FlagUserName = 0x80;
constexpr std::uint8_t FlagPassword = 0x40;
constexpr std::uint8_t FlagWillRetain = 0x20;
constexpr int WillQosShift = 3; // the will's QoS in bits 4 and 3
constexpr std::uint8_t FlagWill = 0x04;
constexpr std::uint8_t FlagCleanSession = 0x02;

// PUBLISH's flags, the low four bits of its first byte.
constexpr std::uint8_t FlagDup = 0x08; // sent before, perhaps
constexpr int QosShift = 1;            // QoS in bits 2 and 1
constexpr std::uint8_t FlagRetain = 0x01;
// The low four bits that PUBREL, SUBSCRIBE and UNSUBSCRIBE must carry; every other packet but
// PUBLISH carries 0.
constexpr std::uint8_t FlagsOfAcknowledged = 0x02;

constexpr std::uint8_t SubackFailure = 0x80; // SUBACK: the filter was refused

// The longest remaining length the four bytes of its encoding hold.
constexpr std::uint32_t MaxRemainingLength = 268435455;
constexpr std::size_t MaxStringBytes = 65535; // a string's length is two bytes

} // namespace Mqtt

// CONNACK's return codes.
enum class TConnackCode : std::uint8_t {
    Accepted = 0,
    BadProtocolVersion = 1, // the server does not speak 3.1.1
    IdentifierRejected = 2, // the client identifier
    ServerUnavailable = 3,
    BadUserNameOrPassword = 4,
    NotAuthorized = 5
};

struct TMqttWill {
    std::string Topic;
    std::string Payload;
    int Qos = 0;
    bool Retain = false;
};

struct TMqttConnect {
    std::string ClientId;
    bool CleanSession = true;
    std::uint16_t KeepAliveSeconds = 0; // 0: none
    std::optional<TMqttWill> Will;
    std::optional<std::string> UserName;
    std::optional<std::string> Password; // only with a user name
};

// A message, either way.
struct TMqttPublish {
    std::string Topic;
    std::string Payload;
    int Qos = 0;
    bool Retain = false;
    bool Dup = false;
    std::uint16_t PacketId = 0; // only with QoS 1 and 2: from 1
    bool operator==(const TMqttPublish&) const = default;
};

struct TMqttConnack {
    bool SessionPresent = false;
    std::uint8_t ReturnCode = 0; // TConnackCode, or a code 3.1.1 does not name
    bool operator==(const TMqttConnack&) const = default;
};

// PUBACK, PUBREC, PUBREL, PUBCOMP and UNSUBACK: a packet's type and the id it answers.
struct TMqttAck {
    std::uint8_t Type = Mqtt::Puback;
    std::uint16_t PacketId = 0;
    bool operator==(const TMqttAck&) const = default;
};

struct TMqttSuback {
    std::uint16_t PacketId = 0;
    std::vector<std::uint8_t> Codes; // the QoS granted to each filter, or SubackFailure
    bool operator==(const TMqttSuback&) const = default;
};

struct TMqttPingresp {
    bool operator==(const TMqttPingresp&) const = default;
};

// What a server may send.
using TMqttPacket = std::variant<TMqttConnack, TMqttPublish, TMqttAck, TMqttSuback, TMqttPingresp>;

struct TMqttSubscription {
    std::string Filter;
    int Qos = 0;
};

// The packets a client sends, whole. Strings longer than MaxStringBytes and payloads that take
// the remaining length past its largest are cut to fit: the callers' topics and payloads are
// far smaller.
std::vector<std::uint8_t> EncodeConnect(const TMqttConnect& connect);
std::vector<std::uint8_t> EncodePublish(const TMqttPublish& publish);
std::vector<std::uint8_t> EncodePuback(std::uint16_t packetId);
std::vector<std::uint8_t> EncodeSubscribe(std::uint16_t packetId,
                                          const std::vector<TMqttSubscription>& subscriptions);
std::vector<std::uint8_t> EncodePingreq();
std::vector<std::uint8_t> EncodeDisconnect();

// What is wrong with a server's stream. After a problem, the connection must be closed.
struct TMqttProblem {
    enum TWhat {
        LengthTooLong, // the remaining length runs past its four bytes
        TooLarge,      // a packet longer than the decoder takes
        NotFromServer, // a type that a server never sends (CONNECT, SUBSCRIBE, ..., 0, 15)
        BadFlags,      // the low four bits are not those the type must carry
        BadLength,     // the remaining length does not fit what the type holds
        BadQos,        // PUBLISH with QoS 3, or DUP with QoS 0
        BadTopic,      // PUBLISH to an empty topic, or one with a wildcard
        BadString,     // a string that is not UTF-8, or holds U+0000
        ZeroPacketId,  // a packet id of 0 where one is required
        BadReturnCode  // CONNACK's flags or SUBACK's codes hold values 3.1.1 does not have
    };
    TWhat What = BadLength;
    std::uint8_t Type = 0; // the packet's, when it was read
    bool operator==(const TMqttProblem&) const = default;
};

// The problem in a few words: "a SUBACK of a wrong length".
std::string MqttProblemText(const TMqttProblem& problem);

// Whether text is valid UTF-8 without U+0000, as MQTT's strings must be.
bool IsMqttString(std::string_view text);
// Whether topic can be published to: a string of 1 to MaxStringBytes bytes, without "+" or "#".
bool IsPublishTopic(std::string_view topic);
// Whether topic matches filter: levels split by "/", "+" one level, "#" the rest (3.1.1 4.7).
bool TopicMatches(std::string_view filter, std::string_view topic);

// Takes what a server sends, in any pieces, and gives its packets whole.
class TMqttDecoder {
public:
    // The longest packet taken by default; a station's state is far shorter.
    static constexpr std::size_t DefaultMaxPacketBytes = 4 * 1024 * 1024;

    explicit TMqttDecoder(std::size_t maxPacketBytes = DefaultMaxPacketBytes)
        : FMaxPacketBytes(maxPacketBytes) {}

    // Appends the packets that bytes complete to packets. Returns the problem of a malformed
    // stream, and the same problem for everything after it; never throws on what it is given.
    std::optional<TMqttProblem> Receive(std::span<const std::uint8_t> bytes,
                                        std::vector<TMqttPacket>& packets);

private:
    std::optional<TMqttProblem> Decode(std::uint8_t first, std::span<const std::uint8_t> body,
                                       std::vector<TMqttPacket>& packets) const;

    const std::size_t FMaxPacketBytes;
    std::vector<std::uint8_t> FBuffer; // a packet's bytes not yet whole
    std::optional<TMqttProblem> FProblem;
};
