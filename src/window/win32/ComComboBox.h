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

    // The port the box shows and sets; must outlive the box.
    void SetComPort(TComPort* port) noexcept { FSelector.SetComPort(port); }
    TComPort* ComPort() const noexcept { return FSelector.ComPort(); }

    // Where cpPort takes its list from; EnumComPorts unless set.
    void SetPortLister(TPortLister lister) { FSelector.SetPortLister(std::move(lister)); }

    TComProperty ComProperty() const noexcept { return FSelector.ComProperty(); }
    // Fills the items for property and selects the one that matches the port's value (none when
    // nothing matches). Writes nothing into the port. cpPort reads the port list now: throws
    // EComPort when it cannot be read.
    void SetComProperty(TComProperty property);

    // On: every choice of the user is written into the port at once.
    bool AutoApply() const noexcept { return FSelector.AutoApply; }
    void SetAutoApply(bool on) noexcept { FSelector.AutoApply = on; }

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
