// What a production-line run is made of: how it finds its ports, listens on one, runs a device's
// session, and waits for time to pass or ports to come and go. The one-shot run and the station
// take the same parts; LineParts gives the real ones, tests give their own.
#pragma once

#include "Candidates.h"
#include "Events.h"
#include "FlashRecord.h"
#include "Listen.h"
#include "Session.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

struct TLineParts {
    using TClock = std::chrono::steady_clock;

    // The ports to listen on now (the filters' and the names'), and notes on those left aside.
    std::function<TCandidates()> FindPorts;
    // A listener on port, open; stop ends an open under way (a network port's look-up or
    // connection). Throws EComPort.
    std::function<std::unique_ptr<TPortListener>(const std::string& port, std::stop_token stop)>
        OpenListener;
    // One device's session on port, shown on view; announced is the open port its device
    // announced itself on (none: the session opens port and waits for the announcement);
    // check decides whether the board gets the image; attempt is the board's in a row (1 for a
    // first); abort ends it at once.
    std::function<TSessionResult(const std::string& port, std::unique_ptr<TComPort> announced,
                                 TSessionView& view, const TBoardCheck& check, int attempt,
                                 std::stop_token abort)>
        RunSession;
    // Blocks until ports may have come or gone, timeout has passed, or stop.
    std::function<void(std::chrono::milliseconds timeout, std::stop_token stop)> AwaitChange;
    // The time, and a wait until a time or wake, on the same clock.
    std::function<TClock::time_point()> Now;
    std::function<void(TClock::time_point until, std::stop_token wake)> AwaitUntil;
};

// The real parts: the ports choices take on this machine (its port list, its file system), a
// TAnnounceListener at settings' rate, RunSession into events and record, hot-plug events, the
// steady clock.
TLineParts LineParts(std::vector<TPortChoice> choices, const TSessionSettings& settings,
                     TRunEvents& events, TFlashRecord* record);

// Notes given once a run: a note on a port of a kind given already is a repeat. Thread-safe.
class TNotesGiven {
public:
    // True the first time a note of this kind on this port comes.
    bool First(const TPortNote& note);

private:
    std::mutex FMutex;
    std::set<std::pair<std::string, TPortNoteKind>> FGiven;
};
