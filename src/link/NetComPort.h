// The serial layer of a port on the network (NetPortName.h): a serial device server such as
// ser2net, reached over TCP. "rfc2217://" sets the server's line as TComPort says (bit rate,
// 8N1, no flow control, DTR and RTS) and purges its queues; "socket://" passes bytes as they are
// and leaves the line as the server has it. Which client may use the server's port is the
// server's decision: nothing here locks anything.
#pragma once

#include "ComPortBackend.h"
#include "TcpSocket.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Milliseconds that connecting may take, the name's look-up aside.
constexpr int NetConnectWaitMs = 5000;
// Milliseconds an RFC 2217 server has to agree to the options and answer the line settings,
// from the connection on (or from a setting's change on an open port).
constexpr int NetNegotiationWaitMs = 5000;

// Milliseconds closing waits for the server to close its side of the connection.
constexpr int NetCloseWaitMs = 1000;

// The connection a network port talks through: a TCP socket (TcpSocket.h), whose calls these
// are, or bytes of a fuzzer's own in place of a server's.
class TNetConnection {
public:
    using TClock = TTcpSocket::TClock;
    using TReceived = TTcpSocket::TReceived;

    virtual ~TNetConnection() = default;
    // See TTcpSocket: each throws EComPort as it does.
    virtual void Connect(const std::string& host, std::uint16_t port, TClock::time_point deadline,
                         const std::string& address) = 0;
    virtual void ShutdownSending() noexcept = 0;
    virtual void Close() noexcept = 0;
    virtual bool IsOpen() const noexcept = 0;
    virtual void Send(const std::uint8_t* data, std::size_t size, TComOperation operation) = 0;
    virtual bool WaitForInput(TClock::time_point deadline, TComOperation operation) = 0;
    virtual TReceived Receive(std::uint8_t* buffer, std::size_t size, TComOperation operation) = 0;
    virtual void Abort() noexcept = 0;
    virtual void ClearAbort() noexcept = 0;
    virtual void SetWaitHook(TWaitHook hook) = 0;
};

// A backend for network port names only, over TCP: opening a local name fails as a malformed
// name.
std::unique_ptr<TComPortBackend> CreateNetworkComPortBackend();
// The same over connection.
std::unique_ptr<TComPortBackend>
CreateNetworkComPortBackend(std::unique_ptr<TNetConnection> connection);
