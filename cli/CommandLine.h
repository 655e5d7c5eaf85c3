// kivo-flash's command line: its options, parsed with CLI11 into TFlashOptions, its help and its
// usage errors.
#pragma once

#include "line/Candidates.h"
#include "link/Link.h"
#include "web/ServeAddress.h"

#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

struct TFlashOptions {
    // The --port values as given: ports by name, flashed in parallel, or filters (auto, usb:...,
    // by-id:..., glob:...) that take the ports to listen on.
    std::vector<std::string> Ports;
    std::vector<TPortChoice> Choices; // the same, read
    long BitsPerSecond = 57600;
    int WaitSeconds = AnnounceWaitSeconds; // the first wait for "A"
    std::string Image;                     // empty with Info
    bool Pad = false;  // an image that ends inside a block has that block filled with 0xFF
    bool Info = false; // the handshake and the record only
    bool ListPorts = false;
    bool All = false;       // filters: flash every device that announces itself, not only one
    bool Station = false;   // flash every device that announces itself, until stopped
    bool Reflash = false;   // station: flash a device again though it was confirmed in the run
    bool Json = false;      // events for scripts on standard output
    std::string RecordFile; // the flash record to append to; "" for none
    // --serve: the station's page and read API over HTTP at this address; none without it.
    std::optional<TServeAddress> Serve;
    int ServeClients = 64;    // clients of the page at once
    int ServeBufferKiB = 256; // how far a client may fall behind the events
};

// The options of a command line (UTF-8, the program's name first), or, when the program has
// nothing more to do, its exit status: 0 after --help or --version (written to out), 2 after a
// usage error or an empty command line (written to err: "kivo-flash: " and what is wrong, or
// the usage, then where to read more).
std::variant<TFlashOptions, int> ParseCommandLine(int argc, const char* const* argv,
                                                  std::ostream& out, std::ostream& err);
