// kivo-flash --station run as a child process against simulated devices reached through links
// in a directory of the test's own: boards plugged in and pulled out, flashed once, declined,
// tried again and set aside, ports that go missing, stops and aborts.
#include "FlashRuns.h"
#include "Process.h"

#include "SimDevice.h"
#include "SimFixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace kivo_test;
using nlohmann::json;
using TLines = std::vector<std::string>;

constexpr int ImageBlocks = 2;

// A device whose record carries id, least significant byte first.
TSimOptions Board(std::uint32_t id, int blocks = ImageBlocks) {
    return BoardWithId(id, blocks);
}

// Simulated devices, each reached through a link named in the test's directory, as udev names
// ports under /dev.
class TBench : public TDeviceBench {
public:
    TBench() : TDeviceBench(ImageBlocks * 64) {}
};

struct TStationRun {
    std::unique_ptr<TProcess> Flash;
    std::string Record;
};

TStationRun StartStation(const TBench& bench, const TLines& extra = {}) {
    TStationRun run;
    run.Record = bench.Path("flash.log");
    TLines args{"--port", bench.Pattern(), "--station", "--json", "--record", run.Record};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(bench.Image());
    run.Flash = std::make_unique<TProcess>(FlashProgram, args);
    return run;
}

// Waits until each device has finished as many sessions as sessions says, reading the station's
// output meanwhile: a station whose events nobody reads waits for its reader.
bool AllFinished(TProcess& station, const std::map<const TSimDevice*, int>& sessions,
                 std::chrono::seconds timeout) {
    return station.WaitFor(
        [&] {
            return std::all_of(sessions.begin(), sessions.end(), [](const auto& device) {
                return FinishedSessions(*device.first) >= device.second;
            });
        },
        timeout);
}

// How many of a run's outcome events so far say outcome.
int OutcomesSoFar(const TProcess& flash, const std::string& outcome) {
    int count = 0;
    for (const std::string& line : flash.OutLines())
        if (Contains(line, "\"event\":\"outcome\"") &&
            Contains(line, "\"outcome\":\"" + outcome + "\""))
            ++count;
    return count;
}

TEST(FlashStationTest, TwentyBoardsInWavesAreEachFlashedOnce) {
    TBench bench;
    std::map<const TSimDevice*, int> sessions;
    std::set<std::string> ids;
    auto add = [&](const std::string& name, TSimOptions options, int boards) {
        for (int i = 0; i < boards; ++i) {
            std::ostringstream id;
            id << std::hex << std::uppercase << std::setw(8) << std::setfill('0')
               << (options.Record[0] | options.Record[1] << 8 | options.Record[2] << 16 |
                   static_cast<std::uint32_t>(options.Record[3]) << 24) +
                      options.IdStep * i;
            ids.insert(id.str());
        }
        sessions[&bench.Add(name, options)] = boards;
    };
    TStationRun station = StartStation(bench);

    // Eight boards at once.
    std::map<const TSimDevice*, int> firstWave;
    for (int i = 0; i < 8; ++i) {
        add("dev-a" + std::to_string(i), Board(0xA000 + i), 1);
        firstWave[bench.Devices.back().get()] = 1;
    }
    // Two adapters that stay, with three boards swapped in behind each.
    for (int i = 0; i < 2; ++i) {
        TSimOptions swapped = Board(0xC000 + 0x10 * i);
        swapped.Sessions = 3;
        swapped.IdStep = 1;
        swapped.AnnounceAfter = 1500ms; // longer than the quiet that marks a board gone
        add("dev-c" + std::to_string(i), swapped, 3);
    }
    ASSERT_TRUE(AllFinished(*station.Flash, firstWave, 60s)) << station.Flash->Err();
    // Six more ports plugged in later.
    for (int i = 0; i < 6; ++i)
        add("dev-b" + std::to_string(i), Board(0xB000 + i), 1);
    // A board flashed already, announcing itself again on a port of its own: left alone.
    TSimOptions again = Board(0xA000);
    again.Sessions = 1;
    TSimDevice& repeat = bench.Add("dev-again", again);

    ASSERT_EQ(ids.size(), 20u);
    ASSERT_TRUE(AllFinished(*station.Flash, sessions, 60s)) << station.Flash->Err();
    ASSERT_TRUE(repeat.WaitForSessions(1, 10s));
    // The station's account of the last sessions; their record lines are written before the
    // station lets a stop end it.
    ASSERT_TRUE(station.Flash->WaitFor(
        [&] {
            return OutcomesSoFar(*station.Flash, "confirmed") >= 20 &&
                   OutcomesSoFar(*station.Flash, "declined") >= 1;
        },
        30s))
        << station.Flash->Out();
    station.Flash->Signal(SIGINT);
    ASSERT_EQ(station.Flash->Wait(20s), 0) << station.Flash->Err();

    // A board whose bootloader announces itself again right after its flash is read once more
    // and declined: that session takes no image.
    for (const auto& device : bench.Devices)
        if (device.get() != &repeat) {
            EXPECT_EQ(FinishedSessions(*device), sessions[device.get()]);
            for (const TSimSession& session : device->Sessions()) {
                if (session.Finished)
                    EXPECT_EQ(session.Image, ImageBytes(ImageBlocks * 64));
                else
                    EXPECT_EQ(session.Blocks, 0);
            }
        }
    EXPECT_EQ(repeat.Sessions().at(0).Blocks, 0) << "a confirmed board was flashed again";

    // The record and the events agree: every board confirmed once; the board that came back
    // declined, and the record keeps that session too.
    std::ifstream recordFile(station.Record);
    std::stringstream record;
    record << recordFile.rdbuf();
    const std::vector<json> recorded = JsonLines(record.str());
    std::multiset<std::string> recordedIds;
    int recordedDeclined = 0;
    for (const json& line : recorded) {
        if (line["outcome"] == "declined") {
            ++recordedDeclined;
            EXPECT_EQ(ids.count(line["device_id"].get<std::string>()), 1u) << line.dump();
            EXPECT_EQ(line["exit_status"], 0) << line.dump();
            continue;
        }
        EXPECT_EQ(line["outcome"], "confirmed") << line.dump();
        recordedIds.insert(line["device_id"].get<std::string>());
    }
    EXPECT_EQ(recordedIds, std::multiset<std::string>(ids.begin(), ids.end()));
    EXPECT_GE(recordedDeclined, 1);
    const std::vector<json> events = JsonLines(station.Flash->Out());
    int confirmed = 0, declined = 0;
    for (const json& outcome : Events(events, "outcome")) {
        confirmed += outcome["outcome"] == "confirmed";
        declined += outcome["outcome"] == "declined";
    }
    EXPECT_EQ(confirmed, 20);
    EXPECT_GE(declined, 1);
    ExpectStatusesOfOutcomes(events);
    const std::vector<json> finished = Events(events, "run-finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0]["confirmed"], 20);
    EXPECT_EQ(finished[0]["failed"], 0);
    EXPECT_TRUE(Contains(station.Flash->Err(), "Station stopped: 20 devices flashed, 0 failed"))
        << station.Flash->Err();
}

TEST(FlashStationTest, FirstStopLetsTheUploadFinishTheSecondAbortsIt) {
    for (const int requests : {1, 2}) {
        SCOPED_TRACE(std::to_string(requests) + " stop requests");
        TBench bench;
        TSimOptions slow = Board(0x51011, 40);
        slow.PaceBitsPerSecond = 9600; // about three seconds for the image
        WriteFile(bench.Image(), ImageBytes(40 * 64));
        TSimDevice& device = bench.Add("dev0", slow);
        TStationRun station = StartStation(bench);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (device.BytesReceived() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        ASSERT_GT(device.BytesReceived(), 0u);
        station.Flash->Signal(SIGINT);
        // Two signals close together would be taken as one: the second goes once the first
        // has been heard.
        ASSERT_TRUE(station.Flash->WaitFor(
            [&] { return Contains(station.Flash->Err(), "stopping once the upload under way"); },
            10s))
            << station.Flash->Err();
        if (requests == 2)
            station.Flash->Signal(SIGINT);
        const auto status = station.Flash->Wait(20s);
        ASSERT_TRUE(status);
        const std::string& err = station.Flash->Err();
        EXPECT_TRUE(Contains(err,
                             "stopping once the upload under way ends, so that no board is left "
                             "half-written; Ctrl-C again aborts it"))
            << err;
        device.WaitForSessions(1, 5s);
        if (requests == 1) {
            EXPECT_EQ(*status, 0) << err;
            EXPECT_EQ(FinishedSessions(device), 1);
        } else {
            EXPECT_EQ(*status, 130) << err;
            EXPECT_TRUE(Contains(err, "aborting the upload under way: its device is left")) << err;
            EXPECT_EQ(FinishedSessions(device), 0);
        }
    }
}

TEST(FlashStationTest, PortLostInTheMiddleOfAnUploadEndsThatSessionOnly) {
    TBench bench;
    TSimOptions lost = Board(0xDEAD);
    lost.HangupAt = TSimStage{TSimStage::Block, 2};
    TSimDevice& lostDevice = bench.Add("dev-lost", lost);
    TStationRun station = StartStation(bench);
    ASSERT_TRUE(lostDevice.WaitForSessions(1, 10s)) << station.Flash->Err();
    TSimDevice& later = bench.Add("dev-later", Board(0x1A7E));
    ASSERT_TRUE(later.WaitForSessions(1, 10s)) << station.Flash->Err();
    ASSERT_TRUE(station.Flash->WaitFor(
        [&] {
            return OutcomesSoFar(*station.Flash, "confirmed") >= 1 &&
                   OutcomesSoFar(*station.Flash, "port-error") >= 1;
        },
        10s))
        << station.Flash->Out();
    station.Flash->Signal(SIGINT);
    ASSERT_EQ(station.Flash->Wait(20s), 3) << station.Flash->Err();
    EXPECT_EQ(FinishedSessions(later), 1);
    const std::vector<json> events = JsonLines(station.Flash->Out());
    std::map<std::string, std::string> outcomes;
    for (const json& outcome : Events(events, "outcome"))
        outcomes[outcome["port"]] = outcome["outcome"];
    EXPECT_EQ(outcomes[bench.Path("dev-lost")], "port-error");
    EXPECT_EQ(outcomes[bench.Path("dev-later")], "confirmed");
    ExpectStatusesOfOutcomes(events);
    EXPECT_EQ(Events(events, "port-error").at(0)["kind"], "hung-up");
}

TEST(FlashStationTest, BoardThatFailedIsFlashedWhenItComesBack) {
    TBench bench;
    // The board takes the image but never confirms it; it is then swapped for a good one with
    // the same identifier (the same board after a repair, or its firmware's own retry).
    TSimOptions failing = Board(0xFA11);
    failing.SilentAt = TSimStage{TSimStage::Final, 0};
    failing.Sessions = 1;
    TSimDevice& first = bench.Add("dev0", failing);
    TStationRun station = StartStation(bench);
    ASSERT_TRUE(first.WaitForSessions(1, 20s)) << station.Flash->Err();
    ASSERT_TRUE(station.Flash->WaitFor(
        [&] { return OutcomesSoFar(*station.Flash, "no-confirmation") >= 1; }, 10s))
        << station.Flash->Out();
    bench.Remove(first);
    TSimDevice& second = bench.Add("dev0", Board(0xFA11));
    ASSERT_TRUE(second.WaitForSessions(1, 20s)) << station.Flash->Err();
    ASSERT_TRUE(station.Flash->WaitFor(
        [&] { return OutcomesSoFar(*station.Flash, "confirmed") >= 1; }, 10s))
        << station.Flash->Out();
    station.Flash->Signal(SIGINT);
    // The board counts by its last session: confirmed.
    ASSERT_EQ(station.Flash->Wait(20s), 0) << station.Flash->Err();
    EXPECT_TRUE(Contains(station.Flash->Out(), "\"confirmed\":1,\"failed\":0"))
        << station.Flash->Out();

    ASSERT_EQ(FinishedSessions(second), 1) << "the board that failed was not flashed again";
    EXPECT_EQ(second.Sessions()[0].Image, ImageBytes(ImageBlocks * 64));
    const std::vector<json> events = JsonLines(station.Flash->Out());
    EXPECT_EQ(OutcomesSoFar(*station.Flash, "declined"), 0) << station.Flash->Out();
    ExpectStatusesOfOutcomes(events);
    // The record keeps both sessions.
    std::ifstream recordFile(station.Record);
    std::stringstream record;
    record << recordFile.rdbuf();
    std::vector<std::string> outcomes;
    for (const json& line : JsonLines(record.str()))
        outcomes.push_back(line["outcome"]);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"no-confirmation", "confirmed"}));
}

TEST(FlashStationTest, FlashedBoardLeftOnItsLineIsDeclinedOnceThenReadWithoutAWord) {
    TBench bench;
    // After its flash the board's bootloader announces again and again (the simulated device
    // starts over when the host has not answered its record for a while).
    TSimDevice& board = bench.Add("dev0", Board(0xD0));
    TStationRun station = StartStation(bench);
    // Its flash, the read that declines it, and three reads more.
    ASSERT_TRUE(station.Flash->WaitFor([&] { return board.Sessions().size() >= 5; }, 60s))
        << station.Flash->Err();
    station.Flash->Signal(SIGINT);
    ASSERT_EQ(station.Flash->Wait(20s), 0) << station.Flash->Err();

    EXPECT_EQ(OutcomesSoFar(*station.Flash, "confirmed"), 1) << station.Flash->Out();
    EXPECT_EQ(OutcomesSoFar(*station.Flash, "declined"), 1) << station.Flash->Out();
    const std::vector<json> events = JsonLines(station.Flash->Out());
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const json& e) { return e["event"] == "record"; }),
              2)
        << "a board declined again was told of";
    std::ifstream recordFile(station.Record);
    std::stringstream record;
    record << recordFile.rdbuf();
    std::vector<std::string> outcomes;
    for (const json& line : JsonLines(record.str()))
        outcomes.push_back(line["outcome"]);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"confirmed", "declined"}));
    std::size_t declinedLines = 0;
    for (std::size_t at = 0;
         (at = station.Flash->Err().find(" declined ", at)) != std::string::npos; ++at)
        ++declinedLines;
    EXPECT_EQ(declinedLines, 1u) << station.Flash->Err();
    EXPECT_EQ(board.Sessions()[1].Blocks, 0);
}

// How many of a run's events so far are event.
int EventsSoFar(const TProcess& flash, const std::string& event) {
    int count = 0;
    for (const std::string& line : flash.OutLines())
        if (Contains(line, "\"event\":\"" + event + "\""))
            ++count;
    return count;
}

TEST(FlashStationTest, NamedPortThatIsMissingIsWaitedForAndFlashedWhenItComesBack) {
    TBench bench;
    const std::string port = bench.Path("dev0");
    TStationRun station;
    station.Record = bench.Path("flash.log");
    station.Flash =
        std::make_unique<TProcess>(FlashProgram, TLines{"--port", port, "--station", "--json",
                                                        "--record", station.Record, bench.Image()});
    const std::string waiting = "waiting for " + port + " to appear";
    ASSERT_TRUE(
        station.Flash->WaitFor([&] { return Contains(station.Flash->Err(), waiting); }, 10s))
        << station.Flash->Err();
    TSimDevice& first = bench.Add("dev0", Board(0xA1));
    ASSERT_TRUE(station.Flash->WaitFor(
        [&] { return OutcomesSoFar(*station.Flash, "confirmed") >= 1; }, 20s))
        << station.Flash->Err();
    // Unplugged: its link goes, then its line; waited for again, and told so once more.
    bench.Remove(first);
    ASSERT_TRUE(station.Flash->WaitFor(
        [&] { return EventsSoFar(*station.Flash, "port-waiting") >= 2; }, 20s))
        << station.Flash->Err();
    TSimDevice& second = bench.Add("dev0", Board(0xA2));
    ASSERT_TRUE(station.Flash->WaitFor(
        [&] { return OutcomesSoFar(*station.Flash, "confirmed") >= 2; }, 20s))
        << station.Flash->Err();
    station.Flash->Signal(SIGINT);
    ASSERT_EQ(station.Flash->Wait(20s), 0) << station.Flash->Err();
    EXPECT_EQ(FinishedSessions(second), 1);
    const std::vector<json> events = JsonLines(station.Flash->Out());
    EXPECT_EQ(Events(events, "port-waiting").size(), 2u);
    EXPECT_EQ(Events(events, "port-watched").size(), 1u) << "watched anew while it was missing";
    EXPECT_EQ(Events(events, "port-gone").size(), 1u);
    EXPECT_EQ(Events(events, "port-waiting").at(0)["kind"], "not-found");
    // Nothing else is told while it is missing: a handful of events, not one a rescan.
    EXPECT_LT(events.size(), 40u) << station.Flash->Out();
    std::size_t waitingLines = 0;
    for (std::size_t at = 0; (at = station.Flash->Err().find(waiting, at)) != std::string::npos;
         ++at)
        ++waitingLines;
    EXPECT_EQ(waitingLines, 2u) << station.Flash->Err();
}

TEST(FlashStationTest, BoardFailingEveryTimeIsTriedAgainThenSetAsideOnce) {
    TBench bench;
    TSimOptions failing = Board(0xBAD);
    failing.ErrorAt = TSimStage{TSimStage::Block, 2};
    TSimDevice& board = bench.Add("dev0", failing);
    TStationRun station = StartStation(bench, {"--retries", "2"});
    // Three tries, the read that sets it aside, and two reads more that tell nothing.
    ASSERT_TRUE(station.Flash->WaitFor([&] { return board.Sessions().size() >= 6; }, 60s))
        << station.Flash->Err();
    station.Flash->Signal(SIGINT);
    ASSERT_EQ(station.Flash->Wait(20s), 1) << station.Flash->Err();

    const std::vector<json> events = JsonLines(station.Flash->Out());
    std::vector<std::pair<std::string, int>> tries;
    for (const json& outcome : Events(events, "outcome"))
        tries.emplace_back(outcome["outcome"], outcome["attempt"]);
    EXPECT_EQ(
        tries,
        (std::vector<std::pair<std::string, int>>{
            {"writing-error", 1}, {"writing-error", 2}, {"writing-error", 3}, {"set-aside", 4}}));
    const json setAside = Events(events, "outcome").back();
    EXPECT_EQ(setAside["reason_kind"], "retries-used-up");
    EXPECT_EQ(setAside["failures"], 3);
    EXPECT_EQ(setAside["exit_status"], 1);
    std::ifstream recordFile(station.Record);
    std::stringstream record;
    record << recordFile.rdbuf();
    std::vector<std::string> outcomes;
    for (const json& line : JsonLines(record.str()))
        outcomes.push_back(line["outcome"]);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"writing-error", "writing-error", "writing-error",
                                                  "set-aside"}));
    EXPECT_TRUE(Contains(station.Flash->Err(), "set-aside       failed 3 times in a row"))
        << station.Flash->Err();
    // Set aside before its second "Q", and read again as it stays: one "Q" a session.
    const std::vector<TSimSession> sessions = board.Sessions();
    for (std::size_t i = 3; i < sessions.size(); ++i)
        EXPECT_EQ(sessions[i].Received, std::vector<std::uint8_t>{'Q'}) << "session " << i;
}

TEST(FlashStationTest, PortThatIsNoSerialLineIsWordedAsThisSystemWordsIt) {
    TBench bench;
    std::filesystem::create_symlink("/dev/null", bench / "dev-null");
    TStationRun station = StartStation(bench);
    ASSERT_TRUE(station.Flash->WaitFor(
        [&] {
            return Contains(station.Flash->Err(), "dev-null: left aside: cannot apply the "
                                                  "line settings: Inappropriate ioctl for device "
                                                  "(errno 25)");
        },
        10s))
        << station.Flash->Err();
    station.Flash->Signal(SIGINT);
    ASSERT_EQ(station.Flash->Wait(20s), 0) << station.Flash->Err();
    EXPECT_FALSE(Contains(station.Flash->Err(), "win error code")) << station.Flash->Err();
    EXPECT_FALSE(Contains(station.Flash->Out(), "win error code")) << station.Flash->Out();
}

TEST(FlashStationTest, BoardComingUpRightAfterTheLastOnesConfirmationIsFlashed) {
    TBench bench;
    // Two boards in turn behind one line: the second announces every 100 ms from 0.3 s after
    // the first one's "F".
    TSimOptions boards = Board(0xB0A1);
    boards.Sessions = 2;
    boards.IdStep = 1;
    boards.AnnounceAfter = 300ms;
    TSimDevice& line = bench.Add("dev0", boards);
    TStationRun station = StartStation(bench);
    ASSERT_TRUE(line.WaitForSessions(2, 20s)) << station.Flash->Err();
    ASSERT_TRUE(station.Flash->WaitFor(
        [&] { return OutcomesSoFar(*station.Flash, "confirmed") >= 2; }, 10s))
        << station.Flash->Out();
    station.Flash->Signal(SIGINT);
    ASSERT_EQ(station.Flash->Wait(20s), 0) << station.Flash->Err();
    ASSERT_EQ(FinishedSessions(line), 2);
    for (const TSimSession& session : line.Sessions())
        EXPECT_EQ(session.Image, ImageBytes(ImageBlocks * 64));
}

// A board flashed by the station that then runs its application, which prints a text with an
// "A" in it every 200 ms and pauses of over a second now and then: after ten seconds of it, no
// byte has reached the application, and the station saw one session only.
void ExpectApplicationLeftAlone(TStationRun& station, const TSimDevice& board) {
    // 26 lines are ten seconds of the application's output: five lines and a pause every two.
    constexpr int TenSecondsOfLines = 26;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (board.AppLines() < TenSecondsOfLines && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100ms);
    ASSERT_GE(board.AppLines(), TenSecondsOfLines);
    station.Flash->Signal(SIGINT);
    ASSERT_EQ(station.Flash->Wait(20s), 0) << station.Flash->Err();
    EXPECT_TRUE(board.AppReceived().empty())
        << board.AppReceived().size() << " bytes were sent to the application";
    EXPECT_EQ(OutcomesSoFar(*station.Flash, "confirmed"), 1) << station.Flash->Out();
    EXPECT_EQ(Events(JsonLines(station.Flash->Out()), "outcome").size(), 1u)
        << station.Flash->Out();
}

TSimOptions BoardRunningItsApplicationAfter(int sessions) {
    TSimOptions o = Board(0xA9900);
    o.Sessions = sessions;
    o.AppText = "APP v1 READY\r\n";
    return o;
}

TEST(FlashStationTest, ApplicationTextAfterTheFlashIsNeverAnswered) {
    TBench bench;
    TSimDevice& board = bench.Add("dev0", BoardRunningItsApplicationAfter(1));
    TStationRun station = StartStation(bench);
    ASSERT_TRUE(board.WaitForSessions(1, 20s)) << station.Flash->Err();
    ExpectApplicationLeftAlone(station, board);
}

TEST(FlashStationTest, ApplicationOnAPortThatCameBackIsNeverAnswered) {
    TBench bench;
    // A native-USB board: its port goes away when it starts its application, and comes back.
    TSimOptions bootloader = Board(0xA9900);
    bootloader.Sessions = 1;
    bootloader.HangupAfterFinal = true;
    TSimDevice& flashed = bench.Add("dev0", bootloader);
    TStationRun station = StartStation(bench);
    ASSERT_TRUE(flashed.WaitForSessions(1, 20s)) << station.Flash->Err();
    ASSERT_TRUE(station.Flash->WaitFor(
        [&] { return OutcomesSoFar(*station.Flash, "confirmed") >= 1; }, 10s))
        << station.Flash->Out();
    bench.Remove(flashed);
    TSimDevice& running = bench.Add("dev0", BoardRunningItsApplicationAfter(0));
    ExpectApplicationLeftAlone(station, running);
}

} // namespace
