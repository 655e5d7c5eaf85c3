/*
 * Writes the text to a sibling file, flushes it and moves it over path, throwing the Windows error
 * code of a step that fails.
 */
#include "AtomicFile.h"

#include <system_error>
#include <windows.h>

namespace {

[[noreturn]] void Throw(const char* what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

} // namespace

void ReplaceFileAtomically(const std::filesystem::path& path, const std::string& text) {
    const std::wstring next = path.wstring() + L".new";
    const HANDLE file = CreateFileW(next.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        Throw("CreateFileW");
    DWORD written = 0;
    // The chain flushes only after a whole write; a short count fails too.
    const BOOL wrote =
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
        written == text.size() && FlushFileBuffers(file);
    // Taken before CloseHandle, which may overwrite the thread's last error; Throw reads it again
    // after SetLastError.
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (!wrote) {
        SetLastError(error);
        Throw("WriteFile");
    }
    if (!MoveFileExW(next.c_str(), path.wstring().c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        Throw("MoveFileExW");
}
