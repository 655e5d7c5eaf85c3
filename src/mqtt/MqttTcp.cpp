/*
 * Connects, sends, waits and receives through one TTcpSocket, and turns an EComPort that the
 * socket throws into an EMqtt. The four calls share one pattern: the socket call, then MqttErrorOf
 * on the way out. The operation handed to the socket helps MqttErrorOf tell a connection that
 * never opened from one that broke.
 */
#include "MqttTcp.h"

EMqtt MqttErrorOf(const EComPort& e) {
    std::string detail = e.Detail().empty() ? SystemErrorText(e.Code()) : e.Detail();
    switch (e.Kind()) {
    case TPortErrorKind::Aborted:
        return EMqtt(TMqttFailure::Aborted, std::move(detail));
    case TPortErrorKind::NotFound:
        // A not-found error outside name resolution falls through to the last return, which goes
        // by the operation.
        if (e.NetStep() == TNetStep::Resolving)
            return EMqtt(TMqttFailure::NotFound, std::move(detail));
        break;
    case TPortErrorKind::Unreachable:
        if (e.Operation() == TComOperation::Open)
            return EMqtt(TMqttFailure::Unreachable, std::move(detail));
        break;
    default:
        break;
    }
    // Open gives Unreachable; WriteFile and ReadFile, which the calls after Connect pass, give
    // Lost.
    return EMqtt(e.Operation() == TComOperation::Open ? TMqttFailure::Unreachable
                                                      : TMqttFailure::Lost,
                 std::move(detail));
}

void TMqttTcp::Connect(const std::string& host, std::uint16_t port, TClock::time_point deadline) {
    // An IPv6 host gets brackets to keep its colons apart from the port's: "::1" and 1883 give
    // "[::1]:1883". The socket gets the bare host as well.
    const std::string address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                                ":" + std::to_string(port);
    try {
        FSocket.Connect(host, port, deadline, address);
    } catch (const EComPort& e) {
        throw MqttErrorOf(e);
    }
}

void TMqttTcp::Send(std::span<const std::uint8_t> bytes) {
    try {
        FSocket.Send(bytes.data(), bytes.size(), TComOperation::WriteFile);
    } catch (const EComPort& e) {
        throw MqttErrorOf(e);
    }
}

bool TMqttTcp::WaitForInput(TClock::time_point deadline) {
    try {
        return FSocket.WaitForInput(deadline, TComOperation::ReadFile);
    } catch (const EComPort& e) {
        throw MqttErrorOf(e);
    }
}

TMqttTransport::TReceived TMqttTcp::Receive(std::uint8_t* buffer, std::size_t size) {
    try {
        const TTcpSocket::TReceived received =
            FSocket.Receive(buffer, size, TComOperation::ReadFile);
        return {received.Count, received.Ended};
    } catch (const EComPort& e) {
        throw MqttErrorOf(e);
    }
}

std::unique_ptr<TMqttTransport> CreateTcpTransport() {
    return std::make_unique<TMqttTcp>();
}
