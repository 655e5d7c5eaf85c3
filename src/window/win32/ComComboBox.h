// TComComboBox: a drop-down list bound to one setting of a TComPort, its port name or its bit
// rate, drawn as a native COMBOBOX that cannot be typed into. Its items, its selection and what
// a choice writes into the port are TComSelector's; with AutoApply on, every choice the user makes
// is written into the port at once, which an open port puts on the line at once (TComPort).
#pragma once

#include "window/ComSelector.h"

#include <windows.h>

#include <string>
#include <vector>

class TComComboBox {
public:
    // Makes the empty list as a child of parent with the control id id, bound to nothing. Throws
    // std::runtime_error when the system refuses.
    void Create(HWND parent, int id, const char* name);
    HWND Handle() const noexcept { return FHandle; }

    // Binds the list as Form1Design designs control (BindSelector): to port, which must outlive
    // the list, a port selector listing the ports with lister; then shows its items with the one
    // that matches the port's value selected. Throws EReadError when the port list cannot be read.
    void Bind(TControlId control, TComPort& port, const TPortLister& lister);

    // The port the list shows and sets.
    TComPort* ComPort() const noexcept { return FSelector.ComPort(); }
    TComProperty ComProperty() const noexcept { return FSelector.ComProperty(); }

    // On: every choice of the user is written into the port at once.
    bool AutoApply() const noexcept { return FSelector.AutoApply; }

    // Writes the selected item into the port; nothing when no item is selected. Throws EComPort
    // when the open port refuses it.
    void ApplySettings();

    // Takes the notification code the list sent its parent (WM_COMMAND). Dropping down reads the
    // port list again, so that a port plugged in since start-up is there to choose (the entry
    // matching the port stays selected while it is listed); a choice of the user is passed on as
    // AutoApply says. Throws EComPort when the open port refuses the choice.
    void Notify(int code);

    // The items as the list shows them (UTF-8), and the one it shows selected (-1: none).
    std::vector<std::string> Items() const;
    int ItemIndex() const noexcept;

    // Lays the closed list out at bounds (pixels in the parent's client area) in font, the list
    // that drops down showing up to eight items.
    void Place(const RECT& bounds, HFONT font);

private:
    // Shows the selector's items and selection.
    void ShowItems();

    HWND FHandle = nullptr;
    TComSelector FSelector;
};
