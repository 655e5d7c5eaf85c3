#include "ComComboBox.h"

#include "Forms.h"

TComComboBox::TComComboBox(QWidget* parent) : QComboBox(parent) {
    setEditable(false);
    // activated, unlike currentIndexChanged, comes only from the user's choice.
    connect(this, &QComboBox::activated, this,
            [this](int index) { Application->Guard([this, index] { FSelector.Choose(index); }); });
}

void TComComboBox::Bind(TControlId control, TComPort& port, const TPortLister& lister) {
    BindSelector(FSelector, control, port, lister);
    ShowItems();
}

void TComComboBox::showPopup() {
    // Filling the list changes the selection, but only a choice of the user (activated) is
    // written into the port.
    if (FSelector.ReadPortsAgain())
        ShowItems();
    QComboBox::showPopup();
}

void TComComboBox::ApplySettings() {
    FSelector.Select(currentIndex());
    FSelector.ApplySettings();
}

void TComComboBox::ShowItems() {
    clear();
    for (const std::string& item : FSelector.Items())
        addItem(QString::fromStdString(item));
    setCurrentIndex(FSelector.ItemIndex());
}
