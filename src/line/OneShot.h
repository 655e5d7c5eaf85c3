// A one-shot run: every port named is flashed, or the ports the filters take are listened on
// and the devices that announce themselves there are flashed (one, or every one with --all),
// each in a session of its own, all at once; then the run is over. It reports to a
// TOneShotEvents, which a front end draws, and to the run's events for scripts; it prints
// nothing itself.
#pragma once

#include "Events.h"
#include "LineParts.h"
#include "Outcome.h"

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

struct TOneShotOptions {
    std::vector<TPortChoice> Choices;
    bool All = false; // filters: flash every device that announces itself, not only one
    int WaitSeconds = AnnounceWaitSeconds; // how long the filters' ports are listened on
    // After the first announcement, how long the others have to be heard: the bootloaders of
    // boards powered up together announce within moments of each other.
    std::chrono::milliseconds Gathering{std::chrono::seconds(ReplyWaitSeconds)};
    TBoardCheck Check; // which boards get the image; every one when empty
    // A failed upload (IsRetryable) is followed by a new session, which waits for the
    // bootloader to announce itself again, up to this many times.
    int Retries = 0;
    TRunStart Start; // told to the run's events
};

// How a one-shot run ended.
struct TOneShotEnd {
    TNothingFlashed Why; // why nothing was flashed, when that is so
    // The filters' ports listened on, and those refused when not one could be listened on.
    std::vector<std::string> Listened;
    std::vector<TPortNote> Refused;
    std::vector<TSessionResult> Sessions; // each port's last, in the order of the ports
    TRunTotals Totals;
};

// What a one-shot run tells its front end.
class TOneShotEvents {
public:
    virtual ~TOneShotEvents() = default;
    // A port left aside or alone; each once.
    virtual void PortNote(const TPortNote& /*note*/) {}
    // The filters' ports that could be opened are listened on for waitSeconds.
    virtual void Listening(const std::vector<std::string>& /*ports*/, int /*waitSeconds*/) {}
    // The devices on ports are flashed now, one session each; announced: their bootloaders
    // announced themselves on the filters' ports. Returns each session's view, in the order of
    // ports, which the front end keeps until Finished.
    virtual std::vector<TSessionView*> Flashing(const std::vector<std::string>& ports,
                                                bool announced) = 0;
    // The upload on port failed as failed says: it is tried again, as attempt of attempts.
    virtual void Retrying(const TSessionResult& /*failed*/, int /*attempt*/, int /*attempts*/) {}
    virtual void Finished(const TOneShotEnd& /*end*/) {}
};

class TOneShotRun {
public:
    TOneShotRun(TOneShotOptions options, TLineParts parts, TOneShotEvents& events,
                TRunEvents& runEvents, std::stop_token stop);
    TOneShotRun(const TOneShotRun&) = delete;
    TOneShotRun& operator=(const TOneShotRun&) = delete;

    // Runs to the end and returns the exit status: the worst of the sessions' (at least
    // ExitRecordMissing after a lost record line), or why nothing was flashed.
    int Run();

private:
    struct TAnnounced;
    struct TListening;
    int RunFiltered();
    // Listens on ports until one announces itself (and Gathering longer for the others),
    // WaitSeconds have passed, every listener has ended, or the run is stopped.
    TListening Listen(const std::vector<std::string>& ports);
    int Flash(std::vector<TAnnounced> ports, bool announced);
    int Finish(TOneShotEnd end);
    int NothingFlashed(TNothingFlashed::TReason reason, int status, TOneShotEnd end = {});
    void Note(const TPortNote& note);

    const TOneShotOptions FOptions;
    const TLineParts FParts;
    TOneShotEvents& FEvents;
    TRunEvents& FRunEvents;
    const std::stop_token FStop;
    TNotesGiven FNoted;
};
