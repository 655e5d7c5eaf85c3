// Fuzz target: any text as a --port value (ParsePortChoice, Candidates.cpp), and the ports that
// the choice then takes from a machine of the fuzzer's own (FindListeningPorts), its patterns
// matched as the system matches them. Each input must end without a crash, an overrun or a hang,
// and:
//   - a value is a choice that keeps the text as given, or a problem that says what is wrong,
//     with the parts its words need and no others;
//   - a filter's parts are the text's: "usb:" and its ids written out again give the same ids,
//     a pattern is what follows its prefix;
//   - a named port is taken as it is, alone; a filter takes only the machine's ports and the
//     paths that are there, each once, and "auto" and "usb:" only USB ports of those ids.
#include "line/Candidates.h"
#include "link/NetPortName.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& text) {
    std::fprintf(stderr, "PortChoiceFuzzer: %s\nValue: \"%s\"\n", what.c_str(), text.c_str());
    std::abort();
}

bool StartsWith(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

TPortInfo Usb(const std::string& name, std::uint16_t vendor, std::uint16_t product,
              const std::string& byId) {
    TPortInfo port{name, "", "/dev/" + name};
    port.Kind = TPortKind::Usb;
    port.VendorId = vendor;
    port.ProductId = product;
    port.ById = "/dev/serial/by-id/" + byId;
    return port;
}

// A machine's ports: a built-in UART, and USB adapters whose names begin with one another's.
const std::vector<TPortInfo>& Machine() {
    static const std::vector<TPortInfo> ports = [] {
        TPortInfo uart{"ttyS0", "16550A UART", "/dev/ttyS0"};
        uart.Kind = TPortKind::BuiltIn;
        return std::vector<TPortInfo>{
            uart, Usb("ttyUSB1", 0x0403, 0x6001, "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"),
            Usb("ttyUSB10", 0x0403, 0x6015, "usb-FTDI_FT230X_Basic_UART_DK0AB1CD-if00-port0"),
            Usb("ttyACM0", 0x2341, 0x0043, "usb-Arduino__www.arduino.cc__0043_7563-if00")};
    }();
    return ports;
}

// The paths there are, matched by the system's patterns; one of them is no serial line.
class TFuzzPaths final : public TPathSearch {
public:
    std::vector<std::string> Glob(const std::string& pattern) const override {
        std::vector<std::string> found;
        for (const std::string& path : Paths)
            if (Matches(pattern, path))
                found.push_back(path);
        return found;
    }
    bool Matches(const std::string& pattern, const std::string& text) const override {
        return SystemPathSearch().Matches(pattern, text);
    }
    std::optional<TPortNoteKind> NotASerialLine(const std::string& path) const override {
        if (path == "/dev/lab/notes")
            return TPortNoteKind::NotASerialLine;
        return std::nullopt;
    }
    std::string Resolved(const std::string& path) const override { return path; }

    const std::vector<std::string> Paths = {"/dev/lab/dut1", "/dev/lab/dut10", "/dev/lab/notes"};
};

void CheckProblem(const TPortChoiceProblem& problem, const std::string& text) {
    using TProblem = TPortChoiceProblem;
    if ((problem.What == TProblem::Empty) != text.empty())
        Fail("empty, or not, against the text", text);
    if ((problem.What == TProblem::UnknownScheme) != !problem.Scheme.empty() ||
        (!problem.Scheme.empty() && !StartsWith(text, problem.Scheme + ":")))
        Fail("a scheme that is not the text's unknown one: " + problem.Scheme, text);
    const bool network = IsNetworkPortName(text) && !ParseNetworkPortName(text).Name;
    if ((problem.What == TProblem::MalformedNetworkName) != network ||
        network != !problem.NetworkProblem.empty())
        Fail("a network port's problem where there is none, or none where there is one", text);
    if (problem.What == TProblem::BadUsbIds && !StartsWith(text, "usb:"))
        Fail("bad USB ids in no usb: filter", text);
    if (problem.What == TProblem::EmptyPattern && text != "by-id:" && text != "glob:")
        Fail("an empty pattern that is not empty", text);
}

void CheckChoice(const TPortChoice& choice, const std::string& text) {
    if (choice.Text != text)
        Fail("the choice does not keep the text", text);
    if (IsNetworkPortName(text) &&
        (choice.Kind != TPortChoice::Name || !ParseNetworkPortName(text).Name))
        Fail("a network port that is no well-formed name", text);
    switch (choice.Kind) {
    case TPortChoice::Name:
        break;
    case TPortChoice::Auto:
        if (text != "auto")
            Fail("auto from another text", text);
        break;
    case TPortChoice::Usb: {
        // Appended piece by piece: GCC 12 at -O3 takes "usb:" + a temporary for an overlapping
        // copy.
        std::string again = "usb:";
        again += UsbIdText(choice.VendorId);
        if (choice.ProductId) {
            again += ':';
            again += UsbIdText(*choice.ProductId);
        }
        const auto reparsed = ParsePortChoice(again);
        const auto* same = std::get_if<TPortChoice>(&reparsed);
        if (!StartsWith(text, "usb:") || same == nullptr || same->VendorId != choice.VendorId ||
            same->ProductId != choice.ProductId)
            Fail("USB ids that are not the text's: " + again, text);
        break;
    }
    case TPortChoice::ById:
    case TPortChoice::Glob: {
        const std::string prefix = choice.Kind == TPortChoice::ById ? "by-id:" : "glob:";
        if (choice.Pattern.empty() || text != prefix + choice.Pattern)
            Fail("a pattern that is not what follows its prefix", text);
        break;
    }
    }

    TFuzzPaths paths;
    const TCandidates found = FindListeningPorts({choice}, Machine(), paths);
    if (std::set<std::string>(found.Ports.begin(), found.Ports.end()).size() != found.Ports.size())
        Fail("a port taken twice", text);
    if (!choice.IsFilter()) {
        if (found.Ports != std::vector<std::string>{text} || !found.Skipped.empty())
            Fail("a named port not taken as it is, alone", text);
        return;
    }
    for (const std::string& port : found.Ports) {
        const auto listed = std::find_if(Machine().begin(), Machine().end(),
                                         [&](const TPortInfo& p) { return p.Name == port; });
        const bool path =
            std::find(paths.Paths.begin(), paths.Paths.end(), port) != paths.Paths.end();
        if (listed == Machine().end() ? !path || choice.Kind != TPortChoice::Glob
                                      : choice.Kind == TPortChoice::Glob)
            Fail("a port that is neither the machine's nor a path there: " + port, text);
        if (listed != Machine().end() &&
            (listed->Kind != TPortKind::Usb ||
             (choice.Kind == TPortChoice::Usb &&
              (listed->VendorId != choice.VendorId ||
               (choice.ProductId && listed->ProductId != choice.ProductId)))))
            Fail("a port that the filter does not name: " + port, text);
        if (port == "/dev/lab/notes")
            Fail("a path that is no serial line taken", text);
    }
    if (choice.Kind == TPortChoice::Auto && found.Ports.size() != 3)
        Fail("auto does not take every USB port", text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto parsed = ParsePortChoice(text);
    if (const auto* problem = std::get_if<TPortChoiceProblem>(&parsed))
        CheckProblem(*problem, text);
    else
        CheckChoice(std::get<TPortChoice>(parsed), text);
    return 0;
}
