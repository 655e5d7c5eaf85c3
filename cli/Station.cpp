#include "Station.h"

#include "HotPlug.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr int StatusRow = 0; // the station's one live row on a terminal

std::string Pad(std::string text, std::size_t width) {
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

std::string Plural(int count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

} // namespace

// One candidate port and the thread that listens on it and runs its devices' sessions.
struct TStation::TWorker {
    explicit TWorker(std::string port) : Port(std::move(port)) {}
    const std::string Port;
    // Set when the port is no longer a candidate, or the station stops: listen no more.
    std::atomic<bool> StopListening{false};
    std::atomic<bool> Done{false};
    std::thread Thread;
};

TStation::TStation(TStationOptions options, TOutput& output, TRunEvents& events,
                   TRunSession runSession, TListPorts listPorts, const TPathSearch& paths)
    : FOptions(std::move(options)), FOutput(output), FEvents(events),
      FRunSession(std::move(runSession)), FListPorts(std::move(listPorts)), FPaths(paths) {
}

TStation::~TStation() {
    RequestStop();
    RequestStop();
    for (auto& [port, worker] : FWorkers)
        if (worker->Thread.joinable())
            worker->Thread.join();
}

int TStation::Run() {
    THotPlugWatch watch;
    {
        std::lock_guard lock(FMutex);
        FWakeWatch = [&watch] { watch.Wake(); };
    }
    while (FStopRequests == 0) {
        Rescan();
        ShowStatus();
        watch.WaitForChange(FOptions.Rescan);
    }
    std::vector<TWorker*> workers;
    {
        std::lock_guard lock(FMutex);
        for (auto& [port, worker] : FWorkers)
            workers.push_back(worker.get());
    }
    for (TWorker* worker : workers)
        if (worker->Thread.joinable())
            worker->Thread.join();
    {
        std::lock_guard lock(FMutex);
        FWakeWatch = nullptr;
        FWorkers.clear();
    }
    // The live tally gives way to the final one.
    if (FOutput.IsTerminal())
        FOutput.Remove(StatusRow);
    FOutput.Print("Station stopped: " + Plural(FFlashed, "device", "devices") + " flashed, " +
                  std::to_string(FFailed) + " failed");
    FEvents.RunFinished(FWorst, FFlashed, FFailed);
    return FWorst;
}

void TStation::RequestStop() noexcept {
    const int requests = ++FStopRequests;
    std::function<void()> wakeWatch;
    int uploading = 0;
    {
        std::lock_guard lock(FMutex);
        for (auto& [port, worker] : FWorkers)
            worker->StopListening = true;
        wakeWatch = FWakeWatch;
        uploading = FUploading;
    }
    FWake.notify_all();
    if (wakeWatch)
        wakeWatch();
    if (uploading == 0)
        return;
    const bool one = uploading == 1;
    if (requests == 1) {
        FOutput.Message(std::string("kivo-flash: stopping once ") +
                        (one ? "the upload under way ends"
                             : "the " + std::to_string(uploading) + " uploads under way end") +
                        ", so that no board is left half-written; Ctrl-C again aborts " +
                        (one ? "it" : "them"));
        ShowStatus();
    } else if (requests == 2) {
        FAbort = true;
        FOutput.Message(
            std::string("kivo-flash: aborting ") +
            (one ? "the upload under way: its device is"
                 : "the " + std::to_string(uploading) + " uploads under way: their devices are") +
            " left without a whole image");
    }
}

void TStation::Rescan() {
    std::vector<TPortInfo> ports;
    try {
        ports = FListPorts();
    } catch (const EComPort& e) {
        Note("", {"the port list cannot be read: " +
                      PortFailureText(e.Operation(), e.Code(), std::string()),
                  e.Kind(),
                  {}});
    }
    const TCandidates candidates = FindListeningPorts(FOptions.Choices, ports, FPaths);
    for (const auto& [path, why] : candidates.Skipped)
        Note(path, {"skipped: " + why, std::nullopt, {}});

    std::lock_guard lock(FMutex);
    for (auto it = FWorkers.begin(); it != FWorkers.end();) {
        TWorker& worker = *it->second;
        const bool candidate = std::find(candidates.Ports.begin(), candidates.Ports.end(),
                                         worker.Port) != candidates.Ports.end();
        if (!candidate)
            worker.StopListening = true; // the station holds a port only while it is taken
        if (worker.Done) {
            worker.Thread.join();
            it = FWorkers.erase(it);
        } else {
            ++it;
        }
    }
    if (FStopRequests > 0)
        return;
    for (const std::string& port : candidates.Ports) {
        if (FWorkers.count(port) > 0)
            continue;
        auto worker = std::make_unique<TWorker>(port);
        TWorker& started = *worker;
        FWorkers.emplace(port, std::move(worker));
        started.Thread = std::thread([this, &started] {
            Watch(started);
            started.Done = true;
        });
    }
}

void TStation::Watch(TWorker& worker) {
    bool awaitQuiet = false; // the last device is done with: wait until the line goes quiet
    while (!worker.StopListening) {
        TAnnounceListener listener(worker.Port, FOptions.BitsPerSecond);
        try {
            listener.Open();
        } catch (const EComPort& e) {
            // A port that went away ends its watch; the next rescan finds it if it comes back.
            if (e.Kind() == TPortErrorKind::NotFound || e.Kind() == TPortErrorKind::HungUp)
                return;
            const TPortErrorText text = DescribePortError(e, worker.Port);
            Note(worker.Port,
                 {e.Kind() == TPortErrorKind::Busy
                      ? (text.Holder.empty() ? "held by another program" : text.Holder) +
                            ": left alone while it is"
                      : "cannot be opened: " + text.Failure,
                  e.Kind(), text.Holder});
            std::unique_lock lock(FMutex);
            FWake.wait_for(lock, FOptions.Rescan, [&] { return worker.StopListening.load(); });
            continue;
        }
        try {
            if (awaitQuiet &&
                !listener.AwaitQuiet(FOptions.QuietBetweenDevices, worker.StopListening))
                return;
            awaitQuiet = false;
            if (!listener.Listen(TAnnounceListener::TClock::time_point::max(),
                                 worker.StopListening))
                return;
        } catch (const EComPort& e) {
            // The line went down while nobody was flashing it: unplugged, or a board reset.
            if (e.Kind() != TPortErrorKind::HungUp && e.Kind() != TPortErrorKind::Aborted)
                Note(worker.Port, {"listening failed: " + DescribePortError(e, worker.Port).Failure,
                                   e.Kind(),
                                   {}});
            return;
        }
        {
            std::lock_guard lock(FMutex);
            ++FUploading;
        }
        ShowStatus();
        const TStationResult result = FRunSession(
            listener, [this](const TDeviceRecord& record) { return WantsImage(record); }, FAbort);
        {
            std::lock_guard lock(FMutex);
            --FUploading;
        }
        Report(worker.Port, result);
        ShowStatus();
        awaitQuiet = result.End == TUploadEnd::Confirmed || result.End == TUploadEnd::Declined;
    }
}

bool TStation::WantsImage(const TDeviceRecord& record) {
    std::lock_guard lock(FMutex);
    return FOptions.Reflash || FConfirmed.count(record.Info.Id) == 0;
}

void TStation::Report(const std::string& port, const TStationResult& result) {
    const std::string id = result.Device ? DeviceIdText(result.Device->Id) : "--------";
    if (result.End == TUploadEnd::Declined) {
        FOutput.Print(Pad(port, 12) + " " + id + "  " + Pad("declined", 16) +
                      "flashed earlier in this run (--reflash)");
        return;
    }
    {
        std::lock_guard lock(FMutex);
        if (result.Status == 0) {
            ++FFlashed;
            if (result.Device)
                FConfirmed.insert(result.Device->Id);
        } else {
            ++FFailed;
        }
        FWorst = std::max(FWorst, result.Status);
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%6.1f s", result.Seconds);
    FOutput.Print(Pad(port, 12) + " " + id + "  " + Pad(result.Outcome, 16) + seconds);
}

void TStation::ShowStatus() {
    if (!FOutput.IsTerminal())
        return;
    int watching = 0, uploading = 0;
    {
        std::lock_guard lock(FMutex);
        watching = static_cast<int>(FWorkers.size());
        uploading = FUploading;
    }
    const char* const stop = FStopRequests == 0 ? " (Ctrl-C stops)" : " (stopping)";
    FOutput.ReplaceLast(StatusRow, "Station: " + Plural(watching, "port", "ports") + ", " +
                                       std::to_string(uploading) + " uploading; " +
                                       std::to_string(FFlashed) + " flashed, " +
                                       std::to_string(FFailed) + " failed" + stop);
}

void TStation::Note(const std::string& port, const TPortSkip& skip) {
    {
        std::lock_guard lock(FMutex);
        if (!FNoted.insert(port + "\n" + skip.Reason).second)
            return;
    }
    FOutput.Message("kivo-flash: " + (port.empty() ? "" : port + ": ") + skip.Reason);
    if (!port.empty())
        FEvents.PortSkipped(port, skip);
}
