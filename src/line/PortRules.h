// The station's rules for one port, in one place: from what the station knows of the port and
// what has just happened on it, the next step and what to tell. No thread, port or clock: the
// station carries the steps out on the port's thread, and the rules are tested as a table.
//
// A port that is not there (or whose host's name is not found) is opened again only after the
// next rescan or hot-plug event, never at once, and is told of once while it stays missing. A
// board declined or set aside on a line is told of once; while it stays there its announcements
// are answered by reading its record again, without a word. A board whose uploads fail is tried
// again at its next announcement, Retries times in a row, and then set aside until another board
// is on its line or the port has been away.
#pragma once

#include "Decline.h"
#include "Outcome.h"

#include "link/PortError.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

// What stood in the way the last time the port was opened, as the rules tell troubles apart.
enum class TOpenTrouble {
    None,    // it opened
    Missing, // it is not there: no such device, a line that is down, a host that is not found
    Held,    // another program holds it
    Refused  // refused otherwise: a permission, a server that does not answer, no serial line
};

// The trouble that an open refused with kind is.
TOpenTrouble OpenTroubleOf(TPortErrorKind kind);

// What the station knows of a port. Kept while the port comes and goes, for the whole run.
struct TPortFacts {
    TOpenTrouble Trouble = TOpenTrouble::None; // at its last open
    bool Away = false; // it went away, or could not be found, since its last session
    // The board that its last session read, when one did.
    std::optional<std::uint32_t> Board = std::nullopt;
    // That board was declined or set aside, so: it may still sit on the line, announcing itself.
    std::optional<TDecline::TKind> LeftAs = std::nullopt;
    // Failed uploads in a row on the line: the board's, and those before a board said who it is.
    int Failures = 0;
    bool operator==(const TPortFacts&) const = default;
};

// How a session on the port went, as the rules need it.
struct TSessionSeen {
    TOutcome Outcome = TOutcome::Confirmed;
    std::optional<std::uint32_t> Board; // once its record was read
    std::optional<TDecline> Decline;
};

// Something that happened on the port.
struct TPortEvent {
    enum TKind {
        Watched,      // the station takes the port
        Opened,       // its listener is open
        OpenFailed,   // opening it failed: Trouble says how
        Announced,    // a bootloader announced itself on it
        LineDown,     // its line went down while it was listened on (unplugged, a board reset)
        ListenFailed, // its line failed otherwise while it was listened on
        SessionEnded, // a session on it is over: Session says how
        RescanDue     // the next rescan or hot-plug event has come
    };
    TPortEvent(TKind kind = Watched, TOpenTrouble trouble = TOpenTrouble::None,
               TSessionSeen session = {})
        : Kind(kind), Trouble(trouble), Session(std::move(session)) {}

    TKind Kind;
    TOpenTrouble Trouble; // OpenFailed
    TSessionSeen Session; // SessionEnded
};

// What the station does next on the port, and what it tells.
struct TPortStep {
    enum TKind {
        Open,        // open its listener now
        AwaitRescan, // wait for the next rescan or hot-plug event
        Listen,      // listen for an announcement, once the line has said nothing for QuietFirst
        RunSession   // read the announced board's record, and flash it unless Verdict declines
    };
    enum TTell {
        Nothing,
        Listening,      // the port is listened on
        Waiting,        // the port is not there: it is waited for
        Held,           // another program holds it
        Refused,        // it cannot be opened otherwise
        ListeningFailed // its line failed while it was listened on
    };
    TKind Kind = Open;
    TTell Tell = Nothing;
    std::chrono::milliseconds QuietFirst{0}; // Listen
    // Listen, RunSession: the board left on the line may still be there; nothing is told of the
    // listen or the session unless the record shows another board.
    bool Quietly = false;
    bool operator==(const TPortStep&) const = default;
};

// What the station knows of a board whose record it has just read.
struct TBoardSeen {
    std::optional<std::uint32_t> Id = std::nullopt;    // none: its record stops before it
    std::optional<TDecline> ByCriteria = std::nullopt; // the image's board criteria decline it
    bool Confirmed = false; // its identifier was confirmed earlier in the run
};

struct TPortRulesOptions {
    bool Reflash = false; // a board confirmed earlier in the run is flashed again
    int Retries = 3;      // failed uploads tried again before the board is set aside
    // After a board was declined or set aside, an announcement counts only once the line has
    // said nothing this long (or the port has been away): a bootloader that goes on announcing
    // is read once, not over and over.
    std::chrono::milliseconds QuietAfterDecline{1000};
};

class TPortRules {
public:
    explicit TPortRules(TPortRulesOptions options) : FOptions(options) {}

    // The step after event, with facts brought up to date.
    TPortStep Next(TPortFacts& facts, const TPortEvent& event) const;
    // Whether the board seen gets the image: why not, or none when it does. A decline of the
    // board left on the line, which has stayed there, is a Repeat.
    std::optional<TDecline> Verdict(const TPortFacts& facts, const TBoardSeen& board) const;

private:
    TPortStep AfterOpened(const TPortFacts& facts) const;
    static void Count(TPortFacts& facts, const TSessionSeen& session);

    const TPortRulesOptions FOptions;
};
