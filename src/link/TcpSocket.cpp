// What a TCP connection does alike on every platform: looking a host up where an abort can leave
// the look-up, and connecting to its addresses in turn, over the platform's look-up and single
// connection (TcpSocket_posix.cpp, TcpSocket_win32.cpp).
#include "TcpSocket.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <system_error>
#include <thread>

namespace {

constexpr long long LongestWaitMs = 24LL * 3600 * 1000; // one wait at most; longer ones wait again

} // namespace

EComPort TTcpSocket::Failed(TComOperation operation, int err) {
    return EComPort(operation, err, PortErrorKindOf(operation, err));
}

EComPort TTcpSocket::OpenFailed(TNetStep step, int err, std::string detail) {
    return EComPort(TComOperation::Open, err, PortErrorKindOf(TComOperation::Open, err), step,
                    std::move(detail));
}

int TTcpSocket::WaitMs(TClock::time_point deadline) {
    if (deadline == TClock::time_point::max())
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, LongestWaitMs));
}

// A look-up under way, shared by the thread that runs it and the call that waits for it.
struct TTcpSocket::TLookUp {
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Finished = false;
    bool Abandoned = false; // an abort came: the caller no longer waits
    std::vector<TAddress> Addresses;
    std::optional<EComPort> Error;
};

std::vector<TTcpSocket::TAddress> TTcpSocket::Resolve(const std::string& host, std::uint16_t port) {
    const auto lookUp = std::make_shared<TLookUp>();
    {
        std::lock_guard lock(FLookUpMutex);
        FLookUp = lookUp;
    }
    const struct TForget {
        TTcpSocket& Socket;
        ~TForget() {
            std::lock_guard lock(Socket.FLookUpMutex);
            Socket.FLookUp.reset();
        }
    } forget{*this};
    // After the look-up is known to Abort(): an abort that came before is seen here.
    ReadyToWait();
    const auto run = [lookUp, host, port] {
        std::optional<EComPort> error;
        std::vector<TAddress> addresses;
        try {
            addresses = LookUpHost(host, port);
        } catch (const EComPort& e) {
            error = e;
        }
        std::lock_guard lock(lookUp->Mutex);
        lookUp->Addresses = std::move(addresses);
        lookUp->Error = std::move(error);
        lookUp->Finished = true;
        lookUp->Changed.notify_all();
    };
    try {
        std::thread(run).detach();
    } catch (const std::system_error&) {
        run(); // no thread to be had: looked up here, as long as it takes
    }
    std::unique_lock lock(lookUp->Mutex);
    lookUp->Changed.wait(lock, [&] { return lookUp->Finished || lookUp->Abandoned; });
    if (!lookUp->Finished) {
        lock.unlock();
        ReadyToWait(); // throws the abort's error
    }
    if (lookUp->Error)
        throw *lookUp->Error;
    return std::move(lookUp->Addresses);
}

void TTcpSocket::AbandonLookUp() noexcept {
    std::lock_guard lock(FLookUpMutex);
    if (!FLookUp)
        return;
    std::lock_guard lookUpLock(FLookUp->Mutex);
    FLookUp->Abandoned = true;
    FLookUp->Changed.notify_all();
}

void TTcpSocket::Connect(const std::string& host, std::uint16_t port, TClock::time_point deadline,
                         const std::string& address) {
    Close();
    int err = NetErrorNumbers().Refused;
    for (const TAddress& a : Resolve(host, port)) {
        if (ConnectTo(a, deadline, err))
            return;
        if (err == NetErrorNumbers().TimedOut)
            break; // the deadline is over for every address
    }
    throw OpenFailed(TNetStep::Connecting, err, address + ": " + SystemErrorText(err));
}
