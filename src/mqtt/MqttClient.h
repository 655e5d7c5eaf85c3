// An MQTT 3.1.1 client over the socket layer (link/TcpSocket.h), thin around the codec
// (MqttCodec.h): it connects, sends what it is told, keeps the connection alive, and gives back
// what the broker sends. One thread uses it; Wake() and Abort() come from any thread. Every
// failure is an EMqtt of a kind; the words for people are the front end's.
#pragma once

#include "MqttCodec.h"
#include "MqttTransport.h"
#include "MqttUrl.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

class TMqttClient {
public:
    using TClock = std::chrono::steady_clock;

    explicit TMqttClient(std::unique_ptr<TMqttTransport> transport);
    ~TMqttClient();
    TMqttClient(const TMqttClient&) = delete;
    TMqttClient& operator=(const TMqttClient&) = delete;

    // Connects to host and port, sends connect and waits for the broker's CONNACK, all by
    // deadline. Throws EMqtt; a CONNACK that refuses is Refused with its code.
    TMqttConnack Open(const std::string& host, std::uint16_t port, const TMqttConnect& connect,
                      TClock::time_point deadline);
    bool IsOpen() const noexcept { return FOpen; }

    // Sends the message. Throws EMqtt.
    void Publish(const TMqttPublish& publish);
    // Sends SUBSCRIBE for the filters under packetId; its SUBACK comes through Poll.
    void Subscribe(std::uint16_t packetId, const std::vector<TMqttSubscription>& subscriptions);
    // Waits for what the broker sends until deadline or a Wake(), keeping the connection alive
    // meanwhile: the PUBLISHes, PUBACKs and SUBACKs that came (a QoS 1 PUBLISH is acknowledged
    // here). Throws EMqtt: Lost, Protocol (and the connection is closed), NoAnswer (a keep-alive
    // unanswered).
    std::vector<TMqttPacket> Poll(TClock::time_point deadline);
    // Sends DISCONNECT (the broker then drops the will) and closes.
    void Disconnect() noexcept;
    // Closes without a word: the broker publishes the will.
    void Close() noexcept;

    // Ends a Poll under way (or the next one) early. Any thread.
    void Wake() noexcept;
    // Ends every call under way and to come with Aborted. Any thread.
    void Abort() noexcept;

private:
    void Send(const std::vector<std::uint8_t>& bytes);
    // Receives what is there into packets; false when nothing was.
    bool ReceiveInto(std::vector<TMqttPacket>& packets);

    std::unique_ptr<TMqttTransport> FTransport;
    std::optional<TMqttDecoder> FDecoder;
    bool FOpen = false;
    bool FEnded = false; // the broker closed its side after what was last given
    std::chrono::seconds FKeepAlive{0};
    TClock::time_point FLastSent;
    std::optional<TClock::time_point> FPingSent; // a PINGREQ that has had no answer yet
};
