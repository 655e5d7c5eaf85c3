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

    // Binds the box as Form1Design designs control (BindSelector): to port, which must outlive
    // the box, a port selector listing the ports with lister; then shows its items with the one
    // that matches the port's value selected. Throws EReadError when the port list cannot be read.
    void Bind(TControlId control, TComPort& port, const TPortLister& lister);

    // The port the box shows and sets.
    TComPort* ComPort() const noexcept { return FSelector.ComPort(); }
    TComProperty ComProperty() const noexcept { return FSelector.ComProperty(); }

    // cpPort reads the port list again first, so that a port plugged in since start-up is there
    // to choose; the entry matching the port stays selected while it is listed. Writes nothing
    // into the port, and keeps the old list when the new one cannot be read.
    void showPopup() override;

    // On: every choice of the user is written into the port at once (ApplySettings).
    bool AutoApply() const noexcept { return FSelector.AutoApply; }

    // Writes the selected item into the port; nothing when no item is selected. Throws EComPort
    // when the open port refuses it.
    void ApplySettings();

private:
    // Shows the selector's items and selection.
    void ShowItems();

    TComSelector FSelector;
};
