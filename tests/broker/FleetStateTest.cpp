// The line's page's fold of the stations' messages: their status and state, offline since when,
// a station forgotten, a recipe set up two ways, serial ranges that share a number.
#include "broker/Fleet.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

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
