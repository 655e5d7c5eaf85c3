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

int TMemoryComPort::Read(void* buffer, int count) {
    if (!FLine.IsOpen || FLine.Aborted)
        throw EComPort(ComPortText::ReadFile, FLine.Aborted ? ECANCELED : EBADF);
    ++FLine.Reads;
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::int64_t deadline = FLine.NowMs + FReadTotalMs;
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
    if (n == 0)
        FLine.NowMs = deadline;
    return n;
}

int TMemoryComPort::Write(const void* buffer, int count) {
    if (!FLine.IsOpen || FLine.Aborted)
        throw EComPort(ComPortText::WriteFile, FLine.Aborted ? ECANCELED : EBADF);
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    FLine.Written.insert(FLine.Written.end(), p, p + count);
    return count;
}

void TMemoryComPort::Purge(bool input, bool) {
    if (!FLine.IsOpen)
        throw EComPort(ComPortText::PurgeComm, EBADF);
    ++FLine.Purges;
    if (input) // what has arrived by now is discarded, what is still on its way is not
        FLine.Incoming.erase(FLine.Incoming.begin(), FLine.Incoming.upper_bound(FLine.NowMs));
}
