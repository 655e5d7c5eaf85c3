// The Win32 serial layer: the port is opened for overlapped I/O, so that a read or write under
// way can be ended from another thread (Abort) without closing the handle beneath it.
#include "ComPort_win32.h"

#include <atomic>
#include <string>

HANDLE TWin32SerialApi::CreateFileA(LPCSTR name, DWORD access, DWORD share,
                                    LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                    HANDLE templateFile) {
    return ::CreateFileA(name, access, share, security, disposition, flags, templateFile);
}

BOOL TWin32SerialApi::CloseHandle(HANDLE handle) {
    return ::CloseHandle(handle);
}

BOOL TWin32SerialApi::SetupComm(HANDLE handle, DWORD inQueue, DWORD outQueue) {
    return ::SetupComm(handle, inQueue, outQueue);
}

BOOL TWin32SerialApi::SetCommState(HANDLE handle, LPDCB dcb) {
    return ::SetCommState(handle, dcb);
}

BOOL TWin32SerialApi::SetCommTimeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts) {
    return ::SetCommTimeouts(handle, timeouts);
}

BOOL TWin32SerialApi::GetCommModemStatus(HANDLE handle, LPDWORD status) {
    return ::GetCommModemStatus(handle, status);
}

BOOL TWin32SerialApi::ReadFile(HANDLE handle, LPVOID buffer, DWORD count, LPDWORD done,
                               LPOVERLAPPED overlapped) {
    return ::ReadFile(handle, buffer, count, done, overlapped);
}

BOOL TWin32SerialApi::WriteFile(HANDLE handle, LPCVOID buffer, DWORD count, LPDWORD done,
                                LPOVERLAPPED overlapped) {
    return ::WriteFile(handle, buffer, count, done, overlapped);
}

BOOL TWin32SerialApi::GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD done,
                                          BOOL wait) {
    return ::GetOverlappedResult(handle, overlapped, done, wait);
}

BOOL TWin32SerialApi::CancelIoEx(HANDLE handle, LPOVERLAPPED overlapped) {
    return ::CancelIoEx(handle, overlapped);
}

BOOL TWin32SerialApi::ClearCommError(HANDLE handle, LPDWORD errors, LPCOMSTAT status) {
    return ::ClearCommError(handle, errors, status);
}

BOOL TWin32SerialApi::PurgeComm(HANDLE handle, DWORD flags) {
    return ::PurgeComm(handle, flags);
}

namespace {

constexpr char Xon = 0x11;  // the DCB must name two different flow-control bytes, though
constexpr char Xoff = 0x13; // software flow control stays off
// Fill levels for input flow control, which stays off; kept well inside the 100-byte queue,
// as some drivers refuse limits beyond it.
constexpr WORD XonLimit = 10;
constexpr WORD XoffLimit = 10;

// The operation refused with the system's error number err.
EComPort Refusal(TComOperation operation, DWORD err) {
    const auto code = static_cast<int>(err);
    return EComPort(operation, code, PortErrorKindOf(operation, code));
}

// A refusal: the operation and the number GetLastError gave right after it.
[[noreturn]] void Refused(TComOperation operation) {
    throw Refusal(operation, ::GetLastError());
}

// The device path of a port name: "COM10" needs "\\.\COM10"; a full path is taken as it stands.
std::string DevicePath(const std::string& name) {
    return name.rfind("\\\\", 0) == 0 ? name : "\\\\.\\" + name;
}

// Raw 8N1 at the given rate, DTR and RTS held as asked, no handshake or flow control of any
// kind, no byte treated specially.
DCB LineState(const TLineSettings& line) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = static_cast<DWORD>(line.BitsPerSecond);
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = line.ControlDTR == dtrEnable ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = line.ControlRTS == rtsEnable ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    dcb.fAbortOnError = FALSE;
    dcb.XonLim = XonLimit;
    dcb.XoffLim = XoffLimit;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.XonChar = Xon;
    dcb.XoffChar = Xoff;
    return dcb;
}

// A read waits for all its bytes or readTotalMs in all; writes have no limit. A limit of 0
// makes a read return at once with what has arrived (all zeros would mean "wait for ever").
COMMTIMEOUTS ReadLimits(int readTotalMs) {
    COMMTIMEOUTS t{};
    if (readTotalMs > 0)
        t.ReadTotalTimeoutConstant = static_cast<DWORD>(readTotalMs);
    else
        t.ReadIntervalTimeout = MAXDWORD;
    return t;
}

// An event that the object owns; manual reset.
class TEvent {
public:
    TEvent() : FHandle(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
        if (FHandle == nullptr)
            throw Refusal(TComOperation::Open, ::GetLastError());
    }
    ~TEvent() { ::CloseHandle(FHandle); }
    TEvent(const TEvent&) = delete;
    TEvent& operator=(const TEvent&) = delete;
    HANDLE Handle() const noexcept { return FHandle; }

private:
    HANDLE FHandle;
};

class TWin32ComPort final : public TComPortBackend {
public:
    explicit TWin32ComPort(TWin32SerialApi& api) : FApi(api) {}
    ~TWin32ComPort() override { Release(); }

    void Open(const std::string& name, const TLineSettings& line, int readTotalMs) override {
        Release();
        ::ResetEvent(FAbortEvent.Handle());
        FAborted = false;
        const std::string path = DevicePath(name);
        // No sharing: a port held by another program is refused with ERROR_ACCESS_DENIED.
        FHandle = FApi.CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (FHandle == INVALID_HANDLE_VALUE)
            Refused(TComOperation::Open);
        try {
            if (!FApi.SetupComm(FHandle, TComPortBackend::QueueSize, TComPortBackend::QueueSize))
                Refused(TComOperation::SetupComm);
            SetLineSettings(line);
            SetReadTimeout(readTotalMs);
        } catch (...) {
            Release();
            throw;
        }
        DWORD status = 0;
        // A line without modem lines (a virtual port, Wine's pseudo-terminals) answers "not
        // supported"; that is no reason to refuse it.
        if (!FApi.GetCommModemStatus(FHandle, &status) && ::GetLastError() != ERROR_NOT_SUPPORTED)
            Refused(TComOperation::GetCommModemStatus);
    }

    void Close() override {
        const BOOL purged =
            FApi.PurgeComm(FHandle, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
        const DWORD err = purged ? ERROR_SUCCESS : ::GetLastError();
        Release();
        if (!purged)
            throw Refusal(TComOperation::PurgeComm, err);
    }

    void SetLineSettings(const TLineSettings& line) override {
        if (line.BitsPerSecond <= 0)
            throw Refusal(TComOperation::SetCommState, ERROR_INVALID_PARAMETER);
        DCB dcb = LineState(line);
        if (!FApi.SetCommState(FHandle, &dcb))
            Refused(TComOperation::SetCommState);
    }

    void SetReadTimeout(int readTotalMs) override {
        COMMTIMEOUTS t = ReadLimits(readTotalMs);
        if (!FApi.SetCommTimeouts(FHandle, &t))
            Refused(TComOperation::SetCommTimeouts);
        FReadTotalMs = readTotalMs > 0 ? readTotalMs : 0;
    }

    int Read(void* buffer, int count) override {
        RequireOpen(TComOperation::ReadFile);
        if (FAborted)
            throw Refusal(TComOperation::ReadFile, ERROR_OPERATION_ABORTED);
        DWORD done = 0;
        if (count > 0) {
            OVERLAPPED ov{};
            ov.hEvent = FReadDone.Handle();
            if (!FApi.ReadFile(FHandle, buffer, static_cast<DWORD>(count), &done, &ov))
                done = Finish(ov, TComOperation::ReadFile, FReadTotalMs);
        }
        // Clears any line error (overrun, framing) that would otherwise stop the next read.
        DWORD errors = 0;
        COMSTAT status{};
        if (!FApi.ClearCommError(FHandle, &errors, &status))
            Refused(TComOperation::ClearCommError);
        return static_cast<int>(done);
    }

    int Write(const void* buffer, int count) override {
        RequireOpen(TComOperation::WriteFile);
        if (FAborted)
            throw Refusal(TComOperation::WriteFile, ERROR_OPERATION_ABORTED);
        const auto* p = static_cast<const char*>(buffer);
        DWORD left = count > 0 ? static_cast<DWORD>(count) : 0;
        while (left > 0) {
            OVERLAPPED ov{};
            ov.hEvent = FWriteDone.Handle();
            DWORD done = 0;
            if (!FApi.WriteFile(FHandle, p, left, &done, &ov))
                done = Finish(ov, TComOperation::WriteFile, -1);
            // Without a write limit the driver takes every byte; taking none is a fault.
            if (done == 0)
                throw Refusal(TComOperation::WriteFile, ERROR_WRITE_FAULT);
            p += done;
            left -= done;
        }
        return count;
    }

    void Purge(bool input, bool output) override {
        RequireOpen(TComOperation::PurgeComm);
        const DWORD flags = (input ? PURGE_RXCLEAR : 0) | (output ? PURGE_TXCLEAR : 0);
        if (flags != 0 && !FApi.PurgeComm(FHandle, flags))
            Refused(TComOperation::PurgeComm);
    }

    void Abort() noexcept override {
        FAborted = true;
        ::SetEvent(FAbortEvent.Handle());
    }

private:
    // A port that failed to open again (SetPort on an open port) has no handle to call with.
    void RequireOpen(TComOperation operation) const {
        if (FHandle == INVALID_HANDLE_VALUE)
            throw Refusal(operation, ERROR_INVALID_HANDLE);
    }

    // Waits for an overlapped read or write that ReadFile or WriteFile did not finish at once,
    // which the driver ends after limitMs (-1: none); returns the bytes moved. Abort() cancels it
    // and throws.
    DWORD Finish(OVERLAPPED& ov, TComOperation operation, int limitMs) {
        if (::GetLastError() != ERROR_IO_PENDING)
            Refused(operation);
        const HANDLE wake[2] = {ov.hEvent, FAbortEvent.Handle()};
        Waiting(operation, limitMs);
        const DWORD woke = ::WaitForMultipleObjects(2, wake, FALSE, INFINITE);
        const DWORD err = woke == WAIT_FAILED ? ::GetLastError() : ERROR_OPERATION_ABORTED;
        DWORD done = 0;
        if (woke != WAIT_OBJECT_0) {
            FApi.CancelIoEx(FHandle, &ov);
            // The driver may write into ov and the buffer until the cancel has gone through.
            FApi.GetOverlappedResult(FHandle, &ov, &done, TRUE);
            throw Refusal(operation, err);
        }
        if (FApi.GetOverlappedResult(FHandle, &ov, &done, FALSE))
            return done;
        // Wine ends a read whose limit has passed with ERROR_TIMEOUT, Windows with success.
        if (::GetLastError() == ERROR_TIMEOUT)
            return done;
        Refused(operation);
    }

    void Release() noexcept {
        if (FHandle == INVALID_HANDLE_VALUE)
            return;
        FApi.CloseHandle(FHandle);
        FHandle = INVALID_HANDLE_VALUE;
    }

    TWin32SerialApi& FApi;
    HANDLE FHandle = INVALID_HANDLE_VALUE;
    TEvent FAbortEvent;   // set by Abort(): wakes a read or write under way
    TEvent FReadDone;     // signalled by the driver when an overlapped read ends
    TEvent FWriteDone;    // likewise for writes
    int FReadTotalMs = 0; // the read limit the driver was given
    std::atomic<bool> FAborted{false};
};

} // namespace

std::unique_ptr<TComPortBackend> CreateWin32ComPortBackend(TWin32SerialApi& api) {
    return std::make_unique<TWin32ComPort>(api);
}

std::unique_ptr<TComPortBackend> CreatePlatformComPortBackend() {
    static TWin32SerialApi system;
    return CreateWin32ComPortBackend(system);
}
