// TComSelector: what a TComComboBox knows and decides, whatever toolkit draws it: the items of the
// port or bit-rate list, which of them is selected, and what a choice of the user writes into the
// bound TComPort. A front end shows Items() with ItemIndex() selected and passes the user's
// choices to Choose.
#pragma once

#include "Form1Design.h"
#include "link/ComPort.h"
#include "link/PortList.h"

#include <functional>
#include <string>
#include <vector>

// Lists the serial ports for a port selector; throws EComPort when the list cannot be read.
using TPortLister = std::function<std::vector<TPortInfo>()>;

// The bit-rate items in the order of TBaudRate: "Custom", "110", ..., "256000". "Custom" stands
// for the port's custom rate, TComPort::DefaultCustomBaudRate unless changed.
std::vector<std::string> BaudRateItems();

// The index of the item that names port, compared without regard to the case of ASCII letters
// ("com1" matches "COM1"); -1 when none does.
int FindPortItem(const std::vector<std::string>& items, const std::string& port);

class TComSelector {
public:
    // No items, bound to nothing, listing ports with EnumComPorts.
    TComSelector();

    // The port the selector shows and sets; must outlive the selector.
    void SetComPort(TComPort* port) noexcept { FComPort = port; }
    TComPort* ComPort() const noexcept { return FComPort; }

    // Where cpPort takes its list from.
    void SetPortLister(TPortLister lister);

    TComProperty ComProperty() const noexcept { return FComProperty; }
    // Fills the items for property and selects the one that matches the port's value (none when
    // nothing matches, or without a port). Writes nothing into the port. cpPort reads the port
    // list now: throws EComPort (or what the lister throws) when it cannot be read, leaving the
    // selector as it was.
    void SetComProperty(TComProperty property);

    const std::vector<std::string>& Items() const noexcept { return FItems; }
    // The selected item, -1 for none.
    int ItemIndex() const noexcept { return FItemIndex; }

    // cpPort: reads the port list again, so that a port plugged in since start-up is there to
    // choose, and selects the entry matching the port as SetComProperty does. True when the items
    // changed. Writes nothing into the port; a list that cannot be read keeps the old one and
    // gives false, as does an unchanged list and every other property.
    bool ReadPortsAgain();

    // On: every choice of the user is written into the port at once (Choose).
    bool AutoApply = false;

    // Selects item index; -1, or an index past the items, selects none. Writes nothing.
    void Select(int index) noexcept;
    // The user chose item index: it is selected and, with AutoApply on, written into the port.
    // Throws EComPort when the open port refuses it.
    void Choose(int index);

    // Writes the selected item into the port: the port name, or the bit rate of the item; with
    // no item selected or no port, nothing. On an open port a new rate reaches the line at once,
    // a new name closes the port and opens the named one. Throws EComPort when that is refused.
    void ApplySettings();

private:
    int Match(const std::vector<std::string>& items) const;
    std::vector<std::string> ReadItems(TComProperty property) const;

    TComPort* FComPort = nullptr;
    TComProperty FComProperty = cpNone;
    TPortLister FPortLister;
    std::vector<std::string> FItems;
    int FItemIndex = -1;
};

// Binds selector as Form1Design designs control: to port, with the control's ComProperty and
// AutoApply, a port selector listing the ports with lister. Writes nothing into the port. Throws
// EReadError naming the control ("Error reading ComComboBox1.ComProperty: ...") when the port
// list cannot be read.
void BindSelector(TComSelector& selector, TControlId control, TComPort& port, TPortLister lister);
