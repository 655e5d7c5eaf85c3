#include "ComSelector.h"

#include "ErrorText.h"

#include <algorithm>

namespace {

char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return AsciiLower(x) == AsciiLower(y);
           });
}

} // namespace

std::vector<std::string> BaudRateItems() {
    std::vector<std::string> items;
    for (int rate = brCustom; rate <= br256000; ++rate)
        items.push_back(rate == brCustom ? "Custom"
                                         : std::to_string(BaudRateToInt(TBaudRate(rate), 0)));
    return items;
}

int FindPortItem(const std::vector<std::string>& items, const std::string& port) {
    for (std::size_t i = 0; i < items.size(); ++i)
        if (SameIgnoringCase(items[i], port))
            return static_cast<int>(i);
    return -1;
}

TComSelector::TComSelector() : FPortLister(EnumComPorts) {
}

void TComSelector::SetPortLister(TPortLister lister) {
    FPortLister = std::move(lister);
}

std::vector<std::string> TComSelector::ReadItems(TComProperty property) const {
    std::vector<std::string> items;
    if (property == cpBaudRate) {
        items = BaudRateItems();
    } else if (property == cpPort) {
        for (const TPortInfo& port : FPortLister())
            items.push_back(port.Name);
    }
    return items;
}

int TComSelector::Match(const std::vector<std::string>& items) const {
    if (FComPort == nullptr)
        return -1;
    if (FComProperty == cpBaudRate)
        return FComPort->BaudRate() < static_cast<int>(items.size()) ? FComPort->BaudRate() : -1;
    if (FComProperty == cpPort)
        return FindPortItem(items, FComPort->Port());
    return -1;
}

void TComSelector::SetComProperty(TComProperty property) {
    std::vector<std::string> items = ReadItems(property);
    FComProperty = property;
    FItems = std::move(items);
    FItemIndex = Match(FItems);
}

bool TComSelector::ReadPortsAgain() {
    if (FComProperty != cpPort)
        return false;
    std::vector<std::string> items;
    try {
        items = ReadItems(cpPort);
    } catch (...) {
        // The list read before still names the ports that were there, which is of more use
        // than none; a box on every opening would keep the user from choosing at all.
        return false;
    }
    if (items == FItems)
        return false;
    FItems = std::move(items);
    FItemIndex = Match(FItems);
    return true;
}

void TComSelector::Select(int index) noexcept {
    FItemIndex = index >= 0 && index < static_cast<int>(FItems.size()) ? index : -1;
}

void TComSelector::Choose(int index) {
    Select(index);
    if (AutoApply)
        ApplySettings();
}

void TComSelector::ApplySettings() {
    if (FComPort == nullptr || FItemIndex < 0)
        return;
    if (FComProperty == cpBaudRate)
        FComPort->SetBaudRate(TBaudRate(FItemIndex));
    else if (FComProperty == cpPort)
        FComPort->SetPort(FItems[static_cast<std::size_t>(FItemIndex)]);
}

void BindSelector(TComSelector& selector, TControlId control, TComPort& port, TPortLister lister) {
    const TControlDesign& design = ControlDesign(control);
    selector.SetComPort(&port);
    selector.SetPortLister(std::move(lister));
    selector.AutoApply = design.AutoApply;
    ReadProperty(design.Name, "ComProperty", [&] { selector.SetComProperty(design.ComProperty); });
}
