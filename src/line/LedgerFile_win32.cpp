// The ledger's file on Windows: LockFileEx on one byte far past any data, so that every process
// and every handle waits for it while reads and writes of the lines are never refused (Windows'
// locks are mandatory for the bytes they cover); FlushFileBuffers takes each line to the disk.
#include "Ledger.h"

#include <system_error>
#include <windows.h>

namespace {

// The byte that the lock covers: beyond any ledger's end.
constexpr DWORD LockOffsetHigh = 0x7FFFFFFF;

[[noreturn]] void Fail(const char* operation) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), operation);
}

} // namespace

struct TLedgerFile::TImpl {
    HANDLE Handle = INVALID_HANDLE_VALUE;
};

TLedgerFile::TLedgerFile(const std::filesystem::path& path, bool create)
    : FImpl(std::make_unique<TImpl>()) {
    FImpl->Handle =
        ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (FImpl->Handle == INVALID_HANDLE_VALUE)
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                path.string());
    if (::GetFileType(FImpl->Handle) != FILE_TYPE_DISK) {
        ::CloseHandle(FImpl->Handle);
        throw std::system_error(ERROR_INVALID_PARAMETER, std::system_category(), path.string());
    }
}

TLedgerFile::~TLedgerFile() {
    ::CloseHandle(FImpl->Handle);
}

void TLedgerFile::Lock() {
    OVERLAPPED at{};
    at.OffsetHigh = LockOffsetHigh;
    if (!::LockFileEx(FImpl->Handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at))
        Fail("LockFileEx");
}

void TLedgerFile::Unlock() noexcept {
    OVERLAPPED at{};
    at.OffsetHigh = LockOffsetHigh;
    ::UnlockFileEx(FImpl->Handle, 0, 1, 0, &at);
}

std::string TLedgerFile::ReadFrom(std::uint64_t offset) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(FImpl->Handle, at, nullptr, FILE_BEGIN))
        Fail("SetFilePointerEx");
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(FImpl->Handle, buffer, sizeof buffer, &got, nullptr))
            Fail("ReadFile");
        if (got == 0)
            return text;
        text.append(buffer, got);
    }
}

void TLedgerFile::Truncate(std::uint64_t size) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFilePointerEx(FImpl->Handle, at, nullptr, FILE_BEGIN) ||
        !::SetEndOfFile(FImpl->Handle))
        Fail("SetEndOfFile");
}

void TLedgerFile::Append(const std::string& text) {
    // Under the lock nobody else writes: the end found now is where the line goes.
    if (!::SetFilePointerEx(FImpl->Handle, LARGE_INTEGER{}, nullptr, FILE_END))
        Fail("SetFilePointerEx");
    DWORD written = 0;
    if (!::WriteFile(FImpl->Handle, text.data(), static_cast<DWORD>(text.size()), &written,
                     nullptr))
        Fail("WriteFile");
    if (written != text.size()) {
        ::SetLastError(ERROR_DISK_FULL);
        Fail("WriteFile");
    }
    if (!::FlushFileBuffers(FImpl->Handle))
        Fail("FlushFileBuffers");
}
