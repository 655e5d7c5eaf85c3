#include "MemoryComPort.h"

#include <cerrno>

void TMemoryLine::Deliver(std::int64_t atMs, const std::vector<std::uint8_t>& bytes) {
    for (std::uint8_t b : bytes)
        Incoming.emplace(atMs, b);
}

void TMemoryComPort::Open(const std::string&, const TLineSettings&, int readTotalMs) {
    FLine.IsOpen = true;
    FReadTotalMs = readTotalMs;
}

void TMemoryComPort::Close() {
    FLine.IsOpen = false;
}

namespace {

bool HungUp(const TMemoryLine& line) {
    return line.HangUpMs && line.NowMs >= *line.HangUpMs;
}

// The errors of a line that went down, and of one that is closed or aborted.
EComPort HangUpError(TComOperation operation) {
    return EComPort(operation, EIO, TPortErrorKind::HungUp);
}

EComPort UnusableError(TComOperation operation, const TMemoryLine& line) {
    return line.Aborted ? EComPort(operation, ECANCELED, TPortErrorKind::Aborted)
                        : EComPort(operation, EBADF, TPortErrorKind::Other);
}

} // namespace

int TMemoryComPort::Read(void* buffer, int count) {
    if (!FLine.IsOpen || FLine.Aborted)
        throw UnusableError(TComOperation::ReadFile, FLine);
    if (HungUp(FLine))
        throw HangUpError(TComOperation::ReadFile);
    ++FLine.Reads;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::int64_t deadline = FLine.NowMs + FReadTotalMs;
    // Bytes that come before the hang-up are still read; a wait past it ends there with EIO.
    const bool hangsUp = FLine.HangUpMs && *FLine.HangUpMs <= deadline;
    if (hangsUp)
        deadline = *FLine.HangUpMs - 1;
    int n = 0;
    while (n < count && !FLine.Incoming.empty() && FLine.Incoming.begin()->first <= deadline) {
        const auto first = FLine.Incoming.begin();
        if (first->first > FLine.NowMs) {
            if (n > 0)
                break; // a read returns what is there once it has something
            FLine.NowMs = first->first;
        }
        out[n++] = first->second;
        FLine.Incoming.erase(first);
    }
    if (n == 0 && hangsUp) {
        FLine.NowMs = *FLine.HangUpMs;
        throw HangUpError(TComOperation::ReadFile);
    }
    if (n == 0)
        FLine.NowMs = deadline;
    return n;
}

int TMemoryComPort::Write(const void* buffer, int count) {
    if (!FLine.IsOpen || FLine.Aborted)
        throw UnusableError(TComOperation::WriteFile, FLine);
    if (HungUp(FLine))
        throw HangUpError(TComOperation::WriteFile);
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    FLine.Written.insert(FLine.Written.end(), p, p + count);
    if (FLine.OnWrite)
        FLine.OnWrite(std::vector<std::uint8_t>(p, p + count));
    return count;
}

void TMemoryComPort::Purge(bool input, bool) {
    if (!FLine.IsOpen)
        throw EComPort(TComOperation::PurgeComm, EBADF, TPortErrorKind::Other);
    if (HungUp(FLine))
        throw HangUpError(TComOperation::PurgeComm);
    ++FLine.Purges;
    if (input) // what has arrived by now is discarded, what is still on its way is not
        FLine.Incoming.erase(FLine.Incoming.begin(), FLine.Incoming.upper_bound(FLine.NowMs));
}
