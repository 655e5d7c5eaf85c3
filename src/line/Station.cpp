#include "Station.h"

#include <algorithm>

// One watched port: the thread that listens on it and runs its devices' sessions. Its own stop
// comes when the port is no longer taken, or with the station's first stop request.
struct TStation::TWorker {
    std::jthread Thread;
    std::optional<std::stop_callback<std::function<void()>>> OnStationStop;
    std::atomic<bool> Done{false};
};

TStation::TStation(TStationOptions options, TLineParts parts, TStationEvents& events,
                   TRunEvents& runEvents, std::stop_token stopListening, std::stop_token abort)
    : FOptions(std::move(options)), FParts(std::move(parts)), FEvents(events),
      FRunEvents(runEvents) {
    FOnStopListening.emplace(std::move(stopListening), [this] { StopListening(); });
    FOnAbort.emplace(std::move(abort), [this] { Abort(); });
}

TStation::~TStation() {
    FOnStopListening.reset();
    FOnAbort.reset();
    FStopListening.request_stop();
    FAbort.request_stop();
    std::map<std::string, std::unique_ptr<TWorker>> workers;
    {
        std::lock_guard lock(FMutex);
        workers.swap(FWorkers);
    }
}

int TStation::Run() {
    FRunEvents.RunStarted(FOptions.Start);
    while (!FStopListening.stop_requested()) {
        Rescan();
        // A port's watch that ended (the port went away) has its port looked for again at once:
        // it may be back already.
        std::stop_source wake;
        {
            std::lock_guard lock(FMutex);
            if (FRescanDue)
                continue;
            FWakeRunLoop = wake;
        }
        const std::stop_callback onStop(FStopListening.get_token(),
                                        [&wake] { wake.request_stop(); });
        FParts.AwaitChange(FOptions.Rescan, wake.get_token());
    }
    // Each worker ends once its upload under way does (or is aborted by a second request).
    std::map<std::string, std::unique_ptr<TWorker>> workers;
    {
        std::lock_guard lock(FMutex);
        workers.swap(FWorkers);
    }
    workers.clear();
    const TStationTally tally = Tally();
    {
        // The last word: a stop request's tally that comes late must not follow it.
        std::lock_guard lock(FEventsMutex);
        FStopped = true;
        FEvents.Stopped(tally);
    }
    FRunEvents.RunFinished(tally.Totals);
    return tally.Totals.ExitStatus;
}

void TStation::StopListening() noexcept {
    // Under the events' lock: the word of the request must come before Stopped, which the
    // uploads' end may otherwise bring first.
    std::lock_guard lock(FEventsMutex);
    const int uploading = Uploading();
    if (FStopListening.request_stop())
        TellStop(&TStationEvents::Stopping, uploading);
}

void TStation::Abort() noexcept {
    std::lock_guard lock(FEventsMutex);
    // Counted before the request, which may end the uploads before it returns.
    const int uploading = Uploading();
    if (FAbort.request_stop())
        TellStop(&TStationEvents::Aborting, uploading);
}

int TStation::Uploading() const {
    std::lock_guard lock(FMutex);
    return FUploading;
}

void TStation::TellStop(void (TStationEvents::*event)(int), int uploading) noexcept {
    try {
        if (FStopped)
            return;
        if (uploading > 0)
            (FEvents.*event)(uploading);
        TellTally();
    } catch (const std::exception&) {
        // Out of memory for the words: the stop itself is under way.
    }
}

TStationTally TStation::Tally() const {
    std::lock_guard lock(FMutex);
    TStationTally tally;
    tally.Ports = static_cast<int>(std::count_if(
        FWorkers.begin(), FWorkers.end(), [](const auto& worker) { return !worker.second->Done; }));
    tally.Uploading = FUploading;
    tally.Totals = Totals();
    tally.Stopping = FStopListening.stop_requested();
    return tally;
}

TRunTotals TStation::Totals() const {
    std::vector<TSessionEnd> ends;
    for (const auto& [device, end] : FDevices)
        ends.push_back(end);
    return TotalsOf(ends, FRecordLost);
}

void TStation::Rescan() {
    {
        std::lock_guard lock(FMutex);
        FRescanDue = false;
    }
    const TCandidates candidates = FParts.FindPorts();
    for (const TPortNote& note : candidates.Skipped)
        Note(note);

    std::vector<std::unique_ptr<TWorker>> finished;
    {
        std::lock_guard lock(FMutex);
        ++FRescans;
        for (auto it = FWorkers.begin(); it != FWorkers.end();) {
            TWorker& worker = *it->second;
            // The station holds a port only while it is taken.
            if (std::find(candidates.Ports.begin(), candidates.Ports.end(), it->first) ==
                candidates.Ports.end())
                worker.Thread.request_stop();
            if (worker.Done) {
                finished.push_back(std::move(it->second));
                it = FWorkers.erase(it);
            } else {
                ++it;
            }
        }
        if (!FStopListening.stop_requested()) {
            for (const std::string& port : candidates.Ports) {
                if (FWorkers.count(port) > 0)
                    continue;
                auto worker = std::make_unique<TWorker>();
                TWorker& started = *worker;
                FRunEvents.PortWatched(port);
                started.Thread = std::jthread([this, port, &started](std::stop_token stop) {
                    Watch(port, stop);
                    FRunEvents.PortGone(port);
                    std::lock_guard lock(FMutex);
                    started.Done = true;
                    FRescanDue = true;
                    FWakeRunLoop.request_stop();
                });
                started.OnStationStop.emplace(FStopListening.get_token(),
                                              [&started] { started.Thread.request_stop(); });
                FWorkers.emplace(port, std::move(worker));
            }
        }
    }
    FRescanned.notify_all();
    finished.clear(); // their threads have ended: joined outside the lock
    Changed();
}

void TStation::Watch(const std::string& port, std::stop_token stop) {
    while (!stop.stop_requested()) {
        // A port refused now is tried again after the next rescan from now on.
        const unsigned rescan = Rescans();
        std::unique_ptr<TPortListener> listener;
        try {
            listener = FParts.OpenListener(port);
        } catch (const EComPort& e) {
            // A port that went away ends its watch; the next rescan finds it if it comes back.
            if (e.Kind() == TPortErrorKind::NotFound || e.Kind() == TPortErrorKind::HungUp) {
                MarkAway(port);
                return;
            }
            // Tried again at each rescan: a program lets go of a port, a device server comes
            // back or frees its line.
            Note(OpenRefusedNote(port, e));
            AwaitRescan(rescan, stop);
            continue;
        }
        std::chrono::milliseconds quiet{0};
        {
            std::lock_guard lock(FMutex);
            const TPortMemory& memory = FPorts[port];
            if (memory.Last == TOutcome::Declined && !memory.Away)
                quiet = FOptions.QuietAfterDecline;
        }
        try {
            FRunEvents.Listening(port);
            if (!listener->Listen(quiet, stop))
                return;
        } catch (const EComPort& e) {
            // The line went down while nobody was flashing it: unplugged, or a board reset.
            if (e.Kind() != TPortErrorKind::HungUp && e.Kind() != TPortErrorKind::Aborted)
                Note({TPortNoteKind::ListeningFailed, port, e});
            MarkAway(port);
            return;
        }
        {
            std::lock_guard lock(FMutex);
            ++FUploading;
        }
        Changed();
        const TSessionResult session = FParts.RunSession(
            port, listener->TakePort(), NoSessionView(),
            [this, &port](const TDeviceRecord& record) { return Check(port, record); },
            FAbort.get_token());
        listener.reset();
        Count(session);
        if (!session.Decline || !session.Decline->Repeat)
            FEvents.SessionEnded(session);
        Changed();
    }
}

std::optional<TDecline> TStation::Check(const std::string& port,
                                        const TDeviceRecord& record) const {
    // A board that is not the image's is so whether it was flashed before or not.
    std::optional<TDecline> decline = DeclineByCriteria(FOptions.Criteria, record);
    std::lock_guard lock(FMutex);
    if (!decline && !FOptions.Reflash && FConfirmed.count(record.Info.Id) > 0)
        decline = TDecline{TDecline::FlashedAlready, std::nullopt};
    if (decline) {
        const auto memory = FPorts.find(port);
        decline->Repeat = memory != FPorts.end() && !memory->second.Away &&
                          memory->second.Declined == record.Info.Id;
    }
    return decline;
}

void TStation::Count(const TSessionResult& session) {
    std::lock_guard lock(FMutex);
    --FUploading;
    const TOutcome outcome = session.Outcome();
    const auto device = session.Device();
    FPorts[session.Port] = {outcome, false,
                            session.Decline && device ? std::optional(device->Id) : std::nullopt};
    if (session.RecordLost)
        FRecordLost = true;
    // A device declined as flashed already was confirmed earlier in the run: that session
    // stands for it.
    if (outcome == TOutcome::Declined && session.Decline &&
        session.Decline->Kind == TDecline::FlashedAlready)
        return;
    const TPortKey portKey{session.Port};
    if (device) {
        // A session on the same port that failed before the device said who it is was this
        // device's, or the one it replaced: the device's own last session counts.
        FDevices.erase(portKey);
        FDevices[TIdKey{device->Id}] = EndOf(session);
        if (outcome == TOutcome::Confirmed)
            FConfirmed.insert(device->Id);
    } else {
        FDevices[portKey] = EndOf(session);
    }
}

void TStation::Note(const TPortNote& note) {
    if (!FNoted.First(note))
        return;
    FEvents.PortNote(note);
    FRunEvents.PortSkipped(note);
}

void TStation::MarkAway(const std::string& port) {
    std::lock_guard lock(FMutex);
    FPorts[port].Away = true;
}

unsigned TStation::Rescans() const {
    std::lock_guard lock(FMutex);
    return FRescans;
}

void TStation::AwaitRescan(unsigned seen, const std::stop_token& stop) {
    std::unique_lock lock(FMutex);
    FRescanned.wait(lock, stop, [&] { return FRescans != seen; });
}

void TStation::Changed() {
    std::lock_guard lock(FEventsMutex);
    if (!FStopped)
        TellTally();
}

void TStation::TellTally() {
    const TStationTally tally = Tally();
    FEvents.Changed(tally);
    // Scripts hear a tally only when it differs: rescans come every second.
    if (FToldTally != tally) {
        FToldTally = tally;
        FRunEvents.Tally(tally);
    }
}
