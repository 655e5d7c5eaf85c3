// The byte stream an MQTT client talks over (TCP, TLS over TCP, or a test's or fuzzer's bytes),
// and how reaching a broker fails: every failure of the client and its transports is an EMqtt of
// a kind.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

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
