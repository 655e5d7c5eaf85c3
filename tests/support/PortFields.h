// Every field of a TPortInfo by its name, for the port list's tests: a difference names the field.
#pragma once

#include "link/PortList.h"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

inline std::vector<std::pair<std::string, std::string>> PortFields(const TPortInfo& p) {
    const auto text = [](const auto& value) -> std::string {
        if (!value)
            return "(none)";
        if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, std::string>)
            return '"' + *value + '"';
        else
            return std::to_string(*value);
    };
    const auto kind = [](TPortKind k) {
        switch (k) {
        case TPortKind::Other:
            return "Other";
        case TPortKind::Usb:
            return "Usb";
        case TPortKind::BuiltIn:
            return "BuiltIn";
        case TPortKind::Link:
            return "Link";
        }
        return "?";
    };
    return {{"Name", p.Name},
            {"Description", p.Description},
            {"Path", p.Path},
            {"Kind", kind(p.Kind)},
            {"LinkTarget", text(p.LinkTarget)},
            {"VendorId", text(p.VendorId)},
            {"ProductId", text(p.ProductId)},
            {"Manufacturer", text(p.Manufacturer)},
            {"Product", text(p.Product)},
            {"SerialNumber", text(p.SerialNumber)},
            {"InterfaceNumber", text(p.InterfaceNumber)},
            {"ById", text(p.ById)},
            {"Driver", text(p.Driver)}};
}
