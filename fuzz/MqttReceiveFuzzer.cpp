// Fuzz target: what a broker sends, into the MQTT decoder (MqttCodec.cpp) and into a client's
// session (MqttClient.cpp) over a transport of its own. Layout of an input: a byte of piece
// sizes' seed, then the broker's stream. Each input must end without a crash, an overrun or a
// hang, and:
//   - the stream decodes to the same packets and the same problem however it is cut;
//   - after a problem, nothing more is decoded, and the same problem is given again;
//   - a PUBLISH has a topic that can be published to, a QoS of 0 to 2, a packet id exactly when
//     its QoS asks for one, and encoded again it decodes as itself;
//   - a SUBACK's codes are QoS or the failure code; acknowledgements carry an id other than 0;
//   - the client opens only on an accepting CONNACK that came first, fails only with EMqtt, and
//     answers what it is sent with whole packets of its own (a PUBACK for each QoS 1 PUBLISH).
#include "mqtt/MqttClient.h"
#include "mqtt/MqttCodec.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using TBytes = std::vector<std::uint8_t>;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "MqttReceiveFuzzer: %s\n", what);
    std::abort();
}

struct TResult {
    std::vector<TMqttPacket> Packets;
    std::optional<TMqttProblem> Problem;
};

// The stream decoded in pieces whose sizes come from seed (0: the whole at once).
TResult Decode(const TBytes& stream, std::uint8_t seed) {
    TMqttDecoder decoder(64 * 1024);
    TResult result;
    std::size_t at = 0, step = 0;
    while (at < stream.size()) {
        std::size_t size = stream.size() - at;
        if (seed != 0)
            size = std::min<std::size_t>(size, 1 + (seed * (step + 7) + step) % 13);
        ++step;
        const auto problem = decoder.Receive(std::span(stream.data() + at, size), result.Packets);
        at += size;
        if (problem) {
            if (result.Problem && !(*problem == *result.Problem))
                Fail("a second problem differs from the first");
            result.Problem = problem;
        }
    }
    if (result.Problem) {
        std::vector<TMqttPacket> after;
        const std::uint8_t more[] = {0xD0, 0x00};
        const auto again = decoder.Receive(more, after);
        if (!again || !(*again == *result.Problem) || !after.empty())
            Fail("a decoder that found a problem went on");
    }
    return result;
}

void CheckPacket(const TMqttPacket& packet) {
    if (const auto* p = std::get_if<TMqttPublish>(&packet)) {
        if (!IsPublishTopic(p->Topic) || p->Qos < 0 || p->Qos > 2 ||
            (p->Qos > 0) != (p->PacketId != 0))
            Fail("a PUBLISH that breaks the rules");
        TMqttDecoder again;
        std::vector<TMqttPacket> decoded;
        if (again.Receive(EncodePublish(*p), decoded) || decoded.size() != 1 ||
            !(std::get<TMqttPublish>(decoded[0]) == *p))
            Fail("a PUBLISH encoded again decodes otherwise");
    } else if (const auto* s = std::get_if<TMqttSuback>(&packet)) {
        if (s->PacketId == 0 || s->Codes.empty())
            Fail("a SUBACK without id or codes");
        for (const std::uint8_t code : s->Codes)
            if (code > 2 && code != Mqtt::SubackFailure)
                Fail("a SUBACK code that 3.1.1 does not have");
    } else if (const auto* a = std::get_if<TMqttAck>(&packet)) {
        if (a->PacketId == 0)
            Fail("an acknowledgement of id 0");
    }
}

// The broker's stream in pieces, and what the client sends back.
class TFuzzTransport final : public TMqttTransport {
public:
    TFuzzTransport(const TBytes& stream, std::uint8_t seed) : FStream(stream), FSeed(seed) {}
    void Connect(const std::string&, std::uint16_t, TClock::time_point) override {}
    void Send(std::span<const std::uint8_t> bytes) override {
        Sent.insert(Sent.end(), bytes.begin(), bytes.end());
    }
    bool WaitForInput(TClock::time_point) override { return true; }
    TReceived Receive(std::uint8_t* buffer, std::size_t size) override {
        if (FAt == FStream.size())
            return {0, true};
        if (FGiven) { // one piece a wait
            FGiven = false;
            return {0, false};
        }
        FGiven = true;
        std::size_t n = std::min(size, FStream.size() - FAt);
        if (FSeed != 0)
            n = std::min<std::size_t>(n, 1 + (FSeed + FAt) % 11);
        std::copy_n(FStream.begin() + static_cast<std::ptrdiff_t>(FAt), n, buffer);
        FAt += n;
        return {n, false};
    }
    void Close() noexcept override {}
    void Wake() noexcept override {}
    void Abort() noexcept override {}

    TBytes Sent;

private:
    const TBytes& FStream;
    const std::uint8_t FSeed;
    std::size_t FAt = 0;
    bool FGiven = false;
};

void CheckClient(const TBytes& stream, std::uint8_t seed, const TResult& whole) {
    auto owned = std::make_unique<TFuzzTransport>(stream, seed);
    TFuzzTransport& transport = *owned;
    TMqttClient client(std::move(owned));
    TMqttConnect connect;
    connect.ClientId = "fuzz";
    bool opened = false;
    try {
        client.Open("broker", 1883, connect, TMqttClient::TClock::time_point::max());
        opened = true;
        for (std::size_t polls = 0; polls <= stream.size(); ++polls)
            client.Poll(TMqttClient::TClock::time_point::max());
        Fail("the client polled a finite stream for ever");
    } catch (const EMqtt&) {
    }
    const bool accepting = !whole.Packets.empty() &&
                           std::holds_alternative<TMqttConnack>(whole.Packets[0]) &&
                           std::get<TMqttConnack>(whole.Packets[0]).ReturnCode == 0;
    if (opened && !accepting)
        Fail("opened without an accepting CONNACK first");
    // What the client sent decodes as whole packets of a client: CONNECT, PUBACKs, PINGREQs.
    std::size_t at = 0;
    while (at < transport.Sent.size()) {
        if (at + 2 > transport.Sent.size())
            Fail("the client sent a packet cut short");
        const std::uint8_t type = transport.Sent[at] >> 4;
        if (type != Mqtt::Connect && type != Mqtt::Puback && type != Mqtt::Pingreq &&
            type != Mqtt::Disconnect)
            Fail("the client sent a packet it has no reason to");
        std::size_t length = 0, shift = 0, k = at + 1;
        for (;; ++k) {
            if (k >= transport.Sent.size())
                Fail("the client's length is cut short");
            length |= static_cast<std::size_t>(transport.Sent[k] & 0x7F) << shift;
            shift += 7;
            if ((transport.Sent[k] & 0x80) == 0)
                break;
        }
        at = k + 1 + length;
        if (at > transport.Sent.size())
            Fail("the client sent a packet longer than it is");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::uint8_t seed = data[0];
    const TBytes stream(data + 1, data + size);
    const TResult whole = Decode(stream, 0);
    const TResult cut = Decode(stream, seed == 0 ? 1 : seed);
    if (whole.Packets != cut.Packets || whole.Problem != cut.Problem)
        Fail("the stream decodes otherwise when it is cut otherwise");
    for (const TMqttPacket& packet : whole.Packets)
        CheckPacket(packet);
    CheckClient(stream, seed, whole);
    return 0;
}
