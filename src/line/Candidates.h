// Which ports kivo-flash listens on when it is not told one by name (--port auto, a USB vendor
// and product, a by-id name, a pattern). Opening a port raises its control lines, which resets
// many boards, and holds it against other programs: so "auto" takes only USB serial ports, never
// the machine's built-in UARTs, and a filter takes only what it names.
#pragma once

#include "PortNote.h"

#include "link/PortList.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// One --port value: a port's name or path, or a filter that takes ports by what they are.
struct TPortChoice {
    enum TKind {
        Name, // "ttyUSB0", "/dev/ttyACM0", "COM3", "rfc2217://HOST:PORT": that port
        Auto, // "auto": every USB serial port
        Usb,  // "usb:0403" or "usb:0403:6001": USB ports of that vendor (and product)
        ById, // "by-id:PATTERN": ports whose /dev/serial/by-id name matches PATTERN
        Glob  // "glob:PATTERN": the paths that PATTERN matches (under /dev without a "/")
    };
    TKind Kind = Name;
    std::string Text; // as given
    std::uint16_t VendorId = 0;
    std::optional<std::uint16_t> ProductId;
    std::string Pattern;

    bool IsFilter() const noexcept { return Kind != Name; }
};

// What is wrong with a --port value, with the parts that its words need.
struct TPortChoiceProblem {
    enum TWhat {
        Empty,               // nothing was given
        UnknownScheme,       // "bogus:foo": Scheme is "bogus"
        BadUsbIds,           // "usb:FTDI": the vendor or the product is no hexadecimal number
        EmptyPattern,        // "by-id:", "glob:": no pattern follows
        MalformedNetworkName // "rfc2217://host": NetworkProblem says what is wrong
    };
    TWhat What = Empty;
    std::string Scheme{};         // UnknownScheme's, as given
    std::string NetworkProblem{}; // MalformedNetworkName's: ParseNetworkPortName's Problem
};

// The --port value text, or what is wrong with it: a malformed filter or network port's name.
std::variant<TPortChoice, TPortChoiceProblem> ParsePortChoice(const std::string& text);

// The ports that filters take now.
struct TCandidates {
    std::vector<std::string> Ports; // names or paths for TComPort, each once, in a stable order
    // Paths a pattern matched that are no serial lines, and a port list that cannot be read.
    std::vector<TPortNote> Skipped;
};

// What the file system tells of patterns' paths: one implementation per platform
// (PathSearch_posix.cpp, PathSearch_win32.cpp), replaced in tests.
class TPathSearch {
public:
    virtual ~TPathSearch() = default;
    // The existing paths that pattern matches, sorted. On POSIX a pattern without a "/" is
    // taken under /dev, as a port's name is; on Windows it matches the names of the ports.
    virtual std::vector<std::string> Glob(const std::string& pattern) const = 0;
    // Whether text matches the shell pattern ("*", "?", "[...]").
    virtual bool Matches(const std::string& pattern, const std::string& text) const = 0;
    // Why path cannot be a serial line (Gone, Directory, NotASerialLine), or none when it may
    // be one.
    virtual std::optional<TPortNoteKind> NotASerialLine(const std::string& path) const = 0;
    // The path with its links resolved, to tell two names of one port apart; path itself when
    // it cannot be resolved.
    virtual std::string Resolved(const std::string& path) const = 0;
};

// The system's file system.
const TPathSearch& SystemPathSearch();

// Whether choices take ports from the machine's port list (auto, usb:, by-id:); names and
// patterns look at the file system alone, so a station that has only those never reads the list.
bool NeedsPortList(const std::vector<TPortChoice>& choices);

// The ports to listen on: those the filters find, then the ports named among choices; a port
// reached by a name and by a filter (by its resolved path) only once.
TCandidates FindListeningPorts(const std::vector<TPortChoice>& choices,
                               const std::vector<TPortInfo>& ports, const TPathSearch& paths);

// The machine's ports as listed now (EnumComPorts); throws EComPort when they cannot be.
using TPortListing = std::function<std::vector<TPortInfo>()>;

// FindListeningPorts over the ports that listPorts gives now, asked only where choices need the
// list (NeedsPortList). A list that cannot be read is a note (PortListUnreadable, with its
// error), and the patterns' paths and the names are taken all the same.
TCandidates SearchPorts(const std::vector<TPortChoice>& choices, const TPortListing& listPorts,
                        const TPathSearch& paths);
