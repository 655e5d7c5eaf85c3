// The station's rules, in-process, with parts of the test's own: ports that come and go, lines
// that announce when the test says so, boards whose sessions end as the test says, and hot-plug
// events the test gives. Nothing waits for time: every step waits for the station to get there.
#include "line/Station.h"

#include "DeviceRecords.h"
#include "FakeLineParts.h"
#include "NamedRow.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

using kivo_test::Patience;
using kivo_test::PrintTo;
using namespace std::chrono_literals;

using TBoard = kivo_test::TFakeBoard;

// The station's parts, and what it tells of them.
class TBench : public kivo_test::TFakeLineParts, public TStationEvents {
public:
    // Waits until the station has said count times that it waits for port.
    void AwaitWaiting(const std::string& port, std::size_t count) {
        std::unique_lock lock(FMutex);
        ASSERT_TRUE(FChanged.wait_for(lock, Patience, [&] { return WaitingFor(port) >= count; }))
            << "waiting for " << port << " told " << WaitingFor(port) << " times";
    }
    std::size_t WaitingFor(const std::string& port) const {
        return static_cast<std::size_t>(std::count(Waiting.begin(), Waiting.end(), port));
    }

    // TStationEvents
    void PortNote(const TPortNote& note) override { TellNote(note); }
    void PortWaiting(const std::string& port, const EComPort& error) override {
        std::lock_guard lock(FMutex);
        Waiting.push_back(port);
        WaitingErrors.push_back(error.Kind());
        FChanged.notify_all();
    }
    void Changed(const TStationTally&) override {
        std::lock_guard lock(FMutex);
        ++Changes;
    }
    void SessionEnded(const TSessionResult& session) override { TellEnded(session); }
    void Stopping(int uploading) override {
        std::lock_guard lock(FMutex);
        StoppingWith = uploading;
    }
    void Aborting(int uploading) override {
        std::lock_guard lock(FMutex);
        AbortingWith = uploading;
    }
    void Stopped(const TStationTally& tally) override {
        std::lock_guard lock(FMutex);
        Final = tally;
    }

    std::vector<std::string> Waiting; // the ports it said it waits for, in turn
    std::vector<TPortErrorKind> WaitingErrors;
    int Changes = 0; // counts told to the front end
    std::optional<int> StoppingWith, AbortingWith;
    std::optional<TStationTally> Final;
};

// A station on bench's parts, running on a thread of its own until stopped.
class TRunningStation {
public:
    TRunningStation(TBench& bench, TStationOptions options = {},
                    TRunEvents& runEvents = NoRunEvents())
        : FStation(options, bench.Parts(), bench, runEvents, FStopListening.get_token(),
                   FAbort.get_token()),
          FThread([this] { FStatus = FStation.Run(); }) {}
    ~TRunningStation() {
        FStopListening.request_stop();
        FAbort.request_stop();
    }
    // Stops listening, lets the uploads under way end, and gives the exit status.
    int Stop() {
        FStopListening.request_stop();
        FThread.join();
        return FStatus;
    }
    void Abort() { FAbort.request_stop(); }
    void RequestStopListening() { FStopListening.request_stop(); }
    int Join() {
        FThread.join();
        return FStatus;
    }

private:
    std::stop_source FStopListening, FAbort;
    TStation FStation;
    int FStatus = -1;
    std::jthread FThread;
};

const TBoard Good{0x1001};
const TBoard Other{0x2002};

TEST(StationTest, FlashedBoardThatAnnouncesAgainIsDeclinedThenLeftAlone) {
    TBench bench;
    bench.AddPort("p", Good);
    TRunningStation station(bench);
    bench.Announce("p");
    bench.AwaitSessions(1);
    bench.Announce("p");
    bench.AwaitSessions(2);
    bench.AwaitListening("p"); // there again, asking for a quiet line first
    EXPECT_EQ(station.Stop(), 0);
    EXPECT_EQ(bench.Outcomes(), (std::vector<std::string>{"p confirmed", "p declined"}));
    // After the board it flashed the next announcement counts at once; after a declined one the
    // line must go quiet first.
    const auto quiet = bench.Quiet("p");
    ASSERT_GE(quiet.size(), 3u);
    EXPECT_EQ(quiet[0], 0ms);
    EXPECT_EQ(quiet[1], 0ms);
    EXPECT_EQ(quiet[2], TPortRulesOptions{}.QuietAfterDecline);
}

TEST(StationTest, ReflashFlashesAConfirmedBoardAgain) {
    TBench bench;
    bench.AddPort("p", Good);
    TStationOptions options;
    options.Rules.Reflash = true;
    TRunningStation station(bench, options);
    bench.Announce("p");
    bench.AwaitSessions(1);
    bench.Announce("p");
    bench.AwaitSessions(2);
    EXPECT_EQ(station.Stop(), 0);
    EXPECT_EQ(bench.Outcomes(), (std::vector<std::string>{"p confirmed", "p confirmed"}));
}

TEST(StationTest, NextBoardOnTheSameLineIsFlashedAtOnce) {
    TBench bench;
    bench.AddPort("p", Good);
    TRunningStation station(bench);
    bench.Announce("p");
    bench.AwaitSessions(1);
    bench.SetBoard("p", Other);
    bench.Announce("p");
    bench.AwaitSessions(2);
    EXPECT_EQ(station.Stop(), 0);
    EXPECT_EQ(bench.Outcomes(), (std::vector<std::string>{"p confirmed", "p confirmed"}));
    EXPECT_EQ(bench.Quiet("p")[1], 0ms) << "the next board was kept waiting";
    EXPECT_EQ(bench.Final->Totals.Confirmed, 2);
}

TEST(StationTest, FailedBoardIsTriedAgainAndCountsByItsLastSession) {
    TBench bench;
    bench.AddPort("p", {Good.Id, TUploadEnd::NoConfirmation});
    TRunningStation station(bench);
    bench.Announce("p");
    bench.AwaitSessions(1);
    bench.SetBoard("p", Good); // the same board, flashed again, confirms
    bench.Announce("p");
    bench.AwaitSessions(2);
    EXPECT_EQ(station.Stop(), 0);
    EXPECT_EQ(bench.Outcomes(), (std::vector<std::string>{"p no-confirmation", "p confirmed"}));
    EXPECT_EQ(bench.Quiet("p")[1], 0ms);
    EXPECT_EQ(bench.Final->Totals.Confirmed, 1);
    EXPECT_EQ(bench.Final->Totals.Failed, 0);
}

TEST(StationTest, PortGoneAndBackKeepsWhatItsBoardsDid) {
    TBench bench;
    bench.AddPort("p", {0, TUploadEnd::PortFailed});
    TRunningStation station(bench);
    // A session that failed before the board said who it was, then the port goes and comes back
    // with the board, which is flashed: the port's failure is the board's, now confirmed.
    bench.Announce("p");
    bench.AwaitSessions(1);
    bench.Unplug("p");
    bench.SetBoard("p", Good);
    bench.PlugBackIn("p");
    bench.Announce("p");
    bench.AwaitSessions(2);
    // Gone and back again: the board it flashed is known still.
    bench.Unplug("p");
    bench.PlugBackIn("p");
    bench.Announce("p");
    bench.AwaitSessions(3);
    EXPECT_EQ(station.Stop(), 0);
    EXPECT_EQ(bench.Outcomes(),
              (std::vector<std::string>{"p port-error", "p confirmed", "p declined"}));
    EXPECT_EQ(bench.Final->Totals.Failed, 0);
}

TEST(StationTest, DeclinedBoardsPortAwayCountsAsQuiet) {
    TBench bench;
    bench.AddPort("p", Good);
    TRunningStation station(bench);
    bench.Announce("p");
    bench.AwaitSessions(1);
    bench.Announce("p");
    bench.AwaitSessions(2); // declined
    bench.Unplug("p");
    bench.SetBoard("p", Other);
    bench.PlugBackIn("p");
    bench.Announce("p");
    bench.AwaitSessions(3);
    EXPECT_EQ(station.Stop(), 0);
    EXPECT_EQ(bench.Outcomes().back(), "p confirmed");
    // Listens: the first board, its announcing again, after the decline, after the return.
    const auto quiet = bench.Quiet("p");
    ASSERT_GE(quiet.size(), 4u);
    EXPECT_EQ(quiet[2], TPortRulesOptions{}.QuietAfterDecline);
    EXPECT_EQ(quiet[3], 0ms) << "a new board waited for a quiet line";
}

TEST(StationTest, PortBackWithANewSessionForgetsItWasAway) {
    TBench bench;
    bench.AddPort("p", Good);
    TRunningStation station(bench);
    bench.Announce("p");
    bench.AwaitSessions(1);
    bench.Unplug("p");
    bench.PlugBackIn("p");
    // The board flashed before announces on the port that came back: declined, and then the
    // line must go quiet again before the next announcement counts.
    bench.Announce("p");
    bench.AwaitSessions(2);
    const auto quiet = bench.AwaitListens("p", 4);
    EXPECT_EQ(station.Stop(), 0);
    EXPECT_EQ(bench.Outcomes(), (std::vector<std::string>{"p confirmed", "p declined"}));
    ASSERT_GE(quiet.size(), 4u);
    EXPECT_EQ(quiet[2], 0ms) << "the port that came back was not taken as away";
    EXPECT_EQ(quiet[3], TPortRulesOptions{}.QuietAfterDecline);
}

TEST(StationTest, ExitStatusIsTheWorstOfTheDevicesLastSessions) {
    TBench bench;
    bench.AddPort("p1", {Good.Id, TUploadEnd::NoConfirmation});
    bench.AddPort("p2", {Other.Id, TUploadEnd::WritingError});
    TRunningStation station(bench);
    bench.Announce("p1");
    bench.AwaitSessions(1);
    bench.SetBoard("p1", Good);
    bench.Announce("p1");
    bench.Announce("p2");
    bench.AwaitSessions(3);
    EXPECT_EQ(station.Stop(), 1);
    EXPECT_EQ(bench.Final->Totals.Confirmed, 1);
    EXPECT_EQ(bench.Final->Totals.Failed, 1);
}

TEST(StationTest, DeclinedBoardStayingOnItsLineIsToldOfOnce) {
    TBench bench;
    bench.AddPort("p", Good);
    TRunningStation station(bench);
    bench.Announce("p");
    bench.AwaitSessions(1);
    // The flashed board stays and announces again, over and over: declined once, then read
    // again each time without a word.
    for (std::size_t listens = 2; listens <= 5; ++listens) {
        bench.Announce("p");
        bench.AwaitListens("p", listens + 1);
    }
    EXPECT_EQ(bench.Outcomes(), (std::vector<std::string>{"p confirmed", "p declined"}));
    EXPECT_EQ(bench.SessionsRun(), 5u);
    // Another board on the line is told of; the first one back after it is told of again.
    bench.SetBoard("p", Other);
    bench.Announce("p");
    bench.AwaitSessions(3);
    bench.SetBoard("p", Good);
    bench.Announce("p");
    bench.AwaitSessions(4);
    // And after the port has been away.
    bench.Announce("p");
    bench.AwaitListens("p", 9);
    bench.Unplug("p");
    bench.PlugBackIn("p");
    bench.Announce("p");
    bench.AwaitSessions(5);
    EXPECT_EQ(station.Stop(), 0);
    EXPECT_EQ(bench.Outcomes(),
              (std::vector<std::string>{"p confirmed", "p declined", "p confirmed", "p declined",
                                        "p declined"}));
    EXPECT_EQ(bench.Final->Totals.Confirmed, 2);
}

// Boards the image is not for, one after another on a line that stays present (swapped in a
// fixture whose adapter stays): each is told of (its line for people, and its event and record
// line, which a repeat would go without) and counted the first time it is read there, and a
// board read again while it stays is not.
struct TDeclinedOnceCase {
    const char* Name;
    std::vector<std::uint32_t> Boards; // the identifiers read on the line, in turn
    std::vector<std::uint32_t> Told;   // those told of
};

class DeclinedOnceTest : public testing::TestWithParam<TDeclinedOnceCase> {};

TEST_P(DeclinedOnceTest, ToldOfTheFirstTime) {
    const TDeclinedOnceCase& c = GetParam();
    TBench bench;
    TStationOptions options;
    options.Criteria.HardwareVersions = {{0x03, 0x03}};
    bench.AddPort("p", {.Id = c.Boards.front(), .HardwareVersion = 0x04});
    TRunningStation station(bench, options);
    for (std::size_t i = 0; i < c.Boards.size(); ++i) {
        bench.SetBoard("p", {.Id = c.Boards[i], .HardwareVersion = 0x04});
        bench.Announce("p");
        bench.AwaitListens("p", i + 2); // listened on again once the board was read
    }
    EXPECT_EQ(station.Stop(), ExitDeclined);
    EXPECT_EQ(bench.SessionsRun(), c.Boards.size());
    std::vector<std::uint32_t> told;
    for (const TSessionResult& session : bench.Ended) {
        told.push_back(session.Device()->Id);
        EXPECT_EQ(session.Outcome(), TOutcome::Declined);
        ASSERT_TRUE(session.Decline);
        EXPECT_FALSE(session.Decline->Repeat) << "told of, but as a repeat: no event, no record";
        EXPECT_EQ(session.Decline->Kind, TDecline::NotForThisBoard);
    }
    EXPECT_EQ(told, c.Told);
    // A board counts once, by its last session.
    EXPECT_EQ(bench.Final->Totals.Declined,
              static_cast<int>(std::set<std::uint32_t>(c.Told.begin(), c.Told.end()).size()));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, DeclinedOnceTest,
    testing::Values(
        TDeclinedOnceCase{"SameBoardAgain", {0xA1, 0xA1, 0xA1}, {0xA1}},
        TDeclinedOnceCase{"DifferentBoardsInTurn", {0xA1, 0xB2, 0xB2, 0xC3}, {0xA1, 0xB2, 0xC3}},
        TDeclinedOnceCase{"BoardBackAfterAnother", {0xA1, 0xB2, 0xA1}, {0xA1, 0xB2, 0xA1}}),
    kivo_test::RowName());

TEST(StationTest, WorstStatusNotTheLastSessionsIsTheExitStatus) {
    TBench bench;
    bench.AddPort("p1", {0, TUploadEnd::PortFailed});
    bench.AddPort("p2", Good);
    TRunningStation station(bench);
    bench.Announce("p1");
    bench.AwaitSessions(1);
    bench.Announce("p2");
    bench.AwaitSessions(2);
    EXPECT_EQ(station.Stop(), ExitPortError);
    EXPECT_EQ(bench.Final->Totals.Confirmed, 1);
    EXPECT_EQ(bench.Final->Totals.Failed, 1);
}

TEST(StationTest, AbortCountsTheUploadsItStopsBeforeTheyEnd) {
    TBench bench;
    TBoard ends = Good;
    ends.EndsAtAbort = true;
    bench.AddPort("p", ends);
    TRunningStation station(bench);
    bench.Announce("p");
    bench.AwaitSessionAwaitingAbort();
    station.RequestStopListening();
    station.Abort();
    EXPECT_EQ(station.Join(), ExitInterrupted);
    EXPECT_EQ(bench.StoppingWith, 1);
    EXPECT_EQ(bench.AbortingWith, 1);
}

TEST(StationTest, BusyPortIsLeftAloneUntilItIsFree) {
    TBench bench;
    bench.AddPort("p", Good);
    bench.SetHolder("p", "held by screen, PID 7");
    TRunningStation station(bench);
    bench.AwaitNote("p", TPortNoteKind::Held);
    bench.SetHolder("p", "");
    bench.Announce("p");
    bench.AwaitSessions(1);
    EXPECT_EQ(station.Stop(), 0);
    EXPECT_EQ(bench.Outcomes(), (std::vector<std::string>{"p confirmed"}));
    EXPECT_EQ(bench.NotesOf("p", TPortNoteKind::Held), 1u);
    EXPECT_EQ(bench.Notes.front().Holder(), "held by screen, PID 7");
}

TEST(StationTest, ServerThatDoesNotAnswerIsTriedAgainAtEachRescan) {
    TBench bench;
    const std::string port = "rfc2217://127.0.0.1:4001";
    bench.AddPort(port, Good);
    bench.SetUnreachable(port, true);
    TRunningStation station(bench);
    bench.AwaitNote(port, TPortNoteKind::Refused);
    bench.SetUnreachable(port, false);
    bench.Announce(port);
    bench.AwaitSessions(1);
    EXPECT_EQ(station.Stop(), 0);
    EXPECT_EQ(bench.Outcomes(), (std::vector<std::string>{port + " confirmed"}));
}

TEST(StationTest, FirstStopLetsTheUploadEndTheSecondAbortsIt) {
    TBench bench;
    TBoard slow = Good;
    slow.Hangs = true;
    bench.AddPort("p", slow);
    TRunningStation station(bench);
    bench.Announce("p");
    bench.AwaitUploading(1);
    station.RequestStopListening();
    EXPECT_TRUE(bench.Outcomes().empty()) << "the first stop ended the upload";
    station.Abort();
    EXPECT_EQ(station.Join(), ExitInterrupted);
    EXPECT_EQ(bench.StoppingWith, 1);
    EXPECT_EQ(bench.AbortingWith, 1);
    EXPECT_EQ(bench.Outcomes(), (std::vector<std::string>{"p interrupted"}));
}

TEST(StationTest, StopWithNothingUnderWayEndsAtOnce) {
    TBench bench;
    bench.AddPort("p", Good);
    TRunningStation station(bench);
    bench.Announce("p");
    bench.AwaitSessions(1);
    EXPECT_EQ(station.Stop(), 0);
    EXPECT_FALSE(bench.StoppingWith);
    ASSERT_TRUE(bench.Final);
    EXPECT_EQ(bench.Final->Totals.Confirmed, 1);
}

TEST(StationTest, BoardThatIsNotTheImagesIsDeclinedSayingWhyAndCounted) {
    TBench bench;
    TStationOptions options;
    options.Criteria.HardwareVersions = {{0x03, 0x03}};
    bench.AddPort("p", Good);
    bench.AddPort("q", {.Id = Other.Id, .HardwareVersion = 0x04});
    TRunningStation station(bench, options);
    bench.Announce("p");
    bench.Announce("q");
    bench.AwaitSessions(2);
    // A board with the flashed one's identifier that is not the image's: the criteria come
    // before "flashed already".
    bench.SetBoard("p", {.Id = Good.Id, .HardwareVersion = 0x05});
    bench.Announce("p");
    bench.AwaitSessions(3);
    EXPECT_EQ(station.Stop(), ExitDeclined);
    std::map<std::string, std::vector<std::optional<TDecline>>> declines;
    for (const TSessionResult& session : bench.Ended)
        declines[session.Port].push_back(session.Decline);
    const auto notForThisBoard = [](std::uint32_t value) {
        return TDecline{TDecline::NotForThisBoard,
                        TFieldMismatch{TBoardField::HardwareVersion, value, {{0x03, 0x03}}, {}}};
    };
    EXPECT_EQ(declines["p"],
              (std::vector<std::optional<TDecline>>{std::nullopt, notForThisBoard(0x05)}));
    EXPECT_EQ(declines["q"], (std::vector<std::optional<TDecline>>{notForThisBoard(0x04)}));
    // Each device counts by its last session: both were declined as not the image's.
    EXPECT_EQ(bench.Final->Totals, (TRunTotals{0, 0, 2, ExitDeclined}));
}

// The run's events a station tells scripts, counted by kind.
class TCountedEvents final : public TRunEvents {
public:
    void Listening(const std::string&) noexcept override { ++Count("listening"); }
    void Outcome(const TSessionResult&) noexcept override { ++Count("outcome"); }
    void Tally(const TStationTally&) noexcept override { ++Count("tally"); }
    void PortWatched(const std::string&) noexcept override { ++Count("port-watched"); }
    void PortGone(const std::string&) noexcept override { ++Count("port-gone"); }
    void PortWaiting(const std::string&, const EComPort&) noexcept override {
        ++Count("port-waiting");
    }
    int Of(const std::string& kind) {
        std::lock_guard lock(FMutex);
        return FCounts[kind];
    }

private:
    int& Count(const std::string& kind) {
        std::lock_guard lock(FMutex);
        return FCounts[kind];
    }
    std::mutex FMutex;
    std::map<std::string, int> FCounts;
};

TEST(StationTest, MissingNamedPortIsOpenedOncePerRescanAndToldOnce) {
    TBench bench;
    bench.AddPort("p", Good);
    bench.SetMissing("p", true);
    TCountedEvents events;
    TRunningStation station(bench, {}, events);
    bench.AwaitWaiting("p", 1);
    // Each rescan may bring it back: it is tried once after each, and not in between.
    for (int rescan = 0; rescan < 5; ++rescan) {
        bench.HotPlugAndRescan();
        bench.AwaitOpens("p", rescan + 2);
    }
    // The first look for the ports came before any event.
    EXPECT_LE(bench.Opens("p"), bench.HotPlugsTaken() + 1);
    EXPECT_EQ(bench.WaitingFor("p"), 1u) << "told at every rescan";
    EXPECT_EQ(bench.WaitingErrors.front(), TPortErrorKind::NotFound);
    // It appears: listened on at the next rescan and flashed.
    bench.SetMissing("p", false);
    bench.HotPlugAndRescan();
    bench.Announce("p");
    bench.AwaitSessions(1);
    EXPECT_EQ(station.Stop(), 0);
    EXPECT_EQ(bench.Outcomes(), (std::vector<std::string>{"p confirmed"}));
    EXPECT_EQ(events.Of("port-watched"), 1) << "watched anew at every rescan";
    EXPECT_EQ(events.Of("port-gone"), 1);
    EXPECT_EQ(events.Of("port-waiting"), 1);
}

TEST(StationTest, PortMissingAgainAfterItWasThereIsToldAgain) {
    TBench bench;
    bench.AddPort("p", Good);
    bench.SetMissing("p", true);
    TRunningStation station(bench);
    bench.AwaitWaiting("p", 1);
    bench.SetMissing("p", false);
    bench.HotPlugAndRescan();
    bench.AwaitListening("p");
    // Pulled: its line goes down, and at the next rescan it is not there.
    bench.SetMissing("p", true);
    bench.Unplug("p");
    bench.PlugBackIn("p");
    bench.AwaitWaiting("p", 2);
    EXPECT_EQ(station.Stop(), 0);
    EXPECT_EQ(bench.WaitingFor("p"), 2u);
}

TEST(StationTest, DeclinedBoardReadAgainTellsNothingAtAll) {
    TBench bench;
    bench.AddPort("p", Good);
    TCountedEvents events;
    TRunningStation station(bench, {}, events);
    bench.Announce("p");
    bench.AwaitSessions(1);
    bench.Announce("p");
    bench.AwaitSessions(2); // declined as flashed already: told once
    bench.AwaitListening("p");
    const int listening = events.Of("listening"), tallies = events.Of("tally");
    const int changes = [&] {
        std::lock_guard lock(bench.Mutex());
        return bench.Changes;
    }();
    for (std::size_t listens = 3; listens <= 6; ++listens) {
        bench.Announce("p");
        bench.AwaitListens("p", listens + 1);
    }
    EXPECT_EQ(bench.SessionsRun(), 6u);
    EXPECT_EQ(events.Of("listening"), listening) << "a quiet re-read was told as listening";
    EXPECT_EQ(events.Of("tally"), tallies) << "a quiet re-read changed the tally";
    {
        std::lock_guard lock(bench.Mutex());
        EXPECT_EQ(bench.Changes, changes) << "a quiet re-read changed the counts";
    }
    EXPECT_EQ(events.Of("outcome"), 0); // the fake session tells no outcome itself
    EXPECT_EQ(station.Stop(), 0);
    EXPECT_EQ(bench.Outcomes(), (std::vector<std::string>{"p confirmed", "p declined"}));
}

TEST(StationTest, FailingBoardIsTriedAgainThenSetAsideUntilAnotherComes) {
    TBench bench;
    bench.AddPort("p", {Good.Id, TUploadEnd::NoConfirmation});
    TStationOptions options;
    options.Rules.Retries = 2;
    TRunningStation station(bench, options);
    // Its first try and two more, then set aside, then read again without a word.
    for (std::size_t sessions = 1; sessions <= 4; ++sessions) {
        bench.Announce("p");
        bench.AwaitSessions(sessions);
    }
    bench.Announce("p");
    bench.AwaitListens("p", 6);
    EXPECT_EQ(bench.Outcomes(), (std::vector<std::string>{"p no-confirmation", "p no-confirmation",
                                                          "p no-confirmation", "p set-aside"}));
    std::vector<int> attempts;
    for (const TSessionResult& session : bench.Ended)
        attempts.push_back(session.Attempt);
    EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3, 4}));
    ASSERT_TRUE(bench.Ended.back().Decline);
    EXPECT_EQ(bench.Ended.back().Decline->Failures, 3);
    // Another board on the line is flashed, as its own first try.
    bench.SetBoard("p", Other);
    bench.Announce("p");
    bench.AwaitSessions(5);
    EXPECT_EQ(station.Stop(), ExitFailed);
    EXPECT_EQ(bench.Outcomes().back(), "p confirmed");
    EXPECT_EQ(bench.Ended.back().Attempt, 1);
    // The board set aside counts as failed, by its last upload.
    EXPECT_EQ(bench.Final->Totals, (TRunTotals{1, 1, 0, ExitFailed}));
}

TEST(StationTest, SetAsideBoardIsTakenUpAgainAfterItsPortWasAway) {
    TBench bench;
    bench.AddPort("p", {Good.Id, TUploadEnd::WritingError});
    TStationOptions options;
    options.Rules.Retries = 0;
    TRunningStation station(bench, options);
    bench.Announce("p");
    bench.AwaitSessions(1);
    bench.Announce("p");
    bench.AwaitSessions(2); // set aside
    bench.Unplug("p");
    bench.SetBoard("p", Good); // it was reseated, and now takes the image
    bench.PlugBackIn("p");
    bench.Announce("p");
    bench.AwaitSessions(3);
    EXPECT_EQ(station.Stop(), 0);
    EXPECT_EQ(bench.Outcomes(),
              (std::vector<std::string>{"p writing-error", "p set-aside", "p confirmed"}));
}

TEST(StationTest, StopEndsAnOpenUnderWay) {
    TBench bench;
    const std::string port = "rfc2217://board.example:4001";
    bench.AddPort(port, Good);
    bench.SetLooksUpForEver(port);
    TRunningStation station(bench);
    bench.AwaitOpens(port, 1);
    // Ends, though the open would not have: the station's stop reaches it.
    EXPECT_EQ(station.Stop(), 0);
    EXPECT_TRUE(bench.Outcomes().empty());
}

TEST(StationTest, BoardNoSerialIsLeftForIsToldOfOnceWhileItStays) {
    TBench bench;
    bench.AddPort("p", {.Id = Good.Id, .NoSerialLeft = true});
    TRunningStation station(bench);
    bench.Announce("p");
    bench.AwaitSessions(1);
    for (std::size_t listens = 2; listens <= 4; ++listens) {
        bench.Announce("p");
        bench.AwaitListens("p", listens + 1);
    }
    EXPECT_EQ(bench.SessionsRun(), 4u);
    EXPECT_EQ(bench.Outcomes(), (std::vector<std::string>{"p declined"}));
    EXPECT_EQ(station.Stop(), ExitDeclined);
}

TEST(StationTest, BoardsThatDoNotSayWhoTheyAreAreNeverTakenForOneAnother) {
    TBench bench;
    // Their records stop before the identifier: each is flashed, none is "flashed already".
    bench.AddPort("p", {.Id = Good.Id, .RecordBytes = 3});
    TRunningStation station(bench);
    for (std::size_t sessions = 1; sessions <= 3; ++sessions) {
        bench.Announce("p");
        bench.AwaitSessions(sessions);
    }
    EXPECT_EQ(station.Stop(), 0);
    EXPECT_EQ(bench.Outcomes(),
              (std::vector<std::string>{"p confirmed", "p confirmed", "p confirmed"}));
}

} // namespace
