// The one-shot run, in-process, with parts of the test's own: named ports and filters over a
// file system of the test's, lines that announce at once or stay silent, boards whose sessions end
// as the test says, and a clock that moves only when the test moves it. Nothing waits for time:
// the test moves the clock once the run waits for the deadline the row expects.
#include "FakeLineParts.h"
#include "NamedRow.h"

#include "line/OneShot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using TTime = TLineParts::TClock::time_point;

const TTime Zero{};

using kivo_test::TFakeLine;

// The one-shot run's parts, and what it tells of them.
class TBench : public kivo_test::TFakeLineParts, public TOneShotEvents {
public:
    using TFakeLineParts::TFakeLineParts;

    // TOneShotEvents
    void PortNote(const TPortNote& note) override { TellNote(note); }
    std::vector<TSessionView*> Flashing(const std::vector<std::string>& ports,
                                        bool announced) override {
        std::lock_guard lock(FMutex);
        FlashedAnnounced = announced;
        return std::vector<TSessionView*>(ports.size(), &NoSessionView());
    }
    void Finished(const TOneShotEnd& end) override { End = end; }

    std::optional<bool> FlashedAnnounced;
    std::optional<TOneShotEnd> End;
};

std::vector<TPortChoice> Choices(const std::vector<std::string>& texts) {
    std::vector<TPortChoice> choices;
    for (const std::string& text : texts)
        choices.push_back(std::get<TPortChoice>(ParsePortChoice(text)));
    return choices;
}

// One row: the lines, the --port values, --all; the deadline the run waits for before the test
// moves the clock (none: the run ends on its own); what it came to.
struct TRunCase {
    const char* Name = "";
    std::map<std::string, TFakeLine> Lines = {};
    std::vector<std::string> Ports = {};
    bool All = false;
    int Retries = 0;
    std::optional<std::chrono::milliseconds> Deadline = {};
    int Status = ExitConfirmed;
    TNothingFlashed::TReason Why = TNothingFlashed::None;
    std::multiset<std::string> Sessions = {};
    std::vector<std::string> Announced = {}; // the run's TNothingFlashed::Announced
    TRunTotals Totals = {};                  // its exit status aside
    std::vector<std::string> Holders = {};   // of the ports refused when none could be heard
};

using kivo_test::PrintTo;

class OneShotRunTest : public testing::TestWithParam<TRunCase> {};

// Records the run's events for scripts, to check the totals they are told.
class TFinishedEvents final : public TRunEvents {
public:
    void RunFinished(const TRunTotals& totals, const TNothingFlashed& why) noexcept override {
        Totals = totals;
        Why = why.Reason;
    }
    std::optional<TRunTotals> Totals;
    std::optional<TNothingFlashed::TReason> Why;
};

TEST_P(OneShotRunTest, EndsAsTheRowSays) {
    const TRunCase& c = GetParam();
    TBench bench(c.Lines);
    TOneShotOptions options;
    options.Choices = Choices(c.Ports);
    options.All = c.All;
    options.Retries = c.Retries;
    TFinishedEvents events;
    std::stop_source stop;
    TOneShotRun run(options, bench.Parts(options.Choices), bench, events, stop.get_token());
    int status = -1;
    std::jthread thread([&] { status = run.Run(); });
    if (c.Deadline)
        bench.AdvanceWhenWaitingFor(Zero + *c.Deadline);
    thread.join();

    EXPECT_EQ(status, c.Status);
    ASSERT_TRUE(bench.End);
    EXPECT_EQ(bench.End->Why.Reason, c.Why);
    EXPECT_EQ(bench.End->Why.Announced, c.Announced);
    EXPECT_EQ(bench.Sessions, c.Sessions);
    // Each port's sessions are its attempts, numbered from 1.
    for (const auto& [port, attempts] : bench.Attempts) {
        std::vector<int> inTurn(attempts.size());
        std::iota(inTurn.begin(), inTurn.end(), 1);
        EXPECT_EQ(attempts, inTurn) << port;
    }
    TRunTotals totals = c.Totals;
    totals.ExitStatus = c.Status;
    EXPECT_EQ(bench.End->Totals, totals);
    // Scripts are told the same as people.
    ASSERT_TRUE(events.Totals);
    EXPECT_EQ(*events.Totals, totals);
    EXPECT_EQ(events.Why, c.Why);
    for (const auto& [port, opened] : bench.Opened())
        EXPECT_EQ(opened, 1) << port << " was opened more than once";
    std::vector<std::string> holders;
    for (const TPortNote& refused : bench.End->Refused)
        holders.push_back(refused.Holder());
    EXPECT_EQ(holders, c.Holders);
}

const TFakeLine Announcing{.Announces = true};
const TFakeLine Silent{};

INSTANTIATE_TEST_SUITE_P(
    Runs, OneShotRunTest,
    testing::Values(
        TRunCase{.Name = "OneNamedPort",
                 .Lines = {{"p1", Silent}},
                 .Ports = {"p1"},
                 .Sessions = {"p1"},
                 .Totals = {.Confirmed = 1}},
        TRunCase{.Name = "SeveralNamedPortsWorstStatus",
                 .Lines = {{"p1", Silent}, {"p2", {.Board = {.End = TUploadEnd::NoConfirmation}}}},
                 .Ports = {"p1", "p2"},
                 .Status = ExitFailed,
                 .Sessions = {"p1", "p2"},
                 .Totals = {.Confirmed = 1, .Failed = 1}},
        // The first announcement ends the wait one gathering later for the silent others.
        TRunCase{.Name = "FilterWithOneAnnouncer",
                 .Lines = {{"p1", Silent}, {"p2", Announcing}, {"p3", Silent}},
                 .Ports = {"glob:p*"},
                 .Deadline = 1s,
                 .Sessions = {"p2"},
                 .Totals = {.Confirmed = 1}},
        // Every listener has ended: nothing is left to wait for.
        TRunCase{.Name = "SeveralAnnouncedWithoutAll",
                 .Lines = {{"p1", Announcing}, {"p2", Announcing}},
                 .Ports = {"glob:p*"},
                 .Status = ExitUsage,
                 .Why = TNothingFlashed::SeveralAnnounced,
                 .Announced = {"p1", "p2"}},
        TRunCase{.Name = "SeveralAnnouncedWithAll",
                 .Lines = {{"p1", Announcing},
                           {"p2", {.Announces = true, .Board = {.End = TUploadEnd::WritingError}}}},
                 .Ports = {"glob:p*"},
                 .All = true,
                 .Status = ExitFailed,
                 .Sessions = {"p1", "p2"},
                 .Totals = {.Confirmed = 1, .Failed = 1}},
        TRunCase{.Name = "NoAnnouncementWithinTheWait",
                 .Lines = {{"p1", Silent}},
                 .Ports = {"glob:p*"},
                 .Deadline = 5s,
                 .Status = ExitFailed,
                 .Why = TNothingFlashed::NoAnnouncement},
        TRunCase{.Name = "FilterThatTakesNoPort",
                 .Lines = {{"q1", Announcing}},
                 .Ports = {"glob:p*"},
                 .Status = ExitPortError,
                 .Why = TNothingFlashed::NoPort},
        TRunCase{.Name = "FilterWhosePortsAreAllHeld",
                 .Lines = {{"p1", {.Announces = true, .Holder = "held by screen, PID 7"}},
                           {"p2", {.Announces = true, .Holder = "held by minicom"}}},
                 .Ports = {"glob:p*"},
                 .Status = ExitPortError,
                 .Why = TNothingFlashed::NoPortFree,
                 .Holders = {"held by screen, PID 7", "held by minicom"}},
        // A port named and taken by a filter too is opened once.
        TRunCase{.Name = "PortNamedAndFilteredIsOpenedOnce",
                 .Lines = {{"p1", Announcing}},
                 .Ports = {"p1", "glob:p*"},
                 .Sessions = {"p1"},
                 .Totals = {.Confirmed = 1}},
        TRunCase{.Name = "RecordLostMakesItFour",
                 .Lines = {{"p1", {.Board = {.RecordLost = true}}}},
                 .Ports = {"p1"},
                 .Status = ExitRecordMissing,
                 .Sessions = {"p1"},
                 .Totals = {.Confirmed = 1}},
        // Whichever session lost its line: not only the last one's counts.
        TRunCase{.Name = "RecordLostByAnEarlierSessionMakesItFour",
                 .Lines = {{"p1", {.Board = {.RecordLost = true}}}, {"p2", Silent}},
                 .Ports = {"p1", "p2"},
                 .Status = ExitRecordMissing,
                 .Sessions = {"p1", "p2"},
                 .Totals = {.Confirmed = 2}},
        // A failed upload is followed by another session, up to --retries times; the device
        // counts by its last.
        TRunCase{.Name = "FailedOnceThenConfirmed",
                 .Lines = {{"p1",
                            {.Board = {.End = TUploadEnd::NoConfirmation,
                                       .Later = {TUploadEnd::Confirmed}}}}},
                 .Ports = {"p1"},
                 .Retries = 2,
                 .Sessions = {"p1", "p1"},
                 .Totals = {.Confirmed = 1}},
        TRunCase{.Name = "RetriesUsedUp",
                 .Lines = {{"p1", {.Board = {.End = TUploadEnd::WritingError}}}},
                 .Ports = {"p1"},
                 .Retries = 2,
                 .Status = ExitFailed,
                 .Sessions = {"p1", "p1", "p1"},
                 .Totals = {.Failed = 1}},
        TRunCase{.Name = "FailedWithoutRetries",
                 .Lines = {{"p1", {.Board = {.End = TUploadEnd::NoReady}}}},
                 .Ports = {"p1"},
                 .Status = ExitFailed,
                 .Sessions = {"p1"},
                 .Totals = {.Failed = 1}},
        // No board announced itself: there is nothing to try again.
        TRunCase{.Name = "NoAnnouncementIsNotRetried",
                 .Lines = {{"p1", {.Board = {.End = TUploadEnd::NoAnnouncement}}}},
                 .Ports = {"p1"},
                 .Retries = 2,
                 .Status = ExitFailed,
                 .Sessions = {"p1"},
                 .Totals = {.Failed = 1}},
        TRunCase{.Name = "RecordLostByAnEarlierAttempt",
                 .Lines = {{"p1",
                            {.Board = {.End = TUploadEnd::NoConfirmation,
                                       .Later = {TUploadEnd::Confirmed},
                                       .RecordLost = true}}}},
                 .Ports = {"p1"},
                 .Retries = 1,
                 .Status = ExitRecordMissing,
                 .Sessions = {"p1", "p1"},
                 .Totals = {.Confirmed = 1}}),
    kivo_test::RowName());

TEST(OneShotRunNotesTest, HeldPortBesideAFreeOneIsLeftAloneNamingItsHolder) {
    TBench bench({{"p1", {.Announces = true, .Holder = "held by screen, PID 7"}},
                  {"p2", Announcing},
                  {"pdir", {.Directory = true}}});
    TOneShotOptions options;
    options.Choices = Choices({"glob:p*"});
    std::stop_source stop;
    TOneShotRun run(options, bench.Parts(options.Choices), bench, NoRunEvents(), stop.get_token());
    EXPECT_EQ(run.Run(), ExitConfirmed);
    ASSERT_EQ(bench.Notes.size(), 2u);
    EXPECT_EQ(bench.Notes[0].Kind, TPortNoteKind::Directory);
    EXPECT_EQ(bench.Notes[0].Port, "pdir");
    EXPECT_EQ(bench.Notes[1].Kind, TPortNoteKind::Held);
    EXPECT_EQ(bench.Notes[1].Holder(), "held by screen, PID 7");
    EXPECT_EQ(bench.FlashedAnnounced, true);
}

TEST(OneShotRunStopTest, StopWhileListeningEndsTheRunInterrupted) {
    TBench bench({{"p1", Silent}, {"p2", Silent}});
    TOneShotOptions options;
    options.Choices = Choices({"glob:p*"});
    std::stop_source stop;
    TOneShotRun run(options, bench.Parts(options.Choices), bench, NoRunEvents(), stop.get_token());
    int status = -1;
    std::jthread thread([&] { status = run.Run(); });
    bench.AwaitListening(2);
    stop.request_stop();
    thread.join();
    EXPECT_EQ(status, ExitInterrupted);
    EXPECT_EQ(bench.End->Why.Reason, TNothingFlashed::Interrupted);
    EXPECT_TRUE(bench.Sessions.empty());
}

TEST(OneShotRunStopTest, StopDuringTheUploadsEndsThemInterrupted) {
    TFakeLine hangs = Silent;
    hangs.Board.Hangs = true;
    TBench bench({{"p1", hangs}});
    TOneShotOptions options;
    options.Choices = Choices({"p1"});
    std::stop_source stop;
    TOneShotRun run(options, bench.Parts(options.Choices), bench, NoRunEvents(), stop.get_token());
    int status = -1;
    std::jthread thread([&] { status = run.Run(); });
    bench.AwaitSession();
    stop.request_stop();
    thread.join();
    EXPECT_EQ(status, ExitInterrupted);
    ASSERT_EQ(bench.End->Sessions.size(), 1u);
    EXPECT_EQ(bench.End->Sessions[0].Outcome(), TOutcome::Interrupted);
    EXPECT_EQ(bench.End->Totals.Failed, 1);
}

} // namespace
