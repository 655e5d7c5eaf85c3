// The Win32 serial layer's view of the system: every call it makes to a port goes through
// TWin32SerialApi, so that a test can stand in for the driver and show what Wine cannot (modem
// lines, exclusive opening, refused calls) and see the order and contents of the calls.
#pragma once

#include "ComPortBackend.h"

#include <windows.h>

#include <memory>

// One virtual per Win32 call, with the call's own signature. The base class calls the system. A
// stand-in reports a refusal as the system does: SetLastError(number), then FALSE (or
// INVALID_HANDLE_VALUE).
class TWin32SerialApi {
public:
    virtual ~TWin32SerialApi() = default;
    virtual HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share,
                               LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                               HANDLE templateFile);
    virtual BOOL CloseHandle(HANDLE handle);
    virtual BOOL SetupComm(HANDLE handle, DWORD inQueue, DWORD outQueue);
    virtual BOOL SetCommState(HANDLE handle, LPDCB dcb);
    virtual BOOL SetCommTimeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts);
    virtual BOOL GetCommModemStatus(HANDLE handle, LPDWORD status);
    virtual BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD count, LPDWORD done,
                          LPOVERLAPPED overlapped);
    virtual BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD count, LPDWORD done,
                           LPOVERLAPPED overlapped);
    virtual BOOL GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD done,
                                     BOOL wait);
    virtual BOOL CancelIoEx(HANDLE handle, LPOVERLAPPED overlapped);
    virtual BOOL ClearCommError(HANDLE handle, LPDWORD errors, LPCOMSTAT status);
    virtual BOOL PurgeComm(HANDLE handle, DWORD flags);
};

// A serial layer that makes its calls through api, which must outlive it.
std::unique_ptr<TComPortBackend> CreateWin32ComPortBackend(TWin32SerialApi& api);
