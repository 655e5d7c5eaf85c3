// A flashing station that runs until it is told to stop. It watches the ports its choices take
// (found again on hot-plug events and rescans), listens on each for a bootloader's announcement
// (TAnnouncementRule: an "A" alone, never an application's text), and flashes every device that
// announces itself, several at once. A device confirmed once in the run is not flashed again
// unless asked. It reports to a TStationEvents, which a front end draws, and to the run's events
// for scripts; it prints nothing itself.
#pragma once

#include "Candidates.h"
#include "Events.h"
#include "Listen.h"
#include "Outcome.h"
#include "Session.h"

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
#include <vector>

struct TStationOptions {
    bool Reflash = false; // flash a device again though it was confirmed in this run
    // How often the ports are looked for again without a hot-plug event.
    std::chrono::milliseconds Rescan{1000};
    // After a session that declined its device, an announcement on that port counts only once
    // the line has said nothing this long, or the port has been away: a flashed board whose
    // bootloader goes on announcing is read once, not over and over.
    std::chrono::milliseconds QuietAfterDecline{1000};
};

// What a station is made of: how it finds its ports, listens on one, runs a session and waits
// for ports to come or go. StationParts gives the real ones; tests give their own.
struct TStationParts {
    // The ports to watch now, and those left aside.
    std::function<TCandidates()> FindPorts;
    // A listener on port, open. Throws EComPort.
    std::function<std::unique_ptr<TPortListener>(const std::string& port)> OpenListener;
    // One device's session on port, its device announced on the open port announced (which a
    // test's listener may leave null); abort ends it at once.
    std::function<TSessionResult(const std::string& port, std::unique_ptr<TComPort> announced,
                                 const TWantsImage& wantsImage, std::stop_token abort)>
        RunSession;
    // Blocks until ports may have come or gone, timeout has passed, or stop.
    std::function<void(std::chrono::milliseconds timeout, std::stop_token stop)> AwaitChange;
};

// The real parts: the ports choices take on this machine (its port list, its file system), a
// TAnnounceListener at settings' rate, RunSession into sinks' events and record (no view: a
// station shows one line a device), and hot-plug events.
TStationParts StationParts(std::vector<TPortChoice> choices, const TSessionSettings& settings,
                           TRunEvents& events, TFlashRecord* record);

// The station's counts. A device counts by its last session in the run.
struct TStationTally {
    int Ports = 0;     // watched now
    int Uploading = 0; // sessions under way
    int Flashed = 0;   // devices whose last session confirmed the image
    int Failed = 0;    // devices whose last session failed
    bool Stopping = false;
};

// What a station tells its front end, from its own thread and its ports' threads.
class TStationEvents {
public:
    virtual ~TStationEvents() = default;
    // A port left aside, held by another program, ...; each note once.
    virtual void PortNote(const std::string& /*port*/, const TPortSkip& /*note*/) {}
    // A device's session is over.
    virtual void SessionEnded(const TSessionResult& /*session*/) {}
    // The counts changed.
    virtual void Changed(const TStationTally& /*tally*/) {}
    // The first stop request came while uploads were under way: they go on to their end.
    virtual void Stopping(int /*uploading*/) {}
    // The second came: they are aborted.
    virtual void Aborting(int /*uploading*/) {}
    // The station has stopped, with its counts and exit status.
    virtual void Stopped(const TStationTally& /*tally*/, int /*exitStatus*/) {}
};

class TStation {
public:
    // A station that stops listening once stopListening is requested, letting the uploads under
    // way finish, and aborts them once abort is.
    TStation(TStationOptions options, TStationParts parts, TStationEvents& events,
             TRunEvents& runEvents, std::stop_token stopListening, std::stop_token abort);
    ~TStation(); // aborts what is under way and waits for it
    TStation(const TStation&) = delete;
    TStation& operator=(const TStation&) = delete;

    // Watches and flashes until stopListening; returns the exit status: the worst of the
    // devices' last sessions, 0 for an empty run.
    int Run();

    TStationTally Tally() const;

private:
    struct TWorker;
    // What the station knows of a port's last board, kept while the port comes and goes.
    struct TPortMemory {
        std::optional<TOutcome> Last; // how its last session ended
        bool Away = false;            // the port went away since
    };

    void Rescan();
    void Watch(const std::string& port, std::stop_token stop);
    bool WantsImage(const TDeviceRecord& record) const;
    void Count(const TSessionResult& session);
    void Note(const std::string& port, const TPortSkip& note);
    void MarkAway(const std::string& port);
    // The number of the rescan the ports were last looked for in.
    unsigned Rescans() const;
    // Waits until a rescan later than the one numbered seen, or stop.
    void AwaitRescan(unsigned seen, const std::stop_token& stop);
    void Changed();
    int ExitStatus() const;
    void StopListening() noexcept;
    void Abort() noexcept;
    int Uploading() const;
    // Tells the front end of a stop request, with the uploads under way when it came.
    void TellStop(void (TStationEvents::*event)(int), int uploading) noexcept;

    const TStationOptions FOptions;
    const TStationParts FParts;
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
    std::set<std::uint32_t> FConfirmed;       // device identifiers
    std::map<std::string, TOutcome> FDevices; // each device's last session, by key
    std::set<std::string> FNoted;             // notes given once
    int FUploading = 0;
};
