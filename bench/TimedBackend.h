// A serial layer that passes every call on to the platform's and times the loader's turnaround
// on each block of a transfer.
#pragma once

#include "link/ComPortBackend.h"

#include <chrono>
#include <memory>
#include <vector>

// The host's overhead per block is the time from the read that returns a transfer's "K" to the
// return of the write that hands the block's checksum to the system: exactly the loader's own
// work on the block (checksum, purges, the two writes), seen from inside the loader, with
// nothing of the device's or the pseudo-terminal's delays in it. Timing the device's side instead
// would add two passes through the kernel's tty layer, which are not the loader's (the
// benchmark measures those on their own). The wrapper adds two clock reads per block.
//
// While the transfer runs (from the first block's "K" to the "F"), it also counts the heap
// allocations of the thread that uploads (AllocationCount.h).
class TTimedBackend final : public TComPortBackend {
public:
    explicit TTimedBackend(std::unique_ptr<TComPortBackend> inner);

    void Open(const std::string& name, const TLineSettings& line, int readTotalMs) override;
    void Close() override;
    void SetLineSettings(const TLineSettings& line) override;
    void SetReadTimeout(int readTotalMs) override;
    int Read(void* buffer, int count) override;
    int Write(const void* buffer, int count) override;
    void Purge(bool input, bool output) override;
    void Abort() noexcept override;

    // Microseconds from each block's "K" to its checksum, in order.
    const std::vector<double>& OverheadMicroseconds() const noexcept { return FOverhead; }
    // Heap allocations on the uploading thread during the transfer.
    std::uint64_t TransferAllocations() const noexcept { return FAllocations; }

private:
    using TClock = std::chrono::steady_clock;
    std::unique_ptr<TComPortBackend> FInner;
    int FQueries = 0;           // "Q" bytes sent: the second one starts the transfer
    bool FInTransfer = false;   // between the first block's "K" and the "F"
    bool FBlockAsked = false;   // a "K" came and its block is not yet written
    bool FBlockWritten = false; // the block is written, its checksum is next
    TClock::time_point FAskedAt;
    std::uint64_t FAllocationsAtStart = 0;
    std::uint64_t FAllocations = 0;
    std::vector<double> FOverhead;
};
