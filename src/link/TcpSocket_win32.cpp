// TCP on Windows (Winsock): the socket reports its events to an event object
// (WSAEventSelect), and every wait takes that and a second event that Abort() sets, as the
// serial layer's overlapped waits do.
#include "TcpSocket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <utility>

namespace {

using TClock = TTcpSocket::TClock;

} // namespace

struct TTcpSocket::TImpl {
    int Startup = WSANOTINITIALISED; // WSAStartup's result: 0 when Winsock is there to use
    SOCKET Socket = INVALID_SOCKET;
    WSAEVENT SocketEvent = WSA_INVALID_EVENT;
    HANDLE AbortEvent = nullptr;
    HANDLE WakeEvent = nullptr; // auto-reset: Wake() ends the next wait for input at once
    std::atomic<bool> Aborted{false};
    // Input or the connection's end was reported while waiting for something else: the report
    // is given once, so it is kept for the next wait for input.
    bool InputReported = false;
    TWaitHook WaitHook;

    TImpl() {
        WSADATA data;
        Startup = WSAStartup(MAKEWORD(2, 2), &data);
        AbortEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        WakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    ~TImpl() {
        Close();
        for (const HANDLE event : {AbortEvent, WakeEvent})
            if (event != nullptr)
                CloseHandle(event);
        if (Startup == 0)
            WSACleanup();
    }

    void Close() noexcept {
        if (Socket != INVALID_SOCKET)
            closesocket(Socket);
        Socket = INVALID_SOCKET;
        if (SocketEvent != WSA_INVALID_EVENT)
            WSACloseEvent(SocketEvent);
        SocketEvent = WSA_INVALID_EVENT;
        InputReported = false;
    }

    [[noreturn]] static void ThrowLast(TComOperation operation) {
        throw Failed(operation, WSAGetLastError());
    }

    void ThrowIfAborted(TComOperation operation) const {
        if (Aborted)
            throw Failed(operation, ERROR_OPERATION_ABORTED);
    }

    // Waits until the socket reports one of the events in mask, or deadline (false), or a
    // Wake() when wakeable (false). err is the error that came with the event, 0 for none.
    bool Wait(long mask, int bit, TClock::time_point deadline, TComOperation operation, int& err,
              bool wakeable = false) {
        for (;;) {
            ThrowIfAborted(operation);
            const HANDLE events[3] = {SocketEvent, AbortEvent, WakeEvent};
            const int ms = WaitMs(deadline);
            if (WaitHook)
                WaitHook(operation, ms);
            const DWORD count = wakeable && WakeEvent != nullptr ? 3 : 2;
            const DWORD woken =
                WaitForMultipleObjects(count, events, FALSE, ms < 0 ? INFINITE : DWORD(ms));
            if (woken == WAIT_FAILED)
                throw Failed(operation, static_cast<int>(GetLastError()));
            ThrowIfAborted(operation);
            if (woken == WAIT_OBJECT_0 + 2)
                return false;
            if (woken == WAIT_TIMEOUT) {
                if (TClock::now() >= deadline)
                    return false;
                continue;
            }
            WSANETWORKEVENTS happened{};
            if (WSAEnumNetworkEvents(Socket, SocketEvent, &happened) == SOCKET_ERROR)
                ThrowLast(operation);
            if (happened.lNetworkEvents & (FD_READ | FD_CLOSE))
                InputReported = true;
            if (happened.lNetworkEvents & mask) {
                err = happened.iErrorCode[bit];
                return true;
            }
        }
    }

    void SetOptions() const {
        const BOOL on = TRUE;
        // Every block waits for a one-byte answer: a small send must go out at once.
        setsockopt(Socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        // Windows gives up after ten unanswered probes.
        const auto ms = [](std::chrono::seconds s) {
            return static_cast<ULONG>(std::chrono::milliseconds(s).count());
        };
        tcp_keepalive keepAlive{1, ms(KeepAliveIdle), ms(KeepAliveInterval)};
        DWORD returned = 0;
        WSAIoctl(Socket, SIO_KEEPALIVE_VALS, &keepAlive, sizeof keepAlive, nullptr, 0, &returned,
                 nullptr, nullptr);
        // Every segment acknowledged at once: a server with Nagle's algorithm on (ser2net by
        // default) holds the device's "K" back until its answer to the last purge is
        // acknowledged, which Windows' delayed acknowledgement makes up to 200 ms. Windows 8 and
        // later; elsewhere the delay stays.
        DWORD ackEvery = 1;
        WSAIoctl(Socket, SIO_TCP_SET_ACK_FREQUENCY, &ackEvery, sizeof ackEvery, nullptr, 0,
                 &returned, nullptr, nullptr);
    }

    // Connects a socket to one address: true when connected; else err says why.
    bool ConnectTo(const TTcpSocket::TAddress& address, TClock::time_point deadline, int& err) {
        Close();
        Socket = WSASocketW(address.Family, address.Type, address.Protocol, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        SocketEvent = WSACreateEvent();
        if (Socket == INVALID_SOCKET || SocketEvent == WSA_INVALID_EVENT ||
            WSAEventSelect(Socket, SocketEvent, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE) ==
                SOCKET_ERROR) {
            err = WSAGetLastError();
            Close();
            return false;
        }
        if (connect(Socket, reinterpret_cast<const sockaddr*>(address.Bytes.data()),
                    static_cast<int>(address.Bytes.size())) == SOCKET_ERROR &&
            WSAGetLastError() != WSAEWOULDBLOCK) {
            err = WSAGetLastError();
            Close();
            return false;
        }
        err = 0;
        try {
            if (!Wait(FD_CONNECT, FD_CONNECT_BIT, deadline, TComOperation::Open, err))
                err = WSAETIMEDOUT;
        } catch (...) {
            Close();
            throw;
        }
        if (err != 0) {
            Close();
            return false;
        }
        SetOptions();
        return true;
    }
};

const TNetErrorNumbers& NetErrorNumbers() {
    static const TNetErrorNumbers numbers{
        WSAHOST_NOT_FOUND,       WSAECONNREFUSED,     WSAETIMEDOUT,           WSAECONNRESET,
        ERROR_INVALID_PARAMETER, ERROR_NOT_SUPPORTED, ERROR_OPERATION_ABORTED};
    return numbers;
}

TTcpSocket::TTcpSocket() : FImpl(std::make_unique<TImpl>()) {
}

TTcpSocket::~TTcpSocket() = default;

void TTcpSocket::ReadyToWait() {
    if (FImpl->Startup != 0)
        throw Failed(TComOperation::Open, FImpl->Startup);
    if (FImpl->AbortEvent == nullptr)
        throw Failed(TComOperation::Open, static_cast<int>(GetLastError()));
    FImpl->ThrowIfAborted(TComOperation::Open);
}

std::vector<TTcpSocket::TAddress> TTcpSocket::LookUpHost(const std::string& host,
                                                         std::uint16_t port) {
    // Winsock of its own: a look-up left to end alone may outlive the socket that began it.
    WSADATA data;
    if (const int started = WSAStartup(MAKEWORD(2, 2), &data); started != 0)
        throw Failed(TComOperation::Open, started);
    const struct TCleanup {
        ~TCleanup() { WSACleanup(); }
    } cleanup;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // Winsock's look-up answers with Winsock's own numbers (WSAHOST_NOT_FOUND, ...).
    if (const int looked = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
        looked != 0)
        throw OpenFailed(TNetStep::Resolving, looked, SystemErrorText(looked));
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
    return AddressesOf(found);
}

bool TTcpSocket::ConnectTo(const TAddress& address, TClock::time_point deadline, int& err) {
    return FImpl->ConnectTo(address, deadline, err);
}

void TTcpSocket::ShutdownSending() noexcept {
    if (FImpl->Socket != INVALID_SOCKET)
        shutdown(FImpl->Socket, SD_SEND);
}

void TTcpSocket::Close() noexcept {
    FImpl->Close();
}

bool TTcpSocket::IsOpen() const noexcept {
    return FImpl->Socket != INVALID_SOCKET;
}

void TTcpSocket::Send(const std::uint8_t* data, std::size_t size, TComOperation operation) {
    FImpl->ThrowIfAborted(operation);
    if (FImpl->Socket == INVALID_SOCKET)
        throw Failed(operation, WSAENOTSOCK);
    while (size > 0) {
        const int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
        const int n = send(FImpl->Socket, reinterpret_cast<const char*>(data), chunk, 0);
        if (n != SOCKET_ERROR) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (WSAGetLastError() != WSAEWOULDBLOCK)
            TImpl::ThrowLast(operation);
        int err = 0;
        FImpl->Wait(FD_WRITE | FD_CLOSE, FD_WRITE_BIT, TClock::time_point::max(), operation, err);
    }
}

bool TTcpSocket::WaitForInput(TClock::time_point deadline, TComOperation operation) {
    if (FImpl->Socket == INVALID_SOCKET)
        throw Failed(operation, WSAENOTSOCK);
    FImpl->ThrowIfAborted(operation);
    if (std::exchange(FImpl->InputReported, false))
        return true;
    int err = 0;
    const bool input = FImpl->Wait(FD_READ | FD_CLOSE, FD_READ_BIT, deadline, operation, err, true);
    FImpl->InputReported = false;
    return input;
}

TTcpSocket::TReceived TTcpSocket::Receive(std::uint8_t* buffer, std::size_t size,
                                          TComOperation operation) {
    FImpl->ThrowIfAborted(operation);
    if (FImpl->Socket == INVALID_SOCKET)
        throw Failed(operation, WSAENOTSOCK);
    const int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    const int n = recv(FImpl->Socket, reinterpret_cast<char*>(buffer), chunk, 0);
    if (n > 0)
        return {static_cast<std::size_t>(n), false};
    if (n == 0)
        return {0, true};
    if (WSAGetLastError() == WSAEWOULDBLOCK)
        return {0, false};
    TImpl::ThrowLast(operation);
}

void TTcpSocket::Wake() noexcept {
    if (FImpl->WakeEvent != nullptr)
        SetEvent(FImpl->WakeEvent);
}

void TTcpSocket::Abort() noexcept {
    FImpl->Aborted = true;
    if (FImpl->AbortEvent != nullptr)
        SetEvent(FImpl->AbortEvent);
    AbandonLookUp();
}

void TTcpSocket::ClearAbort() noexcept {
    FImpl->Aborted = false;
    if (FImpl->AbortEvent != nullptr)
        ResetEvent(FImpl->AbortEvent);
}

void TTcpSocket::SetWaitHook(TWaitHook hook) {
    FImpl->WaitHook = std::move(hook);
}
