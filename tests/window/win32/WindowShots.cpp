// kivo-window-shots: shows the Win32 window for the picture of docs/windows.md, under Wine on a
// virtual display (scripts/screenshots-windows, which takes the picture). It chooses PORT in the
// port selector as the list tells its window of a user's choice, presses "Send file", answers
// the file chooser with IMAGE, and once the upload is over prints where the window is on the
// screen, frame included, as "X,Y,WIDTH,HEIGHT", then keeps it shown until a line comes on its
// standard input.
// Usage: kivo-window-shots PORT IMAGE
#include "Forms.h"
#include "Unit1.h"
#include "WideText.h"
#include "window/Form1Design.h"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

int Fail(const std::string& why) {
    std::fprintf(stderr, "kivo-window-shots: %s\n", why.c_str());
    return 1;
}

} // namespace

int main() {
    int count = 0;
    LPWSTR* arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (arguments == nullptr || count != 3)
        return Fail("usage: kivo-window-shots PORT IMAGE");
    const std::string port = Narrow(arguments[1]);
    const std::wstring image = arguments[2];
    ::LocalFree(arguments);

    TApplication application(::GetModuleHandleW(nullptr));
    application.SetTitle(ApplicationTitle);
    TForm1 form;
    Form1 = &form;
    form.Show();
    application.ProcessMessages();

    const std::vector<std::string> items = form.ComComboBox1.Items();
    const auto at = std::find(items.begin(), items.end(), port);
    if (at == items.end())
        return Fail("the port list has no " + port);
    const HWND list = form.ComComboBox1.Handle();
    ::SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(at - items.begin()), 0);
    ::SendMessageW(form.Handle(), WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(list), CBN_SELENDOK),
                   reinterpret_cast<LPARAM>(list));

    SetOpenFileNameHook([&](OPENFILENAMEW& request) -> BOOL {
        if (image.size() >= request.nMaxFile)
            return FALSE;
        std::copy(image.begin(), image.end(), request.lpstrFile);
        request.lpstrFile[image.size()] = L'\0';
        return TRUE;
    });
    ::SendMessageW(form.Button3, BM_CLICK, 0, 0);
    SetOpenFileNameHook({});
    const std::vector<std::string> log = form.Memo1.Lines();
    if (std::find(log.begin(), log.end(), "SUCCESS!") == log.end())
        return Fail("the upload did not succeed");

    ::RedrawWindow(form.Handle(), nullptr, nullptr,
                   RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    application.ProcessMessages();
    ::GdiFlush();
    RECT place{};
    ::GetWindowRect(form.Handle(), &place);
    std::printf("%ld,%ld,%ld,%ld\n", place.left, place.top, place.right - place.left,
                place.bottom - place.top);
    std::fflush(stdout);
    char line[16];
    std::fgets(line, sizeof(line), stdin);
    Form1 = nullptr;
    return 0;
}
