// The production line's parts made up by a test, for the one-shot run and the station in-process:
// lines that come and go, are held or never answer, and announce at once or when the test says;
// boards whose sessions end as the test says; hot-plug events the test gives; a clock that moves
// only when the test moves it; and a file system of the test's own for the patterns. Nothing
// waits for time: every Await* waits for the run to get there, and fails after Patience.
#pragma once

#include "line/LineParts.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace kivo_test {

// How long a step may take before the test fails, not hangs.
constexpr auto Patience = std::chrono::seconds(10);

// A file system of the test's own: the paths that exist, and what each is.
class TFakePaths final : public TPathSearch {
public:
    std::vector<std::string> Glob(const std::string& pattern) const override;
    // A "*" at the end takes any rest; otherwise the text itself.
    bool Matches(const std::string& pattern, const std::string& text) const override;
    std::optional<TPortNoteKind> NotASerialLine(const std::string& path) const override;
    std::string Resolved(const std::string& path) const override;

    std::map<std::string, std::string> Paths; // path: "tty", "dir" or "file"
    std::map<std::string, std::string> Links; // path: where it leads
};

// A board behind a fake line.
struct TFakeBoard {
    std::uint32_t Id = 0;
    // How its session ends: PortFailed (its line fails before it says who it is), NoAnnouncement
    // or NoReady before its record; any other after its record, once the run's check took it.
    TUploadEnd End = TUploadEnd::Confirmed;
    // How the sessions after its first end, in turn (the last of them again after that); all as
    // End when empty.
    std::vector<TUploadEnd> Later = {};
    bool Hangs = false; // its session runs until stopped
    // Its session ends at the abort, and the abort's request returns only once the run has
    // counted that end: the request meets the session's end at its worst.
    bool EndsAtAbort = false;
    std::uint8_t HardwareVersion = 0x03; // what its record says
    // No serial number is left for it: its session declines it once the run's check took it (as
    // a stamped image's draw does).
    bool NoSerialLeft = false;
    bool RecordLost = false;     // its first session's flash record line cannot be written
    std::size_t RecordBytes = 8; // of its record that come: fewer than 4 hold no identifier
};

// A line behind a port.
struct TFakeLine {
    bool Announces = false;  // its board announces at once whenever it is listened on
    std::string Holder = {}; // held by another program while not empty
    bool Directory = false;  // a directory, not a line: a pattern finds it and passes it over
    bool Present = true;
    bool Missing = false;        // listed, as a named port is, but not there when opened
    bool LooksUpForEver = false; // its open never ends but by the stop (a name server down)
    bool Unreachable = false;    // a device server that does not answer
    TFakeBoard Board = {};
};

class TFakeLineParts {
public:
    using TTime = TLineParts::TClock::time_point;

    explicit TFakeLineParts(std::map<std::string, TFakeLine> lines = {});
    virtual ~TFakeLineParts() = default;
    TFakeLineParts(const TFakeLineParts&) = delete;
    TFakeLineParts& operator=(const TFakeLineParts&) = delete;

    // The parts over the lines. The ports to listen on: those choices take of the lines' names,
    // or every present line without choices.
    TLineParts Parts(std::vector<TPortChoice> choices = {});

    // ---- The lines, and the hot-plug events that tell of a change
    void AddPort(const std::string& port, TFakeBoard board);
    void SetBoard(const std::string& port, TFakeBoard board);
    void SetHolder(const std::string& port, std::string holder);
    void SetLooksUpForEver(const std::string& port);
    void SetMissing(const std::string& port, bool missing);
    void SetUnreachable(const std::string& port, bool unreachable);
    // The port goes away under its listener, as an adapter pulled out; returns once the
    // listener has seen it go.
    void Unplug(const std::string& port);
    void PlugBackIn(const std::string& port);
    // A hot-plug event, and the rescan it brings: returns once the run has looked.
    void HotPlugAndRescan();
    int HotPlugsTaken();

    // ---- Listening
    // Waits until the run listens on port, then has its board announce itself there.
    void Announce(const std::string& port);
    // Waits until the run listens on port.
    void AwaitListening(const std::string& port);
    // Waits until count listens have begun, on any ports.
    void AwaitListening(std::size_t count);
    // How quiet each listen on port asked the line to be first.
    std::vector<std::chrono::milliseconds> Quiet(const std::string& port);
    // Waits until the run has begun to listen on port count times, and gives Quiet(port).
    std::vector<std::chrono::milliseconds> AwaitListens(const std::string& port, std::size_t count);
    int Opens(const std::string& port);
    // Waits until port's listener was tried count times.
    void AwaitOpens(const std::string& port, int count);
    // The ports whose listeners were tried, with how often.
    std::map<std::string, int> Opened();

    // ---- Sessions
    // Waits until a session is under way.
    void AwaitSession();
    // Waits until count sessions are under way at once (ones that hang until aborted).
    void AwaitUploading(int count);
    // Waits until a session that ends at the abort waits for it.
    void AwaitSessionAwaitingAbort();
    std::size_t SessionsRun();

    // ---- The clock
    // Waits until the run waits for deadline, then moves the clock there.
    void AdvanceWhenWaitingFor(TTime deadline);

    // ---- What the run told of, as its events hand it to Ended and Notes
    // Waits until count sessions have ended.
    void AwaitSessions(std::size_t count);
    // The ended sessions as "PORT OUTCOME".
    std::vector<std::string> Outcomes();
    // Waits until the run has given a note of kind on port.
    void AwaitNote(const std::string& port, TPortNoteKind kind);
    std::size_t NotesOf(const std::string& port, TPortNoteKind kind) const;
    std::mutex& Mutex() { return FMutex; }

    std::multiset<std::string> Sessions;              // the ports sessions ran on
    std::map<std::string, std::vector<int>> Attempts; // each session's attempt, by port
    std::vector<TSessionResult> Ended;                // as the run told of them
    std::vector<TPortNote> Notes;                     // likewise

protected:
    // For the run's events: each under the lock, waking the waits.
    void TellEnded(const TSessionResult& session);
    void TellNote(const TPortNote& note);

    std::mutex FMutex;
    std::condition_variable_any FChanged;

private:
    // A line and what became of it.
    struct TLineState {
        TFakeLine Line;
        enum class TEvent { Announce, Gone };
        std::deque<TEvent> Events;
        bool Listening = false;
        std::vector<std::chrono::milliseconds> Quiet; // each listen's quiet first
        int Opens = 0;                                // its listener's opens tried
    };
    class TListener;

    TCandidates FindPorts(const std::vector<TPortChoice>& choices);
    std::unique_ptr<TPortListener> OpenListener(const std::string& port, std::stop_token stop);
    TSessionResult Session(const std::string& port, const TBoardCheck& check, int attempt,
                           const std::stop_token& abort);

    std::map<std::string, TLineState> FLines;
    bool FHotPlug = true;
    int FRescans = 0;       // the ports looked for
    int FHotPlugsTaken = 0; // hot-plug events the run woke up for
    std::size_t FListens = 0;
    bool FAbortSeen = false;
    bool FAwaitingAbort = false; // a session that ends at the abort waits for it
    int FUploading = 0;
    TTime FNow{};
    std::optional<TTime> FWaitingUntil;
    std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> FKept;
};

} // namespace kivo_test
