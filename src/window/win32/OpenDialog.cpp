#include "OpenDialog.h"

#include "WideText.h"
#include "window/Form1Design.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// Long paths (\\?\...) reach 32767 characters.
constexpr std::size_t FileNameCapacity = 32768;

std::function<BOOL(OPENFILENAMEW&)>& OpenFileNameHook() {
    static std::function<BOOL(OPENFILENAMEW&)> hook;
    return hook;
}

// The filter as the dialog takes it: each description and its patterns ended by a null, and one
// more null after the last.
std::wstring DialogFilter(const std::vector<TFilterEntry>& entries) {
    std::wstring filter;
    for (const TFilterEntry& entry : entries) {
        filter += Widen(entry.Description);
        filter += L'\0';
        filter += Widen(entry.Patterns);
        filter += L'\0';
    }
    filter += L'\0';
    return filter;
}

} // namespace

bool TOpenDialog::Execute(HWND owner) {
    const std::vector<TFilterEntry> entries = FilterEntries(Filter);
    const std::wstring filter = DialogFilter(entries);
    std::vector<wchar_t> file(FileNameCapacity, L'\0');
    std::copy_n(FileName.begin(), std::min(FileName.size(), file.size() - 1), file.begin());

    OPENFILENAMEW request{};
    request.lStructSize = sizeof(request);
    request.hwndOwner = owner;
    request.lpstrFilter = entries.empty() ? nullptr : filter.c_str();
    // The system counts the entries from 1.
    const bool known = FilterIndex >= 0 && FilterIndex < static_cast<int>(entries.size());
    request.nFilterIndex = static_cast<DWORD>(known ? FilterIndex : 0) + 1;
    request.lpstrFile = file.data();
    request.nMaxFile = static_cast<DWORD>(file.size());
    // Neither the file nor its folder has to exist; no read-only box; the dialog can be resized.
    request.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING;

    const BOOL confirmed =
        OpenFileNameHook() ? OpenFileNameHook()(request) : ::GetOpenFileNameW(&request);
    if (!confirmed || file[0] == L'\0')
        return false;
    file.back() = L'\0';
    FileName = file.data();
    if (request.nFilterIndex >= 1 && request.nFilterIndex <= entries.size())
        FilterIndex = static_cast<int>(request.nFilterIndex) - 1;
    const std::size_t slash = FileName.find_last_of(L"\\/");
    if (slash != std::wstring::npos) {
        std::wstring folder = FileName.substr(0, slash);
        // "C:" alone would name the drive's current directory, not its root.
        if (folder.empty() || folder.back() == L':')
            folder = FileName.substr(0, slash + 1);
        ::SetCurrentDirectoryW(folder.c_str());
    }
    return true;
}

void SetOpenFileNameHook(std::function<BOOL(OPENFILENAMEW&)> hook) {
    OpenFileNameHook() = std::move(hook);
}
