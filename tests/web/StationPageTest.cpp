// kivo-flash --station --serve as a program against simulated devices: the events of /events
// are those of --json and resume where a client was, the snapshot agrees with the station's own
// tally, the records are paged with a cursor across a restart, an address in use stops it before
// any port is touched, and a client that reads nothing is dropped while the uploads go on.
#include "HttpClient.h"
#include "StationFixture.h"
#include "TcpProxy.h"

#include "web/WebServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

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
    TDeviceBench bench(ImageBlocks * 64);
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
    TDeviceBench bench(ImageBlocks * 64);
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
    TDeviceBench bench(ImageBlocks * 64);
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

// The collector of docs/station-page.md, as it is written there.
std::string DocumentedCollector() {
    std::ifstream doc(std::filesystem::path(KIVO_SOURCE_DIR) / "docs" / "station-page.md");
    std::stringstream text;
    text << doc.rdbuf();
    const std::string page = text.str();
    const std::size_t section = page.find("## A collector for several stations");
    const std::size_t start = page.find("```sh\n", section);
    const std::size_t end = page.find("```\n", start + 6);
    if (section == std::string::npos || start == std::string::npos || end == std::string::npos)
        return {};
    return page.substr(start + 6, end - start - 6);
}

bool OnPath(const std::string& program) {
    std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
    for (std::string folder; std::getline(path, folder, ':');)
        if (std::filesystem::exists(std::filesystem::path(folder) / program))
            return true;
    return false;
}

// The collector's lines of one station: each line's seq and device.
std::vector<std::pair<int, std::string>> Collected(const std::filesystem::path& file,
                                                   const std::string& station) {
    std::vector<std::pair<int, std::string>> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const json collected = json::parse(line);
        if (collected["station"] == station)
            lines.emplace_back(collected["seq"], collected["record"]["device_id"]);
    }
    return lines;
}

TEST(StationPageTest, DocumentedCollectorGathersEveryLineAndANewRecordFile) {
    if (!OnPath("curl") || !OnPath("jq"))
        GTEST_SKIP() << "the collector needs curl and jq (scripts/install-deps)";
    const std::string script = DocumentedCollector();
    ASSERT_NE(script.find("#!/bin/sh"), std::string::npos) << "no collector in the docs";
    TDeviceBench bench(ImageBlocks * 64);
    const std::filesystem::path folder = bench.Path();
    WriteFile(folder / "collect.sh", std::vector<std::uint8_t>(script.begin(), script.end()));
    const auto collect = [&](const std::vector<std::string>& stations) {
        std::string command = "cd '" + folder.string() + "' && sh collect.sh";
        for (const std::string& station : stations)
            command += " " + station;
        TProcess collector("/bin/sh", {"-c", command});
        EXPECT_EQ(collector.Wait(60s), 0) << collector.Err();
        return collector.Err();
    };
    // Two stations, each with its record; the collector reaches the first through a relay, so
    // that it finds it at the same address when it is started again.
    TSimOptions boards = Board(0xA1);
    boards.Sessions = 2;
    boards.IdStep = 1;
    boards.AnnounceAfter = 300ms;
    bench.Add("dev0", boards);
    auto first = std::make_unique<TServedStation>(
        bench, std::vector<std::string>{"--record", (folder / "a.jsonl").string()});
    TTcpProxy relay(first->Port());
    const std::string a = "127.0.0.1:" + std::to_string(relay.Port());
    TDeviceBench other(ImageBlocks * 64);
    other.Add("dev0", OneBoard(0xB1));
    TServedStation second(other, {"--record", (folder / "b.jsonl").string()});
    const std::string b = "127.0.0.1:" + std::to_string(second.Port());
    ASSERT_TRUE(first->AwaitOutcomes(2)) << first->Process().Err();
    ASSERT_TRUE(second.AwaitOutcomes(1)) << second.Process().Err();
    EXPECT_EQ(collect({a, b}), "");
    const std::filesystem::path all = folder / "all.jsonl";
    using TLines = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ(Collected(all, a), (TLines{{1, "000000A1"}, {2, "000000A2"}}));
    EXPECT_EQ(Collected(all, b), (TLines{{1, "000000B1"}}));
    // Run again, it takes nothing twice.
    EXPECT_EQ(collect({a, b}), "");
    EXPECT_EQ(Collected(all, a).size(), 2u);

    // The first station's record is moved aside, and the station started again on a new file:
    // the collector says so, and takes the new file's line.
    EXPECT_EQ(first->Stop(), 0);
    first.reset();
    std::filesystem::rename(folder / "a.jsonl", folder / "a-old.jsonl");
    bench.Devices.clear();
    bench.Add("dev1", OneBoard(0xC1));
    first = std::make_unique<TServedStation>(
        bench, std::vector<std::string>{"--record", (folder / "a.jsonl").string()});
    relay.SetTarget(first->Port());
    ASSERT_TRUE(first->AwaitOutcomes(1)) << first->Process().Err();
    const std::string said = collect({a, b});
    EXPECT_NE(said.find(a + ": its record started again, collected anew: "
                            "{\"after\":2,\"first\":1,\"last\":1}"),
              std::string::npos)
        << said;
    EXPECT_EQ(Collected(all, a), (TLines{{1, "000000A1"}, {2, "000000A2"}, {1, "000000C1"}}));
    EXPECT_EQ(Collected(all, b), (TLines{{1, "000000B1"}}));
    EXPECT_EQ(first->Stop(), 0);
    EXPECT_EQ(second.Stop(), 0);
}

TEST(StationPageTest, AddressInUseIsAUsageErrorBeforeAnyPortIsTouched) {
    TDeviceBench bench(ImageBlocks * 64);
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
    TDeviceBench bench(ImageBlocks * 64);
    TProcess flash(KIVO_FLASH_PATH,
                   {"--port", bench.Pattern(), "--station", "--serve", "0.0.0.0:0", bench.Image()});
    ASSERT_TRUE(flash.WaitFor([&] { return Contains(flash.Err(), "anyone who can reach"); }, 30s))
        << flash.Err();
    EXPECT_TRUE(Contains(flash.Err(), "kivo-flash: anyone who can reach 0.0.0.0:")) << flash.Err();
    flash.Signal(SIGINT);
    EXPECT_EQ(flash.Wait(30s), 0);
}

TEST(StationPageTest, ClientThatReadsNothingIsDroppedWhileTheUploadsGoOn) {
    TDeviceBench bench(ImageBlocks * 64);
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
