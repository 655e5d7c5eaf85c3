// A flashing station that runs until it is told to stop. It watches the ports its choices take
// (found again on hot-plug events and rescans), listens on each for a bootloader's announcement
// (TAnnouncementRule: an "A" alone, never an application's text), and flashes every device that
// announces itself, several at once. What it does next on a port, and what it tells of it, is
// TPortRules' word: a missing port waited for, a board confirmed once not flashed again unless
// asked, a board declined or set aside told of once while it stays on its line, a failing board
// tried again and then set aside. It reports to a TStationEvents, which a front end draws, and to
// the run's events for scripts; it prints nothing itself.
#pragma once

#include "BoardCriteria.h"
#include "Events.h"
#include "LineParts.h"
#include "Outcome.h"
#include "PortRules.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

struct TStationOptions {
    TPortRulesOptions Rules; // --reflash, --retries, the quiet after a decline
    // How often the ports are looked for again without a hot-plug event.
    std::chrono::milliseconds Rescan{1000};
    TRunStart Start; // told to the run's events
    // The boards that get the image, checked before "flashed already"; every one when empty.
    TBoardCriteria Criteria;
};

// What a station tells its front end, from its own thread and its ports' threads.
class TStationEvents {
public:
    virtual ~TStationEvents() = default;
    // A port left aside, held by another program, ...; told again only when it changes.
    virtual void PortNote(const TPortNote& /*note*/) {}
    // The port is not there (error says how): it is waited for, and told of again only after it
    // has been there.
    virtual void PortWaiting(const std::string& /*port*/, const EComPort& /*error*/) {}
    // A device's session is over.
    virtual void SessionEnded(const TSessionResult& /*session*/) {}
    // The counts changed.
    virtual void Changed(const TStationTally& /*tally*/) {}
    // The first stop request came while uploads were under way: they go on to their end.
    virtual void Stopping(int /*uploading*/) {}
    // The second came: they are aborted.
    virtual void Aborting(int /*uploading*/) {}
    // The station has stopped, with its counts and exit status.
    virtual void Stopped(const TStationTally& /*tally*/) {}
};

// Who a device is, as the station counts it: its identifier once its record was read; before
// that, the port its session was on.
struct TPortKey {
    std::string Port;
    auto operator<=>(const TPortKey&) const = default;
};
struct TIdKey {
    std::uint32_t Id = 0;
    auto operator<=>(const TIdKey&) const = default;
};
using TDeviceKey = std::variant<TPortKey, TIdKey>;

class TStation {
public:
    // A station that stops listening once stopListening is requested, letting the uploads under
    // way finish, and aborts them once abort is.
    TStation(TStationOptions options, TLineParts parts, TStationEvents& events,
             TRunEvents& runEvents, std::stop_token stopListening, std::stop_token abort);
    ~TStation(); // aborts what is under way and waits for it
    TStation(const TStation&) = delete;
    TStation& operator=(const TStation&) = delete;

    // Watches and flashes until stopListening; returns the exit status: the worst of the
    // devices' last sessions (at least ExitRecordMissing after a lost record line), 0 for an
    // empty run.
    int Run();

    TStationTally Tally() const;

private:
    struct TWorker;

    void Rescan();
    void Watch(const std::string& port, std::stop_token stop);
    // The rules' next step on port after event, under FMutex.
    TPortStep Next(const std::string& port, const TPortEvent& event);
    // Tells what step says of port; error is what the last open or listen met.
    void Tell(const std::string& port, const TPortStep& step, const std::optional<EComPort>& error);
    // Opens port's listener, which stop ends: Opened, or OpenFailed (error says why).
    TPortEvent Open(const std::string& port, std::unique_ptr<TPortListener>& listener,
                    const std::stop_token& stop, std::optional<EComPort>& error);
    TPortEvent Listen(TPortListener& listener, const TPortStep& step, const std::stop_token& stop,
                      std::optional<EComPort>& error);
    // Runs the session of the board announced on port; quietly: nothing is counted or told until
    // its record shows another board than the one left on the line.
    TPortEvent Flash(const std::string& port, std::unique_ptr<TPortListener> listener,
                     bool quietly);
    // The rules' verdict on the board on port.
    TBoardVerdict Check(const std::string& port, const TDeviceRecord& record) const;
    // Who the session's board is, when its record reached its identifier: a board that did not
    // say is none, never another with a lost identifier's zeros.
    static std::optional<std::uint32_t> IdentifierOf(const TSessionResult& session);
    void Count(const TSessionResult& session);
    void Note(const TPortNote& note);
    // The number of the rescan the ports were last looked for in.
    unsigned Rescans() const;
    // Waits until a rescan later than the one numbered seen, or stop.
    void AwaitRescan(unsigned seen, const std::stop_token& stop);
    void Changed();
    // Tells the counts to the front end, and to the run's events when they changed; under
    // FEventsMutex.
    void TellTally();
    TRunTotals Totals() const; // under FMutex
    void StopListening() noexcept;
    void Abort() noexcept;
    int Uploading() const;
    // Tells the front end of a stop request, with the uploads under way when it came; under
    // FEventsMutex.
    void TellStop(void (TStationEvents::*event)(int), int uploading) noexcept;

    const TStationOptions FOptions;
    const TLineParts FParts;
    const TPortRules FRules;
    TStationEvents& FEvents;
    TRunEvents& FRunEvents;

    // The caller's requests, and the destructor's: what the workers and sessions follow.
    std::stop_source FStopListening;
    std::stop_source FAbort;
    std::optional<std::stop_callback<std::function<void()>>> FOnStopListening, FOnAbort;

    // Orders what the front end hears: nothing after Stopped. Taken before FMutex.
    std::mutex FEventsMutex;
    bool FStopped = false;
    mutable std::mutex FMutex;
    std::condition_variable_any FRescanned;
    unsigned FRescans = 0;
    bool FWatchEnded = false;      // a port's watch ended since the last rescan began
    std::stop_source FWakeRunLoop; // ends the run loop's wait for a change
    std::map<std::string, std::unique_ptr<TWorker>> FWorkers; // by port
    std::map<std::string, TPortFacts> FPorts; // what is known of each port, while it comes and goes
    std::set<std::uint32_t> FConfirmed;       // device identifiers
    std::map<TDeviceKey, TSessionEnd> FDevices; // each device's last session
    bool FRecordLost = false;                   // a session's flash record line was lost
    TNotesGiven FNoted; // the candidates' notes and failed listens, each once a port
    std::optional<TStationTally> FToldTally; // the last tally the run's events heard
    int FUploading = 0;
};
