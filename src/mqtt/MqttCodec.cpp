#include "MqttCodec.h"

#include <algorithm>
#include <array>

namespace {

using TBytes = std::vector<std::uint8_t>;

void PutLength(std::size_t length, TBytes& out) {
    // Seven bits a byte, least significant first; the top bit says another byte follows.
    do {
        std::uint8_t byte = length % 128;
        length /= 128;
        if (length > 0)
            byte |= 0x80;
        out.push_back(byte);
    } while (length > 0);
}

void Put16(std::uint16_t value, TBytes& out) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void PutString(std::string_view text, TBytes& out) {
    text = text.substr(0, Mqtt::MaxStringBytes);
    Put16(static_cast<std::uint16_t>(text.size()), out);
    out.insert(out.end(), text.begin(), text.end());
}

// A whole packet: its first byte, the remaining length and body.
TBytes Packet(std::uint8_t first, const TBytes& body) {
    TBytes out{first};
    PutLength(body.size(), out);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::uint8_t First(std::uint8_t type, std::uint8_t flags = 0) {
    return static_cast<std::uint8_t>(type << 4 | flags);
}

// The low four bits each type from a server must carry; none for a type a server never sends.
std::optional<std::uint8_t> ServerFlags(std::uint8_t type) {
    switch (type) {
    case Mqtt::Connack:
    case Mqtt::Puback:
    case Mqtt::Pubrec:
    case Mqtt::Pubcomp:
    case Mqtt::Suback:
    case Mqtt::Unsuback:
    case Mqtt::Pingresp:
        return 0;
    case Mqtt::Pubrel:
        return Mqtt::FlagsOfAcknowledged;
    default:
        return std::nullopt;
    }
}

// Reads a body from its start, each step checking that the bytes are there.
class TReader {
public:
    explicit TReader(std::span<const std::uint8_t> body) : FBody(body) {}
    std::size_t Left() const { return FBody.size() - FAt; }
    std::optional<std::uint16_t> Read16() {
        if (Left() < 2)
            return std::nullopt;
        const auto value = static_cast<std::uint16_t>(FBody[FAt] << 8 | FBody[FAt + 1]);
        FAt += 2;
        return value;
    }
    std::optional<std::string> ReadString() {
        const auto length = Read16();
        if (!length || Left() < *length)
            return std::nullopt;
        std::string text(reinterpret_cast<const char*>(FBody.data() + FAt), *length);
        FAt += *length;
        return text;
    }
    std::string Rest() {
        std::string text(reinterpret_cast<const char*>(FBody.data() + FAt), Left());
        FAt = FBody.size();
        return text;
    }

private:
    std::span<const std::uint8_t> FBody;
    std::size_t FAt = 0;
};

constexpr std::array<const char*, 16> TypeNames = {
    "packet of type 0", "CONNECT",  "CONNACK",    "PUBLISH",          "PUBACK",      "PUBREC",
    "PUBREL",           "PUBCOMP",  "SUBSCRIBE",  "SUBACK",           "UNSUBSCRIBE", "UNSUBACK",
    "PINGREQ",          "PINGRESP", "DISCONNECT", "packet of type 15"};

} // namespace

std::vector<std::uint8_t> EncodeConnect(const TMqttConnect& c) {
    TBytes body;
    PutString(Mqtt::ProtocolName, body);
    body.push_back(Mqtt::ProtocolLevel);
    std::uint8_t flags = c.CleanSession ? Mqtt::FlagCleanSession : 0;
    if (c.Will) {
        flags |= Mqtt::FlagWill;
        flags |= static_cast<std::uint8_t>((c.Will->Qos & 3) << Mqtt::WillQosShift);
        if (c.Will->Retain)
            flags |= Mqtt::FlagWillRetain;
    }
    if (c.UserName) {
        flags |= Mqtt::FlagUserName;
        if (c.Password)
            flags |= Mqtt::FlagPassword;
    }
    body.push_back(flags);
    Put16(c.KeepAliveSeconds, body);
    PutString(c.ClientId, body);
    if (c.Will) {
        PutString(c.Will->Topic, body);
        PutString(c.Will->Payload, body); // binary data: the same two-byte length
    }
    if (c.UserName) {
        PutString(*c.UserName, body);
        if (c.Password)
            PutString(*c.Password, body);
    }
    return Packet(First(Mqtt::Connect), body);
}

std::vector<std::uint8_t> EncodePublish(const TMqttPublish& p) {
    TBytes body;
    PutString(p.Topic, body);
    const int qos = p.Qos & 3;
    if (qos > 0)
        Put16(p.PacketId, body);
    const std::size_t room = Mqtt::MaxRemainingLength - body.size();
    body.insert(body.end(), p.Payload.begin(),
                p.Payload.begin() + static_cast<std::ptrdiff_t>(std::min(room, p.Payload.size())));
    std::uint8_t flags = static_cast<std::uint8_t>(qos << Mqtt::QosShift);
    if (p.Retain)
        flags |= Mqtt::FlagRetain;
    if (p.Dup && qos > 0)
        flags |= Mqtt::FlagDup;
    return Packet(First(Mqtt::Publish, flags), body);
}

std::vector<std::uint8_t> EncodePuback(std::uint16_t packetId) {
    TBytes body;
    Put16(packetId, body);
    return Packet(First(Mqtt::Puback), body);
}

std::vector<std::uint8_t> EncodeSubscribe(std::uint16_t packetId,
                                          const std::vector<TMqttSubscription>& subscriptions) {
    TBytes body;
    Put16(packetId, body);
    for (const TMqttSubscription& s : subscriptions) {
        PutString(s.Filter, body);
        body.push_back(static_cast<std::uint8_t>(s.Qos & 3));
    }
    return Packet(First(Mqtt::Subscribe, Mqtt::FlagsOfAcknowledged), body);
}

std::vector<std::uint8_t> EncodePingreq() {
    return Packet(First(Mqtt::Pingreq), {});
}

std::vector<std::uint8_t> EncodeDisconnect() {
    return Packet(First(Mqtt::Disconnect), {});
}

std::string MqttProblemText(const TMqttProblem& problem) {
    const std::string type = TypeNames[problem.Type & 15];
    switch (problem.What) {
    case TMqttProblem::LengthTooLong:
        return "a packet's length in more than four bytes";
    case TMqttProblem::TooLarge:
        return "a " + type + " too large to take";
    case TMqttProblem::NotFromServer:
        return "a " + type + ", which a broker never sends";
    case TMqttProblem::BadFlags:
        return "a " + type + " with wrong flags";
    case TMqttProblem::BadLength:
        return "a " + type + " of a wrong length";
    case TMqttProblem::BadQos:
        return "a PUBLISH with a wrong QoS";
    case TMqttProblem::BadTopic:
        return "a PUBLISH to an empty topic or one with a wildcard";
    case TMqttProblem::BadString:
        return "a " + type + " with text that is not UTF-8";
    case TMqttProblem::ZeroPacketId:
        return "a " + type + " with packet id 0";
    case TMqttProblem::BadReturnCode:
        return "a " + type + " with a code MQTT 3.1.1 does not have";
    }
    return "a malformed " + type;
}

bool IsMqttString(std::string_view text) {
    // UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing past U+10FFFF.
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == 0)
            return false;
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t more = 0;
        std::uint32_t code = 0;
        if ((b & 0xE0) == 0xC0) {
            more = 1;
            code = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            more = 2;
            code = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            more = 3;
            code = b & 0x07;
        } else {
            return false;
        }
        if (i + more >= text.size())
            return false; // cut short
        for (std::size_t k = 1; k <= more; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80)
                return false;
            code = code << 6 | (c & 0x3F);
        }
        constexpr std::uint32_t Least[] = {0, 0x80, 0x800, 0x10000};
        if (code < Least[more] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += more + 1;
    }
    return true;
}

bool IsPublishTopic(std::string_view topic) {
    return !topic.empty() && topic.size() <= Mqtt::MaxStringBytes && IsMqttString(topic) &&
           topic.find_first_of("+#") == std::string_view::npos;
}

bool TopicMatches(std::string_view filter, std::string_view topic) {
    // Topics that begin with "$" are the server's own: no wildcard at the start takes them.
    if (!topic.empty() && topic[0] == '$' && !filter.empty() &&
        (filter[0] == '+' || filter[0] == '#'))
        return false;
    for (;;) {
        const std::size_t f = filter.find('/');
        const std::string_view level = filter.substr(0, f);
        if (level == "#")
            return true;
        const std::size_t t = topic.find('/');
        if (level != "+" && level != topic.substr(0, t))
            return false;
        if (f == std::string_view::npos || t == std::string_view::npos) {
            // "a/#" matches "a" too: "#" takes the parent level as well.
            if (f != std::string_view::npos && t == std::string_view::npos)
                return filter.substr(f + 1) == "#";
            return f == std::string_view::npos && t == std::string_view::npos;
        }
        filter.remove_prefix(f + 1);
        topic.remove_prefix(t + 1);
    }
}

std::optional<TMqttProblem> TMqttDecoder::Receive(std::span<const std::uint8_t> bytes,
                                                  std::vector<TMqttPacket>& packets) {
    if (FProblem)
        return FProblem;
    FBuffer.insert(FBuffer.end(), bytes.begin(), bytes.end());
    std::size_t at = 0;
    for (;;) {
        const std::size_t left = FBuffer.size() - at;
        if (left == 0)
            break;
        const std::uint8_t first = FBuffer[at];
        const std::uint8_t type = first >> 4;
        const std::uint8_t flags = first & 0x0F;
        if (type != Mqtt::Publish) {
            const auto required = ServerFlags(type);
            if (!required)
                FProblem = TMqttProblem{TMqttProblem::NotFromServer, type};
            else if (flags != *required)
                FProblem = TMqttProblem{TMqttProblem::BadFlags, type};
            if (FProblem)
                break;
        }
        std::size_t length = 0;
        std::size_t lengthBytes = 0;
        bool whole = false;
        for (std::size_t k = 0; k < 4 && 1 + k < left; ++k) {
            const std::uint8_t b = FBuffer[at + 1 + k];
            length |= static_cast<std::size_t>(b & 0x7F) << (7 * k);
            lengthBytes = k + 1;
            if ((b & 0x80) == 0) {
                whole = true;
                break;
            }
        }
        if (!whole) {
            if (lengthBytes == 4)
                FProblem = TMqttProblem{TMqttProblem::LengthTooLong, type};
            break; // more bytes of the length to come
        }
        if (1 + lengthBytes + length > FMaxPacketBytes) {
            FProblem = TMqttProblem{TMqttProblem::TooLarge, type};
            break;
        }
        if (left < 1 + lengthBytes + length)
            break; // the body is on its way
        const std::span<const std::uint8_t> body(FBuffer.data() + at + 1 + lengthBytes, length);
        if ((FProblem = Decode(first, body, packets)))
            break;
        at += 1 + lengthBytes + length;
    }
    if (FProblem) {
        FBuffer = {};
        return FProblem;
    }
    FBuffer.erase(FBuffer.begin(), FBuffer.begin() + static_cast<std::ptrdiff_t>(at));
    return std::nullopt;
}

std::optional<TMqttProblem> TMqttDecoder::Decode(std::uint8_t first,
                                                 std::span<const std::uint8_t> body,
                                                 std::vector<TMqttPacket>& packets) const {
    const std::uint8_t type = first >> 4;
    const auto problem = [type](TMqttProblem::TWhat what) { return TMqttProblem{what, type}; };
    TReader reader(body);
    switch (type) {
    case Mqtt::Connack: {
        if (body.size() != 2)
            return problem(TMqttProblem::BadLength);
        if ((body[0] & 0xFE) != 0)
            return problem(TMqttProblem::BadReturnCode);
        packets.emplace_back(TMqttConnack{(body[0] & 1) != 0, body[1]});
        return std::nullopt;
    }
    case Mqtt::Publish: {
        TMqttPublish p;
        p.Qos = (first >> Mqtt::QosShift) & 3;
        p.Retain = (first & Mqtt::FlagRetain) != 0;
        p.Dup = (first & Mqtt::FlagDup) != 0;
        if (p.Qos == 3 || (p.Qos == 0 && p.Dup))
            return problem(TMqttProblem::BadQos);
        auto topic = reader.ReadString();
        if (!topic)
            return problem(TMqttProblem::BadLength);
        if (!IsMqttString(*topic))
            return problem(TMqttProblem::BadString);
        if (!IsPublishTopic(*topic))
            return problem(TMqttProblem::BadTopic);
        p.Topic = std::move(*topic);
        if (p.Qos > 0) {
            const auto id = reader.Read16();
            if (!id)
                return problem(TMqttProblem::BadLength);
            if (*id == 0)
                return problem(TMqttProblem::ZeroPacketId);
            p.PacketId = *id;
        }
        p.Payload = reader.Rest();
        packets.emplace_back(std::move(p));
        return std::nullopt;
    }
    case Mqtt::Puback:
    case Mqtt::Pubrec:
    case Mqtt::Pubrel:
    case Mqtt::Pubcomp:
    case Mqtt::Unsuback: {
        if (body.size() != 2)
            return problem(TMqttProblem::BadLength);
        const std::uint16_t id = *reader.Read16();
        if (id == 0)
            return problem(TMqttProblem::ZeroPacketId);
        packets.emplace_back(TMqttAck{type, id});
        return std::nullopt;
    }
    case Mqtt::Suback: {
        if (body.size() < 3)
            return problem(TMqttProblem::BadLength);
        TMqttSuback s;
        s.PacketId = *reader.Read16();
        if (s.PacketId == 0)
            return problem(TMqttProblem::ZeroPacketId);
        s.Codes.assign(body.begin() + 2, body.end());
        for (const std::uint8_t code : s.Codes)
            if (code > 2 && code != Mqtt::SubackFailure)
                return problem(TMqttProblem::BadReturnCode);
        packets.emplace_back(std::move(s));
        return std::nullopt;
    }
    case Mqtt::Pingresp:
        if (!body.empty())
            return problem(TMqttProblem::BadLength);
        packets.emplace_back(TMqttPingresp{});
        return std::nullopt;
    default:
        return problem(TMqttProblem::NotFromServer);
    }
}
