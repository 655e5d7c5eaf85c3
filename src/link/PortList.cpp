#include "PortList.h"

#include "text/Text.h"

#include <algorithm>
#include <cctype>

void SortPortList(std::vector<TPortInfo>& ports) {
    const auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
    std::sort(ports.begin(), ports.end(), [&](const TPortInfo& a, const TPortInfo& b) {
        return std::lexicographical_compare(a.Name.begin(), a.Name.end(), b.Name.begin(),
                                            b.Name.end(),
                                            [&](char x, char y) { return lower(x) < lower(y); });
    });
}

std::string UsbIdText(std::uint16_t id) {
    return HexNumber(id, 4, THexCase::Lower);
}

const char* PortKindName(TPortKind kind) {
    switch (kind) {
    case TPortKind::Usb:
        return "usb";
    case TPortKind::BuiltIn:
        return "built-in";
    case TPortKind::Link:
        return "link";
    case TPortKind::Other:
        break;
    }
    return "other";
}

std::string VidPidText(const TPortInfo& port) {
    if (!port.VendorId || !port.ProductId)
        return {};
    return UsbIdText(*port.VendorId) + ":" + UsbIdText(*port.ProductId);
}
