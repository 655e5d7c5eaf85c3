// The fold of the run's events into the page's tiles and totals (TStationState): the one fold,
// which /api/state serves and the page draws, from a snapshot and the changes after it.
#include "NamedRow.h"

#include "web/StationState.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nlohmann::json;

// The fold table's rows all speak of this one port, which is why its test can expect one tile at
// most and compare the tile's name with this constant.
constexpr const char* Port = "ttyUSB0";

// An event as the run writes it, with the fields every event has.
json Event(const std::string& event, json fields = json::object()) {
    // The common fields are written last and replace those of the same name in fields. A test that
    // needs another time must therefore set it on the returned object, as
    // RunningTimeStopsWhenTheRunFinishes does. The argument is taken by value, so the caller's
    // object stays as it was.
    fields["v"] = 3;
    fields["event"] = event;
    // The time is fixed so that elapsed times can be worked out by hand. The start in
    // BoardsPerHourAreTheConfirmedOverTheTimeRun is this same moment, written as a time point, and
    // the two must be changed together.
    fields["time"] = "2026-12-15T09:30:00.125Z";
    return fields;
}

// Adds the port to the caller's fields and leaves the rest to Event. Events that belong to the
// whole run, such as tally, are made with Event directly and carry no port.
json OnPort(const std::string& event, json fields = json::object()) {
    fields["port"] = Port;
    return Event(event, fields);
}

// Builds a session's result by way of OnPort and Event. The word given here is not always the
// tile's state: confirmed, declined and set-aside keep their names, while port-error,
// writing-error, interrupted and no-confirmation are expected to show as failed.
json Outcome(const std::string& outcome, json fields = json::object()) {
    fields["outcome"] = outcome;
    return OnPort("outcome", fields);
}

// One row: the events told after run-started, in order, and what the tile must then show. Only the
// listed fields are compared, so a tile may hold more; a field that must be gone has to be named
// in Absent.
struct TFoldCase {
    const char* Name;
    std::vector<json> Events;
    json Tile; // fields the port's tile must have, with these values; null: no tile
    std::vector<const char*> Absent = {}; // fields the tile must not have
};

using kivo_test::PrintTo;

// The fixture holds nothing. Each row folds into a TStationState of its own, so rows cannot affect
// one another and may stand in any order.
class FoldTest : public testing::TestWithParam<TFoldCase> {};

// Replays a row's events as text lines, the form in which Fold takes them, and checks the one tile
// that comes out of the snapshot.
TEST_P(FoldTest, TileShowsWhatThePortDoes) {
    const TFoldCase& c = GetParam();
    TStationState state;
    std::uint64_t seq = 0;
    // The image size is given here, before the row's own events, since FlashingBeforeAnyProgress
    // expects 640 on its tile although no event of that row tells a size.
    state.Fold(++seq, Event("run-started", {{"image_size", 640}}).dump());
    for (const json& event : c.Events)
        state.Fold(++seq, event.dump());
    const json snapshot = state.Snapshot(std::chrono::system_clock::now());
    // The run's start counts too: a row of four events ends at 5. The number moves on even for an
    // event the fold does not know, as in UnknownEventChangesNothing.
    EXPECT_EQ(snapshot["seq"], seq);
    // A null tile means that the events must leave no port behind at all. The row ends here,
    // because the checks below need a tile to look at.
    if (c.Tile.is_null()) {
        EXPECT_TRUE(snapshot["ports"].empty()) << snapshot["ports"].dump();
        return;
    }
    // This must be an ASSERT: indexing a const json array past its end is undefined, so the test
    // has to stop before the next line when there is no tile.
    ASSERT_EQ(snapshot["ports"].size(), 1u);
    const json& tile = snapshot["ports"][0];
    EXPECT_EQ(tile["port"], Port);
    // A field the tile lacks reads as null through value() and fails the comparison with a
    // message. The const operator[] must not be used for a key that may be missing.
    for (const auto& [field, value] : c.Tile.items())
        EXPECT_EQ(tile.value(field, json()), value) << field << " in " << tile.dump();
    for (const char* field : c.Absent)
        EXPECT_FALSE(tile.contains(field)) << field << " in " << tile.dump();
}

// The board's id is called id in this event and device_id on the tile. FlashingWithProgress checks
// that renaming, as no other event in its row tells the id.
const json Record = OnPort("record", {{"id", "12345678"}});
// The event's kind becomes error_kind on the tile, while message and hint keep their names. The
// outcome that follows it in the rows has none of these words, so the tile must have kept them
// from this event.
const json Error =
    OnPort("port-error",
           {{"kind", "hung-up"}, {"message", "the line hung up"}, {"hint", "check the cable"}});

// What decides most rows is whether the port already has a result. Without one, port-gone gives
// waiting and port-waiting gives missing; after confirmed, both leave the state alone and only
// turn present to false. A result gives way when the next board is announced, and that also
// removes its fields. For example, in NextBoardClearsTheLast the second announced turns failed
// into flashing, and outcome, message, hint and device_id must be absent. Listening is a flag
// beside the state, so a confirmed tile can be listening too.
INSTANTIATE_TEST_SUITE_P(
    Rows, FoldTest,
    testing::Values(
        TFoldCase{"Watched", {OnPort("port-watched")}, {{"state", "waiting"}, {"present", true}}},
        TFoldCase{"Listening",
                  {OnPort("port-watched"), OnPort("listening")},
                  {{"state", "listening"}, {"listening", true}}},
        TFoldCase{"FlashingWithProgress",
                  {OnPort("listening"), OnPort("announced"), Record,
                   OnPort("progress", {{"bytes_sent", 320}, {"image_size", 640}})},
                  {{"state", "flashing"},
                   {"device_id", "12345678"},
                   {"bytes_sent", 320},
                   {"image_size", 640},
                   {"listening", false}}},
        TFoldCase{"FlashingBeforeAnyProgress",
                  {OnPort("listening"), OnPort("port-opened")},
                  {{"state", "flashing"}, {"bytes_sent", 0}, {"image_size", 640}}},
        TFoldCase{"Confirmed",
                  {OnPort("announced"), Record,
                   Outcome("confirmed", {{"seconds", 6.1}, {"device_id", "12345678"}})},
                  {{"state", "confirmed"}, {"device_id", "12345678"}, {"seconds", 6.1}}},
        // A stamped image's serial number is the board's, on its tile until the next board.
        TFoldCase{"ConfirmedWithItsSerial",
                  {OnPort("announced"), Record, Outcome("confirmed", {{"serial", 1042}})},
                  {{"state", "confirmed"}, {"serial", 1042}}},
        TFoldCase{"TheNextBoardHasNoSerialYet",
                  {Outcome("confirmed", {{"serial", 1042}}), OnPort("announced")},
                  {{"state", "flashing"}},
                  {"serial"}},
        // The result stays on the tile while the port is listened on for the next board.
        TFoldCase{"ConfirmedThenListening",
                  {OnPort("announced"), Outcome("confirmed"), OnPort("listening")},
                  {{"state", "confirmed"}, {"listening", true}}},
        TFoldCase{"FailedWithThePortErrorsWords",
                  {OnPort("announced"), Error, Outcome("port-error")},
                  {{"state", "failed"},
                   {"outcome", "port-error"},
                   {"message", "the line hung up"},
                   {"hint", "check the cable"},
                   {"error_kind", "hung-up"}}},
        TFoldCase{"FailedAtABlock",
                  {OnPort("announced"), Outcome("writing-error", {{"exit_status", 1}})},
                  {{"state", "failed"}, {"outcome", "writing-error"}, {"exit_status", 1}}},
        TFoldCase{"InterruptedCountsAsFailed",
                  {OnPort("announced"), Outcome("interrupted")},
                  {{"state", "failed"}}},
        TFoldCase{"DeclinedWithItsReason",
                  {OnPort("announced"), Outcome("declined", {{"reason_kind", "not-for-this-board"},
                                                             {"reason", "hardware 04"}})},
                  {{"state", "declined"},
                   {"reason_kind", "not-for-this-board"},
                   {"reason", "hardware 04"}}},
        // The next board's session starts clean: nothing of the last one's result stays.
        TFoldCase{"NextBoardClearsTheLast",
                  {OnPort("announced"), Error, Outcome("port-error"), OnPort("listening"),
                   OnPort("announced")},
                  {{"state", "flashing"}},
                  {"outcome", "message", "hint", "device_id"}},
        TFoldCase{"Held",
                  {OnPort("port-skipped", {{"reason_kind", "held"},
                                           {"reason", "held by screen, PID 7"},
                                           {"holder", "held by screen, PID 7"}})},
                  {{"state", "held"}, {"holder", "held by screen, PID 7"}}},
        TFoldCase{"HeldThenFreed",
                  {OnPort("port-skipped", {{"reason_kind", "held"}, {"holder", "screen"}}),
                   OnPort("listening")},
                  {{"state", "listening"}},
                  {"holder"}},
        TFoldCase{
            "RefusedWaitsWithTheReason",
            {OnPort("port-watched"),
             OnPort("port-skipped", {{"reason_kind", "refused"}, {"reason", "permission denied"}})},
            {{"state", "waiting"}, {"reason", "permission denied"}}},
        // A path a filter matched that is no serial line is not the station's port.
        TFoldCase{"LeftAsideIsNoTile",
                  {OnPort("port-skipped", {{"reason_kind", "not-a-serial-line"}})},
                  nullptr},
        TFoldCase{"GoneWhileListening",
                  {OnPort("listening"), OnPort("port-gone")},
                  {{"state", "waiting"}, {"present", false}, {"listening", false}}},
        // A station that stops lets go of its ports: they are not unplugged.
        TFoldCase{"GoneWhileStoppingStaysPlugged",
                  {OnPort("listening"), Event("tally", {{"stopping", true}}), OnPort("port-gone")},
                  {{"state", "waiting"}, {"present", true}, {"listening", false}}},
        TFoldCase{"GoneAfterAResultKeepsIt",
                  {OnPort("announced"), Outcome("confirmed"), OnPort("port-gone")},
                  {{"state", "confirmed"}, {"present", false}}},
        TFoldCase{
            "BackAfterGone",
            {OnPort("listening"), OnPort("port-gone"), OnPort("port-watched"), OnPort("listening")},
            {{"state", "listening"}, {"present", true}}},
        // A station's port that is not there is waited for, with why.
        TFoldCase{"MissingWaitsWithTheReason",
                  {OnPort("port-watched"),
                   OnPort("port-waiting",
                          {{"kind", "not-found"}, {"reason", "cannot find host nohost.invalid"}})},
                  {{"state", "missing"},
                   {"present", true},
                   {"reason", "cannot find host nohost.invalid"},
                   {"error_kind", "not-found"}}},
        TFoldCase{"MissingThenThere",
                  {OnPort("port-waiting", {{"kind", "not-found"}, {"reason", "not there"}}),
                   OnPort("listening")},
                  {{"state", "listening"}, {"present", true}},
                  {"reason", "error_kind"}},
        TFoldCase{"MissingAfterAResultKeepsIt",
                  {OnPort("announced"), Outcome("confirmed"),
                   OnPort("port-waiting", {{"kind", "not-found"}})},
                  {{"state", "confirmed"}, {"present", false}}},
        TFoldCase{"SetAsideWithItsFailures",
                  {OnPort("announced"),
                   Outcome("set-aside", {{"reason_kind", "retries-used-up"}, {"failures", 4}})},
                  {{"state", "set-aside"}, {"reason_kind", "retries-used-up"}, {"failures", 4}}},
        TFoldCase{"FailedKeepsItsAttempt",
                  {OnPort("announced"), Outcome("no-confirmation", {{"attempt", 2}})},
                  {{"state", "failed"}, {"attempt", 2}}},
        TFoldCase{"UnknownEventChangesNothing",
                  {OnPort("listening"), OnPort("something-new", {{"state", "x"}})},
                  {{"state", "listening"}}}),
    kivo_test::RowName());

// A plain TEST may share the name FoldTest with the parameterized fixture, because GoogleTest
// lists the table's tests under Rows/FoldTest, as a suite of their own.
TEST(FoldTest, RunAndTotalsComeFromTheirEvents) {
    TStationState state;
    state.Fold(1, Event("run-started", {{"mode", "station"},
                                        {"host", "bench-3"},
                                        {"image", "fw.kbf"},
                                        {"image_sha256", "c8de9041"},
                                        {"recipe", {{"name", "board-a"}, {"fingerprint", "ab12"}}}})
                      .dump());
    // No outcome is folded in this test, so the totals can only come from the counts the tally
    // itself carries.
    state.Fold(2, Event("tally", {{"ports", 2},
                                  {"uploading", 1},
                                  {"confirmed", 3},
                                  {"failed", 1},
                                  {"declined", 2},
                                  {"stopping", false}})
                      .dump());
    // The end of the run is kept as an object of its own under run, beside the fields of the
    // start, so exit_status is read from run.finished.
    state.Fold(3, Event("run-finished", {{"exit_status", 1}, {"confirmed", 3}}).dump());
    const json snapshot = state.Snapshot(std::chrono::system_clock::now());
    EXPECT_EQ(snapshot["run"]["image"], "fw.kbf");
    EXPECT_EQ(snapshot["run"]["image_sha256"], "c8de9041");
    EXPECT_EQ(snapshot["run"]["recipe"]["name"], "board-a");
    // The start is the time stamped on the run-started event, not the clock at the moment of
    // folding.
    EXPECT_EQ(snapshot["run"]["started"], "2026-12-15T09:30:00.125Z");
    EXPECT_EQ(snapshot["run"]["finished"]["exit_status"], 1);
    EXPECT_EQ(snapshot["totals"]["confirmed"], 3);
    EXPECT_EQ(snapshot["totals"]["failed"], 1);
    EXPECT_EQ(snapshot["totals"]["declined"], 2);
    EXPECT_EQ(snapshot["totals"]["uploading"], 1);
}

// The rate is the tally's confirmed count over the hours since run-started: 30 boards in 1800
// seconds, which is half an hour, make 60 an hour.
TEST(FoldTest, BoardsPerHourAreTheConfirmedOverTheTimeRun) {
    TStationState state;
    state.Fold(1, Event("run-started").dump());
    state.Fold(2, Event("tally", {{"confirmed", 30}}).dump());
    // Half an hour after the start.
    const auto start = std::chrono::sys_days(std::chrono::year(2026) / 12 / 15) +
                       std::chrono::hours(9) + std::chrono::minutes(30) +
                       std::chrono::milliseconds(125);
    // The caller hands in the present moment, so the test needs no waiting and gives the same
    // figures whenever it runs. Both moments end in .125 seconds, a fraction that binary floating
    // point holds exactly, so the results can be compared for equality.
    const json snapshot = state.Snapshot(start + std::chrono::minutes(30));
    EXPECT_EQ(snapshot["totals"]["running_seconds"], 1800.0);
    EXPECT_EQ(snapshot["totals"]["boards_per_hour"], 60.0);
}

// Three ways to be no event: text that does not parse, JSON that is not an object, and an object
// whose port is a number instead of a string. None may throw or make a tile, yet the snapshot must
// still say 3, the number of the last line folded.
TEST(FoldTest, LineThatIsNoEventCountsItsNumberOnly) {
    TStationState state;
    state.Fold(1, "not json");
    state.Fold(2, "[1, 2]");
    state.Fold(3, json{{"port", 7}, {"event", "listening"}}.dump());
    const json snapshot = state.Snapshot(std::chrono::system_clock::now());
    EXPECT_EQ(snapshot["seq"], 3);
    EXPECT_TRUE(snapshot["ports"].empty());
}

// One row of the tile order. Named may mix plain names with patterns such as glob: or auto, and
// Came may tell a port twice, but Tiles holds each port once.
struct TOrderCase {
    const char* Name;
    std::vector<std::string> Named; // run-started's ports
    std::vector<std::string> Came;  // the ports in the order they were watched
    std::vector<std::string> Tiles;
};

class PortOrderTest : public testing::TestWithParam<TOrderCase> {};

// Ports named outright come first, in the order given; those found by a pattern follow, sorted by
// name with numbers by value. In NamedFirstAsGiven the pattern stands between two names, yet
// lines/a, which only the pattern covers, comes after both, although it would sort before them by
// name.
TEST_P(PortOrderTest, TilesAreInTheStationsOrder) {
    const TOrderCase& c = GetParam();
    TStationState state;
    std::uint64_t seq = 0;
    state.Fold(++seq, Event("run-started", {{"ports", c.Named}}).dump());
    for (const std::string& port : c.Came)
        state.Fold(++seq, Event("port-watched", {{"port", port}}).dump());
    std::vector<std::string> tiles;
    // The snapshot needs a variable of its own: a loop directly over a part of a returned
    // temporary would, before C++23, run on a destroyed object.
    const json snapshot = state.Snapshot(std::chrono::system_clock::now());
    for (const json& tile : snapshot["ports"])
        tiles.push_back(tile["port"]);
    EXPECT_EQ(tiles, c.Tiles);
}

// In LeadingZeros, dev09 and dev9 both have the value 9, and the one with the extra zero goes
// first; dev010 is 10 and goes last. In OnceEach, ttyACM0 is watched twice and still has a single
// tile.
INSTANTIATE_TEST_SUITE_P(
    Rows, PortOrderTest,
    testing::Values(
        // A station started again finds them all at once, in the system's order: the same tiles.
        TOrderCase{"NumbersByValue",
                   {"glob:lines/dev*"},
                   {"lines/dev0", "lines/dev1", "lines/dev10", "lines/dev2", "lines/dev3"},
                   {"lines/dev0", "lines/dev1", "lines/dev2", "lines/dev3", "lines/dev10"}},
        TOrderCase{"ComeOneByOne",
                   {"glob:lines/dev*"},
                   {"lines/dev3", "lines/dev10", "lines/dev1"},
                   {"lines/dev1", "lines/dev3", "lines/dev10"}},
        TOrderCase{"OnceEach",
                   {"auto"},
                   {"ttyUSB1", "ttyACM0", "ttyUSB0", "ttyACM0"},
                   {"ttyACM0", "ttyUSB0", "ttyUSB1"}},
        TOrderCase{"NamedFirstAsGiven",
                   {"ttyUSB3", "glob:lines/*", "ttyUSB1"},
                   {"lines/a", "ttyUSB1", "ttyUSB3"},
                   {"ttyUSB3", "ttyUSB1", "lines/a"}},
        TOrderCase{
            "LeadingZeros", {"glob:*"}, {"dev010", "dev9", "dev09"}, {"dev09", "dev9", "dev010"}}),
    kivo_test::RowName());

// Before is the expected answer to whether A sorts before B. The opposite direction is derived in
// the test, so a pair needs only one row.
struct TNameCase {
    const char* Name;
    std::string A, B;
    bool Before;
};

class PortNameTest : public testing::TestWithParam<TNameCase> {};

// Checks that the comparison is a strict order, as sorting requires: two different names are never
// tied, and a name is not before itself.
TEST_P(PortNameTest, ComparesNumbersByValue) {
    const TNameCase& c = GetParam();
    EXPECT_EQ(PortNameBefore(c.A, c.B), c.Before);
    // Equal names are left out of the reversed check: it would be the same call again, expected to
    // give the opposite answer.
    if (c.A != c.B) {
        EXPECT_EQ(PortNameBefore(c.B, c.A), !c.Before) << "the other way round";
    }
}

// Plain text order would put dev10 before dev2, since 1 is less than 2; by value, 2 comes before
// 10. In Deep the first numbers are both 3, so the later pair, 2 and 10, decides. In
// ZerosTellApart the values are equal and the leading zero breaks the tie.
INSTANTIATE_TEST_SUITE_P(Rows, PortNameTest,
                         testing::Values(TNameCase{"ShorterNumber", "dev2", "dev10", true},
                                         TNameCase{"SameLength", "dev12", "dev10", false},
                                         TNameCase{"Letters", "ttyACM0", "ttyUSB0", true},
                                         TNameCase{"Prefix", "dev", "dev0", true},
                                         TNameCase{"NumberBeforeLetter", "dev1a", "dev1b", true},
                                         TNameCase{"Equal", "dev1", "dev1", false},
                                         TNameCase{"ZerosTellApart", "dev01", "dev1", true},
                                         TNameCase{"Deep", "a/b3/c2", "a/b3/c10", true}),
                         kivo_test::RowName());

// Changes tells what happened strictly after the number given. Here dev1 last changes at 4, dev2
// at 3 and the totals at 5, so asking from 3 gives dev1 and the totals but not dev2.
TEST(FoldChangesTest, HoldOnlyTheTilesChangedAfterTheNumber) {
    TStationState state;
    state.Fold(1, Event("run-started").dump());
    state.Fold(2, Event("port-watched", {{"port", "dev1"}}).dump());
    state.Fold(3, Event("port-watched", {{"port", "dev2"}}).dump());
    state.Fold(4, Event("listening", {{"port", "dev1"}}).dump());
    state.Fold(5, Event("tally", {{"confirmed", 1}}).dump());
    // One moment serves all the calls below, so that a snapshot and the changes compared with it
    // cannot differ by the time that passed between them.
    const auto now = std::chrono::system_clock::now();
    json changes = state.Changes(3, now);
    EXPECT_EQ(changes["seq"], 5);
    EXPECT_EQ(changes["totals"]["confirmed"], 1);
    EXPECT_FALSE(changes.contains("run")) << "the run began before 3";
    // The run's start has number 1, so asking from 0 includes it, in the same form as the
    // snapshot's.
    EXPECT_EQ(state.Changes(0, now)["run"], state.Snapshot(now)["run"]);
    ASSERT_EQ(changes["ports"].size(), 1u) << changes.dump();
    EXPECT_EQ(changes["ports"][0]["port"], "dev1");
    EXPECT_EQ(changes["ports"][0]["state"], "listening");
    EXPECT_FALSE(changes.contains("order")) << "no tile came after 3";
    // A changed tile is sent whole, not as the fields that differ, so a client can put it in place
    // of the one it has.
    EXPECT_EQ(changes["ports"][0], state.Snapshot(now)["ports"][0]);
    // A port that comes before the others tells the whole order.
    state.Fold(6, Event("port-watched", {{"port", "dev0"}}).dump());
    // Only event 6 lies after 5. The tally was event 5 itself and is therefore not told again.
    changes = state.Changes(5, now);
    EXPECT_FALSE(changes.contains("totals")) << "no tally since 5";
    // The order names all three ports although only dev0's tile is sent, because the new tile
    // belongs in front of those the client already has.
    EXPECT_EQ(changes["order"], (json{"dev0", "dev1", "dev2"}));
    ASSERT_EQ(changes["ports"].size(), 1u);
    EXPECT_EQ(changes["ports"][0]["port"], "dev0");
    // Asking from the newest number is what a client that is up to date does, and it gets no
    // tiles.
    EXPECT_TRUE(state.Changes(6, now)["ports"].empty());
}

// Once run-finished is folded, its time takes the place of the moment handed to Snapshot, so the
// rate no longer falls while the page stays open.
TEST(FoldTest, RunningTimeStopsWhenTheRunFinishes) {
    TStationState state;
    state.Fold(1, Event("run-started").dump()); // 09:30:00.125
    state.Fold(2, Event("tally", {{"confirmed", 10}}).dump());
    json finished = Event("run-finished");
    // Event stamps the start time on everything it makes, so the end is set afterwards, to exactly
    // half an hour later.
    finished["time"] = "2026-12-15T10:00:00.125Z";
    state.Fold(3, finished.dump());
    // Midnight is over 14 hours after the start. If time still ran, running_seconds would be
    // 52199.875 and not 1800, and the rate would be far below the 20 that 10 boards in half an
    // hour make.
    const auto later = std::chrono::sys_days(std::chrono::year(2026) / 12 / 16);
    const json totals = state.Snapshot(later)["totals"];
    EXPECT_EQ(totals["running_seconds"], 1800.0);
    EXPECT_EQ(totals["boards_per_hour"], 20.0);
}

// The result is in seconds since 1970 with the fraction kept: one minute and half a second are
// 60.5. A day that does not exist, a time without its closing Z and an empty text each give no
// value instead of a wrong one.
TEST(EventTimeTest, ReadsTheEventsTimesOnly) {
    EXPECT_EQ(EventTimeSeconds("1970-01-01T00:01:00.500Z"), 60.5);
    EXPECT_EQ(EventTimeSeconds("2026-02-30T00:00:00.000Z"), std::nullopt);
    EXPECT_EQ(EventTimeSeconds("2026-12-15T09:30:00.125"), std::nullopt);
    EXPECT_EQ(EventTimeSeconds(""), std::nullopt);
}

} // namespace
