/*
 * Stands in for serial lines, hot-plug events and the clock, so that a run over many ports can be
 * tested without devices. Parts() hands the run callbacks that read scripted line states; the test
 * changes those states and waits for the run to reach a given point. Both sides share the state
 * under FMutex and wake each other through FChanged, so a change that a waiter depends on must be
 * followed by a notify. What the run reports comes back through TellEnded and TellNote, which the
 * Await methods and Outcomes read.
 */
#include "FakeLineParts.h"

#include "DeviceRecords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

namespace kivo_test {

std::vector<std::string> TFakePaths::Glob(const std::string& pattern) const {
    std::vector<std::string> found;
    for (const auto& [path, what] : Paths)
        if (Matches(pattern, path))
            found.push_back(path);
    return found;
}

// Only a "*" at the very end is a wildcard: "/dev/ttyUSB*" matches "/dev/ttyUSB0", while a "*"
// elsewhere is compared as a plain character. A text shorter than the prefix does not match.
bool TFakePaths::Matches(const std::string& pattern, const std::string& text) const {
    if (!pattern.empty() && pattern.back() == '*')
        return text.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return pattern == text;
}

// The path must be in Paths, since at() throws for one that is not. A "tty" gives no objection,
// "dir" is told apart, and other content counts as no serial line.
std::optional<TPortNoteKind> TFakePaths::NotASerialLine(const std::string& path) const {
    const std::string& what = Paths.at(path);
    if (what == "tty")
        return std::nullopt;
    return what == "dir" ? TPortNoteKind::Directory : TPortNoteKind::NotASerialLine;
}

// Follows one step only: a link to another link resolves to that second link.
std::string TFakePaths::Resolved(const std::string& path) const {
    const auto link = Links.find(path);
    return link == Links.end() ? path : link->second;
}

// A listener whose Listen ends when the test queues an event for its port or when the run asks it
// to stop. It refers to the parts that made it, which must outlive it.
class TFakeLineParts::TListener final : public TPortListener {
public:
    TListener(TFakeLineParts& parts, std::string port) : FParts(parts), FPort(std::move(port)) {}
    bool Listen(std::chrono::milliseconds quietFirst, std::stop_token stop) override {
        std::unique_lock lock(FParts.FMutex);
        TLineState& line = FParts.FLines.at(FPort);
        line.Quiet.push_back(quietFirst);
        ++FParts.FListens;
        FParts.FChanged.notify_all();
        // Such a line never sets Listening, so AwaitListening(port), and with it Announce and
        // Unplug, would time out on it.
        if (line.Line.Announces)
            return true;
        line.Listening = true;
        // The wait returns the predicate's value, so an event already queued wins over a stop
        // request; false means stopped with nothing queued.
        const bool woken = FParts.FChanged.wait(lock, stop, [&] { return !line.Events.empty(); });
        line.Listening = false;
        if (!woken)
            return false;
        const TLineState::TEvent event = line.Events.front();
        line.Events.pop_front();
        FParts.FChanged.notify_all(); // Unplug waits for the event to be taken
        if (event == TLineState::TEvent::Gone)
            throw EComPort(TComOperation::ReadFile, EIO, TPortErrorKind::HungUp);
        return true;
    }
    // There is no port behind the fake; the session callback ignores the one it is handed.
    std::unique_ptr<TComPort> TakePort() noexcept override { return nullptr; }

private:
    TFakeLineParts& FParts;
    const std::string FPort;
};

TFakeLineParts::TFakeLineParts(std::map<std::string, TFakeLine> lines) {
    for (auto& [port, line] : lines)
        FLines[port].Line = std::move(line);
}

// The callbacks hold this object by pointer, so it must outlive the run that uses them. The
// choices are copied into the search.
TLineParts TFakeLineParts::Parts(std::vector<TPortChoice> choices) {
    TLineParts parts;
    parts.FindPorts = [this, choices] { return FindPorts(choices); };
    parts.OpenListener = [this](const std::string& port, std::stop_token stop) {
        return OpenListener(port, std::move(stop));
    };
    parts.RunSession = [this](const std::string& port, std::unique_ptr<TComPort>, TSessionView&,
                              const TBoardCheck& check, int attempt, std::stop_token abort) {
        return Session(port, check, attempt, abort);
    };
    // The time limit is ignored: only a hot plug or a stop ends this wait, so a test decides when
    // the run rescans. FHotPlug is a flag, not a count, so two changes made before the run gets
    // here are taken as one.
    parts.AwaitChange = [this](std::chrono::milliseconds, std::stop_token stop) {
        std::unique_lock lock(FMutex);
        if (FChanged.wait(lock, stop, [&] { return FHotPlug; }))
            ++FHotPlugsTaken;
        FHotPlug = false;
    };
    parts.Now = [this] {
        std::lock_guard lock(FMutex);
        return FNow;
    };
    // Publishes the deadline before waiting, which lets AdvanceWhenWaitingFor see that the run has
    // arrived and move the clock to it.
    parts.AwaitUntil = [this](TTime until, std::stop_token wake) {
        std::unique_lock lock(FMutex);
        FWaitingUntil = until;
        FChanged.notify_all();
        FChanged.wait(lock, wake, [&] { return FNow >= until; });
        FWaitingUntil.reset();
    };
    return parts;
}

// Without choices it lists the lines that are present; with choices it puts the fake paths through
// FindListeningPorts. A line marked Missing is still listed, and only opening it fails.
TCandidates TFakeLineParts::FindPorts(const std::vector<TPortChoice>& choices) {
    std::lock_guard lock(FMutex);
    ++FRescans;
    FChanged.notify_all();
    if (choices.empty()) {
        TCandidates found;
        for (const auto& [port, state] : FLines)
            if (state.Line.Present)
                found.Ports.push_back(port);
        return found;
    }
    TFakePaths paths;
    for (const auto& [port, state] : FLines)
        if (state.Line.Present)
            paths.Paths[port] = state.Line.Directory ? "dir" : "tty";
    return FindListeningPorts(choices, {}, paths);
}

std::unique_ptr<TPortListener> TFakeLineParts::OpenListener(const std::string& port,
                                                            std::stop_token stop) {
    std::unique_lock lock(FMutex);
    TLineState& state = FLines.at(port);
    const TFakeLine& line = state.Line;
    // Counted before the outcome is known, so failed opens count as well.
    ++state.Opens;
    FChanged.notify_all();
    if (line.LooksUpForEver) {
        // The predicate is never true, so only a stop request gets past this line.
        FChanged.wait(lock, stop, [] { return false; });
        throw EComPort(TComOperation::Open, ECANCELED, TPortErrorKind::Aborted);
    }
    if (!line.Present || line.Missing)
        throw EComPort(TComOperation::Open, ENOENT, TPortErrorKind::NotFound);
    if (!line.Holder.empty())
        throw EComPort(TComOperation::Open, EBUSY, TPortErrorKind::Busy, line.Holder);
    if (line.Unreachable)
        throw EComPort(TComOperation::Open, ECONNREFUSED, TPortErrorKind::Unreachable);
    return std::make_unique<TListener>(*this, port);
}

// Plays one session from the port's board and returns its result. The mutex is held only in short
// stretches, and not while check runs, so the test and other sessions can go on meanwhile.
TSessionResult TFakeLineParts::Session(const std::string& port, const TBoardCheck& check,
                                       int attempt, const std::stop_token& abort) {
    TFakeBoard board;
    {
        std::lock_guard lock(FMutex);
        // A copy, so a SetBoard during the session takes effect from the next one.
        board = FLines.at(port).Line.Board;
        ++FUploading;
        Sessions.insert(port);
        Attempts[port].push_back(attempt);
        FChanged.notify_all();
    }
    TSessionResult session;
    session.Port = port;
    session.Attempt = attempt;
    TUploadResult& upload = session.Upload;
    // Later covers attempts from the second on, and its last entry repeats. With two entries,
    // attempt 2 takes index 0, attempt 3 index 1, and attempt 4 gets min(2, 1), index 1 again.
    const TUploadEnd end =
        attempt == 1 || board.Later.empty()
            ? board.End
            : board.Later[std::min<std::size_t>(attempt - 2, board.Later.size() - 1)];
    if (board.RecordLost && attempt == 1)
        session.RecordLost = TSystemError{std::make_error_code(std::errc::no_space_on_device),
                                          "No space left on device"};
    if (end == TUploadEnd::PortFailed) {
        // The line fails before the device says who it is.
        upload.PortError = EComPort(TComOperation::ReadFile, EIO, TPortErrorKind::HungUp);
    } else if (end == TUploadEnd::NoAnnouncement || end == TUploadEnd::NoReady) {
        upload.End = end;
    } else {
        // The id goes lowest byte first: 0x12345678 becomes 78 56 34 12.
        upload.RecordShown = upload.RecordReceived = true;
        // The whole record, as the board sent it.
        std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(board.Id),
                                        static_cast<std::uint8_t>(board.Id >> 8),
                                        static_cast<std::uint8_t>(board.Id >> 16),
                                        static_cast<std::uint8_t>(board.Id >> 24),
                                        board.HardwareVersion,
                                        0,
                                        0,
                                        0};
        // The length byte stays 8 whatever came, so a RecordBytes of 5 keeps the id and the
        // hardware version but gives a record that is not whole.
        bytes.resize(board.RecordBytes);
        upload.Record = RecordOf(std::move(bytes), 8);
        const TBoardVerdict verdict = check ? check(upload.Record) : TBoardVerdict{};
        // The check may renumber the attempt that is reported; the ending was already chosen by
        // the number passed in.
        session.Attempt = verdict.Attempt.value_or(attempt);
        // The check's refusal comes first, then the board's own special endings, and only then the
        // scripted end.
        if ((session.Decline = verdict.Decline)) {
            upload.End = TUploadEnd::Declined;
        } else if (board.NoSerialLeft) {
            session.Decline.emplace();
            session.Decline->Kind = TDecline::SerialsUsedUp;
            upload.End = TUploadEnd::Declined;
        } else if (board.EndsAtAbort) {
            const std::size_t ended = Ended.size();
            // The callback runs on the thread that requests the stop and holds it there until one
            // more session has been told as ended. Destroying the callback here would wait for
            // that thread, which in turn waits for a session to end.
            auto atAbort = std::make_unique<std::stop_callback<std::function<void()>>>(
                abort, std::function<void()>([this, ended] {
                    std::unique_lock lock(FMutex);
                    FAbortSeen = true;
                    FChanged.notify_all();
                    FChanged.wait(lock, [&] { return Ended.size() > ended; });
                }));
            std::unique_lock lock(FMutex);
            // Set once the callback is registered, so a test that waits for this flag knows its
            // abort will be noticed.
            FAwaitingAbort = true;
            FChanged.notify_all();
            FChanged.wait(lock, [&] { return FAbortSeen; });
            // Kept past the session's end: the abort's thread may still be in it.
            FKept.push_back(std::move(atAbort));
            session.Interrupted = true;
            upload.PortError =
                EComPort(TComOperation::ReadFile, ECANCELED, TPortErrorKind::Aborted);
        } else if (board.Hangs) {
            std::unique_lock lock(FMutex);
            FChanged.wait(lock, abort, [] { return false; });
            session.Interrupted = true;
            upload.PortError =
                EComPort(TComOperation::ReadFile, ECANCELED, TPortErrorKind::Aborted);
        } else {
            upload.End = end;
        }
    }
    std::lock_guard lock(FMutex);
    --FUploading;
    return session;
}

// Creates the line if the port is new; for a known port it replaces the board.
void TFakeLineParts::AddPort(const std::string& port, TFakeBoard board) {
    std::lock_guard lock(FMutex);
    FLines[port].Line.Board = std::move(board);
    FHotPlug = true;
    FChanged.notify_all();
}

void TFakeLineParts::SetBoard(const std::string& port, TFakeBoard board) {
    std::lock_guard lock(FMutex);
    FLines.at(port).Line.Board = std::move(board);
}

// An empty holder frees the port. The hot plug makes the run look again.
void TFakeLineParts::SetHolder(const std::string& port, std::string holder) {
    std::lock_guard lock(FMutex);
    FLines.at(port).Line.Holder = std::move(holder);
    FHotPlug = true;
    FChanged.notify_all();
}

void TFakeLineParts::SetLooksUpForEver(const std::string& port) {
    std::lock_guard lock(FMutex);
    FLines.at(port).Line.LooksUpForEver = true;
}

// Raises no hot plug, so the run learns of the change only at its next open.
void TFakeLineParts::SetMissing(const std::string& port, bool missing) {
    std::lock_guard lock(FMutex);
    FLines.at(port).Line.Missing = missing;
}

void TFakeLineParts::SetUnreachable(const std::string& port, bool unreachable) {
    std::lock_guard lock(FMutex);
    FLines.at(port).Line.Unreachable = unreachable;
    FHotPlug = true; // the next rescan comes
    FChanged.notify_all();
}

void TFakeLineParts::Unplug(const std::string& port) {
    // Only a listener takes events from the queue, so one has to be there first.
    AwaitListening(port);
    std::unique_lock lock(FMutex);
    TLineState& state = FLines.at(port);
    // Cleared along with queuing the event, under one lock, so a rescan after the listener's error
    // no longer finds the port.
    state.Line.Present = false;
    state.Events.push_back(TLineState::TEvent::Gone);
    FHotPlug = true;
    FChanged.notify_all();
    ASSERT_TRUE(FChanged.wait_for(lock, Patience, [&] { return state.Events.empty(); }));
}

void TFakeLineParts::PlugBackIn(const std::string& port) {
    std::lock_guard lock(FMutex);
    TLineState& state = FLines.at(port);
    state.Line.Present = true;
    // A leftover Gone would end the first listen on the returned port.
    state.Events.clear();
    FHotPlug = true;
    FChanged.notify_all();
}

void TFakeLineParts::HotPlugAndRescan() {
    std::unique_lock lock(FMutex);
    // Read under the same lock that sets the flag, so only a later rescan satisfies the wait.
    // FindPorts keeps the lock while it searches, so that search is complete when this returns.
    const int seen = FRescans;
    FHotPlug = true;
    FChanged.notify_all();
    ASSERT_TRUE(FChanged.wait_for(lock, Patience, [&] { return FRescans > seen; }));
}

int TFakeLineParts::HotPlugsTaken() {
    std::lock_guard lock(FMutex);
    return FHotPlugsTaken;
}

void TFakeLineParts::Announce(const std::string& port) {
    AwaitListening(port);
    std::lock_guard lock(FMutex);
    FLines.at(port).Events.push_back(TLineState::TEvent::Announce);
    FChanged.notify_all();
}

void TFakeLineParts::AwaitListening(const std::string& port) {
    std::unique_lock lock(FMutex);
    ASSERT_TRUE(FChanged.wait_for(lock, Patience, [&] { return FLines.at(port).Listening; }))
        << "nobody listens on " << port;
}

void TFakeLineParts::AwaitListening(std::size_t count) {
    std::unique_lock lock(FMutex);
    // Counts listens over all ports and needs the exact number: if the run has already gone past
    // it, the wait fails.
    ASSERT_TRUE(FChanged.wait_for(lock, Patience, [&] { return FListens == count; }));
}

std::vector<std::chrono::milliseconds> TFakeLineParts::Quiet(const std::string& port) {
    std::lock_guard lock(FMutex);
    return FLines.at(port).Quiet;
}

std::vector<std::chrono::milliseconds> TFakeLineParts::AwaitListens(const std::string& port,
                                                                    std::size_t count) {
    std::unique_lock lock(FMutex);
    const TLineState& state = FLines.at(port);
    // EXPECT, because ASSERT cannot be used in a function that returns a value; after a timeout
    // the caller gets the listens there are.
    EXPECT_TRUE(FChanged.wait_for(lock, Patience, [&] { return state.Quiet.size() >= count; }))
        << state.Quiet.size() << " listens on " << port << ", not " << count;
    return state.Quiet;
}

int TFakeLineParts::Opens(const std::string& port) {
    std::lock_guard lock(FMutex);
    return FLines.at(port).Opens;
}

void TFakeLineParts::AwaitOpens(const std::string& port, int count) {
    std::unique_lock lock(FMutex);
    ASSERT_TRUE(FChanged.wait_for(lock, Patience, [&] { return FLines.at(port).Opens >= count; }))
        << FLines.at(port).Opens << " opens of " << port << ", not " << count;
}

std::map<std::string, int> TFakeLineParts::Opened() {
    std::lock_guard lock(FMutex);
    std::map<std::string, int> opened;
    for (const auto& [port, state] : FLines)
        if (state.Opens > 0)
            opened[port] = state.Opens;
    return opened;
}

void TFakeLineParts::AwaitSession() {
    std::unique_lock lock(FMutex);
    // Satisfied by a session that has begun, even if it is over by now; AwaitUploading looks at
    // those still running.
    ASSERT_TRUE(FChanged.wait_for(lock, Patience, [&] { return !Sessions.empty(); }));
}

void TFakeLineParts::AwaitUploading(int count) {
    std::unique_lock lock(FMutex);
    ASSERT_TRUE(FChanged.wait_for(lock, Patience, [&] { return FUploading >= count; }));
}

void TFakeLineParts::AwaitSessionAwaitingAbort() {
    std::unique_lock lock(FMutex);
    ASSERT_TRUE(FChanged.wait_for(lock, Patience, [&] { return FAwaitingAbort; }));
}

std::size_t TFakeLineParts::SessionsRun() {
    std::lock_guard lock(FMutex);
    return Sessions.size();
}

void TFakeLineParts::AdvanceWhenWaitingFor(TTime deadline) {
    std::unique_lock lock(FMutex);
    // The deadline must match exactly. Waiting for it first keeps the clock from moving before the
    // run has worked out its deadline.
    ASSERT_TRUE(FChanged.wait_for(lock, Patience, [&] { return FWaitingUntil == deadline; }))
        << "the run waits for no such deadline";
    FNow = deadline;
    FChanged.notify_all();
}

void TFakeLineParts::AwaitSessions(std::size_t count) {
    std::unique_lock lock(FMutex);
    ASSERT_TRUE(FChanged.wait_for(lock, Patience, [&] { return Ended.size() >= count; }))
        << Ended.size() << " sessions ended, not " << count;
}

std::vector<std::string> TFakeLineParts::Outcomes() {
    std::lock_guard lock(FMutex);
    std::vector<std::string> names;
    for (const TSessionResult& session : Ended)
        names.push_back(session.Port + " " + OutcomeName(session.Outcome()));
    return names;
}

void TFakeLineParts::AwaitNote(const std::string& port, TPortNoteKind kind) {
    std::unique_lock lock(FMutex);
    ASSERT_TRUE(FChanged.wait_for(lock, Patience, [&] { return NotesOf(port, kind) > 0; }))
        << PortNoteKindName(kind) << " on " << port;
}

// Takes no lock itself: call it with FMutex held, as AwaitNote does.
std::size_t TFakeLineParts::NotesOf(const std::string& port, TPortNoteKind kind) const {
    return static_cast<std::size_t>(
        std::count_if(Notes.begin(), Notes.end(), [&](const TPortNote& note) {
            return note.Port == port && note.Kind == kind;
        }));
}

void TFakeLineParts::TellEnded(const TSessionResult& session) {
    std::lock_guard lock(FMutex);
    // Growing Ended also releases an abort that a session with EndsAtAbort is holding up.
    Ended.push_back(session);
    FChanged.notify_all();
}

void TFakeLineParts::TellNote(const TPortNote& note) {
    std::lock_guard lock(FMutex);
    Notes.push_back(note);
    FChanged.notify_all();
}

} // namespace kivo_test
