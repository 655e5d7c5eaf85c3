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
    : FOptions(std::move(options)), FParts(std::move(parts)), FRules(FOptions.Rules),
      FEvents(events), FRunEvents(runEvents) {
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
        // A watch that ended (its port was no longer taken) may leave a port that is taken again
        // meanwhile without a watch: it is looked for again at once.
        std::stop_source wake;
        {
            std::lock_guard lock(FMutex);
            if (FWatchEnded)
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
        FWatchEnded = false;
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
                    FWatchEnded = true;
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
    std::unique_ptr<TPortListener> listener;
    std::optional<EComPort> error; // what the last open or listen met
    unsigned rescan = Rescans();
    TPortEvent event{TPortEvent::Watched};
    for (;;) {
        // What happened is known to the port's facts even when the watch ends with it.
        const TPortStep step = Next(port, event);
        if (stop.stop_requested())
            return;
        Tell(port, step, error);
        switch (step.Kind) {
        case TPortStep::Open:
            // A port that cannot be opened now is tried again after the next rescan from now.
            rescan = Rescans();
            event = Open(port, listener, stop, error);
            break;
        case TPortStep::AwaitRescan:
            AwaitRescan(rescan, stop);
            event = {TPortEvent::RescanDue};
            break;
        case TPortStep::Listen:
            event = Listen(*listener, step, stop, error);
            if (event.Kind != TPortEvent::Announced)
                listener.reset();
            break;
        case TPortStep::RunSession:
            event = Flash(port, std::move(listener), step.Quietly);
            break;
        }
    }
}

TPortStep TStation::Next(const std::string& port, const TPortEvent& event) {
    std::lock_guard lock(FMutex);
    return FRules.Next(FPorts[port], event);
}

void TStation::Tell(const std::string& port, const TPortStep& step,
                    const std::optional<EComPort>& error) {
    switch (step.Tell) {
    case TPortStep::Nothing:
        break;
    case TPortStep::Listening:
        FRunEvents.Listening(port);
        break;
    case TPortStep::Waiting:
        if (error) {
            FEvents.PortWaiting(port, *error);
            FRunEvents.PortWaiting(port, *error);
        }
        break;
    case TPortStep::Held:
    case TPortStep::Refused:
        if (error) {
            const TPortNote note = OpenRefusedNote(port, *error);
            FEvents.PortNote(note);
            FRunEvents.PortSkipped(note);
        }
        break;
    case TPortStep::ListeningFailed:
        if (error)
            Note({TPortNoteKind::ListeningFailed, port, *error});
        break;
    }
}

TPortEvent TStation::Open(const std::string& port, std::unique_ptr<TPortListener>& listener,
                          const std::stop_token& stop, std::optional<EComPort>& error) {
    try {
        listener = FParts.OpenListener(port, stop);
        return {TPortEvent::Opened};
    } catch (const EComPort& e) {
        error = e;
        return {TPortEvent::OpenFailed, OpenTroubleOf(e.Kind())};
    }
}

TPortEvent TStation::Listen(TPortListener& listener, const TPortStep& step,
                            const std::stop_token& stop, std::optional<EComPort>& error) {
    try {
        if (listener.Listen(step.QuietFirst, stop))
            return {TPortEvent::Announced};
        return {TPortEvent::RescanDue}; // stopped: the watch ends
    } catch (const EComPort& e) {
        error = e;
        // The line went down while nobody was flashing it: unplugged, or a board reset.
        if (e.Kind() == TPortErrorKind::HungUp || e.Kind() == TPortErrorKind::Aborted)
            return {TPortEvent::LineDown};
        return {TPortEvent::ListenFailed};
    }
}

TPortEvent TStation::Flash(const std::string& port, std::unique_ptr<TPortListener> listener,
                           bool quietly) {
    // A session that may only read the board left on the line again counts as an upload only
    // once its record shows another board.
    bool counted = false;
    const auto count = [this, &counted] {
        {
            std::lock_guard lock(FMutex);
            ++FUploading;
        }
        counted = true;
        Changed();
    };
    if (!quietly)
        count();
    int attempt = 1;
    {
        std::lock_guard lock(FMutex);
        const TPortFacts& facts = FPorts[port];
        if (!facts.Away)
            attempt = facts.Failures + 1;
    }
    const TSessionResult session = FParts.RunSession(
        port, listener->TakePort(), NoSessionView(),
        [&](const TDeviceRecord& record) {
            TBoardVerdict verdict = Check(port, record);
            if (!counted && !(verdict.Decline && verdict.Decline->Repeat))
                count();
            return verdict;
        },
        attempt, FAbort.get_token());
    listener.reset();
    const bool repeat = session.Decline && session.Decline->Repeat;
    if (!repeat)
        Count(session);
    {
        std::lock_guard lock(FMutex);
        if (counted)
            --FUploading;
    }
    if (!repeat)
        FEvents.SessionEnded(session);
    if (counted)
        Changed();
    return {TPortEvent::SessionEnded,
            TOpenTrouble::None,
            {session.Outcome(), IdentifierOf(session), session.Decline}};
}

std::optional<std::uint32_t> TStation::IdentifierOf(const TSessionResult& session) {
    if (!session.Upload.RecordShown)
        return std::nullopt;
    return SentValue(session.Upload.Record, TBoardField::Identifier);
}

TBoardVerdict TStation::Check(const std::string& port, const TDeviceRecord& record) const {
    TBoardSeen board;
    board.Id = SentValue(record, TBoardField::Identifier);
    board.ByCriteria = DeclineByCriteria(FOptions.Criteria, record);
    std::lock_guard lock(FMutex);
    board.Confirmed = board.Id && FConfirmed.count(*board.Id) > 0;
    const auto facts = FPorts.find(port);
    const TPortFacts known = facts != FPorts.end() ? facts->second : TPortFacts{};
    TBoardVerdict verdict;
    verdict.Decline = FRules.Verdict(known, board);
    // A board other than the one that failed on the line begins its own count.
    verdict.Attempt = board.Id && known.Board == board.Id && !known.Away ? known.Failures + 1 : 1;
    return verdict;
}

void TStation::Count(const TSessionResult& session) {
    std::lock_guard lock(FMutex);
    const TOutcome outcome = session.Outcome();
    const auto id = IdentifierOf(session);
    if (session.RecordLost)
        FRecordLost = true;
    // A device declined as flashed already was confirmed earlier in the run, and one set aside
    // failed in the sessions before: those sessions stand for it.
    if (outcome == TOutcome::SetAside || (outcome == TOutcome::Declined && session.Decline &&
                                          session.Decline->Kind == TDecline::FlashedAlready))
        return;
    const TPortKey portKey{session.Port};
    if (id) {
        // A session on the same port that failed before the device said who it is was this
        // device's, or the one it replaced: the device's own last session counts.
        FDevices.erase(portKey);
        FDevices[TIdKey{*id}] = EndOf(session);
        if (outcome == TOutcome::Confirmed)
            FConfirmed.insert(*id);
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
