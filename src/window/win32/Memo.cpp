#include "Memo.h"

#include "WideText.h"
#include "window/LogText.h"

#include <commctrl.h>

#include <stdexcept>

namespace {

constexpr std::wstring_view Break = L"\r\n";

bool EndsWithBreak(std::wstring_view text) {
    return text.size() >= Break.size() && text.substr(text.size() - Break.size()) == Break;
}

bool IsKey(const MSG* message, WPARAM key) {
    return message != nullptr && message->message == WM_KEYDOWN && message->wParam == key;
}

// A multi-line edit control asks the dialog manager for every key: Tab would stay in it, and
// Escape would close the window. In the log Tab moves on to the next control, as in every other
// control of the window, and Escape does nothing.
LRESULT CALLBACK MemoProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                          DWORD_PTR) {
    if (message == WM_GETDLGCODE && IsKey(reinterpret_cast<const MSG*>(lParam), VK_TAB))
        return ::DefSubclassProc(window, message, wParam, lParam) &
               ~(DLGC_WANTALLKEYS | DLGC_WANTMESSAGE | DLGC_WANTTAB);
    if ((message == WM_KEYDOWN && wParam == VK_ESCAPE) || (message == WM_CHAR && wParam == L'\x1b'))
        return 0;
    return ::DefSubclassProc(window, message, wParam, lParam);
}

} // namespace

void TMemo::Create(HWND parent, int id) {
    // Without WS_HSCROLL and ES_AUTOHSCROLL the control wraps long lines; without WS_VSCROLL it
    // shows no scroll bar, and ES_AUTOVSCROLL lets it scroll to the caret.
    FHandle = ::CreateWindowExW(
        WS_EX_CLIENTEDGE, L"EDIT", L"",
        WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_GROUP | ES_MULTILINE | ES_AUTOVSCROLL |
            ES_WANTRETURN,
        0, 0, 0, 0, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
        reinterpret_cast<HINSTANCE>(::GetWindowLongPtrW(parent, GWLP_HINSTANCE)), nullptr);
    if (FHandle == nullptr)
        throw std::runtime_error("Cannot create Memo1");
    ::SendMessageW(FHandle, EM_SETLIMITTEXT, 0, 0); // as much text as the system allows
    ::SetWindowSubclass(FHandle, MemoProc, 0, 0);
}

std::wstring TMemo::Text() const {
    const int length = ::GetWindowTextLengthW(FHandle);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        ::GetWindowTextW(FHandle, text.data(), static_cast<int>(text.size()))));
    return text;
}

std::vector<std::string> TMemo::Lines() const {
    const std::wstring text = Text();
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find(L'\n', at);
        if (end == std::wstring::npos)
            end = text.size();
        std::wstring_view line = std::wstring_view(text).substr(at, end - at);
        if (!line.empty() && line.back() == L'\r')
            line.remove_suffix(1);
        lines.push_back(Narrow(line));
        at = end + 1;
    }
    return lines;
}

void TMemo::Clear() {
    ::SetWindowTextW(FHandle, L"");
}

void TMemo::Append(const std::string& line) {
    const std::wstring text = Text();
    const std::wstring added =
        AppendedText<wchar_t>(LogEnd<wchar_t>(text, Break), Widen(line), Break);
    const auto end = static_cast<WPARAM>(text.size());
    ::SendMessageW(FHandle, EM_SETSEL, end, static_cast<LPARAM>(end));
    ::SendMessageW(FHandle, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(added.c_str()));
    ShowEnd();
}

void TMemo::ReplaceLast(const std::string& line) {
    const std::wstring text = Text();
    if (text.empty()) {
        Append(line);
        return;
    }
    const std::size_t lastEnd = EndsWithBreak(text) ? text.size() - Break.size() : text.size();
    const std::size_t newline = lastEnd == 0 ? std::wstring::npos : text.rfind(L'\n', lastEnd - 1);
    const std::size_t lastStart = newline == std::wstring::npos ? 0 : newline + 1;
    const std::wstring wide = Widen(line);
    // An upload replaces its progress line after every block, mostly with the text it already
    // has: then nothing is changed or repainted.
    if (text.compare(lastStart, lastEnd - lastStart, wide) != 0) {
        ::SendMessageW(FHandle, EM_SETSEL, static_cast<WPARAM>(lastStart),
                       static_cast<LPARAM>(lastEnd));
        ::SendMessageW(FHandle, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(wide.c_str()));
    }
    ShowEnd();
}

void TMemo::ShowEnd() {
    const auto end = static_cast<DWORD>(::GetWindowTextLengthW(FHandle));
    DWORD start = 0, stop = 0;
    ::SendMessageW(FHandle, EM_GETSEL, reinterpret_cast<WPARAM>(&start),
                   reinterpret_cast<LPARAM>(&stop));
    // Moving the caret repaints the box even where it stays; scrolling to where it is already
    // in view does not.
    if (start != end || stop != end)
        ::SendMessageW(FHandle, EM_SETSEL, end, static_cast<LPARAM>(end));
    ::SendMessageW(FHandle, EM_SCROLLCARET, 0, 0);
}
