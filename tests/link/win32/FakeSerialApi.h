// A stand-in for the Win32 serial calls: it records every call, refuses the ones a test names
// with the error number it gives, and plays reads and writes as the test sets them up.
#pragma once

#include "link/ComPort_win32.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// How the driver answers one ReadFile or WriteFile.
struct TFakeIo {
    enum TKind {
        Done,    // finished at once (ReadFile/WriteFile return TRUE)
        Later,   // ERROR_IO_PENDING, then finished: GetOverlappedResult gives Ok/Error
        Forever, // ERROR_IO_PENDING and no end until CancelIoEx
    };
    TKind Kind = Done;
    std::vector<std::uint8_t> Bytes; // what a read delivers
    DWORD Taken = MAXDWORD;          // bytes a write takes; MAXDWORD: all of them
    BOOL Ok = TRUE;                  // the outcome of a Later
    DWORD Error = ERROR_SUCCESS;     // with Ok == FALSE

    static TFakeIo Of(TKind kind, std::vector<std::uint8_t> bytes = {}) {
        TFakeIo io;
        io.Kind = kind;
        io.Bytes = std::move(bytes);
        return io;
    }
    // Pending first, then refused with error.
    static TFakeIo Failing(DWORD error) {
        TFakeIo io = Of(Later);
        io.Ok = FALSE;
        io.Error = error;
        return io;
    }
    TFakeIo& Taking(DWORD bytes) {
        Taken = bytes;
        return *this;
    }
};

class TFakeSerialApi final : public TWin32SerialApi {
public:
    static inline const HANDLE PortHandle = reinterpret_cast<HANDLE>(0x4B1D);

    HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                       DWORD disposition, DWORD flags, HANDLE templateFile) override;
    BOOL CloseHandle(HANDLE handle) override;
    BOOL SetupComm(HANDLE handle, DWORD inQueue, DWORD outQueue) override;
    BOOL SetCommState(HANDLE handle, LPDCB dcb) override;
    BOOL SetCommTimeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts) override;
    BOOL GetCommModemStatus(HANDLE handle, LPDWORD status) override;
    BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD count, LPDWORD done,
                  LPOVERLAPPED overlapped) override;
    BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD count, LPDWORD done,
                   LPOVERLAPPED overlapped) override;
    BOOL GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD done,
                             BOOL wait) override;
    BOOL CancelIoEx(HANDLE handle, LPOVERLAPPED overlapped) override;
    BOOL ClearCommError(HANDLE handle, LPDWORD errors, LPCOMSTAT status) override;
    BOOL PurgeComm(HANDLE handle, DWORD flags) override;

    // Blocks until a ReadFile or WriteFile is pending for ever.
    void WaitUntilPending();
    std::vector<std::string> TakeCalls();

    // Calls named here fail with the given error number.
    std::map<std::string, DWORD> Refuse;
    std::deque<TFakeIo> Reads;  // answers to the next reads; an empty queue reads nothing
    std::deque<TFakeIo> Writes; // answers to the next writes; an empty queue takes everything

    // What the calls were given.
    std::string Path;
    DWORD Access = 0, Share = MAXDWORD, Disposition = 0, Flags = 0;
    DWORD InQueue = 0, OutQueue = 0;
    std::vector<DCB> States;
    std::vector<COMMTIMEOUTS> Timeouts;
    std::vector<DWORD> Purges;
    std::vector<std::uint8_t> Written;
    LPOVERLAPPED Cancelled = nullptr; // what CancelIoEx was given
    bool HandleOpen = false;
    bool WrongHandle = false; // a call was given a handle other than the open port's

private:
    // Records the call; true (with the error set) when it is to fail. A call on a handle that
    // is not the open port fails as the system's would.
    bool Refused(const char* call, HANDLE handle = nullptr);
    BOOL Io(const TFakeIo& io, LPDWORD done, LPOVERLAPPED overlapped);

    std::mutex FMutex;
    std::condition_variable FChanged;
    std::vector<std::string> FCalls;
    LPOVERLAPPED FPending = nullptr; // the I/O that waits for CancelIoEx
    std::map<LPOVERLAPPED, TFakeIo> FLater;
};
