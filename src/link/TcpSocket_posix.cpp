// TCP on POSIX: a non-blocking socket with poll() for every wait, and a pipe that Abort() writes
// to, which wakes the poll as the serial layer's event does.
#include "TcpSocket.h"

#include "TcpAck.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

using TClock = TTcpSocket::TClock;

// A server gone silent is given up after about KeepAliveIdle + KeepAliveCount ×
// KeepAliveInterval.
constexpr int KeepAliveCount = 3; // unanswered probes that end the connection

// The errno that stands in for a failed getaddrinfo(), which has numbers of its own, so that the
// error has a kind: a name that does not resolve is "no such device or address" (a not-found on
// opening, as for a missing device); a name server that cannot answer now leaves the host
// unreachable. The resolver's words go with it.
int LookupErrorNumber(int result, int err) {
    switch (result) {
    case EAI_AGAIN:
    case EAI_FAIL:
        return EHOSTUNREACH;
    case EAI_MEMORY:
        return ENOMEM;
    case EAI_SYSTEM:
        return err;
    default:
        return NetErrorNumbers().NoSuchHost;
    }
}

class TDescriptor {
public:
    explicit TDescriptor(int fd) : FFd(fd) {}
    ~TDescriptor() {
        if (FFd >= 0)
            ::close(FFd);
    }
    TDescriptor(const TDescriptor&) = delete;
    TDescriptor& operator=(const TDescriptor&) = delete;
    int Get() const noexcept { return FFd; }
    int Release() noexcept { return std::exchange(FFd, -1); }

private:
    int FFd;
};

} // namespace

struct TTcpSocket::TImpl {
    int Fd = -1;
    // The abort pipe. Atomic because Abort() may come from another thread while Connect()
    // makes a pipe that could not be made before (the process had run out of descriptors).
    std::atomic<int> WakeRead{-1}, WakeWrite{-1};
    std::atomic<bool> Aborted{false};
    std::atomic<bool> Woken{false}; // Wake() came: the next wait for input ends at once
    TWaitHook WaitHook;

    TImpl() { MakeWake(); }
    ~TImpl() {
        Close();
        for (const int fd : {WakeRead.load(), WakeWrite.load()})
            if (fd >= 0)
                ::close(fd);
    }

    bool MakeWake() noexcept {
        if (WakeRead >= 0)
            return true;
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
        WakeWrite = ends[1];
        WakeRead = ends[0];
        return true;
    }

    void Close() noexcept {
        if (Fd >= 0)
            ::close(Fd);
        Fd = -1;
    }

    void DrainWake() const noexcept {
        char drained[64];
        while (::read(WakeRead, drained, sizeof drained) > 0) {
        }
    }

    void ThrowIfAborted(TComOperation operation) const {
        if (Aborted)
            throw Failed(operation, ECANCELED);
    }

    // Waits for events on fd, the abort pipe, or the deadline: fd's revents, 0 at the deadline,
    // or at a Wake() when wakeable.
    short Wait(int fd, short events, TClock::time_point deadline, TComOperation operation,
               bool wakeable = false) {
        for (;;) {
            ThrowIfAborted(operation);
            if (wakeable && Woken.exchange(false))
                return 0;
            pollfd p[2] = {{fd, events, 0}, {WakeRead, POLLIN, 0}};
            const int ms = WaitMs(deadline);
            if (WaitHook)
                WaitHook(operation, ms);
            const int n = poll(p, 2, ms);
            if (n < 0 && errno != EINTR)
                throw Failed(operation, errno);
            ThrowIfAborted(operation);
            if (p[1].revents != 0)
                DrainWake(); // left from an abort that a later open has cleared
            if (n > 0 && p[0].revents != 0)
                return p[0].revents;
            if (n == 0 && TClock::now() >= deadline)
                return 0;
        }
    }

    void SetOptions() const {
        const int on = 1;
        // Every block waits for a one-byte answer: a small send must go out at once.
        setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        setsockopt(Fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        const int idle = static_cast<int>(KeepAliveIdle.count());
        const int interval = static_cast<int>(KeepAliveInterval.count());
        setsockopt(Fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(Fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        setsockopt(Fd, IPPROTO_TCP, TCP_KEEPCNT, &KeepAliveCount, sizeof KeepAliveCount);
    }

    // Connects a socket to one address: true when connected; else err says why.
    bool ConnectTo(const TTcpSocket::TAddress& address, TClock::time_point deadline, int& err) {
        TDescriptor fd(
            socket(address.Family, address.Type | SOCK_NONBLOCK | SOCK_CLOEXEC, address.Protocol));
        if (fd.Get() < 0) {
            err = errno;
            return false;
        }
        if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(address.Bytes.data()),
                    static_cast<socklen_t>(address.Bytes.size())) < 0) {
            if (errno != EINPROGRESS && errno != EINTR) {
                err = errno;
                return false;
            }
            if (Wait(fd.Get(), POLLOUT, deadline, TComOperation::Open) == 0) {
                err = ETIMEDOUT;
                return false;
            }
            socklen_t size = sizeof err;
            if (getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &size) < 0)
                err = errno;
            if (err != 0)
                return false;
        }
        Fd = fd.Release();
        SetOptions();
        return true;
    }
};

const TNetErrorNumbers& NetErrorNumbers() {
    static const TNetErrorNumbers numbers{ENXIO,  ECONNREFUSED, ETIMEDOUT, ECONNRESET,
                                          EINVAL, EOPNOTSUPP,   ECANCELED};
    return numbers;
}

TTcpSocket::TTcpSocket() : FImpl(std::make_unique<TImpl>()) {
}

TTcpSocket::~TTcpSocket() = default;

void TTcpSocket::ReadyToWait() {
    // Without its pipe, Abort() could not wake a wait: the process has run out of descriptors.
    if (!FImpl->MakeWake())
        throw Failed(TComOperation::Open, errno);
    FImpl->ThrowIfAborted(TComOperation::Open);
}

std::vector<TTcpSocket::TAddress> TTcpSocket::LookUpHost(const std::string& host,
                                                         std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int looked = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (looked != 0) {
        const int err = errno;
        const char* text = looked == EAI_SYSTEM ? std::strerror(err) : gai_strerror(looked);
        throw OpenFailed(TNetStep::Resolving, LookupErrorNumber(looked, err), text);
    }
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
    return AddressesOf(found);
}

bool TTcpSocket::ConnectTo(const TAddress& address, TClock::time_point deadline, int& err) {
    return FImpl->ConnectTo(address, deadline, err);
}

void TTcpSocket::ShutdownSending() noexcept {
    if (FImpl->Fd >= 0)
        shutdown(FImpl->Fd, SHUT_WR);
}

void TTcpSocket::Close() noexcept {
    FImpl->Close();
}

bool TTcpSocket::IsOpen() const noexcept {
    return FImpl->Fd >= 0;
}

void TTcpSocket::Send(const std::uint8_t* data, std::size_t size, TComOperation operation) {
    FImpl->ThrowIfAborted(operation);
    if (FImpl->Fd < 0)
        throw Failed(operation, EBADF);
    while (size > 0) {
        // MSG_NOSIGNAL: a closed connection is an error to report, not a SIGPIPE to die of.
        const ssize_t n = ::send(FImpl->Fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            FImpl->Wait(FImpl->Fd, POLLOUT, TClock::time_point::max(), operation);
        } else if (n < 0 && errno != EINTR) {
            throw Failed(operation, errno);
        }
    }
}

bool TTcpSocket::WaitForInput(TClock::time_point deadline, TComOperation operation) {
    if (FImpl->Fd < 0)
        throw Failed(operation, EBADF);
    return FImpl->Wait(FImpl->Fd, POLLIN, deadline, operation, true) != 0;
}

TTcpSocket::TReceived TTcpSocket::Receive(std::uint8_t* buffer, std::size_t size,
                                          TComOperation operation) {
    FImpl->ThrowIfAborted(operation);
    if (FImpl->Fd < 0)
        throw Failed(operation, EBADF);
    for (;;) {
        const ssize_t n = ::recv(FImpl->Fd, buffer, size, 0);
        if (n > 0) {
            AckAtOnce(FImpl->Fd);
            return {static_cast<std::size_t>(n), false};
        }
        if (n == 0)
            return {0, true};
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return {0, false};
        if (errno != EINTR)
            throw Failed(operation, errno);
    }
}

void TTcpSocket::Wake() noexcept {
    FImpl->Woken = true;
    const char one = 1;
    [[maybe_unused]] const ssize_t n = ::write(FImpl->WakeWrite, &one, 1);
}

void TTcpSocket::Abort() noexcept {
    FImpl->Aborted = true;
    const char one = 1;
    [[maybe_unused]] const ssize_t n = ::write(FImpl->WakeWrite, &one, 1);
    AbandonLookUp();
}

void TTcpSocket::ClearAbort() noexcept {
    FImpl->Aborted = false;
    FImpl->DrainWake();
}

void TTcpSocket::SetWaitHook(TWaitHook hook) {
    FImpl->WaitHook = std::move(hook);
}
