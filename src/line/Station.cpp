#include "Station.h"

#include "HotPlug.h"

#include "link/NetPortName.h"

#include <algorithm>

// One watched port: the thread that listens on it and runs its devices' sessions. Its own stop
// comes when the port is no longer taken, or with the station's first stop request.
struct TStation::TWorker {
    std::jthread Thread;
    std::optional<std::stop_callback<std::function<void()>>> OnStationStop;
    std::atomic<bool> Done{false};
};

TStationParts StationParts(std::vector<TPortChoice> choices, const TSessionSettings& settings,
                           TRunEvents& events, TFlashRecord* record) {
    TStationParts parts;
    parts.FindPorts = [choices = std::move(choices)] {
        std::vector<TPortInfo> ports;
        std::optional<EComPort> listError;
        try {
            ports = EnumComPorts();
        } catch (const EComPort& e) {
            listError = e;
        }
        TCandidates found = FindListeningPorts(choices, ports, SystemPathSearch());
        if (listError)
            found.Skipped.emplace_back(
                "", "the port list cannot be read: " +
                        PortFailureText(listError->Operation(), listError->Code(), {}));
        return found;
    };
    const long rate = settings.BitsPerSecond;
    parts.OpenListener = [rate](const std::string& port) {
        auto listener = std::make_unique<TAnnounceListener>(port, rate);
        listener->Open();
        return std::unique_ptr<TPortListener>(std::move(listener));
    };
    parts.RunSession = [&settings, &events,
                        record](const std::string& port, std::unique_ptr<TComPort> announced,
                                const TWantsImage& wantsImage, std::stop_token abort) {
        return RunSession(port, std::move(announced), settings, {NoSessionView(), events, record},
                          wantsImage, std::move(abort));
    };
    auto watch = std::make_shared<THotPlugWatch>();
    parts.AwaitChange = [watch](std::chrono::milliseconds timeout, std::stop_token stop) {
        const std::stop_callback wake(stop, [&watch] { watch->Wake(); });
        if (!stop.stop_requested())
            watch->WaitForChange(timeout);
    };
    return parts;
}

TStation::TStation(TStationOptions options, TStationParts parts, TStationEvents& events,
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
    const int status = ExitStatus();
    {
        // The last word: a stop request's tally that comes late must not follow it.
        std::lock_guard lock(FEventsMutex);
        FStopped = true;
        FEvents.Stopped(tally, status);
    }
    FRunEvents.RunFinished(status, tally.Flashed, tally.Failed);
    return status;
}

void TStation::StopListening() noexcept {
    const int uploading = Uploading();
    if (FStopListening.request_stop())
        TellStop(&TStationEvents::Stopping, uploading);
}

void TStation::Abort() noexcept {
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
        std::lock_guard lock(FEventsMutex);
        if (FStopped)
            return;
        if (uploading > 0)
            (FEvents.*event)(uploading);
        FEvents.Changed(Tally());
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
    for (const auto& [device, outcome] : FDevices) {
        tally.Flashed += outcome == TOutcome::Confirmed;
        tally.Failed += ExitStatusOf(outcome) != ExitConfirmed;
    }
    tally.Stopping = FStopListening.stop_requested();
    return tally;
}

int TStation::ExitStatus() const {
    std::lock_guard lock(FMutex);
    int status = ExitConfirmed;
    for (const auto& [device, outcome] : FDevices)
        status = std::max(status, ExitStatusOf(outcome));
    return status;
}

void TStation::Rescan() {
    {
        std::lock_guard lock(FMutex);
        FRescanDue = false;
    }
    const TCandidates candidates = FParts.FindPorts();
    for (const auto& [path, why] : candidates.Skipped)
        Note(path, {path.empty() ? why : "skipped: " + why, std::nullopt, {}});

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
                started.Thread = std::jthread([this, port, &started](std::stop_token stop) {
                    Watch(port, stop);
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
            const TPortErrorText text = DescribePortError(e, port);
            const bool held = e.Kind() == TPortErrorKind::Busy && !IsNetworkPortName(port);
            Note(port, {held ? (text.Holder.empty() ? "held by another program" : text.Holder) +
                                   ": left alone while it is"
                             : "cannot be opened: " + text.Failure,
                        e.Kind(), text.Holder});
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
            if (!listener->Listen(quiet, stop))
                return;
        } catch (const EComPort& e) {
            // The line went down while nobody was flashing it: unplugged, or a board reset.
            if (e.Kind() != TPortErrorKind::HungUp && e.Kind() != TPortErrorKind::Aborted)
                Note(port,
                     {"listening failed: " + DescribePortError(e, port).Failure, e.Kind(), {}});
            MarkAway(port);
            return;
        }
        {
            std::lock_guard lock(FMutex);
            ++FUploading;
        }
        Changed();
        const TSessionResult session = FParts.RunSession(
            port, listener->TakePort(),
            [this](const TDeviceRecord& record) { return WantsImage(record); }, FAbort.get_token());
        listener.reset();
        Count(session);
        FEvents.SessionEnded(session);
        Changed();
    }
}

bool TStation::WantsImage(const TDeviceRecord& record) const {
    std::lock_guard lock(FMutex);
    return FOptions.Reflash || FConfirmed.count(record.Info.Id) == 0;
}

void TStation::Count(const TSessionResult& session) {
    std::lock_guard lock(FMutex);
    --FUploading;
    const TOutcome outcome = session.Outcome();
    FPorts[session.Port] = {outcome, false};
    // A declined device was confirmed earlier in the run: that session stands for it.
    if (outcome == TOutcome::Declined)
        return;
    const std::string portKey = "port:" + session.Port;
    if (const auto device = session.Device()) {
        // A session on the same port that failed before the device said who it is was this
        // device's, or the one it replaced: the device's own last session counts.
        FDevices.erase(portKey);
        FDevices["id:" + DeviceIdText(device->Id)] = outcome;
        if (outcome == TOutcome::Confirmed)
            FConfirmed.insert(device->Id);
    } else {
        FDevices[portKey] = outcome;
    }
}

void TStation::Note(const std::string& port, const TPortSkip& note) {
    {
        std::lock_guard lock(FMutex);
        if (!FNoted.insert(port + "\n" + note.Reason).second)
            return;
    }
    FEvents.PortNote(port, note);
    if (!port.empty())
        FRunEvents.PortSkipped(port, note);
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
        FEvents.Changed(Tally());
}
