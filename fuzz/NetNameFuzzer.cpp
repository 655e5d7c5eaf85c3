// Fuzz target: any text as a network port's name (ParseNetworkPortName, NetPortName.cpp), and the
// words and hints that name one. Each input must end without a crash or an overrun, and:
//   - a name is taken apart, or has a problem that says how a network port is written, never both;
//   - what is taken apart is a network port's name, with a host and a port from 1 to 65535, and
//     its host and port written out again ("HOST:PORT") are taken apart the same;
//   - a host is a name or an address as the look-up takes it: no blank, no "/", "?", "#", "@",
//     and brackets only around an IPv6 address, which alone has colons;
//   - the hints and the words of a host that is not found name the host.
#include "link/ComPort.h"
#include "link/NetPortName.h"
#include "link/PortError.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void Fail(const std::string& what, std::string_view name) {
    std::fprintf(stderr, "NetNameFuzzer: %s\nName: \"%.*s\"\n", what.c_str(),
                 static_cast<int>(name.size()), name.data());
    std::abort();
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

void CheckName(const TNetPortName& parsed, std::string_view name) {
    if (!IsNetworkPortName(name))
        Fail("taken apart, but no network port's name", name);
    if (parsed.Host.empty() || parsed.Port == 0)
        Fail("no host or no port", name);
    if (std::any_of(parsed.Host.begin(), parsed.Host.end(), [](char c) {
            return static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '?' || c == '#' ||
                   c == '@' || c == '[' || c == ']' || c == 0x7F;
        }))
        Fail("a host that no look-up takes: " + parsed.Host, name);
    const std::string address = NetPortAddressText(parsed);
    if (Contains(parsed.Host, ":") != (address.front() == '['))
        Fail("an IPv6 address without brackets, or brackets around another host: " + address, name);
    const std::string scheme = parsed.Scheme == TNetPortScheme::Rfc2217 ? "rfc2217" : "socket";
    const TNetPortNameParse again = ParseNetworkPortName(scheme + "://" + address);
    if (!again.Name || again.Name->Scheme != parsed.Scheme || again.Name->Host != parsed.Host ||
        again.Name->Port != parsed.Port)
        Fail("written out again, " + address + " is taken apart otherwise", name);

    const std::string text(name);
    if (!Contains(NetworkPortErrorHint(TPortErrorKind::Unreachable, text), parsed.Host) ||
        !Contains(NetworkPortErrorHint(TPortErrorKind::NotFound, text), parsed.Host) ||
        !Contains(NetworkPortErrorHint(TPortErrorKind::HungUp, text), address))
        Fail("a hint that does not name the server", name);
    const EComPort noHost(TComOperation::Open, 6, TPortErrorKind::NotFound, TNetStep::Resolving,
                          "Name or service not known");
    if (DescribePortError(noHost, text).Failure !=
        "cannot find host " + parsed.Host + ": Name or service not known")
        Fail("a host not found is not named first", name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const TNetPortNameParse parsed = ParseNetworkPortName(name);
    if (parsed.Name.has_value() == !parsed.Problem.empty())
        Fail("both a name and a problem, or neither", name);
    if (parsed.Name) {
        CheckName(*parsed.Name, name);
        return 0;
    }
    if (!Contains(parsed.Problem, NetPortForms))
        Fail("a problem that does not say how a network port is written: " + parsed.Problem, name);
    if (!IsNetworkPortName(name) && parsed.Problem.rfind("not a network port's name", 0) != 0)
        Fail("a local name's problem is not that it is local: " + parsed.Problem, name);
    // A name that is not well formed gets the general advice, never a server's.
    for (const TPortErrorKind kind : {TPortErrorKind::Unreachable, TPortErrorKind::NotFound,
                                      TPortErrorKind::HungUp, TPortErrorKind::Busy})
        if (NetworkPortErrorHint(kind, std::string(name)) != PortErrorHint(kind))
            Fail("a malformed name's hint names a server", name);
    return 0;
}
