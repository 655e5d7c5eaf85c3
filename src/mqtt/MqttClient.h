// An MQTT 3.1.1 client over the socket layer (link/TcpSocket.h), thin around the codec
// (MqttCodec.h): it connects, sends what it is told, keeps the connection alive, and gives back
// what the broker sends. One thread uses it; Wake() and Abort() come from any thread. Every
// failure is an EMqtt of a kind; the words for people are the front end's.
#pragma once

#include "MqttCodec.h"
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

// How reaching a broker failed.
enum class TMqttFailure {
    NotFound,       // the host's name is not known
    Unreachable,    // refused, no route, no answer to connecting
    Lost,           // the connection closed or broke
    Refused,        // the broker answered CONNACK with a code other than Accepted
    Protocol,       // the broker sent what MQTT 3.1.1 does not allow
    NoAnswer,       // no CONNACK, or no answer to a keep-alive, in time
    Tls,            // the TLS handshake failed: the certificate, the protocol
    TlsUnavailable, // this build has no TLS for mqtts://
    Aborted         // Abort() ended it
};

class EMqtt : public std::runtime_error {
public:
    // detail: the system's, the TLS library's or the codec's words; "" for none.
    EMqtt(TMqttFailure failure, std::string detail, std::uint8_t connackCode = 0)
        : std::runtime_error(detail), FFailure(failure), FConnackCode(connackCode) {}
    TMqttFailure Failure() const noexcept { return FFailure; }
    // With Refused: the broker's return code (TConnackCode).
    std::uint8_t ConnackCode() const noexcept { return FConnackCode; }

private:
    TMqttFailure FFailure;
    std::uint8_t FConnackCode;
};

// The byte stream a client talks over: TCP, TLS over TCP, or a test's or fuzzer's bytes.
class TMqttTransport {
public:
    using TClock = std::chrono::steady_clock;
    struct TReceived {
        std::size_t Count = 0; // bytes taken; 0 when none were there
        bool Ended = false;    // the broker closed its side
    };
    virtual ~TMqttTransport() = default;
    // Connects to host and port by deadline (and shakes hands, over TLS). Throws EMqtt.
    virtual void Connect(const std::string& host, std::uint16_t port,
                         TClock::time_point deadline) = 0;
    // Hands every byte over. Throws EMqtt (Lost, Aborted).
    virtual void Send(std::span<const std::uint8_t> bytes) = 0;
    // Waits until input (or the end) is there: false at deadline or at a Wake(). Throws EMqtt.
    virtual bool WaitForInput(TClock::time_point deadline) = 0;
    // Takes what is there without waiting. Throws EMqtt (Lost, Tls, Aborted).
    virtual TReceived Receive(std::uint8_t* buffer, std::size_t size) = 0;
    virtual void Close() noexcept = 0;
    virtual void Wake() noexcept = 0;
    virtual void Abort() noexcept = 0;
};

// Options of a TLS connection.
struct TMqttTlsOptions {
    std::string CaFile; // the certificates that the broker's is checked against; "" for the
                        // system's own
};

// TCP over the socket layer.
std::unique_ptr<TMqttTransport> CreateTcpTransport();
// TLS over TCP, where the build has TLS (TlsAvailable()); elsewhere Connect throws
// TlsUnavailable. The broker's certificate is checked, and that it names the host.
std::unique_ptr<TMqttTransport> CreateTlsTransport(const TMqttTlsOptions& options);
// Whether this build speaks mqtts://, and with what ("OpenSSL 3.0.11 ..."); "" when not.
std::string TlsLibrary();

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
