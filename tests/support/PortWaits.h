// What a test learns from a port's serial layer about its waits (TWaitHook), instead of timing
// them on the machine's clock: which waits began and with what limit, and the moment a call is
// surely under way, so that a test acts on it then rather than after a sleep.
#pragma once

#include "link/ComPort.h"
#include "link/ComPortBackend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// A read limit that only the event a test waits for can end within ctest's time limit: a read
// that misses the event hangs the test, whatever the machine's speed, rather than passing late.
constexpr int AnHourMs = 3600 * 1000;

// The limits (ms, -1 for none) of the waits of operation that port's serial layer begins while
// this object lives.
class TWaitLimits {
public:
    TWaitLimits(TComPort& port, TComOperation operation) : FPort(port) {
        port.Backend().SetWaitHook([this, operation](TComOperation op, int limitMs) {
            if (op == operation)
                FLimits.push_back(limitMs);
        });
    }
    ~TWaitLimits() { FPort.Backend().SetWaitHook({}); }
    TWaitLimits(const TWaitLimits&) = delete;
    TWaitLimits& operator=(const TWaitLimits&) = delete;

    const std::vector<int>& Limits() const noexcept { return FLimits; }

private:
    TComPort& FPort;
    std::vector<int> FLimits; // written on the waiting thread, read after the call
};

// Runs action on a thread of its own as soon as port's serial layer reports that a wait of
// operation has begun: the call is then under way, past every check it makes first (an abort
// that came earlier would fail it there), so that only waking its wait can end it early.
class TWhenWaiting {
public:
    TWhenWaiting(TComPort& port, TComOperation operation, std::function<void()> action)
        : FPort(port) {
        port.Backend().SetWaitHook([this, operation](TComOperation op, int) {
            if (op != operation)
                return;
            const std::lock_guard lock(FMutex);
            FWaiting = true;
            FChanged.notify_all();
        });
        FThread = std::thread([this, action = std::move(action)] {
            std::unique_lock lock(FMutex);
            FChanged.wait(lock, [this] { return FWaiting || FOver; });
            if (!FWaiting)
                return;
            FActed = true;
            lock.unlock();
            action();
        });
    }
    // Lets the thread go, without the action when no wait began, and removes the hook.
    ~TWhenWaiting() {
        {
            const std::lock_guard lock(FMutex);
            FOver = true;
            FChanged.notify_all();
        }
        FThread.join();
        FPort.Backend().SetWaitHook({});
    }
    TWhenWaiting(const TWhenWaiting&) = delete;
    TWhenWaiting& operator=(const TWhenWaiting&) = delete;

    // Whether the action has been taken (it may still be running).
    bool Acted() {
        const std::lock_guard lock(FMutex);
        return FActed;
    }

private:
    TComPort& FPort;
    std::mutex FMutex;
    std::condition_variable FChanged;
    bool FWaiting = false;
    bool FOver = false;
    bool FActed = false;
    std::thread FThread;
};

// Reads a byte, with a limit of limitMs, from port on a line that stays silent, and checks that
// the read comes back empty after its limit: never sooner, however fast the machine; and without
// asking the system to wait past what is left of the limit, however slow.
inline void ExpectSilentReadKeepsItsLimit(TComPort& port, int limitMs) {
    port.Timeouts->SetReadTotalConstant(limitMs);
    const TWaitLimits waits(port, TComOperation::ReadFile);
    std::uint8_t b = 0xAA;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.Read(&b, 1), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(limitMs));
    EXPECT_EQ(b, 0xAA) << "an empty read wrote into its buffer";
    ASSERT_FALSE(waits.Limits().empty()) << "the read did not wait";
    EXPECT_LE(waits.Limits().front(), limitMs);
    for (std::size_t i = 1; i < waits.Limits().size(); ++i)
        EXPECT_LE(waits.Limits()[i], waits.Limits()[i - 1]) << "a wait past the read's deadline";
}
