// The broker's front end's parts without a broker: the back-off and its one line per outage, the
// cursor beside the record, and the fleet's fold of the stations' messages.
#include "TestFolder.h"

#include "broker/Fleet.h"
#include "broker/Reconnect.h"
#include "broker/RecordCursor.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(ReconnectTest, WaitsGrowToHalfAMinuteAndAnOutageIsToldOnce) {
    TReconnect retry(42);
    const auto t0 = TReconnect::TClock::now();
    const std::chrono::milliseconds bases[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
    for (std::size_t i = 0; i < std::size(bases); ++i) {
        const TReconnect::TStep step = retry.Failed(t0 + std::chrono::seconds(i));
        EXPECT_EQ(step.NewOutage, i == 0) << "failure " << i;
        // Spread over 80 % to 100 % of the base.
        EXPECT_LE(step.Delay, bases[i]) << "failure " << i;
        EXPECT_GE(step.Delay, bases[i] * 8 / 10) << "failure " << i;
    }
    EXPECT_EQ(retry.Connected(t0 + 100s), 100s);
    EXPECT_EQ(retry.Connected(t0 + 200s), std::nullopt); // no outage in between
    const TReconnect::TStep again = retry.Failed(t0 + 300s);
    EXPECT_TRUE(again.NewOutage);
    EXPECT_LE(again.Delay, 1s); // from the start again
}

TEST(ReconnectTest, StationsWithOtherSeedsComeBackApart) {
    TReconnect a(1), b(2);
    const auto now = TReconnect::TClock::now();
    std::vector<std::chrono::milliseconds> da, db;
    for (int i = 0; i < 6; ++i) {
        da.push_back(a.Failed(now).Delay);
        db.push_back(b.Failed(now).Delay);
    }
    EXPECT_NE(da, db);
}

TEST(RecordCursorTest, KeepsTheLastLineForItsDestinationOnly) {
    TTestFolder folder;
    const auto record = folder / "flash.log";
    {
        TRecordCursor cursor(record, "mqtt://broker:1883 kivo/a");
        EXPECT_EQ(cursor.Acknowledged(), 0u);
        EXPECT_FALSE(cursor.Restarted());
        cursor.Store(41);
        cursor.Store(42);
    }
    EXPECT_TRUE(std::filesystem::exists(TRecordCursor::PathFor(record)));
    EXPECT_FALSE(std::filesystem::exists(TRecordCursor::PathFor(record).string() + ".new"));
    EXPECT_EQ(TRecordCursor(record, "mqtt://broker:1883 kivo/a").Acknowledged(), 42u);
    const TRecordCursor other(record, "mqtt://broker:1883 kivo/b");
    EXPECT_EQ(other.Acknowledged(), 0u);
    EXPECT_TRUE(other.Restarted());
}

TEST(RecordCursorTest, AnUnreadableCursorStartsFromTheFirstLine) {
    TTestFolder folder;
    const auto record = folder / "flash.log";
    for (const char* text : {"", "{", "{\"v\":1,\"destination\":\"d\",\"acknowledged\":-3}",
                             "{\"v\":2,\"destination\":\"d\",\"acknowledged\":3}", "[]"}) {
        std::ofstream(TRecordCursor::PathFor(record), std::ios::binary) << text;
        const TRecordCursor cursor(record, "d");
        EXPECT_EQ(cursor.Acknowledged(), 0u) << text;
        EXPECT_TRUE(cursor.Restarted()) << text;
    }
}

TEST(RecordCursorTest, AStoreThatFailsKeepsTheOldCursor) {
    TTestFolder folder;
    const auto record = folder / "gone" / "flash.log"; // a folder that is not there
    TRecordCursor cursor(record, "d");
    EXPECT_THROW(cursor.Store(3), std::system_error);
    EXPECT_EQ(cursor.Acknowledged(), 0u);
}

std::string State(const std::string& recipe, const std::string& fingerprint, int confirmed) {
    json state = {{"v", 3},
                  {"run", {{"host", "h"}}},
                  {"totals", {{"confirmed", confirmed}, {"failed", 0}, {"declined", 0}}},
                  {"ports", json::array({{{"port", "ttyUSB0"}, {"state", "listening"}}})}};
    if (!recipe.empty())
        state["run"]["recipe"] = {{"name", recipe}, {"fingerprint", fingerprint}};
    return state.dump();
}

const TFleetState::TTime When =
    std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));

TEST(FleetStateTest, TakesOnlyItsStationsStatusAndState) {
    TFleetState fleet("kivo");
    EXPECT_EQ(fleet.Message("kivo/a/status", R"({"online":true,"since":"t"})", When), "a");
    EXPECT_EQ(fleet.Message("kivo/b/state", State("", "", 3), When), "b");
    for (const char* topic : {"kivo/a/records", "kivo/a/events", "other/a/status", "kivo/status",
                              "kivox/a/status", "kivo//status", "kivo/a/b/status"})
        EXPECT_EQ(fleet.Message(topic, "{}", When), std::nullopt) << topic;
    // A payload that is no JSON object is none; for a station not known, nothing.
    EXPECT_EQ(fleet.Message("kivo/c/status", "not json", When), std::nullopt);
    EXPECT_EQ(fleet.Station("c")["gone"], true);
    const json stations = fleet.Stations()["stations"];
    ASSERT_EQ(stations.size(), 2u);
    EXPECT_EQ(stations[0]["station"], "a");
    EXPECT_EQ(stations[0]["online"], true);
    EXPECT_EQ(stations[0]["since"], "t");
    EXPECT_EQ(stations[1]["station"], "b");
    EXPECT_EQ(stations[1]["online"], false);
    EXPECT_EQ(stations[1]["state"]["totals"]["confirmed"], 3);
}

TEST(FleetStateTest, OfflineIsToldWithSinceWhen) {
    TFleetState fleet("line/1");
    fleet.Message("line/1/a/status", R"({"online":true,"since":"t0"})", When);
    // The will: no time of its own; the fleet saw it come.
    fleet.Message("line/1/a/status", R"({"online":false,"last_online":"t0"})", When);
    json a = fleet.Station("a");
    EXPECT_EQ(a["online"], false);
    EXPECT_EQ(a["since"], "2027-01-15T08:00:00.000Z");
    EXPECT_EQ(a["last_online"], "t0");
    // A will found retained when the fleet starts: since when is not known, only the last time
    // it was online.
    TFleetState later("line/1");
    later.Message("line/1/a/status", R"({"online":false,"last_online":"t0"})", When);
    EXPECT_TRUE(later.Station("a")["since"].is_null());
    // A station that stopped says when.
    later.Message("line/1/a/status", R"({"online":false,"since":"t1","stopped":true})", When);
    EXPECT_EQ(later.Station("a")["since"], "t1");
}

TEST(FleetStateTest, ClearedMessagesForgetAStation) {
    TFleetState fleet("kivo");
    fleet.Message("kivo/a/status", R"({"online":true})", When);
    fleet.Message("kivo/a/state", State("", "", 1), When);
    EXPECT_EQ(fleet.Message("kivo/a/status", "", When), "a");
    EXPECT_FALSE(fleet.Station("a").contains("gone")); // its state is still there
    EXPECT_EQ(fleet.Message("kivo/a/state", "", When), "a");
    EXPECT_EQ(fleet.Station("a")["gone"], true);
}

TEST(FleetStateTest, ARecipeSetUpTwoWaysIsFlaggedOnEveryStationThatRunsIt) {
    TFleetState fleet("kivo");
    fleet.Message("kivo/a/state", State("r03", "f1", 0), When);
    fleet.Message("kivo/b/state", State("r03", "f1", 0), When);
    fleet.Message("kivo/c/state", State("r04", "f9", 0), When);
    EXPECT_TRUE(fleet.Conflicts().empty());
    EXPECT_EQ(fleet.Station("a")["recipe_differs"], false);
    fleet.Message("kivo/d/state", State("r03", "f2", 0), When);
    const json conflicts = fleet.Conflicts();
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0]["recipe"], "r03");
    EXPECT_EQ(conflicts[0]["fingerprints"],
              json::parse(R"([{"fingerprint":"f1","stations":["a","b"]},
                              {"fingerprint":"f2","stations":["d"]}])"));
    for (const char* station : {"a", "b", "d"})
        EXPECT_EQ(fleet.Station(station)["recipe_differs"], true) << station;
    EXPECT_EQ(fleet.Station("c")["recipe_differs"], false);
}

// A station's state whose run gives serial numbers from first to last by step.
std::string GivingSerials(std::uint64_t first, std::uint64_t last, std::uint64_t step = 1) {
    json state = json::parse(State("", "", 0));
    state["run"]["serials"] = {{"first", first}, {"last", last}, {"step", step}};
    return state.dump();
}

TEST(FleetStateTest, StationsWhoseSerialRangesShareANumberAreFlagged) {
    TFleetState fleet("kivo");
    fleet.Message("kivo/a/state", GivingSerials(1000, 1999), When);
    fleet.Message("kivo/b/state", GivingSerials(2000, 2999), When);
    fleet.Message("kivo/odd/state", GivingSerials(1, 999, 2), When);
    fleet.Message("kivo/even/state", GivingSerials(2, 998, 2), When);
    fleet.Message("kivo/plain/state", State("", "", 0), When);
    EXPECT_TRUE(fleet.Overlaps().empty()) << fleet.Overlaps().dump();
    // A station set up with a range that meets a and b both.
    fleet.Message("kivo/c/state", GivingSerials(1500, 2500), When);
    EXPECT_EQ(json(fleet.Overlaps()),
              json::parse(R"([{"stations":["a","c"],"serials":[{"first":1000,"last":1999,"step":1},
                                                               {"first":1500,"last":2500,"step":1}]},
                              {"stations":["b","c"],"serials":[{"first":2000,"last":2999,"step":1},
                                                               {"first":1500,"last":2500,"step":1}]}])"));
    EXPECT_EQ(fleet.Stations()["overlaps"], fleet.Overlaps());
    // Its retained state cleared: the line is as before.
    fleet.Message("kivo/c/state", "", When);
    EXPECT_TRUE(fleet.Overlaps().empty());
}

} // namespace
