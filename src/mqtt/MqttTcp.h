// MQTT's TCP transport over the socket layer, which the TLS transport runs over too; the socket
// layer's EComPort becomes an EMqtt of its kind.
#pragma once

#include "MqttTransport.h"

#include "link/TcpSocket.h"

// The EMqtt of a socket's failure.
EMqtt MqttErrorOf(const EComPort& e);

class TMqttTcp final : public TMqttTransport {
public:
    void Connect(const std::string& host, std::uint16_t port, TClock::time_point deadline) override;
    void Send(std::span<const std::uint8_t> bytes) override;
    bool WaitForInput(TClock::time_point deadline) override;
    TReceived Receive(std::uint8_t* buffer, std::size_t size) override;
    void Close() noexcept override { FSocket.Close(); }
    void Wake() noexcept override { FSocket.Wake(); }
    // Every later call fails too: a client that is aborted is done.
    void Abort() noexcept override { FSocket.Abort(); }

private:
    TTcpSocket FSocket;
};
