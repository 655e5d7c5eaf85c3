#include "Candidates.h"

#include "link/NetPortName.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

namespace {

constexpr std::string_view UsbPrefix = "usb:";
constexpr std::string_view ByIdPrefix = "by-id:";
constexpr std::string_view GlobPrefix = "glob:";

bool StartsWith(const std::string& text, std::string_view start) {
    return text.compare(0, start.size(), start) == 0;
}

// The scheme that text starts with ("bogus" of "bogus:foo"), or "" when it has none: letters,
// digits and "+.-" before a colon, starting with a letter, with no "/" before it, so that a path
// with a colon in it is none. A single letter is a Windows drive (C:\ports\...), not a scheme.
std::string_view SchemeOf(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon < 2)
        return {};
    const std::string_view scheme = text.substr(0, colon);
    const auto isSchemeChar = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '.' || c == '-';
    };
    const bool letterFirst =
        (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
    return letterFirst && std::all_of(scheme.begin(), scheme.end(), isSchemeChar)
               ? scheme
               : std::string_view{};
}

// Four hexadecimal digits at most: a USB vendor or product number.
std::optional<std::uint16_t> UsbId(std::string_view text) {
    unsigned value = 0;
    const auto* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, value, 16);
    if (text.empty() || text.size() > 4 || ec != std::errc() || at != end)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

bool Takes(const TPortChoice& choice, const TPortInfo& port, const TPathSearch& paths) {
    switch (choice.Kind) {
    case TPortChoice::Auto:
        return port.Kind == TPortKind::Usb;
    case TPortChoice::Usb:
        return port.Kind == TPortKind::Usb && port.VendorId == choice.VendorId &&
               (!choice.ProductId || port.ProductId == choice.ProductId);
    case TPortChoice::ById: {
        if (port.Kind != TPortKind::Usb || !port.ById)
            return false;
        const std::string& byId = *port.ById;
        const std::size_t slash = byId.find_last_of('/');
        return paths.Matches(choice.Pattern,
                             slash == std::string::npos ? byId : byId.substr(slash + 1));
    }
    case TPortChoice::Name:
    case TPortChoice::Glob:
        break;
    }
    return false;
}

} // namespace

std::variant<TPortChoice, TPortChoiceProblem> ParsePortChoice(const std::string& text) {
    using TProblem = TPortChoiceProblem;
    TPortChoice choice;
    choice.Text = text;
    if (text.empty())
        return TProblem{.What = TProblem::Empty};
    // A port on the network is a port by name; the serial layer reaches it by its scheme.
    if (IsNetworkPortName(text)) {
        TNetPortNameParse network = ParseNetworkPortName(text);
        if (!network.Name)
            return TProblem{.What = TProblem::MalformedNetworkName,
                            .NetworkProblem = std::move(network.Problem)};
        return choice;
    }
    const std::string_view scheme = SchemeOf(text);
    if (!scheme.empty() && !StartsWith(text, UsbPrefix) && !StartsWith(text, ByIdPrefix) &&
        !StartsWith(text, GlobPrefix))
        return TProblem{.What = TProblem::UnknownScheme, .Scheme = std::string(scheme)};
    if (text == "auto") {
        choice.Kind = TPortChoice::Auto;
    } else if (StartsWith(text, UsbPrefix)) {
        choice.Kind = TPortChoice::Usb;
        const std::string_view ids = std::string_view(text).substr(UsbPrefix.size());
        const std::size_t colon = ids.find(':');
        const auto vendor = UsbId(ids.substr(0, colon));
        const auto product =
            colon == std::string_view::npos ? std::nullopt : UsbId(ids.substr(colon + 1));
        if (!vendor || (colon != std::string_view::npos && !product))
            return TProblem{.What = TProblem::BadUsbIds};
        choice.VendorId = *vendor;
        choice.ProductId = product;
    } else if (StartsWith(text, ByIdPrefix) || StartsWith(text, GlobPrefix)) {
        const bool byId = StartsWith(text, ByIdPrefix);
        choice.Kind = byId ? TPortChoice::ById : TPortChoice::Glob;
        choice.Pattern = text.substr(byId ? ByIdPrefix.size() : GlobPrefix.size());
        if (choice.Pattern.empty())
            return TProblem{.What = TProblem::EmptyPattern};
    }
    return choice;
}

TCandidates FindListeningPorts(const std::vector<TPortChoice>& choices,
                               const std::vector<TPortInfo>& ports, const TPathSearch& paths) {
    TCandidates found;
    std::set<std::string> taken; // resolved paths: one port reached by two names counts once
    const auto take = [&](const std::string& port, const std::string& path) {
        if (taken.insert(paths.Resolved(path)).second)
            found.Ports.push_back(port);
    };
    for (const TPortChoice& choice : choices) {
        if (choice.Kind == TPortChoice::Glob) {
            for (const std::string& path : paths.Glob(choice.Pattern)) {
                if (const auto why = paths.NotASerialLine(path))
                    found.Skipped.push_back({*why, path, std::nullopt});
                else
                    take(path, path);
            }
            continue;
        }
        for (const TPortInfo& port : ports)
            if (Takes(choice, port, paths))
                take(port.Name, port.Path.empty() ? port.Name : port.Path);
    }
    for (const TPortChoice& choice : choices)
        if (!choice.IsFilter())
            take(choice.Text, choice.Text);
    return found;
}

bool NeedsPortList(const std::vector<TPortChoice>& choices) {
    return std::any_of(choices.begin(), choices.end(), [](const TPortChoice& choice) {
        return choice.Kind == TPortChoice::Auto || choice.Kind == TPortChoice::Usb ||
               choice.Kind == TPortChoice::ById;
    });
}

TCandidates SearchPorts(const std::vector<TPortChoice>& choices, const TPortListing& listPorts,
                        const TPathSearch& paths) {
    std::vector<TPortInfo> ports;
    std::optional<EComPort> listError;
    try {
        if (NeedsPortList(choices))
            ports = listPorts();
    } catch (const EComPort& e) {
        listError = e;
    }
    TCandidates found = FindListeningPorts(choices, ports, paths);
    if (listError)
        found.Skipped.push_back({TPortNoteKind::PortListUnreadable, {}, *listError});
    return found;
}
