// TUploadRules: what "Send file" does, whatever toolkit draws the window. The file is asked for
// before the port is touched; one upload runs at a time, since a second would share the open port
// with the first and close it under it; and a close asked for while an upload runs is carried out
// once the upload, and the error box it may end in, are over.
#pragma once

#include "ErrorBox.h"
#include "link/Link.h"

#include <functional>
#include <optional>
#include <string>

class TUploadRules {
public:
    // Asks the user for an image: its path in UTF-8, or nullopt when the user cancels.
    using TAskForFile = std::function<std::optional<std::string>()>;
    // Tells the window that an upload starts (true) or has ended (false); must not throw.
    using TShowBusy = std::function<void(bool)>;

    // Button3Click's order: nothing while an upload runs; else asks for a file and, on a
    // confirmed choice, runs SendFile with it through link, with showBusy(true) before and
    // showBusy(false) after it on every path. Throws what SendFile throws (EComPort).
    void Button3Click(TLink& link, const TAskForFile& askForFile, const TShowBusy& showBusy);

    // True while Button3Click runs an upload.
    bool Uploading() const noexcept { return FUploading; }

    // The user asks to close the window: true when it may close now. While an upload runs,
    // false: the close is kept until the upload is over (TakeDeferredClose).
    bool CloseQuery() noexcept;

    // Asked when a click, and the error box it may have shown, are over: true, once, when a close
    // was asked for during the upload and is now due.
    bool TakeDeferredClose() noexcept;

    // A click on Button3 as the window gets it: click, the window's Button3Click, runs guarded by
    // errorBox, which shows what it throws; then a close asked for during the upload is carried
    // out with close.
    void Button3Clicked(TErrorBox& errorBox, const std::function<void()>& click,
                        const std::function<void()>& close);

private:
    bool FUploading = false;
    bool FCloseRequested = false;
};
