// A flashing station that runs until it is told to stop. It watches the ports its choices take
// (found again on hot-plug events and rescans), listens on each for a bootloader's announcement
// (TAnnouncementRule: an "A" alone, never an application's text), and flashes every device that
// announces itself, several at once. A device confirmed once in the run is not flashed again
// unless asked; a board declined on a line is declined once while it stays there: its later
// announcements are answered by reading its record, and nothing more is told of it until another
// board is on that line, or the port has been away. It reports to a TStationEvents, which a front
// end draws, and to the run's events for scripts; it prints nothing itself.
#pragma once

#include "BoardCriteria.h"
#include "Events.h"
#include "LineParts.h"
#include "Outcome.h"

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
    bool Reflash = false; // flash a device again though it was confirmed in this run
    // How often the ports are looked for again without a hot-plug event.
    std::chrono::milliseconds Rescan{1000};
    // After a session that declined its device, an announcement on that port counts only once
    // the line has said nothing this long, or the port has been away: a flashed board whose
    // bootloader goes on announcing is read once, not over and over.
    std::chrono::milliseconds QuietAfterDecline{1000};
    TRunStart Start; // told to the run's events
    // The boards that get the image, checked before "flashed already"; every one when empty.
    TBoardCriteria Criteria;
};

// What a station tells its front end, from its own thread and its ports' threads.
class TStationEvents {
public:
    virtual ~TStationEvents() = default;
    // A port left aside, held by another program, ...; each kind once a port.
    virtual void PortNote(const TPortNote& /*note*/) {}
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
    // What the station knows of a port's last board, kept while the port comes and goes.
    struct TPortMemory {
        std::optional<TOutcome> Last; // how its last session ended
        bool Away = false;            // the port went away since
        // The board its last session declined, which may still sit on the line.
        std::optional<std::uint32_t> Declined;
    };

    void Rescan();
    void Watch(const std::string& port, std::stop_token stop);
    // Whether the board on port gets the image.
    std::optional<TDecline> Check(const std::string& port, const TDeviceRecord& record) const;
    void Count(const TSessionResult& session);
    void Note(const TPortNote& note);
    void MarkAway(const std::string& port);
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
    bool FRescanDue = false;       // a port's watch ended since the last rescan began
    std::stop_source FWakeRunLoop; // ends the run loop's wait for a change
    std::map<std::string, std::unique_ptr<TWorker>> FWorkers; // by port
    std::map<std::string, TPortMemory> FPorts;
    std::set<std::uint32_t> FConfirmed;         // device identifiers
    std::map<TDeviceKey, TSessionEnd> FDevices; // each device's last session
    bool FRecordLost = false;                   // a session's flash record line was lost
    TNotesGiven FNoted;
    std::optional<TStationTally> FToldTally; // the last tally the run's events heard
    int FUploading = 0;
};
