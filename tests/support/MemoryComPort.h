// An in-memory serial line with a simulated clock, for tests that need exact bytes and timing
// without waiting: a read that finds nothing moves the clock on by its limit instead of sleeping.
#pragma once

#include "link/ComPortBackend.h"
#include "link/Link.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

// The line and its clock, shared by the port and the link's clock.
struct TMemoryLine {
    std::int64_t NowMs = 0;
    // Clock time at NowMs 0, in milliseconds; a test may start part-way into a second.
    std::int64_t EpochMs = 1'700'000'000'000;

    // Bytes the device sends, by the time (ms) they reach the host.
    std::multimap<std::int64_t, std::uint8_t> Incoming;
    std::vector<std::uint8_t> Written; // every byte the host sent
    int Reads = 0;
    int Purges = 0;
    bool IsOpen = false;
    bool Aborted = false;
    // The line goes down at this time (ms): from then on reads, writes and purges fail with EIO.
    std::optional<std::int64_t> HangUpMs;
    // Called with the bytes of every write, after they are taken (a device reacting to them).
    std::function<void(const std::vector<std::uint8_t>&)> OnWrite;
    std::int64_t ClockSeconds() const { return (EpochMs + NowMs) / 1000; }

    // Queues bytes that reach the host at atMs.
    void Deliver(std::int64_t atMs, const std::vector<std::uint8_t>& bytes);
};

class TMemoryComPort final : public TComPortBackend {
public:
    explicit TMemoryComPort(TMemoryLine& line) : FLine(line) {}
    void Open(const std::string& name, const TLineSettings& line, int readTotalMs) override;
    void Close() override;
    void SetLineSettings(const TLineSettings&) override {}
    void SetReadTimeout(int readTotalMs) override { FReadTotalMs = readTotalMs; }
    int Read(void* buffer, int count) override;
    int Write(const void* buffer, int count) override;
    void Purge(bool input, bool output) override;
    void Abort() noexcept override { FLine.Aborted = true; }

private:
    TMemoryLine& FLine;
    int FReadTotalMs = 0;
};

class TMemoryClock final : public TLinkClock {
public:
    explicit TMemoryClock(TMemoryLine& line) : FLine(line) {}
    std::int64_t Seconds() override { return FLine.ClockSeconds(); }

private:
    TMemoryLine& FLine;
};
