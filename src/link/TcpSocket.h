// A TCP connection as the network port needs it: connecting within a time limit, sending, and
// waiting for input until a deadline, each of which Abort() ends from any thread. Connecting to a
// host's addresses in turn, the errors and the waits' limits are written once (TcpSocket.cpp),
// over one implementation per platform of the rest (TcpSocket_posix.cpp, TcpSocket_win32.cpp).
// Every refused call throws EComPort with the port operation it serves, the system's error number
// and its kind; Connect's also with the step that failed and its words: the resolver's for a name
// that is not found, what was refused for a connection ("127.0.0.1:4001: Connection refused").
#pragma once

#include "ComPortBackend.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The system's numbers for what the network port finds wrong without a refused system call, so
// that such an EComPort carries a number of the same system as every other; and those that
// stand for a look-up or a connection that found nothing.
struct TNetErrorNumbers {
    int NoSuchHost;   // ENXIO, WSAHOST_NOT_FOUND: the host's name is not found
    int Refused;      // ECONNREFUSED, WSAECONNREFUSED: nothing takes connections there
    int TimedOut;     // ETIMEDOUT, WSAETIMEDOUT: the server did not answer in time
    int Closed;       // ECONNRESET, WSAECONNRESET: the server closed the connection
    int Invalid;      // EINVAL, ERROR_INVALID_PARAMETER: the server refused or changed a setting
    int NotSupported; // EOPNOTSUPP, ERROR_NOT_SUPPORTED: the server does not speak RFC 2217
    int Aborted;      // ECANCELED, ERROR_OPERATION_ABORTED: Abort() ended the call
};
const TNetErrorNumbers& NetErrorNumbers();

class TTcpSocket {
public:
    using TClock = std::chrono::steady_clock;

    // What a receive found.
    struct TReceived {
        std::size_t Count = 0; // bytes taken; 0 when none were there
        bool Ended = false;    // the server has closed its side: no more will come
    };

    TTcpSocket();
    ~TTcpSocket();
    TTcpSocket(const TTcpSocket&) = delete;
    TTcpSocket& operator=(const TTcpSocket&) = delete;

    // Looks host up and connects to the first of its addresses that takes the connection by
    // deadline, then turns Nagle's algorithm off and keep-alive on. address names the server in
    // the error's detail. Throws EComPort (Open): a name that is not found (TNetStep::Resolving),
    // a connection refused or not made by the deadline (Connecting, the timed-out number), an
    // abort. The name's look-up itself is the system's and keeps its own time limits.
    void Connect(const std::string& host, std::uint16_t port, TClock::time_point deadline,
                 const std::string& address);
    // Tells the server that nothing more will be sent (a FIN); receiving goes on.
    void ShutdownSending() noexcept;
    // Ends the connection at once; does nothing when there is none.
    void Close() noexcept;
    bool IsOpen() const noexcept;

    // Hands every byte to the system: in one call when it takes them all, else waiting without
    // a limit until it takes more. Throws EComPort (operation).
    void Send(const std::uint8_t* data, std::size_t size, TComOperation operation);
    // Waits until bytes or the connection's end can be received, or until deadline (false).
    // Throws EComPort (operation).
    bool WaitForInput(TClock::time_point deadline, TComOperation operation);
    // Receives what is there, without waiting. Throws EComPort (operation): a reset connection,
    // a keep-alive that found the server gone.
    TReceived Receive(std::uint8_t* buffer, std::size_t size, TComOperation operation);

    // Ends a WaitForInput under way on another thread, or the next one, as if its deadline had
    // come: a thread that waits for a server and for work of its own at once. Safe from any
    // thread.
    void Wake() noexcept;

    // Ends a wait under way on another thread; every later call fails with the aborted number
    // until ClearAbort(). Safe from any thread.
    void Abort() noexcept;
    void ClearAbort() noexcept;

    // Told before every wait for the server, once no abort can end it but by waking it.
    void SetWaitHook(TWaitHook hook);

private:
    // A server that vanishes without closing (its power cut, its cable pulled) is found by TCP's
    // keep-alive: the first probe after KeepAliveIdle of silence, then one every
    // KeepAliveInterval until the platform's count of them goes unanswered.
    static constexpr std::chrono::seconds KeepAliveIdle{5};
    static constexpr std::chrono::seconds KeepAliveInterval{2};

    // The failure of operation with the system's number err, of its kind.
    static EComPort Failed(TComOperation operation, int err);
    // A failure of opening's step, with its words.
    static EComPort OpenFailed(TNetStep step, int err, std::string detail);
    // Milliseconds for one wait until deadline, rounded up so that a wait never ends early, and
    // a day at most (a longer one waits again); -1 for no deadline.
    static int WaitMs(TClock::time_point deadline);

    // One address of a host, as the system's connect() takes it.
    struct TAddress {
        int Family = 0;
        int Type = 0;
        int Protocol = 0;
        std::vector<std::uint8_t> Bytes; // the socket address, of Family
    };

    struct TLookUp;

    // Looks host up (one address at least) on a thread of its own, which Abort() leaves to end
    // alone: the system's look-up cannot be stopped, and takes as long as its name servers do.
    // Throws EComPort (Open): aborted, a name that is not found.
    std::vector<TAddress> Resolve(const std::string& host, std::uint16_t port);
    // Wakes the Resolve under way, if there is one: Abort()'s part.
    void AbandonLookUp() noexcept;

    // The platform's parts of Connect. ReadyToWait makes sure that Abort() can wake the waits
    // to come, and throws EComPort (Open) when it cannot or an abort came. LookUpHost is the
    // system's look-up, on any thread: one address at least, or EComPort (Open), a name that is
    // not found.
    void ReadyToWait();
    static std::vector<TAddress> LookUpHost(const std::string& host, std::uint16_t port);
    // Connects to address by deadline and sets the connection's options: true when connected,
    // else err says why (the timed-out number at the deadline). Throws EComPort (Open): aborted.
    bool ConnectTo(const TAddress& address, TClock::time_point deadline, int& err);
    // The addresses of a look-up's list, in its order: the platform's addrinfo, whose fields
    // both platforms name alike.
    template <typename TAddrInfo> static std::vector<TAddress> AddressesOf(const TAddrInfo* first) {
        std::vector<TAddress> addresses;
        for (const TAddrInfo* a = first; a != nullptr; a = a->ai_next) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(a->ai_addr);
            addresses.push_back({a->ai_family, a->ai_socktype, a->ai_protocol,
                                 std::vector<std::uint8_t>(bytes, bytes + a->ai_addrlen)});
        }
        return addresses;
    }

    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
    std::mutex FLookUpMutex;
    std::shared_ptr<TLookUp> FLookUp; // the Resolve under way
};
