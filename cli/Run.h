// One run of kivo-flash: the image and record checks, then the production line's one-shot run
// (every port named, or the devices that announce themselves on the ports the filters take) or
// its station, drawn for people on a TOutput. The work is the line's (src/line).
#pragma once

#include "CommandLine.h"
#include "Output.h"

#include "line/Events.h"
#include "line/FlashRecord.h"
#include "line/Session.h"

#include <atomic>
#include <memory>
#include <stop_token>

class TFlashRun {
public:
    // People's output goes to output, the events for scripts to events. Without a record file,
    // the record's lines go to recordLines when given (the station's page keeps them).
    TFlashRun(TFlashOptions options, TOutput& output, TRunEvents& events = NoRunEvents(),
              TRecordLines* recordLines = nullptr);
    ~TFlashRun();
    TFlashRun(const TFlashRun&) = delete;
    TFlashRun& operator=(const TFlashRun&) = delete;

    // Runs every upload to its end, and returns the exit status. With --check, or
    // --write-recipe, shows what the run would do (writing the recipe first) and touches no port.
    int Run();
    // Ends every upload under way at once, releasing its port and image; each says it was
    // interrupted. A station stops listening at the first request and aborts its uploads at
    // the second. Thread-safe; may come before or during Run.
    void RequestStop() noexcept;

private:
    // Checks the image and opens the record before any port is touched; the exit status when
    // the run cannot start.
    std::optional<int> Prepare();
    // The image's part of it (CheckImage), which keeps its summary; the exit status when it is
    // refused.
    std::optional<int> PrepareImage();
    // Shows what the recipe's run would do (--check).
    int RunCheck();
    // Writes the command line's set-up as a recipe (--write-recipe).
    int RunWriteRecipe();
    int RunOneShot();
    int RunStation();

    TFlashOptions FOptions;
    TOutput& FOutput;
    TRunEvents& FEvents;
    TRecordLines* FRecordLines;
    std::unique_ptr<TFlashRecord> FRecord;
    TSessionSettings FSettings;
    std::atomic<int> FStopRequests{0};
    std::stop_source FStop;  // the first request: every run stops at once, a station listening
    std::stop_source FAbort; // the second: a station's uploads are aborted
};
