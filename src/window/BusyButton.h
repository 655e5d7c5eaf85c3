// Button3 while an upload runs, whatever toolkit draws it: disabled, so that no click starts a
// second upload. A disabled control takes no keys: when it had the focus, the focus goes on to
// the next tab stop meanwhile, and comes back once the upload is over unless the user has put it
// elsewhere since.
#pragma once

#include "Form1Design.h"

#include <optional>

// TForm1's controls as the window's rules use them; each front end implements it on its own.
class TForm1Controls {
public:
    // Whether control has the keyboard focus.
    virtual bool HasFocus(TControlId control) const = 0;
    // The control that holds the window's focus, which has the keyboard focus while the window
    // is active; nullopt when none of them does.
    virtual std::optional<TControlId> FocusedControl() const = 0;
    virtual void SetFocus(TControlId control) = 0;
    // Enables or disables control. A control that has the focus hands it on to the next tab
    // stop as it is disabled.
    virtual void SetEnabled(TControlId control, bool enabled) = 0;

protected:
    ~TForm1Controls() = default;
};

class TBusyButton {
public:
    // Button3 of controls, which must outlive it.
    explicit TBusyButton(TForm1Controls& controls) noexcept : FControls(controls) {}

    // That an upload starts (true) or has ended (false), as TUploadRules tells it.
    void ShowBusy(bool busy);

private:
    TForm1Controls& FControls;
    bool FHadFocus = false;                  // Button3 had the focus when the upload started
    std::optional<TControlId> FFocusMovedTo; // and the focus went there
};
