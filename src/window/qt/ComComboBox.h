// TComComboBox: a drop-down list bound to one setting of a TComPort, its port name or its bit
// rate, drawn with Qt. Its items, its selection and what a choice writes into the port are
// TComSelector's; with AutoApply on, every choice the user makes is written into the port at
// once, which an open port puts on the line at once (TComPort).
#pragma once

#include "window/ComSelector.h"

#include <QComboBox>

class TComComboBox : public QComboBox {
    Q_OBJECT
public:
    // An empty list that cannot be typed into, bound to nothing.
    explicit TComComboBox(QWidget* parent = nullptr);

    // The port the box shows and sets; must outlive the box.
    void SetComPort(TComPort* port) { FSelector.SetComPort(port); }
    TComPort* ComPort() const noexcept { return FSelector.ComPort(); }

    // Where cpPort takes its list from; EnumComPorts unless set.
    void SetPortLister(TPortLister lister) { FSelector.SetPortLister(std::move(lister)); }

    TComProperty ComProperty() const noexcept { return FSelector.ComProperty(); }
    // Fills the items for property and selects the one that matches the port's value (none when
    // nothing matches). Writes nothing into the port. cpPort reads the port list now: throws
    // EComPort when it cannot be read.
    void SetComProperty(TComProperty property);

    // cpPort reads the port list again first, so that a port plugged in since start-up is there
    // to choose; the entry matching the port stays selected while it is listed. Writes nothing
    // into the port, and keeps the old list when the new one cannot be read.
    void showPopup() override;

    // On: every choice of the user is written into the port at once (ApplySettings).
    bool AutoApply() const noexcept { return FSelector.AutoApply; }
    void SetAutoApply(bool on) noexcept { FSelector.AutoApply = on; }

    // Writes the selected item into the port; nothing when no item is selected. Throws EComPort
    // when the open port refuses it.
    void ApplySettings();

private:
    // Shows the selector's items and selection.
    void ShowItems();

    TComSelector FSelector;
};
