#include "TimedBackend.h"

#include "AllocationCount.h"

#include "link/Protocol.h"

TTimedBackend::TTimedBackend(std::unique_ptr<TComPortBackend> inner) : FInner(std::move(inner)) {
    // Room for a large image, so that recording a sample allocates nothing in the transfer.
    FOverhead.reserve(1 << 16);
}

void TTimedBackend::Open(const std::string& name, const TLineSettings& line, int readTotalMs) {
    FQueries = 0;
    FInTransfer = FBlockAsked = FBlockWritten = false;
    FInner->Open(name, line, readTotalMs);
}

void TTimedBackend::Close() {
    FInner->Close();
}

void TTimedBackend::SetLineSettings(const TLineSettings& line) {
    FInner->SetLineSettings(line);
}

void TTimedBackend::SetReadTimeout(int readTotalMs) {
    FInner->SetReadTimeout(readTotalMs);
}

int TTimedBackend::Read(void* buffer, int count) {
    const int n = FInner->Read(buffer, count);
    if (n != 1 || FQueries < 2)
        return n;
    const auto byte = *static_cast<const std::uint8_t*>(buffer);
    if (byte == Protocol::Ready) {
        FAskedAt = TClock::now();
        FBlockAsked = true;
        FBlockWritten = false;
        if (!FInTransfer) {
            FInTransfer = true;
            FAllocationsAtStart = AllocationsCounted();
            CountAllocations(true);
        }
    } else if (byte == Protocol::Finished && FInTransfer) {
        CountAllocations(false);
        FAllocations += AllocationsCounted() - FAllocationsAtStart;
        FInTransfer = false;
    }
    return n;
}

int TTimedBackend::Write(const void* buffer, int count) {
    const int n = FInner->Write(buffer, count);
    if (count == Protocol::BlockSize && FBlockAsked) {
        FBlockWritten = true;
    } else if (count == 1 && FBlockWritten) {
        FOverhead.push_back(
            std::chrono::duration<double, std::micro>(TClock::now() - FAskedAt).count());
        FBlockAsked = FBlockWritten = false;
    } else if (count == 1 && *static_cast<const std::uint8_t*>(buffer) == Protocol::Query) {
        ++FQueries;
    }
    return n;
}

void TTimedBackend::Purge(bool input, bool output) {
    FInner->Purge(input, output);
}

void TTimedBackend::Abort() noexcept {
    FInner->Abort();
}
