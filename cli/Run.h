// One run of kivo-flash: the image and record checks, then an upload into every port named, into
// the devices that announce themselves on the ports the filters take, or, as a station, into
// every device that announces itself until the run is stopped. The work is the production line's
// (src/line); this draws it for people on a TOutput.
#pragma once

#include "CommandLine.h"
#include "Output.h"

#include "line/Events.h"
#include "line/FlashRecord.h"
#include "line/Session.h"

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

class TFlashRun {
public:
    // People's output goes to output, the events for scripts to events.
    TFlashRun(TFlashOptions options, TOutput& output, TRunEvents& events = NoRunEvents());
    ~TFlashRun();
    TFlashRun(const TFlashRun&) = delete;
    TFlashRun& operator=(const TFlashRun&) = delete;

    // Runs every upload to its end; with several devices, then writes the summary. Returns the
    // exit status.
    int Run();
    // Ends every upload under way at once, releasing its port and image; each says it was
    // interrupted. A station stops listening at the first request and aborts its uploads at
    // the second. Thread-safe; may come before or during Run.
    void RequestStop() noexcept;

    // The devices' sessions of a run of named or filtered ports, in the order of their ports.
    const std::vector<TSessionResult>& Results() const noexcept { return FResults; }

private:
    struct TAnnounced;
    struct TListening;
    int RunNamed();
    int RunFiltered();
    int RunStation();
    // Listens on candidates until one announces itself (and a second for others), --wait has
    // passed, or the run is stopped.
    TListening ListenForAnnouncements(const std::vector<std::string>& candidates);
    // Flashes the devices on ports in parallel; an open port is one its device announced on.
    int FlashPorts(std::vector<TAnnounced> ports);
    void Note(const std::string& port, const TPortSkip& skip);

    TFlashOptions FOptions;
    TOutput& FOutput;
    TRunEvents& FEvents;
    std::unique_ptr<TFlashRecord> FRecord;
    TSessionSettings FSettings;
    std::vector<TSessionResult> FResults;
    std::atomic<bool> FRecordLost{false};
    std::atomic<int> FStopRequests{0};
    std::stop_source FStop;  // the first request: every run stops at once, a station listening
    std::stop_source FAbort; // the second: a station's uploads are aborted
};
