// The application object of the Win32 window: its title, the message loop and the on-demand
// serving of waiting messages that an upload calls between its reads, and the standard error box
// that every exception escaping a message handler ends in. The error box is shown through a seam
// that a test answers without a person.
#pragma once

#include "window/ErrorBox.h"
#include "window/ErrorText.h"

#include <windows.h>

#include <functional>
#include <string>

// Its error box is the one every handler is guarded with (TErrorBox: Guard, ShowException).
class TApplication : public TErrorBox {
public:
    // The one application object of the process; Application points at it while it lives. Makes
    // the common controls ready.
    explicit TApplication(HINSTANCE instance);
    ~TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    HINSTANCE Instance() const noexcept { return FInstance; }

    // The caption of every error box (UTF-8).
    const std::string& Title() const noexcept { return FTitle; }
    void SetTitle(const std::string& title) { FTitle = title; }

    // The window whose destruction ends Run; null when none.
    HWND MainWindow = nullptr;

    // Runs the message loop until the main window is destroyed (WM_QUIT).
    void Run();
    // Serves every message waiting, then returns; a WM_QUIT is left in the queue for Run.
    void ProcessMessages();

    // Shows message (UTF-8) in the standard error box, over the active window, and returns when
    // the user has closed it.
    void ShowMessage(const std::string& message);

protected:
    void ShowExceptionMessage(const std::string& message) override;

private:
    void Dispatch(MSG& message);

    HINSTANCE FInstance;
    std::string FTitle;
};

// The application object while it lives, else null.
extern TApplication* Application;

// A message box as the program asks for it.
struct TMessageBoxCall {
    HWND Owner;
    std::wstring Text;
    std::wstring Caption;
    UINT Type; // MB_ flags
};

// Shows a message box with MessageBoxW, or through the hook a test set; returns the button chosen.
int ShowMessageBox(const TMessageBoxCall& call);
// Replaces MessageBoxW for ShowMessageBox: a test records the box and answers it. An empty hook
// restores MessageBoxW.
void SetMessageBoxHook(std::function<int(const TMessageBoxCall&)> hook);
