// Appending on Windows: a handle opened with only FILE_APPEND_DATA writes each WriteFile whole
// at the end of the file, whoever else appends at the same time; FlushFileBuffers takes it to
// the disk.
#include "FlashRecord.h"

#include <system_error>
#include <windows.h>

struct TAppendFile::TImpl {
    HANDLE Handle = INVALID_HANDLE_VALUE;
};

TAppendFile::TAppendFile(const std::filesystem::path& path) : FImpl(std::make_unique<TImpl>()) {
    FImpl->Handle = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (FImpl->Handle == INVALID_HANDLE_VALUE)
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                path.string());
    // A file that takes an open but no write is found out now, before any device is flashed.
    DWORD written = 0;
    if (!::WriteFile(FImpl->Handle, "", 0, &written, nullptr)) {
        const int error = static_cast<int>(::GetLastError());
        ::CloseHandle(FImpl->Handle);
        throw std::system_error(error, std::system_category(), path.string());
    }
}

TAppendFile::~TAppendFile() {
    ::CloseHandle(FImpl->Handle);
}

void TAppendFile::Append(const std::string& text) {
    DWORD written = 0;
    if (!::WriteFile(FImpl->Handle, text.data(), static_cast<DWORD>(text.size()), &written,
                     nullptr))
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "WriteFile");
    if (written != text.size())
        throw std::system_error(ERROR_DISK_FULL, std::system_category(), "WriteFile");
    if (!::FlushFileBuffers(FImpl->Handle))
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "FlushFileBuffers");
}
