#include "BusyButton.h"

void TBusyButton::ShowBusy(bool busy) {
    if (busy) {
        FHadFocus = FControls.HasFocus(TControlId::Button3);
        FControls.SetEnabled(TControlId::Button3, false);
        FFocusMovedTo = FHadFocus ? FControls.FocusedControl() : std::nullopt;
        return;
    }
    FControls.SetEnabled(TControlId::Button3, true);
    if (FHadFocus && FControls.FocusedControl() == FFocusMovedTo)
        FControls.SetFocus(TControlId::Button3);
}
