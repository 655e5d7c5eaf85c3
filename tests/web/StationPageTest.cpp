// kivo-flash --station --serve as a program against simulated devices: the events of /events
// are those of --json and resume where a client was, the snapshot agrees with the station's own
// tally, the records are paged with a cursor across a restart, an address in use stops it before
// any port is touched, and a client that reads nothing is dropped while the uploads go on.
#include "HttpClient.h"
#include "StationFixture.h"

#include "web/WebServer.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

json Get(std::uint16_t port, const std::string& target) {
    const THttpResponse response = HttpGet(port, target);
    EXPECT_EQ(response.Status, 200) << target << ": " << response.Body;
    return json::parse(response.Body);
}

// Follows /events until it has told an event that pass says of.
std::vector<TSseEvent> FollowUntil(THttpClient& client,
                                   const std::function<bool(const json&)>& pass) {
    client.ReadUntil([&](const std::string& text) {
        for (const TSseEvent& event : SseEvents(text))
            if (event.Event == "message" && pass(json::parse(event.Data)))
                return true;
        return false;
    });
    return SseEvents(client.Received());
}

std::unique_ptr<THttpClient> Follow(std::uint16_t port, const std::string& extra = "",
                                    std::optional<int> rcvbuf = std::nullopt) {
    auto client = std::make_unique<THttpClient>(port, rcvbuf);
    client->Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
    return client;
}

TEST(StationPageTest, EventsAreThoseOfJsonAndResumeWhereTheClientWas) {
    TStationBench bench;
    TSimOptions boards = Board(0xB0A1);
    boards.Sessions = 2;
    boards.IdStep = 1;
    boards.AnnounceAfter = 300ms;
    bench.Add("dev0", boards);
    TServedStation station(bench);

    auto first = Follow(station.Port());
    std::vector<TSseEvent> seen =
        FollowUntil(*first, [](const json& e) { return e["event"] == "outcome"; });
    first->Close();
    // The second board is flashed while the client is away.
    ASSERT_TRUE(station.AwaitOutcomes(2)) << station.Process().Err();
    auto again = Follow(station.Port(), "Last-Event-ID: " + seen.back().Id + "\r\n");
    const std::vector<TSseEvent> rest = FollowUntil(*again, [](const json& e) {
        return e["event"] == "outcome" && e["device_id"] == "0000B0A2";
    });
    seen.insert(seen.end(), rest.begin(), rest.end());

    // Each event once, in order, numbered by its seq, and the same line as standard output's.
    ASSERT_TRUE(
        station.Process().WaitFor([&] { return station.Events().size() >= seen.size(); }, 30s));
    const std::vector<json> events = station.Events();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].Event, "message");
        EXPECT_EQ(seen[i].Id, std::to_string(i + 1));
        EXPECT_EQ(json::parse(seen[i].Data), events[i]) << "event " << i + 1;
    }
    // Without --record, the records are the run's own lines.
    const json records = Get(station.Port(), "/api/records");
    ASSERT_EQ(records["records"].size(), 2u) << records.dump();
    EXPECT_EQ(records["records"][1]["record"]["device_id"], "0000B0A2");
    EXPECT_FALSE(Contains(station.Process().Err(), "anyone who can reach"));
    EXPECT_EQ(station.Stop(), 0) << station.Process().Err();
}

TEST(StationPageTest, SnapshotAgreesWithTheStationsTally) {
    TStationBench bench;
    const TSimOptions good = OneBoard(0xC0FFEE);
    bench.Add("dev0", good);
    bench.Add("dev1", OneBoard(0xBAD, 3));
    TServedStation station(bench);
    ASSERT_TRUE(station.AwaitOutcomes(2)) << station.Process().Err();
    // The same board again, on a port of its own: declined, as flashed already.
    bench.Add("dev2", good);
    ASSERT_TRUE(station.Process().WaitFor(
        [&] {
            for (const json& outcome : Outcomes(station.Events()))
                if (outcome["outcome"] == "declined")
                    return true;
            return false;
        },
        60s))
        << station.Process().Out();

    // The tally the station told last, and each port's last outcome.
    const std::vector<json> events = station.Events();
    json tally;
    std::map<std::string, std::string> last;
    for (const json& event : events) {
        if (event["event"] == "tally")
            tally = event;
        if (event["event"] == "outcome")
            last[event["port"]] = event["outcome"];
    }
    const json state = Get(station.Port(), "/api/state");
    EXPECT_GE(state["seq"].get<std::uint64_t>(), events.back()["seq"].get<std::uint64_t>());
    for (const char* field : {"ports", "confirmed", "failed", "declined"})
        EXPECT_EQ(state["totals"][field], tally[field]) << field;
    EXPECT_EQ(state["totals"]["confirmed"], 1);
    EXPECT_EQ(state["totals"]["failed"], 1);
    EXPECT_EQ(state["totals"]["declined"], 0) << "a board declined as flashed already counts "
                                                 "by its confirmed session";
    EXPECT_EQ(state["run"]["image_sha256"], events.front()["image_sha256"]);
    const std::map<std::string, std::string> states = {{bench.Path("dev0"), "confirmed"},
                                                       {bench.Path("dev1"), "failed"},
                                                       {bench.Path("dev2"), "declined"}};
    ASSERT_EQ(state["ports"].size(), 3u) << state.dump();
    for (const json& tile : state["ports"]) {
        EXPECT_EQ(tile["state"], states.at(tile["port"])) << tile.dump();
        if (tile["state"] == "failed") {
            EXPECT_EQ(tile["outcome"], last[tile["port"]]);
        }
    }
    EXPECT_EQ(station.Stop(), 1);
    EXPECT_TRUE(Contains(station.Process().Err(), "Station stopped: 1 device flashed, 1 failed"))
        << station.Process().Err();
}

TEST(StationPageTest, RecordsArePagedWithACursorAcrossARestart) {
    TStationBench bench;
    const std::string record = bench.Path("flash.log");
    TSimOptions boards = Board(0xA1);
    boards.Sessions = 2;
    boards.IdStep = 1;
    boards.AnnounceAfter = 300ms;
    bench.Add("dev0", boards);
    std::uint64_t cursor = 0;
    std::vector<std::string> collected;
    // The collector's loop: a page after the cursor, then the cursor moves to its end.
    const auto collect = [&](std::uint16_t port) {
        for (;;) {
            const json page =
                Get(port, "/api/records?after=" + std::to_string(cursor) + "&limit=1");
            for (const json& line : page["records"])
                collected.push_back(line["record"]["device_id"]);
            EXPECT_LE(page["records"].size(), 1u);
            cursor = page["next"];
            if (!page["more"].get<bool>())
                return;
        }
    };
    {
        TServedStation station(bench, {"--record", record});
        ASSERT_TRUE(station.AwaitOutcomes(2)) << station.Process().Err();
        collect(station.Port());
        EXPECT_EQ(station.Stop(), 0);
    }
    EXPECT_EQ(collected, (std::vector<std::string>{"000000A1", "000000A2"}));
    bench.Devices.clear();
    bench.Add("dev1", OneBoard(0xB1));
    TServedStation restarted(bench, {"--record", record});
    ASSERT_TRUE(restarted.AwaitOutcomes(1)) << restarted.Process().Err();
    collect(restarted.Port());
    EXPECT_EQ(collected, (std::vector<std::string>{"000000A1", "000000A2", "000000B1"}));
    EXPECT_EQ(cursor, 3u);
    // What was written before the restart is served as it was numbered then.
    const json all = Get(restarted.Port(), "/api/records");
    ASSERT_EQ(all["records"].size(), 3u);
    EXPECT_EQ(all["records"][0]["seq"], 1);
    EXPECT_EQ(all["records"][0]["record"]["outcome"], "confirmed");
    EXPECT_EQ(restarted.Stop(), 0);
}

TEST(StationPageTest, AddressInUseIsAUsageErrorBeforeAnyPortIsTouched) {
    TStationBench bench;
    TSimDevice& device = bench.Add("dev0", Board(0x1));
    // Another program listens on the address.
    TWebEvents quiet;
    const TWebServer other({}, quiet);
    const std::string address = "127.0.0.1:" + std::to_string(other.Address().Port);
    TProcess flash(KIVO_FLASH_PATH, {"--port", bench.Pattern(), "--station", "--json", "--serve",
                                     address, bench.Image()});
    ASSERT_EQ(flash.Wait(30s), 2) << flash.Err();
    EXPECT_TRUE(Contains(flash.Err(), "kivo-flash: cannot serve the station's page on " + address +
                                          ": Address already in use"))
        << flash.Err();
    EXPECT_EQ(flash.Out(), ""); // not even the run's start
    device.Stop();
    EXPECT_TRUE(device.Sessions().empty());
}

TEST(StationPageTest, PageOnEveryAddressSaysWhoCanReadIt) {
    TStationBench bench;
    TProcess flash(KIVO_FLASH_PATH,
                   {"--port", bench.Pattern(), "--station", "--serve", "0.0.0.0:0", bench.Image()});
    ASSERT_TRUE(flash.WaitFor([&] { return Contains(flash.Err(), "anyone who can reach"); }, 30s))
        << flash.Err();
    EXPECT_TRUE(Contains(flash.Err(), "kivo-flash: anyone who can reach 0.0.0.0:")) << flash.Err();
    flash.Signal(SIGINT);
    EXPECT_EQ(flash.Wait(30s), 0);
}

TEST(StationPageTest, ClientThatReadsNothingIsDroppedWhileTheUploadsGoOn) {
    TStationBench bench;
    TSimOptions boards = Board(0xD000);
    boards.IdStep = 1; // a new board at each session, without end
    bench.Add("dev0", boards);
    TServedStation station(bench, {"--serve-buffer", "16"});
    auto stuck = Follow(station.Port(), "", 4096);
    ASSERT_TRUE(station.Process().WaitFor(
        [&] { return Contains(station.Process().Err(), "the station's page: dropped 127.0.0.1:"); },
        120s))
        << station.Process().Err();
    EXPECT_TRUE(Contains(station.Process().Err(), "which read nothing while"));
    // The uploads went on while it was stuck, and go on after.
    const std::size_t flashed = Outcomes(station.Events()).size();
    EXPECT_GT(flashed, 3u);
    ASSERT_TRUE(station.AwaitOutcomes(flashed + 3)) << station.Process().Err();
    const json state = Get(station.Port(), "/api/state");
    EXPECT_EQ(state["page"]["dropped"], 1);
    for (const json& outcome : Outcomes(station.Events()))
        EXPECT_EQ(outcome["outcome"], "confirmed") << outcome.dump();
    station.Stop();
}

} // namespace
