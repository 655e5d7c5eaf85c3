#include "FakeSerialApi.h"

#include <algorithm>
#include <cstring>
#include <utility>

bool TFakeSerialApi::Refused(const char* call, HANDLE handle) {
    {
        std::lock_guard lock(FMutex);
        FCalls.push_back(call);
    }
    if (handle != nullptr && (handle != PortHandle || !HandleOpen)) {
        WrongHandle = true;
        ::SetLastError(ERROR_INVALID_HANDLE);
        return true;
    }
    const auto it = Refuse.find(call);
    if (it == Refuse.end())
        return false;
    ::SetLastError(it->second);
    return true;
}

std::vector<std::string> TFakeSerialApi::TakeCalls() {
    std::lock_guard lock(FMutex);
    return std::exchange(FCalls, {});
}

void TFakeSerialApi::WaitUntilPending() {
    std::unique_lock lock(FMutex);
    FChanged.wait(lock, [this] { return FPending != nullptr; });
}

HANDLE TFakeSerialApi::CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES,
                                   DWORD disposition, DWORD flags, HANDLE) {
    Path = name;
    Access = access;
    Share = share;
    Disposition = disposition;
    Flags = flags;
    if (Refused("CreateFileA"))
        return INVALID_HANDLE_VALUE;
    HandleOpen = true;
    return PortHandle;
}

BOOL TFakeSerialApi::CloseHandle(HANDLE handle) {
    if (Refused("CloseHandle", handle))
        return FALSE;
    HandleOpen = false;
    return TRUE;
}

BOOL TFakeSerialApi::SetupComm(HANDLE handle, DWORD inQueue, DWORD outQueue) {
    InQueue = inQueue;
    OutQueue = outQueue;
    return !Refused("SetupComm", handle);
}

BOOL TFakeSerialApi::SetCommState(HANDLE handle, LPDCB dcb) {
    States.push_back(*dcb);
    return !Refused("SetCommState", handle);
}

BOOL TFakeSerialApi::SetCommTimeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts) {
    Timeouts.push_back(*timeouts);
    return !Refused("SetCommTimeouts", handle);
}

BOOL TFakeSerialApi::GetCommModemStatus(HANDLE handle, LPDWORD status) {
    if (Refused("GetCommModemStatus", handle))
        return FALSE;
    *status = MS_CTS_ON | MS_DSR_ON;
    return TRUE;
}

BOOL TFakeSerialApi::Io(const TFakeIo& io, LPDWORD done, LPOVERLAPPED overlapped) {
    switch (io.Kind) {
    case TFakeIo::Done:
        return TRUE;
    case TFakeIo::Later: {
        std::lock_guard lock(FMutex);
        FLater[overlapped] = io;
        ::SetEvent(overlapped->hEvent);
        break;
    }
    case TFakeIo::Forever: {
        std::lock_guard lock(FMutex);
        FPending = overlapped;
        FChanged.notify_all();
        break;
    }
    }
    *done = 0;
    ::SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

BOOL TFakeSerialApi::ReadFile(HANDLE handle, LPVOID buffer, DWORD count, LPDWORD done,
                              LPOVERLAPPED overlapped) {
    if (Refused("ReadFile", handle))
        return FALSE;
    TFakeIo io;
    if (!Reads.empty()) {
        io = Reads.front();
        Reads.pop_front();
    }
    const DWORD n = std::min<DWORD>(count, static_cast<DWORD>(io.Bytes.size()));
    std::memcpy(buffer, io.Bytes.data(), n);
    io.Taken = n;
    *done = n;
    return Io(io, done, overlapped);
}

BOOL TFakeSerialApi::WriteFile(HANDLE handle, LPCVOID buffer, DWORD count, LPDWORD done,
                               LPOVERLAPPED overlapped) {
    if (Refused("WriteFile", handle))
        return FALSE;
    TFakeIo io;
    if (!Writes.empty()) {
        io = Writes.front();
        Writes.pop_front();
    }
    io.Taken = std::min(count, io.Taken);
    if (io.Kind != TFakeIo::Forever) {
        const auto* p = static_cast<const std::uint8_t*>(buffer);
        Written.insert(Written.end(), p, p + io.Taken);
    }
    *done = io.Taken;
    return Io(io, done, overlapped);
}

BOOL TFakeSerialApi::GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD done,
                                         BOOL wait) {
    if (Refused("GetOverlappedResult", handle))
        return FALSE;
    std::unique_lock lock(FMutex);
    if (overlapped == FPending) {
        if (!wait || Cancelled != overlapped) {
            // Waiting here would never end: the code under test must cancel first.
            ::SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        FPending = nullptr;
        *done = 0;
        ::SetLastError(ERROR_OPERATION_ABORTED);
        return FALSE;
    }
    const auto it = FLater.find(overlapped);
    if (it == FLater.end()) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const TFakeIo io = it->second;
    FLater.erase(it);
    *done = io.Taken;
    if (!io.Ok)
        ::SetLastError(io.Error);
    return io.Ok;
}

BOOL TFakeSerialApi::CancelIoEx(HANDLE handle, LPOVERLAPPED overlapped) {
    if (Refused("CancelIoEx", handle))
        return FALSE;
    std::lock_guard lock(FMutex);
    Cancelled = overlapped;
    if (overlapped == FPending)
        ::SetEvent(overlapped->hEvent);
    return TRUE;
}

BOOL TFakeSerialApi::ClearCommError(HANDLE handle, LPDWORD errors, LPCOMSTAT status) {
    if (Refused("ClearCommError", handle))
        return FALSE;
    *errors = 0;
    *status = COMSTAT{};
    return TRUE;
}

BOOL TFakeSerialApi::PurgeComm(HANDLE handle, DWORD flags) {
    Purges.push_back(flags);
    return !Refused("PurgeComm", handle);
}
