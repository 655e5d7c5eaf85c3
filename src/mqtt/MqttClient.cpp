#include "MqttClient.h"

#include <algorithm>
#include <array>

namespace {

using TClock = TMqttClient::TClock;

constexpr std::size_t ReceiveChunk = 16 * 1024; // bytes taken from the transport at a time

} // namespace

TMqttClient::TMqttClient(std::unique_ptr<TMqttTransport> transport)
    : FTransport(std::move(transport)) {
}

TMqttClient::~TMqttClient() {
    Close();
}

TMqttConnack TMqttClient::Open(const std::string& host, std::uint16_t port,
                               const TMqttConnect& connect, TClock::time_point deadline) {
    Close();
    FDecoder.emplace();
    FEnded = false;
    FTransport->Connect(host, port, deadline);
    FOpen = true;
    FKeepAlive = std::chrono::seconds(connect.KeepAliveSeconds);
    FPingSent.reset();
    try {
        Send(EncodeConnect(connect));
        std::vector<TMqttPacket> packets;
        while (packets.empty()) {
            if (!FTransport->WaitForInput(deadline) && TClock::now() >= deadline)
                throw EMqtt(TMqttFailure::NoAnswer, "no CONNACK");
            ReceiveInto(packets);
        }
        const auto* connack = std::get_if<TMqttConnack>(&packets.front());
        if (connack == nullptr)
            throw EMqtt(TMqttFailure::Protocol, "a packet before CONNACK");
        if (connack->ReturnCode != static_cast<std::uint8_t>(TConnackCode::Accepted))
            throw EMqtt(TMqttFailure::Refused, "", connack->ReturnCode);
        // Packets that came with CONNACK are none that a broker may send before it is asked.
        if (packets.size() > 1)
            throw EMqtt(TMqttFailure::Protocol, "packets before anything was asked for");
        return *connack;
    } catch (...) {
        Close();
        throw;
    }
}

void TMqttClient::Send(const std::vector<std::uint8_t>& bytes) {
    if (!FOpen)
        throw EMqtt(TMqttFailure::Lost, "not connected");
    try {
        FTransport->Send(bytes);
    } catch (...) {
        Close();
        throw;
    }
    FLastSent = TClock::now();
}

void TMqttClient::Publish(const TMqttPublish& publish) {
    Send(EncodePublish(publish));
}

void TMqttClient::Subscribe(std::uint16_t packetId,
                            const std::vector<TMqttSubscription>& subscriptions) {
    Send(EncodeSubscribe(packetId, subscriptions));
}

bool TMqttClient::ReceiveInto(std::vector<TMqttPacket>& packets) {
    std::array<std::uint8_t, ReceiveChunk> buffer;
    bool any = false;
    for (;;) {
        if (FEnded)
            throw EMqtt(TMqttFailure::Lost, "the broker closed the connection");
        const TMqttTransport::TReceived received =
            FTransport->Receive(buffer.data(), buffer.size());
        if (received.Ended) {
            FEnded = true;
            // What came before the end is given first (a refusing CONNACK, say).
            if (!packets.empty())
                return true;
            throw EMqtt(TMqttFailure::Lost, "the broker closed the connection");
        }
        if (received.Count == 0)
            return any;
        any = true;
        if (const auto problem =
                FDecoder->Receive(std::span(buffer.data(), received.Count), packets))
            throw EMqtt(TMqttFailure::Protocol, MqttProblemText(*problem));
    }
}

std::vector<TMqttPacket> TMqttClient::Poll(TClock::time_point deadline) {
    if (!FOpen)
        throw EMqtt(TMqttFailure::Lost, "not connected");
    std::vector<TMqttPacket> packets;
    try {
        for (;;) {
            const TClock::time_point now = TClock::now();
            // A keep-alive goes when half the interval passed without a packet sent; without an
            // answer within the interval, the connection is taken for dead.
            std::optional<TClock::time_point> keepAlive;
            if (FKeepAlive.count() > 0) {
                if (FPingSent) {
                    if (now >= *FPingSent + FKeepAlive)
                        throw EMqtt(TMqttFailure::NoAnswer, "no answer to a keep-alive");
                    keepAlive = *FPingSent + FKeepAlive;
                } else if (now >= FLastSent + FKeepAlive / 2) {
                    Send(EncodePingreq());
                    FPingSent = TClock::now();
                    keepAlive = *FPingSent + FKeepAlive;
                } else {
                    keepAlive = FLastSent + FKeepAlive / 2;
                }
            }
            const TClock::time_point until = keepAlive ? std::min(deadline, *keepAlive) : deadline;
            if (FTransport->WaitForInput(until)) {
                if (ReceiveInto(packets))
                    FPingSent.reset(); // the broker is there
                if (!packets.empty())
                    break;
                continue; // a packet's start only
            }
            if (TClock::now() < until || until == deadline)
                break; // woken, or the caller's deadline
            // else the keep-alive's time: a PINGREQ to send, or one unanswered
        }
        std::vector<TMqttPacket> kept;
        for (TMqttPacket& packet : packets) {
            if (std::holds_alternative<TMqttPingresp>(packet))
                continue;
            if (const auto* publish = std::get_if<TMqttPublish>(&packet)) {
                if (publish->Qos == 2)
                    throw EMqtt(TMqttFailure::Protocol, "a QoS 2 PUBLISH, never asked for");
                if (publish->Qos == 1)
                    Send(EncodePuback(publish->PacketId));
            } else if (const auto* ack = std::get_if<TMqttAck>(&packet)) {
                if (ack->Type != Mqtt::Puback)
                    throw EMqtt(TMqttFailure::Protocol,
                                "an acknowledgement of what was never sent");
            } else if (std::holds_alternative<TMqttConnack>(packet)) {
                throw EMqtt(TMqttFailure::Protocol, "a second CONNACK");
            }
            kept.push_back(std::move(packet));
        }
        return kept;
    } catch (...) {
        Close();
        throw;
    }
}

void TMqttClient::Disconnect() noexcept {
    if (!FOpen)
        return;
    try {
        FTransport->Send(EncodeDisconnect());
    } catch (const EMqtt&) {
    }
    Close();
}

void TMqttClient::Close() noexcept {
    if (FOpen)
        FTransport->Close();
    FOpen = false;
}

void TMqttClient::Wake() noexcept {
    FTransport->Wake();
}

void TMqttClient::Abort() noexcept {
    FTransport->Abort();
}
