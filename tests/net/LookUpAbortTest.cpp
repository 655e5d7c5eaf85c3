// A network port's host is looked up by the system, which cannot be told to stop and may take
// as long as its name servers do: an abort ends the open at once and leaves the look-up to end
// alone. This program replaces getaddrinfo(), so that a look-up of a host under slow.invalid
// waits until the test lets it go; every other host is looked up as the system does.
#include "ErrorOf.h"

#include "line/Listen.h"
#include "link/ComPort.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <stop_token>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr auto Patience = 30s; // turns a missed step into a failure, not a hang

std::mutex gMutex;
std::condition_variable gChanged;
int gEntered = 0;    // slow look-ups begun
int gReturned = 0;   // slow look-ups ended
bool gLetGo = false; // the slow look-ups may end

using TGetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

TGetAddrInfo RealGetAddrInfo() {
    static const auto real = reinterpret_cast<TGetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return real;
}

bool IsSlow(const char* host) {
    const std::string name = host != nullptr ? host : "";
    const std::string slow = "slow.invalid";
    return name.size() >= slow.size() &&
           name.compare(name.size() - slow.size(), slow.size(), slow) == 0;
}

} // namespace

extern "C" int getaddrinfo(const char* host, const char* service, const addrinfo* hints,
                           addrinfo** found) {
    if (!IsSlow(host))
        return RealGetAddrInfo()(host, service, hints, found);
    std::unique_lock lock(gMutex);
    ++gEntered;
    gChanged.notify_all();
    gChanged.wait(lock, [] { return gLetGo; });
    ++gReturned;
    gChanged.notify_all();
    return EAI_NONAME;
}

namespace {

TEST(LookUpAbortTest, AbortEndsAnOpenWhoseLookUpGoesOn) {
    TComPort port;
    port.SetPort("rfc2217://board.slow.invalid:4001");
    int entered = 0, returned = 0;
    {
        std::lock_guard lock(gMutex);
        entered = gEntered;
        returned = gReturned;
    }
    std::optional<EComPort> error;
    std::thread opening([&] { error = ErrorOf([&] { port.Open(); }); });
    {
        std::unique_lock lock(gMutex);
        ASSERT_TRUE(gChanged.wait_for(lock, Patience, [&] { return gEntered == entered + 1; }));
    }
    port.Abort();
    opening.join(); // would wait for the look-up, were the open not left
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Kind(), TPortErrorKind::Aborted);
    {
        std::unique_lock lock(gMutex);
        EXPECT_EQ(gReturned, returned) << "the open waited for the look-up";
        // Let go, the look-up ends alone, and its result goes with it.
        gLetGo = true;
        gChanged.notify_all();
        EXPECT_TRUE(gChanged.wait_for(lock, Patience, [&] { return gReturned == returned + 1; }));
        gLetGo = false;
    }
}

TEST(LookUpAbortTest, LookUpThatEndsGivesItsAnswer) {
    {
        std::lock_guard lock(gMutex);
        gLetGo = true;
    }
    TComPort port;
    port.SetPort("rfc2217://board.slow.invalid:4001");
    const EComPort error = ErrorOf([&] { port.Open(); });
    EXPECT_EQ(error.Kind(), TPortErrorKind::NotFound);
    EXPECT_EQ(error.NetStep(), TNetStep::Resolving);
    std::lock_guard lock(gMutex);
    gLetGo = false;
}

TEST(LookUpAbortTest, ListenerStoppedBeforeItsOpenLooksNothingUp) {
    TAnnounceListener listener("rfc2217://other.slow.invalid:4001", 57600);
    int entered = 0;
    {
        std::lock_guard lock(gMutex);
        entered = gEntered;
    }
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(ErrorOf([&] { listener.Open(stop.get_token()); }).Kind(), TPortErrorKind::Aborted);
    std::lock_guard lock(gMutex);
    EXPECT_EQ(gEntered, entered);
}

TEST(LookUpAbortTest, ListenerStoppedDuringItsLookUpEndsAtOnce) {
    TAnnounceListener listener("rfc2217://third.slow.invalid:4001", 57600);
    int entered = 0, returned = 0;
    {
        std::lock_guard lock(gMutex);
        entered = gEntered;
        returned = gReturned;
    }
    std::stop_source stop;
    std::optional<EComPort> error;
    std::thread opening([&] { error = ErrorOf([&] { listener.Open(stop.get_token()); }); });
    {
        std::unique_lock lock(gMutex);
        ASSERT_TRUE(gChanged.wait_for(lock, Patience, [&] { return gEntered == entered + 1; }));
    }
    stop.request_stop();
    opening.join();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Kind(), TPortErrorKind::Aborted);
    std::unique_lock lock(gMutex);
    gLetGo = true;
    gChanged.notify_all();
    EXPECT_TRUE(gChanged.wait_for(lock, Patience, [&] { return gReturned == returned + 1; }));
    gLetGo = false;
}

} // namespace
