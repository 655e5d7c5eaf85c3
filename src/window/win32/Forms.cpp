/*
 * Serves the thread's window messages and shows the error box. Run waits for messages while
 * ProcessMessages takes only those already queued, and both pass them to Dispatch. Error text goes
 * through ShowMessage to ShowMessageBox, where a hook, if set, answers instead of the system.
 */
#include "Forms.h"

#include "WideText.h"

#include <commctrl.h>

#include <utility>

TApplication* Application = nullptr;

namespace {

std::function<int(const TMessageBoxCall&)>& MessageBoxHook() {
    static std::function<int(const TMessageBoxCall&)> hook;
    return hook;
}

} // namespace

TApplication::TApplication(HINSTANCE instance) : FInstance(instance) {
    Application = this;
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_STANDARD_CLASSES};
    ::InitCommonControlsEx(&controls);
}

TApplication::~TApplication() {
    Application = nullptr;
}

void TApplication::Dispatch(MSG& message) {
    // Tab, Shift+Tab and the like move between the controls of the window the message is for.
    const HWND root = message.hwnd != nullptr ? ::GetAncestor(message.hwnd, GA_ROOT) : nullptr;
    // A message the dialog manager has handled is finished; dispatching it too would process it
    // twice.
    if (root != nullptr && ::IsDialogMessageW(root, &message))
        return;
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
}

void TApplication::Run() {
    MSG message;
    // GetMessageW returns 0 for WM_QUIT and -1 on failure; both end the loop.
    while (::GetMessageW(&message, nullptr, 0, 0) > 0)
        Dispatch(message);
}

void TApplication::ProcessMessages() {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        // PM_REMOVE has taken WM_QUIT out, so it is posted again with its exit code; reading on
        // would fetch it endlessly.
        if (message.message == WM_QUIT) {
            ::PostQuitMessage(static_cast<int>(message.wParam));
            return;
        }
        Dispatch(message);
    }
}

void TApplication::ShowMessage(const std::string& message) {
    ShowMessageBox(
        {::GetActiveWindow(), Widen(ErrorBoxText(message)), Widen(FTitle), MB_OK | MB_ICONERROR});
}

void TApplication::ShowExceptionMessage(const std::string& message) {
    ShowMessage(message);
}

int ShowMessageBox(const TMessageBoxCall& call) {
    if (MessageBoxHook())
        return MessageBoxHook()(call);
    return ::MessageBoxW(call.Owner, call.Text.c_str(), call.Caption.c_str(), call.Type);
}

void SetMessageBoxHook(std::function<int(const TMessageBoxCall&)> hook) {
    MessageBoxHook() = std::move(hook);
}
