#include "Run.h"

#include "DeviceLog.h"
#include "Messages.h"
#include "Platform.h"
#include "StationPrinter.h"

#include "line/Candidates.h"
#include "line/Listen.h"
#include "line/Station.h"
#include "link/PortList.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

// A port to flash: open when its device has announced itself on it already.
struct TFlashRun::TAnnounced {
    std::string Port;
    std::unique_ptr<TComPort> Open;
};

// What listening on a filter's ports came to.
struct TFlashRun::TListening {
    std::vector<TAnnounced> Announced;                     // the device announced itself
    std::vector<std::string> Listened;                     // the ports that could be opened
    std::vector<std::pair<std::string, EComPort>> Refused; // those that could not, and why
};

TFlashRun::TFlashRun(TFlashOptions options, TOutput& output, TRunEvents& events)
    : FOptions(std::move(options)), FOutput(output), FEvents(events) {
    FSettings.BitsPerSecond = FOptions.BitsPerSecond;
    FSettings.WaitSeconds = FOptions.WaitSeconds;
    FSettings.Image = FOptions.Info ? std::string() : FOptions.Image;
    FSettings.Pad = FOptions.Pad;
}

TFlashRun::~TFlashRun() = default;

void TFlashRun::RequestStop() noexcept {
    // A station takes two: stop listening, then abort; any other run stops at once.
    if (++FStopRequests == 1)
        FStop.request_stop();
    else
        FAbort.request_stop();
}

int TFlashRun::Run() {
    if (!FOptions.Info) {
        // The same check as the upload's own, before any port is touched; the upload opens the
        // image again for itself.
        const TImageFile image = OpenImage(Utf8Path(FOptions.Image));
        if (!image.IsOpen()) {
            FOutput.Message(std::string(Program) + ": cannot read the image \"" + FOptions.Image +
                            "\": " + image.Problem);
            return ExitUsage;
        }
        // An upload that cannot put the whole image into the device is refused: scripts and
        // stations take a confirmed device for a flashed one.
        if (const std::string problem = ImageSizeProblem(FOptions.Image, image.Size, FOptions.Pad);
            !problem.empty()) {
            FOutput.Message(problem);
            return ExitUsage;
        }
        if (FOptions.Pad)
            if (const std::string note = ImagePaddingNote(FOptions.Image, image.Size);
                !note.empty())
                FOutput.Message(note);
        try {
            const std::uint64_t sent = FOptions.Pad ? PaddedSize(image.Size) : image.Size;
            FSettings.ImageSummary = TImageSummary{FOptions.Image, sent, sent - image.Size,
                                                   Sha256OfFile(Utf8Path(FOptions.Image))};
        } catch (const std::system_error& e) {
            FOutput.Message(std::string(Program) + ": cannot read the image \"" + FOptions.Image +
                            "\": " + e.code().message());
            return ExitUsage;
        }
    }
    if (!FOptions.RecordFile.empty()) {
        // Refused before any port is touched: a run whose record cannot be kept is not started.
        try {
            FRecord = std::make_unique<TFlashRecord>(Utf8Path(FOptions.RecordFile));
        } catch (const std::system_error& e) {
            FOutput.Message(std::string(Program) + ": cannot append to the flash record \"" +
                            FOptions.RecordFile + "\": " + e.code().message());
            return ExitUsage;
        }
        FSettings.Host = HostName();
    }

    int status = ExitConfirmed;
    if (FOptions.Station)
        status = RunStation();
    else if (FOptions.Filtered())
        status = RunFiltered();
    else
        status = RunNamed();
    if (FRecordLost)
        status = std::max<int>(status, ExitRecordMissing);
    return status;
}

int TFlashRun::RunNamed() {
    std::vector<TAnnounced> ports;
    for (const TPortChoice& choice : FOptions.Choices)
        ports.push_back({choice.Text, nullptr});
    return FlashPorts(std::move(ports));
}

int TFlashRun::RunFiltered() {
    std::vector<TPortInfo> machine;
    try {
        machine = EnumComPorts();
    } catch (const EComPort& e) {
        FOutput.Message(std::string(Program) + ": " +
                        PortFailureText(e.Operation(), e.Code(), std::string()));
    }
    const TCandidates candidates =
        FindListeningPorts(FOptions.Choices, machine, SystemPathSearch());
    for (const auto& [path, why] : candidates.Skipped)
        Note(path, {"left aside: " + why, std::nullopt, {}});
    if (candidates.Ports.empty()) {
        FOutput.Message(std::string(Program) + ": no serial port is taken by " +
                        JoinNames(FOptions.Ports) +
                        "\nhint: kivo-flash --list-ports shows the serial ports of this machine.");
        FEvents.RunFinished(ExitPortError, 0, 0, {TNothingFlashed::NoPort, {}});
        return ExitPortError;
    }

    TListening listening = ListenForAnnouncements(candidates.Ports);
    std::vector<TAnnounced>& announced = listening.Announced;
    if (FStop.stop_requested()) {
        FEvents.RunFinished(ExitInterrupted, 0, 0, {TNothingFlashed::Interrupted, {}});
        return ExitInterrupted;
    }
    if (listening.Listened.empty()) {
        // Not one port could be listened on: as with a port named, that is a port error, and
        // each says why (who holds it).
        for (const auto& [port, error] : listening.Refused) {
            const TPortErrorText text = DescribePortError(error, port);
            FOutput.Message(PortErrorMessage(port, text));
            FEvents.PortError(port, error, text);
        }
        FEvents.RunFinished(ExitPortError, 0, 0, {TNothingFlashed::NoPortFree, {}});
        return ExitPortError;
    }
    std::vector<std::string> announcedPorts;
    for (const TAnnounced& port : announced)
        announcedPorts.push_back(port.Port);
    if (announced.empty()) {
        FOutput.Message(std::string(Program) + ": no device announced itself");
        FOutput.Message(NoAnnouncementHint(listening.Listened, FOptions.WaitSeconds));
        FEvents.RunFinished(ExitFailed, 0, 0, {TNothingFlashed::NoAnnouncement, {}});
        return ExitFailed;
    }
    if (announced.size() > 1 && !FOptions.All) {
        FOutput.Message(std::string(Program) + ": " + std::to_string(announced.size()) +
                        " devices announced themselves, on " + JoinNames(announcedPorts) +
                        "; none was flashed.\nhint: name the one to flash with --port, or give "
                        "--all to flash every one.");
        FEvents.RunFinished(ExitUsage, 0, 0, {TNothingFlashed::SeveralAnnounced, announcedPorts});
        return ExitUsage;
    }
    for (const TAnnounced& port : announced)
        FOutput.Message(std::string(Program) + ": " + port.Port +
                        ": a bootloader announced itself");
    return FlashPorts(std::move(announced));
}

TFlashRun::TListening
TFlashRun::ListenForAnnouncements(const std::vector<std::string>& candidates) {
    using TClock = TAnnounceListener::TClock;
    // After the first announcement, the others have this long to be heard: the bootloaders of
    // boards powered up together announce within moments of each other.
    constexpr auto Gathering = std::chrono::seconds(ReplyWaitSeconds);

    std::vector<std::unique_ptr<TAnnounceListener>> listeners;
    for (const std::string& port : candidates)
        listeners.push_back(std::make_unique<TAnnounceListener>(port, FOptions.BitsPerSecond));

    // Every port is opened first, so that the run knows whether it can listen at all.
    TListening result;
    std::vector<std::optional<EComPort>> refused(listeners.size());
    {
        std::vector<std::thread> opening;
        for (std::size_t i = 0; i < listeners.size(); ++i)
            opening.emplace_back([&, i] {
                try {
                    listeners[i]->Open();
                } catch (const EComPort& e) {
                    refused[i] = e;
                }
            });
        for (std::thread& thread : opening)
            thread.join();
    }
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        if (refused[i])
            result.Refused.emplace_back(listeners[i]->Port(), *refused[i]);
        else
            result.Listened.push_back(listeners[i]->Port());
    }
    const std::size_t opened = result.Listened.size();
    if (opened > 0) {
        for (const auto& [port, error] : result.Refused) {
            const TPortErrorText text = DescribePortError(error, port);
            const bool busy = error.Kind() == TPortErrorKind::Busy;
            Note(port, {busy ? "left alone: " +
                                   (text.Holder.empty() ? "another program holds it" : text.Holder)
                             : "left aside: " + text.Failure,
                        error.Kind(), text.Holder});
        }
    }
    if (opened == 0 || FStop.stop_requested())
        return result;
    FOutput.Message(std::string(Program) + ": listening for a bootloader on " +
                    std::to_string(opened) + (opened == 1 ? " port" : " ports") + " for " +
                    std::to_string(FOptions.WaitSeconds) + " s");

    std::mutex mutex;
    std::condition_variable heard;
    std::vector<bool> announced(listeners.size(), false);
    std::optional<TClock::time_point> first;
    // Ends the listening: once enough was heard, or the run is stopped.
    std::stop_source enough;
    const std::stop_callback stopped(FStop.get_token(), [&] {
        enough.request_stop();
        heard.notify_all();
    });
    const auto until = TClock::now() + std::chrono::seconds(FOptions.WaitSeconds);
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        if (refused[i])
            continue;
        threads.emplace_back([&, i] {
            TAnnounceListener& listener = *listeners[i];
            bool came = false;
            try {
                came = listener.Listen(std::chrono::milliseconds(0), until, enough.get_token());
            } catch (const EComPort& e) {
                if (!FStop.stop_requested())
                    Note(listener.Port(),
                         {"left aside: " + DescribePortError(e, listener.Port()).Failure,
                          e.Kind(),
                          {}});
            }
            std::lock_guard lock(mutex);
            announced[i] = came;
            if (came && !first)
                first = TClock::now();
            heard.notify_all();
        });
    }
    {
        std::unique_lock lock(mutex);
        const auto over = [&] {
            return enough.stop_requested() || TClock::now() >= until ||
                   (first && TClock::now() >= *first + Gathering);
        };
        while (!over())
            heard.wait_until(lock, first ? std::min(until, *first + Gathering) : until);
    }
    enough.request_stop();
    threads.clear();
    for (std::size_t i = 0; i < listeners.size(); ++i)
        if (announced[i])
            result.Announced.push_back({listeners[i]->Port(), listeners[i]->TakePort()});
    return result;
}

int TFlashRun::FlashPorts(std::vector<TAnnounced> ports) {
    std::size_t width = 0;
    for (const TAnnounced& port : ports)
        width = std::max(width, port.Port.size());
    const bool prefixed = ports.size() > 1;
    std::vector<std::unique_ptr<TDeviceLog>> logs;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const std::string prefix =
            prefixed ? PadRight("[" + ports[i].Port + "]", width + 3) : std::string();
        logs.push_back(std::make_unique<TDeviceLog>(FOutput, static_cast<int>(i), prefix,
                                                    FOptions.WaitSeconds));
    }
    FResults.assign(ports.size(), TSessionResult{});
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < ports.size(); ++i)
            threads.emplace_back([this, i, &logs, &ports] {
                FResults[i] = RunSession(ports[i].Port, std::move(ports[i].Open), FSettings,
                                         {*logs[i], FEvents, FRecord.get()}, {}, FStop.get_token());
            });
    }

    int status = ExitConfirmed, confirmed = 0;
    std::vector<std::string> unannounced;
    for (const TSessionResult& session : FResults) {
        const TOutcome outcome = session.Outcome();
        status = std::max(status, ExitStatusOf(outcome));
        confirmed += ExitStatusOf(outcome) == ExitConfirmed;
        for (const std::string& message : SessionMessages(session))
            FOutput.Message(message);
        if (!session.RecordLost.empty())
            FRecordLost = true;
        if (outcome == TOutcome::NoAnnouncement)
            unannounced.push_back(session.Port);
    }
    if (FResults.size() > 1) {
        FOutput.Print("");
        for (const std::string& line : SummaryLines(FResults))
            FOutput.Print(line);
    } else if (FResults.size() == 1 && FResults[0].ExitStatus() == ExitFailed) {
        FOutput.Message(std::string(Program) + ": " +
                        (FOptions.Info ? "no device information" : "the upload failed") + " (" +
                        OutcomeText(FResults[0].Outcome()) + ")");
    }
    if (!unannounced.empty())
        FOutput.Message(NoAnnouncementHint(unannounced, FOptions.WaitSeconds));
    FEvents.RunFinished(status, confirmed, static_cast<int>(FResults.size()) - confirmed);
    return status;
}

int TFlashRun::RunStation() {
    TStationOptions options;
    options.Reflash = FOptions.Reflash;
    TStationPrinter printer(FOutput);
    TStation station(options, StationParts(FOptions.Choices, FSettings, FEvents, FRecord.get()),
                     printer, FEvents, FStop.get_token(), FAbort.get_token());
    FOutput.Message(std::string(Program) + ": station on " + JoinNames(FOptions.Ports) +
                    ": flashing every device that announces itself; Ctrl-C stops");
    const int status = station.Run();
    if (printer.RecordLost())
        FRecordLost = true;
    return status;
}

void TFlashRun::Note(const std::string& port, const TPortSkip& skip) {
    FOutput.Message(std::string(Program) + ": " + port + ": " + skip.Reason);
    FEvents.PortSkipped(port, skip);
}
