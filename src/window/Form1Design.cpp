#include "Form1Design.h"

#include "link/Version.h"

#include <algorithm>
#include <stdexcept>

const TControlDesign& ControlDesign(std::string_view name) {
    for (const TControlDesign& control : Form1Design.Controls)
        if (control.Name == name)
            return control;
    throw std::out_of_range("TForm1 has no control " + std::string(name));
}

std::vector<const TControlDesign*> TabOrder() {
    std::vector<const TControlDesign*> order;
    for (const TControlDesign& control : Form1Design.Controls)
        order.push_back(&control);
    std::sort(order.begin(), order.end(),
              [](const auto* a, const auto* b) { return a->TabOrder < b->TabOrder; });
    return order;
}

std::string FormCaption() {
    return std::string("Kivo Firmware Loader ") + KivoVersion;
}

std::vector<TFilterEntry> FilterEntries(std::string_view filter) {
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
        const std::size_t bar = filter.find('|', at);
        parts.emplace_back(filter.substr(at, bar == std::string_view::npos ? bar : bar - at));
        if (bar == std::string_view::npos)
            break;
        at = bar + 1;
    }
    std::vector<TFilterEntry> entries;
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2)
        entries.push_back({parts[i], parts[i + 1]});
    return entries;
}

TDesignPoint PlaceInside(const TDesignRect& frame, const TDesignRect& area) {
    const auto place = [](int at, int size, int start, int length) {
        return std::max(start, std::min(at, start + length - size));
    };
    return {place(frame.Left, frame.Width, area.Left, area.Width),
            place(frame.Top, frame.Height, area.Top, area.Height)};
}

int ScaleToDpi(int value, int dpi) {
    // Rounded half away from zero, as the system's MulDiv rounds.
    const long long product = static_cast<long long>(value) * dpi;
    const long long half = DesignDpi / 2;
    return static_cast<int>(product >= 0 ? (product + half) / DesignDpi
                                         : -((-product + half) / DesignDpi));
}

TDesignRect ScaleToDpi(const TDesignRect& rect, int dpi) {
    return {ScaleToDpi(rect.Left, dpi), ScaleToDpi(rect.Top, dpi), ScaleToDpi(rect.Width, dpi),
            ScaleToDpi(rect.Height, dpi)};
}
