// kivo-flash on a production line, run as a child process against simulated devices reached
// through links in a directory of the test's own: --port with a pattern, the station, the events
// for scripts (--json) and the flash record (--record).
#include "NamedRow.h"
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
using nlohmann::json;
using TLines = std::vector<std::string>;

const std::string FlashProgram = KIVO_FLASH_PATH;
constexpr int ImageBlocks = 2;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::vector<json> JsonLines(const std::string& text) {
    std::vector<json> objects;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        objects.push_back(json::parse(line)); // a line that is not one JSON object fails here
    return objects;
}

std::vector<json> Events(const std::vector<json>& lines, const std::string& event) {
    std::vector<json> found;
    for (const json& line : lines)
        if (line.at("event") == event)
            found.push_back(line);
    return found;
}

// Every outcome event's exit status is the one its outcome gives, as the README's table says.
void ExpectStatusesOfOutcomes(const std::vector<json>& events) {
    const std::map<std::string, int> statuses = {
        {"confirmed", 0},  {"record-only", 0},   {"declined", 0},        {"no-announcement", 1},
        {"no-ready", 1},   {"writing-error", 1}, {"no-confirmation", 1}, {"image-unreadable", 2},
        {"port-error", 3}, {"interrupted", 130}, {"set-aside", 1}};
    for (const json& outcome : Events(events, "outcome")) {
        const auto status = statuses.find(outcome["outcome"].get<std::string>());
        ASSERT_NE(status, statuses.end()) << outcome.dump();
        EXPECT_EQ(outcome["exit_status"], status->second) << outcome.dump();
    }
}

// A device whose record carries id, least significant byte first.
TSimOptions Board(std::uint32_t id, int blocks = ImageBlocks) {
    return BoardWithId(id, blocks);
}

TSimOptions Silent() {
    TSimOptions o = Board(0x5111E);
    o.SilentAt = TSimStage{TSimStage::Announce, 0};
    return o;
}

// Simulated devices, each reached through a link named in the test's directory, as udev names
// ports under /dev.
class TBench {
public:
    TBench() { WriteFile(Image(), ImageBytes(ImageBlocks * 64)); }

    // Starts a device and links it as name; the link goes when its line does.
    TSimDevice& Add(const std::string& name, const TSimOptions& options) {
        auto device = std::make_unique<TSimDevice>(options);
        device->LinkAs(Dir / name);
        device->Start();
        Devices.push_back(std::move(device));
        return *Devices.back();
    }
    // Links a bare line whose far end the test holds as name: a device that never speaks.
    TPseudoTerminal& AddLine(const std::string& name) {
        Lines.push_back(std::make_unique<TPseudoTerminal>());
        std::filesystem::create_symlink(Lines.back()->Path(), Dir / name);
        return *Lines.back();
    }
    // Takes a device away, as a board unplugged: its link goes, then its line.
    void Remove(const TSimDevice& device) {
        std::erase_if(Devices, [&](const auto& d) { return d.get() == &device; });
    }
    std::string Pattern() const { return "glob:" + (Dir / "dev*").string(); }
    std::string Image() const { return (Dir / "image.kbf").string(); }
    std::string Path(const std::string& name) const { return (Dir / name).string(); }

    TTempDir Dir;
    std::vector<std::unique_ptr<TSimDevice>> Devices;
    std::vector<std::unique_ptr<TPseudoTerminal>> Lines;
};

int FinishedSessions(const TSimDevice& device) {
    int finished = 0;
    for (const TSimSession& session : device.Sessions())
        finished += session.Finished;
    return finished;
}

// ---- --port with a filter: the one device that announces itself ------------------------------

struct TAutoCase {
    const char* Name;
    std::vector<bool> Announcing; // one device per entry, linked as dev0, dev1, ...
    TLines Extra;
    int Status;
    const char* ErrHas;
};

using kivo_test::PrintTo;

class AutoPortTest : public testing::TestWithParam<TAutoCase> {};

TEST_P(AutoPortTest, FlashesTheOneThatAnnouncesItself) {
    const TAutoCase& c = GetParam();
    TBench bench;
    std::map<std::size_t, TSimDevice*> devices;
    std::map<std::size_t, TPseudoTerminal*> silent;
    for (std::size_t i = 0; i < c.Announcing.size(); ++i) {
        const std::string name = "dev" + std::to_string(i);
        if (c.Announcing[i])
            devices[i] = &bench.Add(name, Board(0x100 + i));
        else
            silent[i] = &bench.AddLine(name);
    }
    WriteFile(bench.Dir / "dev-not-a-line", {0}); // matched, but no serial line
    TLines args{"--port", bench.Pattern(), "--wait", "2", bench.Image()};
    args.insert(args.end(), c.Extra.begin(), c.Extra.end());
    TProcess flash(FlashProgram, args);
    ASSERT_EQ(flash.Wait(20s), c.Status) << flash.Out() << flash.Err();
    EXPECT_TRUE(Contains(flash.Err(), c.ErrHas)) << flash.Err();
    EXPECT_TRUE(Contains(flash.Err(), "dev-not-a-line: left aside: not a serial line"))
        << flash.Err();

    const int announcing =
        static_cast<int>(std::count(c.Announcing.begin(), c.Announcing.end(), true));
    const bool flashes = c.Status == 0;
    for (const auto& [i, device] : devices) {
        device->Stop();
        EXPECT_EQ(FinishedSessions(*device), flashes ? 1 : 0) << "dev" << i;
    }
    // Not a byte goes to a line that has not announced a bootloader.
    for (const auto& [i, line] : silent)
        EXPECT_TRUE(line->Receive(100).empty()) << "dev" << i;
    if (flashes) {
        const TLines out = flash.OutLines();
        EXPECT_EQ(std::count_if(out.begin(), out.end(),
                                [](const std::string& line) {
                                    return line.size() >= 8 &&
                                           line.compare(line.size() - 8, 8, "SUCCESS!") == 0;
                                }),
                  announcing)
            << flash.Out();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoPortTest,
    testing::Values(
        TAutoCase{"OneOfThree", {false, true, false}, {}, 0, "dev1: a bootloader announced itself"},
        TAutoCase{"TwoRefused", {true, false, true}, {}, 2, "2 devices announced themselves"},
        TAutoCase{"TwoWithAll", {true, false, true}, {"--all"}, 0, "dev2: a bootloader announced"},
        TAutoCase{"None", {false, false, false}, {}, 1, "no device announced itself"}),
    kivo_test::RowName());

TEST(AutoPortTest, PortNamedAndTakenByAFilterIsOpenedOnce) {
    TBench bench;
    TSimDevice& device = bench.Add("dev0", Board(0x7111CE));
    TProcess flash(FlashProgram, {"--port", bench.Pattern(), "--port", bench.Path("dev0"), "--wait",
                                  "5", bench.Image()});
    ASSERT_EQ(flash.Wait(20s), 0) << flash.Out() << flash.Err();
    EXPECT_FALSE(Contains(flash.Err(), "left alone")) << flash.Err();
    EXPECT_TRUE(Contains(flash.Err(), "listening for a bootloader on 1 port")) << flash.Err();
    device.Stop();
    EXPECT_EQ(FinishedSessions(device), 1);
}

TEST(AutoPortTest, PatternThatMatchesNothingIsAnError) {
    TBench bench;
    TProcess flash(FlashProgram, {"--port", bench.Pattern(), bench.Image()});
    ASSERT_EQ(flash.Wait(10s), 3) << flash.Err();
    EXPECT_TRUE(Contains(flash.Err(), "no serial port is taken by glob:")) << flash.Err();
}

// A filtered run that flashes nothing says why, on standard error and in its events.
struct TNothingCase {
    const char* Name;
    std::vector<bool> Announcing; // one device per entry, linked as dev0, dev1, ...
    bool Held;                    // another program holds every line that does not announce
    int Status;
    const char* Reason; // run-finished's "nothing_flashed"
    const char* ErrHas;
};

class FilterFlashesNothingTest : public testing::TestWithParam<TNothingCase> {};

TEST_P(FilterFlashesNothingTest, SaysWhyInItsEvents) {
    const TNothingCase& c = GetParam();
    TBench bench;
    std::vector<std::string> announcing;
    std::vector<std::unique_ptr<TProcess>> holders;
    for (std::size_t i = 0; i < c.Announcing.size(); ++i) {
        const std::string name = "dev" + std::to_string(i);
        if (c.Announcing[i]) {
            bench.Add(name, Board(0x200 + i));
            announcing.push_back(bench.Path(name));
        } else {
            TPseudoTerminal& line = bench.AddLine(name);
            // A program that has the line open, as a terminal program would.
            if (c.Held)
                holders.push_back(std::make_unique<TProcess>(
                    "/bin/sleep", std::vector<std::string>{"60"}, line.Slave()));
        }
    }
    TProcess flash(FlashProgram,
                   {"--port", bench.Pattern(), "--json", "--wait", "1", bench.Image()});
    ASSERT_EQ(flash.Wait(20s), c.Status) << flash.Out() << flash.Err();
    EXPECT_TRUE(Contains(flash.Err(), c.ErrHas)) << flash.Err();
    const std::vector<json> events = JsonLines(flash.Out());
    EXPECT_TRUE(Events(events, "outcome").empty()) << flash.Out();
    const std::vector<json> finished = Events(events, "run-finished");
    ASSERT_EQ(finished.size(), 1u) << flash.Out();
    EXPECT_EQ(finished[0]["exit_status"], c.Status);
    EXPECT_EQ(finished[0]["nothing_flashed"], c.Reason);
    EXPECT_EQ(finished[0]["announced"],
              json(announcing.size() > 1 ? announcing : std::vector<std::string>{}));
    if (c.Held) {
        // Each held line is named with its holder, in the same words on both sides.
        const std::vector<json> errors = Events(events, "port-error");
        ASSERT_EQ(errors.size(), holders.size()) << flash.Out();
        for (const json& error : errors) {
            EXPECT_EQ(error["kind"], "busy");
            const std::string holder = error["holder"];
            EXPECT_EQ(holder.rfind("held by sleep, PID ", 0), 0u) << holder;
            EXPECT_TRUE(Contains(flash.Err(), "hint: " + holder + ": close it and try again."))
                << flash.Err();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterFlashesNothingTest,
    testing::Values(
        TNothingCase{"OnlyPortHeld", {false}, true, 3, "no-port-free", "held by sleep, PID "},
        TNothingCase{"NoneAnnounced",
                     {false, false},
                     false,
                     1,
                     "no-announcement",
                     "no device announced itself"},
        TNothingCase{"TwoWithoutAll",
                     {true, false, true},
                     false,
                     2,
                     "several-announced",
                     "2 devices announced themselves"}),
    kivo_test::RowName());

// ---- The station ------------------------------------------------------------------------------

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

TEST(StationTest, TwentyBoardsInWavesAreEachFlashedOnce) {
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

TEST(StationTest, FirstStopLetsTheUploadFinishTheSecondAbortsIt) {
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

TEST(StationTest, PortLostInTheMiddleOfAnUploadEndsThatSessionOnly) {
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

TEST(StationTest, BoardThatFailedIsFlashedWhenItComesBack) {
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

TEST(StationTest, FlashedBoardLeftOnItsLineIsDeclinedOnceThenReadWithoutAWord) {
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

TEST(StationTest, NamedPortThatIsMissingIsWaitedForAndFlashedWhenItComesBack) {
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

TEST(StationTest, BoardFailingEveryTimeIsTriedAgainThenSetAsideOnce) {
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

TEST(StationTest, PortThatIsNoSerialLineIsWordedAsThisSystemWordsIt) {
    TBench bench;
    std::filesystem::create_symlink("/dev/null", bench.Dir / "dev-null");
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

TEST(StationTest, BoardComingUpRightAfterTheLastOnesConfirmationIsFlashed) {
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

TEST(StationTest, ApplicationTextAfterTheFlashIsNeverAnswered) {
    TBench bench;
    TSimDevice& board = bench.Add("dev0", BoardRunningItsApplicationAfter(1));
    TStationRun station = StartStation(bench);
    ASSERT_TRUE(board.WaitForSessions(1, 20s)) << station.Flash->Err();
    ExpectApplicationLeftAlone(station, board);
}

TEST(StationTest, ApplicationOnAPortThatCameBackIsNeverAnswered) {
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

// ---- Events for scripts -----------------------------------------------------------------------

struct TJsonCase {
    const char* Name;
    std::optional<TSimOptions> Device; // none: the port does not exist
    const char* Outcome;
    int Status;
    std::uint64_t BytesSent;
    std::optional<bool> RecordWhole; // none: no record event
};

class JsonOutcomeTest : public testing::TestWithParam<TJsonCase> {};

TEST_P(JsonOutcomeTest, LinesParseOutcomeAsItWent) {
    const TJsonCase& c = GetParam();
    TBench bench;
    std::string port = bench.Path("dev-none");
    if (c.Device) {
        bench.Add("dev0", *c.Device);
        port = bench.Path("dev0");
    }
    TProcess flash(FlashProgram, {"--port", port, "--json", "--wait", "1", bench.Image()});
    ASSERT_EQ(flash.Wait(20s), c.Status) << flash.Out() << flash.Err();
    const std::vector<json> lines = JsonLines(flash.Out()); // standard output holds only events
    for (const json& line : lines) {
        EXPECT_EQ(line["v"], 3);
        EXPECT_TRUE(line.contains("time"));
    }
    const std::vector<json> outcomes = Events(lines, "outcome");
    ASSERT_EQ(outcomes.size(), 1u) << flash.Out();
    ExpectStatusesOfOutcomes(lines);
    EXPECT_EQ(outcomes[0]["outcome"], c.Outcome);
    EXPECT_EQ(outcomes[0]["exit_status"], c.Status);
    EXPECT_EQ(outcomes[0]["bytes_sent"], c.BytesSent);
    EXPECT_EQ(outcomes[0]["port"], port);
    const std::vector<json> records = Events(lines, "record");
    ASSERT_EQ(records.size(), c.RecordWhole ? 1u : 0u);
    if (c.RecordWhole) {
        EXPECT_EQ(records[0]["whole"], *c.RecordWhole);
    }
    EXPECT_EQ(Events(lines, "run-finished").at(0)["exit_status"], c.Status);
    if (c.Status == 3) {
        const std::vector<json> errors = Events(lines, "port-error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0]["kind"], "not-found");
        EXPECT_EQ(errors[0]["code"], 2);
        EXPECT_EQ(errors[0]["operation"], "Unable to open com port");
        EXPECT_EQ(errors[0]["hint"], "there is no such port.");
        // The same words as people get on standard error, who are told where to find the ports.
        EXPECT_EQ(errors[0]["message"],
                  "cannot open the port: No such file or directory (errno 2)");
        EXPECT_TRUE(Contains(flash.Err(), port + ": " + errors[0]["message"].get<std::string>() +
                                              "\nhint: " + errors[0]["hint"].get<std::string>() +
                                              " kivo-flash --list-ports shows the serial ports"))
            << flash.Err();
    }
    // People's output went to standard error.
    EXPECT_TRUE(Contains(flash.Err(), c.Status == 3 ? "cannot open the port" : "Port opened"))
        << flash.Err();
}

TSimOptions Faulty(void (*change)(TSimOptions&)) {
    TSimOptions o = Board(0x12345678);
    change(o);
    return o;
}

std::vector<TJsonCase> JsonCases() {
    std::vector<TJsonCase> cases;
    cases.push_back({"Confirmed", Board(0x12345678), "confirmed", 0, ImageBlocks * 64, true});
    cases.push_back({"TimeOut", Silent(), "no-announcement", 1, 0, std::nullopt});
    cases.push_back({"WritingError", Faulty([](TSimOptions& o) {
                         o.ErrorAt = TSimStage{TSimStage::Block, 2};
                     }),
                     "writing-error", 1, 64, true});
    cases.push_back({"RecordCutShort", Faulty([](TSimOptions& o) { o.RecordCut = 3; }), "confirmed",
                     0, ImageBlocks * 64, false});
    cases.push_back({"PortError", std::nullopt, "port-error", 3, 0, std::nullopt});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, JsonOutcomeTest, testing::ValuesIn(JsonCases()),
                         kivo_test::RowName());

// ---- The flash record ------------------------------------------------------------------------

TEST(FlashRecordRunTest, EightProcessesAppendingAtOnceLeaveEightWholeLines) {
    TBench bench;
    const std::string record = bench.Path("flash.log");
    std::vector<std::unique_ptr<TProcess>> runs;
    for (int i = 0; i < 8; ++i) {
        bench.Add("dev" + std::to_string(i), Board(0xE000 + i));
        runs.push_back(std::make_unique<TProcess>(
            FlashProgram, TLines{"--port", bench.Path("dev" + std::to_string(i)), "--record",
                                 record, bench.Image()}));
    }
    for (const auto& run : runs)
        ASSERT_EQ(run->Wait(20s), 0) << run->Err();
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    const std::vector<json> lines = JsonLines(text.str());
    ASSERT_EQ(lines.size(), 8u);
    std::set<std::string> ids;
    for (const json& line : lines) {
        ids.insert(line["device_id"].get<std::string>());
        EXPECT_EQ(line["image_size"], ImageBlocks * 64);
        EXPECT_EQ(line["image_sha256"].get<std::string>().size(), 64u);
        EXPECT_EQ(line["outcome"], "confirmed");
        EXPECT_EQ(line["exit_status"], 0);
        EXPECT_TRUE(Contains(line["loader"], "kivo-flash "));
    }
    EXPECT_EQ(ids.size(), 8u);
}

TEST(FlashRecordRunTest, RecordThatCannotBeWrittenIsRefusedBeforeAnyPortIsTouched) {
    // A folder that is not there; a file that opens for writing but takes no write.
    for (const std::string& record : {std::string("no-such-dir/flash.log"), std::string()}) {
        TBench bench;
        const std::string path = record.empty() ? "/proc/version" : bench.Path(record);
        SCOPED_TRACE(path);
        TSimDevice& device = bench.Add("dev0", Board(0xF00D));
        TProcess flash(FlashProgram,
                       {"--port", bench.Path("dev0"), "--record", path, bench.Image()});
        ASSERT_EQ(flash.Wait(10s), 2) << flash.Err();
        EXPECT_TRUE(Contains(flash.Err(), "cannot append to the flash record")) << flash.Err();
        EXPECT_EQ(flash.Out(), "");
        device.Stop();
        EXPECT_TRUE(device.Sessions().empty());
    }
}

TEST(FlashRecordRunTest, RecordThatCannotGrowGivesStatusFourAfterTheUpload) {
    TBench bench;
    TSimDevice& device = bench.Add("dev0", Board(0xF011));
    // No file may grow past 0 bytes: the record opens, and its first line fails (EFBIG), as on
    // a full disk.
    TProcess flash("/usr/bin/prlimit", {"--fsize=0", FlashProgram, "--port", bench.Path("dev0"),
                                        "--record", bench.Path("flash.log"), bench.Image()});
    ASSERT_EQ(flash.Wait(10s), 4) << flash.Err();
    EXPECT_TRUE(Contains(flash.Err(), "the flash record lost this session")) << flash.Err();
    ASSERT_TRUE(device.WaitForSessions(1, 5s));
    EXPECT_EQ(FinishedSessions(device), 1);
}

} // namespace
