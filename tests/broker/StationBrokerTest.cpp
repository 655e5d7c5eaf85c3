// kivo-flash --station --mqtt against Debian's mosquitto, with mosquitto_sub as the consumer:
// records, state and status as documented; every record line at least once and in order, with
// repeats only within the window, across a broker stopped for ten boards and a station killed
// and started again; the last will; a login from a file; a password in the URL refused.
#include "HttpClient.h"
#include "Mosquitto.h"
#include "StationFixture.h"

#include "broker/Publisher.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using TMessages = std::vector<std::pair<std::string, std::string>>;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

std::vector<std::string> FileLines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The payloads of the messages on topic, as JSON.
std::vector<json> On(const TMessages& messages, const std::string& topic) {
    std::vector<json> payloads;
    for (const auto& [t, payload] : messages)
        if (t == topic)
            payloads.push_back(json::parse(payload));
    return payloads;
}

// The record lines' numbers that have come, each once.
std::set<std::uint64_t> SeqsOf(const TMessages& messages, const std::string& topic) {
    std::set<std::uint64_t> seqs;
    for (const json& record : On(messages, topic + "/records"))
        seqs.insert(record["seq"].get<std::uint64_t>());
    return seqs;
}

// Every line of the record arrived, as written, with its id; the first time each in order; a
// line that came again came within the window of the furthest one had then.
void ExpectEveryLineInOrder(const TMessages& messages, const std::string& topic,
                            const std::filesystem::path& record) {
    const std::vector<std::string> lines = FileLines(record);
    ASSERT_FALSE(lines.empty());
    const std::string id = topic + ":" + std::filesystem::absolute(record).string() + ":";
    std::uint64_t furthest = 0;
    std::size_t repeats = 0;
    for (const json& message : On(messages, topic + "/records")) {
        const std::uint64_t seq = message["seq"];
        ASSERT_GE(seq, 1u);
        ASSERT_LE(seq, lines.size());
        EXPECT_EQ(message["id"], id + std::to_string(seq));
        EXPECT_EQ(message["record"], json::parse(lines[seq - 1])) << "line " << seq;
        if (seq <= furthest) {
            ++repeats;
            EXPECT_LT(furthest - seq, RecordWindow)
                << "line " << seq << " again after " << furthest;
        } else {
            EXPECT_EQ(seq, furthest + 1) << "a line skipped";
            furthest = seq;
        }
    }
    EXPECT_EQ(furthest, lines.size());
    testing::Test::RecordProperty("repeats", static_cast<int>(repeats));
}

std::string UniqueTopic(const char* name) {
    return std::string("kivo/") + name + "-" + std::to_string(getpid());
}

TEST(StationBrokerTest, RecordsStateAndStatusArriveAsDocumented) {
    TMosquitto broker;
    const std::string topic = UniqueTopic("docs");
    TSubscriber sub(broker, topic + "/#", "docs-consumer");
    TDeviceBench bench(ImageBlocks * 64);
    bench.Add("dev0", OneBoard(0xA1));
    bench.Add("dev1", OneBoard(0xA2, 3)); // a writing error at block 3
    bench.Add("dev2", OneBoard(0xA3));
    const auto record = bench / "flash.log";
    TServedStation station(bench, {"--record", record.string(), "--mqtt", broker.Url(),
                                   "--mqtt-topic", topic, "--mqtt-events"});
    ASSERT_TRUE(station.AwaitOutcomes(3)) << station.Process().Err();
    ASSERT_TRUE(sub.WaitFor([&](const TMessages& m) { return SeqsOf(m, topic).size() == 3; }));
    // The retained state catches up with the tally.
    ASSERT_TRUE(sub.WaitFor([&](const TMessages& m) {
        const auto states = On(m, topic + "/state");
        return !states.empty() && states.back()["totals"]["confirmed"] == 2 &&
               states.back()["totals"]["failed"] == 1;
    }));
    const json snapshot = json::parse(HttpGet(station.Port(), "/api/state").Body);
    const int status = station.Stop();
    EXPECT_EQ(status, 1);
    ASSERT_TRUE(sub.WaitFor([&](const TMessages& m) {
        const auto statuses = On(m, topic + "/status");
        return !statuses.empty() && statuses.back()["online"] == false;
    }));
    const TMessages messages = sub.Messages();
    ExpectEveryLineInOrder(messages, topic, record);
    for (const json& message : On(messages, topic + "/records"))
        EXPECT_EQ(message["station"], topic.substr(5));

    // The state is the page's snapshot: the run, the totals and every tile.
    const std::vector<json> states = On(messages, topic + "/state");
    json last;
    for (const json& state : states)
        if (state["seq"] <= snapshot["seq"])
            last = state;
    ASSERT_FALSE(last.is_null());
    EXPECT_EQ(last["run"], snapshot["run"]);
    EXPECT_EQ(last["ports"], snapshot["ports"]);
    for (const char* field : {"ports", "uploading", "confirmed", "failed", "declined"})
        EXPECT_EQ(last["totals"][field], snapshot["totals"][field]) << field;
    EXPECT_EQ(last["station"], topic.substr(5));

    // Online at connection, with what the station is; offline when it stops, saying so.
    const std::vector<json> statuses = On(messages, topic + "/status");
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0]["online"], true);
    EXPECT_EQ(statuses[0]["topic"], topic);
    EXPECT_EQ(statuses[0]["record"], record.string());
    EXPECT_EQ(statuses[0]["events"], true);
    EXPECT_TRUE(statuses[0]["since"].is_string());
    EXPECT_EQ(statuses[1]["stopped"], true);

    // The events are those of --json, in order.
    std::vector<json> events = On(messages, topic + "/events");
    const std::vector<json> printed = station.Events();
    ASSERT_FALSE(events.empty());
    for (std::size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(events[i], printed.at(events[i]["seq"].get<std::size_t>() - 1));

    // The broker's connection and the counts on /metrics went with it.
    const std::string& err = station.Process().Err();
    EXPECT_TRUE(Contains(err, "the broker " + broker.Url() + ": connected")) << err;
}

TEST(StationBrokerTest, ABrokerStoppedForTenBoardsLosesNoRecordLine) {
    TMosquitto broker;
    const std::string topic = UniqueTopic("outage");
    TSubscriber sub(broker, topic + "/records", "outage-consumer");
    TDeviceBench bench(ImageBlocks * 64);
    TSimOptions boards = Board(0xB100);
    boards.Sessions = 12;
    boards.IdStep = 1;
    bench.Add("dev0", boards);
    const auto record = bench / "flash.log";
    TServedStation station(
        bench, {"--record", record.string(), "--mqtt", broker.Url(), "--mqtt-topic", topic});
    ASSERT_TRUE(sub.WaitFor([&](const TMessages& m) { return !SeqsOf(m, topic).empty(); }));
    broker.Stop();
    ASSERT_TRUE(station.Process().WaitFor(
        [&] { return Contains(station.Process().Err(), "trying again"); }, 60s));
    // Ten boards are flashed while the broker is away: flashing does not wait for it.
    const std::size_t before = Outcomes(station.Events()).size();
    ASSERT_TRUE(station.AwaitOutcomes(before + 10)) << station.Process().Err();
    broker.Start();
    ASSERT_TRUE(station.AwaitOutcomes(12)) << station.Process().Err();
    ASSERT_TRUE(station.Process().WaitFor(
        [&] { return Contains(station.Process().Err(), "connected again after"); }, 60s));
    ASSERT_TRUE(sub.WaitFor([&](const TMessages& m) { return SeqsOf(m, topic).size() == 12; }));
    EXPECT_EQ(station.Stop(), 0);
    ExpectEveryLineInOrder(sub.Messages(), topic, record);
    // One line for the outage, however many tries it took.
    EXPECT_EQ(Count(station.Process().Err(), "trying again"), 1u) << station.Process().Err();
}

TEST(StationBrokerTest, AKilledStationShowsOfflineAndLosesNoRecordLine) {
    TMosquitto broker;
    const std::string topic = UniqueTopic("killed");
    TSubscriber sub(broker, topic + "/#", "killed-consumer");
    TDeviceBench bench(ImageBlocks * 64);
    TSimOptions boards = Board(0xC100);
    boards.Sessions = 8;
    boards.IdStep = 1;
    bench.Add("dev0", boards);
    const auto record = bench / "flash.log";
    const std::vector<std::string> options{"--record",   record.string(), "--mqtt",
                                           broker.Url(), "--mqtt-topic",  topic};
    {
        TServedStation first(bench, options);
        ASSERT_TRUE(first.AwaitOutcomes(3)) << first.Process().Err();
        first.Process().Signal(SIGKILL);
        first.Process().Wait(30s);
    }
    // The broker tells the will: offline, without the stop's word.
    ASSERT_TRUE(sub.WaitFor([&](const TMessages& m) {
        const auto statuses = On(m, topic + "/status");
        return !statuses.empty() && statuses.back()["online"] == false;
    }));
    const json will = On(sub.Messages(), topic + "/status").back();
    EXPECT_FALSE(will.contains("stopped"));
    EXPECT_TRUE(will["last_online"].is_string());
    EXPECT_EQ(will["station"], topic.substr(5));

    TServedStation second(bench, options);
    ASSERT_TRUE(second.AwaitOutcomes(2)) << second.Process().Err();
    EXPECT_EQ(second.Stop(), 0);
    ASSERT_TRUE(sub.WaitFor([&](const TMessages& m) {
        return SeqsOf(m, topic).size() == FileLines(record).size();
    })) << second.Process().Err();
    ExpectEveryLineInOrder(sub.Messages(), topic, record);
    // Online again when it started again, then stopped.
    ASSERT_TRUE(sub.WaitFor([&](const TMessages& m) {
        const auto statuses = On(m, topic + "/status");
        return statuses.size() == 4 && statuses.back().value("stopped", false);
    }));
    EXPECT_EQ(On(sub.Messages(), topic + "/status")[2]["online"], true);
}

TEST(StationBrokerTest, ALoginFromAFileIsTakenAndWithoutItTheBrokerRefuses) {
    TMosquitto broker({std::pair<std::string, std::string>{"line-3", "pa:ss word"}});
    const std::string topic = UniqueTopic("login");
    TSubscriber sub(broker, topic + "/records", "login-consumer",
                    {"-u", "line-3", "-P", "pa:ss word"});
    TDeviceBench bench(ImageBlocks * 64);
    bench.Add("dev0", OneBoard(0xD1));
    const auto login = bench / "login";
    std::ofstream(login) << "line-3:pa:ss word\n";
    const auto record = bench / "flash.log";
    {
        TServedStation station(bench,
                               {"--record", record.string(), "--mqtt", broker.Url(), "--mqtt-topic",
                                topic, "--mqtt-credentials", login.string()});
        ASSERT_TRUE(sub.WaitFor([&](const TMessages& m) { return SeqsOf(m, topic).size() == 1; }))
            << station.Process().Err();
        EXPECT_EQ(station.Stop(), 0);
        EXPECT_FALSE(Contains(station.Process().Err(), "pa:ss word"));
    }
    // Without the login, one line says why; the station flashes on.
    TDeviceBench other(ImageBlocks * 64);
    other.Add("dev0", OneBoard(0xD2));
    TServedStation refused(other, {"--mqtt", broker.Url(), "--mqtt-topic", topic});
    ASSERT_TRUE(refused.Process().WaitFor(
        [&] { return Contains(refused.Process().Err(), "it refused the connection"); }, 60s))
        << refused.Process().Err();
    ASSERT_TRUE(refused.AwaitOutcomes(1));
    EXPECT_EQ(refused.Stop(), 0);
    EXPECT_EQ(Count(refused.Process().Err(), "trying again"), 1u);
}

TEST(StationBrokerTest, OverTlsTheBrokersCertificateIsCheckedAgainstTheCaGiven) {
    TMosquitto broker({std::nullopt, true});
    const std::string topic = UniqueTopic("tls");
    TSubscriber sub(broker, topic + "/records", "tls-consumer");
    TDeviceBench bench(ImageBlocks * 64);
    bench.Add("dev0", OneBoard(0xF1));
    const auto record = bench / "flash.log";
    {
        TServedStation station(bench, {"--record", record.string(), "--mqtt", broker.TlsUrl(),
                                       "--mqtt-topic", topic, "--mqtt-ca", broker.CaFile()});
        ASSERT_TRUE(sub.WaitFor([&](const TMessages& m) { return SeqsOf(m, topic).size() == 1; }))
            << station.Process().Err();
        EXPECT_EQ(station.Stop(), 0);
    }
    ExpectEveryLineInOrder(sub.Messages(), topic, record);
    // Without the CA, the system's do not know the broker's certificate: one line says so, and
    // nothing goes unchecked.
    TDeviceBench other(ImageBlocks * 64);
    other.Add("dev0", OneBoard(0xF2));
    TServedStation unchecked(other, {"--mqtt", broker.TlsUrl(), "--mqtt-topic", topic});
    ASSERT_TRUE(unchecked.Process().WaitFor(
        [&] { return Contains(unchecked.Process().Err(), "TLS: the broker's certificate: "); },
        60s))
        << unchecked.Process().Err();
    ASSERT_TRUE(unchecked.AwaitOutcomes(1));
    EXPECT_EQ(unchecked.Stop(), 0);
    EXPECT_EQ(SeqsOf(sub.Messages(), topic).size(), 1u);
}

TEST(StationBrokerTest, APasswordInTheUrlIsRefusedBeforeAnyPortIsTouched) {
    TDeviceBench bench(ImageBlocks * 64);
    TProcess flash(KIVO_FLASH_PATH, {"--port", bench.Pattern(), "--station", "--mqtt",
                                     "mqtt://line-3:s3cret@127.0.0.1:1", bench.Image()});
    ASSERT_EQ(flash.Wait(30s), 2);
    EXPECT_TRUE(Contains(flash.Err(), "the broker's password is not taken from the command line"))
        << flash.Err();
    EXPECT_TRUE(Contains(flash.Err(), "--mqtt-credentials"));
    EXPECT_FALSE(Contains(flash.Err(), "s3cret"));
}

} // namespace
