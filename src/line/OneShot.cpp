#include "OneShot.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

// A port to flash: open when its device has announced itself on it already.
struct TOneShotRun::TAnnounced {
    std::string Port;
    std::unique_ptr<TComPort> Open;
};

// What listening on the filters' ports came to.
struct TOneShotRun::TListening {
    std::vector<TAnnounced> Announced; // the device announced itself
    std::vector<std::string> Listened; // the ports that could be opened
    std::vector<TPortNote> Refused;    // those that could not, and why
};

TOneShotRun::TOneShotRun(TOneShotOptions options, TLineParts parts, TOneShotEvents& events,
                         TRunEvents& runEvents, std::stop_token stop)
    : FOptions(std::move(options)), FParts(std::move(parts)), FEvents(events),
      FRunEvents(runEvents), FStop(std::move(stop)) {
}

int TOneShotRun::Run() {
    FRunEvents.RunStarted(FOptions.Start);
    const bool filtered = std::any_of(FOptions.Choices.begin(), FOptions.Choices.end(),
                                      [](const TPortChoice& choice) { return choice.IsFilter(); });
    if (filtered)
        return RunFiltered();
    std::vector<TAnnounced> ports;
    for (const TPortChoice& choice : FOptions.Choices)
        ports.push_back({choice.Text, nullptr});
    return Flash(std::move(ports), false);
}

int TOneShotRun::RunFiltered() {
    const TCandidates candidates = FParts.FindPorts();
    for (const TPortNote& note : candidates.Skipped)
        Note(note);
    if (candidates.Ports.empty())
        return NothingFlashed(TNothingFlashed::NoPort, ExitPortError);

    TListening listening = Listen(candidates.Ports);
    TOneShotEnd end;
    end.Listened = listening.Listened;
    if (FStop.stop_requested())
        return NothingFlashed(TNothingFlashed::Interrupted, ExitInterrupted, std::move(end));
    if (listening.Listened.empty()) {
        // Not one port could be listened on: as with a port named, that is a port error, and
        // each says why (who holds it).
        for (const TPortNote& refused : listening.Refused)
            FRunEvents.PortError(refused.Port, *refused.Error,
                                 DescribePortError(*refused.Error, refused.Port));
        end.Refused = std::move(listening.Refused);
        return NothingFlashed(TNothingFlashed::NoPortFree, ExitPortError, std::move(end));
    }
    std::vector<TAnnounced>& announced = listening.Announced;
    if (announced.empty())
        return NothingFlashed(TNothingFlashed::NoAnnouncement, ExitFailed, std::move(end));
    if (announced.size() > 1 && !FOptions.All) {
        for (const TAnnounced& port : announced)
            end.Why.Announced.push_back(port.Port);
        return NothingFlashed(TNothingFlashed::SeveralAnnounced, ExitUsage, std::move(end));
    }
    return Flash(std::move(announced), true);
}

TOneShotRun::TListening TOneShotRun::Listen(const std::vector<std::string>& ports) {
    using TTime = TLineParts::TClock::time_point;
    // Every port is opened first, so that the run knows whether it can listen at all.
    std::vector<std::unique_ptr<TPortListener>> listeners(ports.size());
    std::vector<std::optional<EComPort>> refused(ports.size());
    {
        std::vector<std::jthread> opening;
        for (std::size_t i = 0; i < ports.size(); ++i)
            opening.emplace_back([&, i] {
                try {
                    listeners[i] = FParts.OpenListener(ports[i], FStop);
                } catch (const EComPort& e) {
                    refused[i] = e;
                }
            });
    }
    TListening result;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (refused[i])
            result.Refused.push_back(OpenRefusedNote(ports[i], *refused[i]));
        else
            result.Listened.push_back(ports[i]);
    }
    if (result.Listened.empty() || FStop.stop_requested())
        return result;
    for (const TPortNote& note : result.Refused)
        Note(note);
    FEvents.Listening(result.Listened, FOptions.WaitSeconds);

    std::mutex mutex;
    std::vector<bool> announced(ports.size(), false);
    std::size_t ended = 0;      // listeners that have returned
    bool over = false;          // announcements from now on come too late
    std::optional<TTime> first; // when the first announcement came
    std::stop_source wake;      // ends the wait under way: a listener returned
    std::stop_source enough;    // ends the listeners
    const TTime until = FParts.Now() + std::chrono::seconds(FOptions.WaitSeconds);
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (!listeners[i])
            continue;
        FRunEvents.Listening(ports[i]);
        threads.emplace_back([&, i] {
            bool came = false;
            try {
                came = listeners[i]->Listen(std::chrono::milliseconds(0), enough.get_token());
            } catch (const EComPort& e) {
                if (!FStop.stop_requested())
                    Note({TPortNoteKind::ListeningFailed, ports[i], e});
            }
            std::lock_guard lock(mutex);
            // One heard after the run stopped listening is too late: its port may be aborted.
            if (came && !over) {
                announced[i] = true;
                if (!first)
                    first = FParts.Now();
            }
            ++ended;
            wake.request_stop();
        });
    }
    const std::stop_callback stopped(FStop, [&] {
        std::lock_guard lock(mutex);
        wake.request_stop();
    });
    for (;;) {
        TTime deadline;
        std::stop_token woken;
        {
            std::lock_guard lock(mutex);
            const TTime now = FParts.Now();
            deadline = first ? std::min(until, *first + FOptions.Gathering) : until;
            if (FStop.stop_requested() || now >= deadline || ended == threads.size()) {
                over = true;
                break;
            }
            if (wake.stop_requested())
                wake = std::stop_source();
            woken = wake.get_token();
        }
        FParts.AwaitUntil(deadline, woken);
    }
    enough.request_stop();
    threads.clear();
    for (std::size_t i = 0; i < ports.size(); ++i)
        if (announced[i])
            result.Announced.push_back({ports[i], listeners[i]->TakePort()});
    return result;
}

int TOneShotRun::Flash(std::vector<TAnnounced> ports, bool announced) {
    std::vector<std::string> names;
    for (const TAnnounced& port : ports)
        names.push_back(port.Port);
    const std::vector<TSessionView*> views = FEvents.Flashing(names, announced);
    TOneShotEnd end;
    end.Sessions.assign(ports.size(), TSessionResult{});
    // Whether a port's sessions lost a record line: any of them, not only its last.
    std::vector<char> lost(ports.size(), 0);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < ports.size(); ++i)
            threads.emplace_back([this, i, &end, &ports, &views, &lost] {
                const int attempts = FOptions.Retries + 1;
                TSessionResult session = FParts.RunSession(ports[i].Port, std::move(ports[i].Open),
                                                           *views.at(i), FOptions.Check, 1, FStop);
                lost[i] = session.RecordLost.has_value();
                for (int attempt = 2; attempt <= attempts && IsRetryable(session.Outcome()) &&
                                      !FStop.stop_requested();
                     ++attempt) {
                    FEvents.Retrying(session, attempt, attempts);
                    session = FParts.RunSession(ports[i].Port, nullptr, *views.at(i),
                                                FOptions.Check, attempt, FStop);
                    lost[i] = lost[i] || session.RecordLost.has_value();
                }
                end.Sessions[i] = std::move(session);
            });
    }
    std::vector<TSessionEnd> ends;
    bool recordLost = false;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        ends.push_back(EndOf(end.Sessions[i]));
        recordLost = recordLost || lost[i] != 0;
    }
    end.Totals = TotalsOf(ends, recordLost);
    return Finish(std::move(end));
}

int TOneShotRun::NothingFlashed(TNothingFlashed::TReason reason, int status, TOneShotEnd end) {
    end.Why.Reason = reason;
    end.Totals.ExitStatus = status;
    return Finish(std::move(end));
}

int TOneShotRun::Finish(TOneShotEnd end) {
    FRunEvents.RunFinished(end.Totals, end.Why);
    FEvents.Finished(end);
    return end.Totals.ExitStatus;
}

void TOneShotRun::Note(const TPortNote& note) {
    if (!FNoted.First(note))
        return;
    FEvents.PortNote(note);
    FRunEvents.PortSkipped(note);
}
