// Why a run or a station leaves a port alone, or cannot look at the ports, as a type: front ends
// choose the words, scripts get the kind's name.
#pragma once

#include "link/ComPort.h"

#include <optional>
#include <string>
#include <string_view>

enum class TPortNoteKind {
    Gone,               // a pattern's path went away before it could be looked at
    Directory,          // a pattern matched a directory
    NotASerialLine,     // a pattern matched a file that is no serial line
    Held,               // another program holds the port: Error, and its holder where known
    Refused,            // opening the port was refused otherwise: Error says why
    ListeningFailed,    // the line failed while it was listened on: Error says how
    PortListUnreadable, // the machine's list of ports cannot be read: Error, and no port
};

// A short lower-case name of the kind, for machine-readable output: "held", ...
std::string_view PortNoteKindName(TPortNoteKind kind);

struct TPortNote {
    TPortNoteKind Kind = TPortNoteKind::Refused;
    std::string Port; // as found or given; "" for PortListUnreadable
    std::optional<EComPort> Error;

    // Who holds a held port, as the serial layer could name it ("held by screen, PID 1234"), or
    // "" when it could not.
    std::string Holder() const;
};

// The note for a port whose opening error refused: Held when another program holds a local
// port, else Refused.
TPortNote OpenRefusedNote(const std::string& port, const EComPort& error);
