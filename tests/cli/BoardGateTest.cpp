// kivo-flash's gate, run as a child process against simulated devices: a board that the criteria
// do not take is read and declined (one "Q", as the device's side sees it, and no block), with
// an exit status of its own; a station set up by a recipe flashes the boards it is for and
// declines the other, and its events and record name the recipe and why.
#include "NamedRow.h"
#include "Process.h"
#include "SimDevice.h"
#include "SimFixture.h"
#include "TestServer.h"

#include "line/Outcome.h"
#include "link/Protocol.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <tuple>

namespace {

using kivo_test::PrintTo;

using namespace std::chrono_literals;
using nlohmann::json;

const std::string FlashProgram = KIVO_FLASH_PATH;
constexpr int ImageBlocks = 2;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A board of hardware version hw with identifier id that, flashed or not, runs its application
// after one session: it never announces itself again. Unless it runs once, its bootloader starts
// over whenever the host leaves it waiting, announcing itself again and again.
TSimOptions Board(std::uint8_t hw, std::uint32_t id = 0x12345678, bool once = true) {
    TSimOptions o = BoardWithId(id, ImageBlocks, hw);
    if (once)
        o.Sessions = 1;
    return o;
}

// The JSON lines of text that tell of event; a line still being written is left for later.
std::vector<json> Events(const std::string& text, const std::string& event) {
    std::vector<json> found;
    std::istringstream in(text.substr(0, text.rfind('\n') + 1));
    for (std::string line; std::getline(in, line);)
        if (const json object = json::parse(line); object.at("event") == event)
            found.push_back(object);
    return found;
}

// A board's record: the display's example with hardware version hw, of which only the first
// bytes came when cut is set.
struct TGateRecord {
    std::uint8_t Hw = 0x03;
    std::size_t Bytes = 8;                 // the record the board has, and its length byte
    std::optional<int> Cut = std::nullopt; // bytes really sent after the length byte
};

struct TGateCase {
    const char* Name;
    TGateRecord Record;
    std::vector<std::string> Criteria;
    int Status;
    const char* Reason;                // "": the board is flashed
    const char* Shown;                 // a line of the record that people see
    json Outcome = json::object();     // fields of the outcome event and of the record line
    json RecordEvent = json::object(); // fields of the record event
};

class GateTest : public testing::TestWithParam<TGateCase> {};

// Through a serial device server of the test's own, which counts every byte kivo-flash writes,
// before and at its close: on a terminal, a byte written just before the close could be
// discarded with the output the close throws away, and never be seen by the device.
TEST_P(GateTest, GivesTheImageOrOneQAndNothingElse) {
    const TGateCase& c = GetParam();
    TTestFolder dir;
    const std::vector<std::uint8_t> image = ImageBytes(ImageBlocks * 64);
    WriteFile(dir / "fw.kbf", image);
    TSimOptions board = Board(c.Record.Hw);
    board.Record.resize(c.Record.Bytes);
    board.RecordCut = c.Record.Cut;
    TSimDevice device(board);
    device.Start();
    TTestServer server({.DevicePath = device.PortPath()});
    std::vector<std::string> args{"--port", server.Name(), "--json", "--record",
                                  (dir / "flash.log").string()};
    args.insert(args.end(), c.Criteria.begin(), c.Criteria.end());
    args.push_back((dir / "fw.kbf").string());
    TProcess flash(FlashProgram, args);
    ASSERT_EQ(flash.Wait(20s), c.Status) << flash.Out() << flash.Err();
    // The device's session ends once the host has left it.
    ASSERT_TRUE(server.WaitForClosed(1, 20s));
    ASSERT_TRUE(device.WaitForSessions(1, 20s));
    const TSimSession session = device.Sessions().at(0);
    // People see the record the decision was taken on, and why.
    EXPECT_TRUE(Contains(flash.Err(), std::string(c.Shown) + "\n")) << flash.Err();
    const std::vector<json> records = Events(flash.Out(), "record");
    ASSERT_EQ(records.size(), 1u) << flash.Out();
    for (const auto& [field, value] : c.RecordEvent.items())
        EXPECT_EQ(records[0].value(field, json("(none)")), value) << field;
    const std::vector<json> outcomes = Events(flash.Out(), "outcome");
    ASSERT_EQ(outcomes.size(), 1u) << flash.Out();
    std::ifstream lines(dir / "flash.log");
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    for (const json& said : {outcomes[0], json::parse(line)})
        for (const auto& [field, value] : c.Outcome.items())
            EXPECT_EQ(said.value(field, json("(none)")), value) << field << " in " << said;
    if (*c.Reason == '\0') {
        EXPECT_EQ(session.Image, image);
        return;
    }
    // Every byte kivo-flash sent, as the server took it off the connection, and as the device got
    // it.
    EXPECT_EQ(server.Data(), std::vector<std::uint8_t>{Protocol::Query});
    EXPECT_EQ(session.Received, std::vector<std::uint8_t>{Protocol::Query});
    EXPECT_EQ(session.Blocks, 0);
    EXPECT_TRUE(Contains(flash.Err(), "kivo-flash: " + server.Name() + ": " + c.Reason))
        << flash.Err();
}

INSTANTIATE_TEST_SUITE_P(
    Boards, GateTest,
    testing::Values(
        TGateCase{"OfAnotherHardwareVersion",
                  {.Hw = 0x04},
                  {"--hw", "03"},
                  ExitDeclined,
                  "not for this board: HW Version 04, the image is for 03",
                  "HW Version: 04",
                  {{"reason_kind", "not-for-this-board"}, {"value", "04"}}},
        TGateCase{"WithAnOptionBitSet",
                  {.Hw = 0x03},
                  {"--options-clear", "01"},
                  ExitDeclined,
                  "not for this board: Options 03, the image is for 01 clear",
                  "Options: DF DD  (0x03)",
                  {{"field", "options"}, {"value", "03"}}},
        TGateCase{"ThatIsTheImages",
                  {.Hw = 0x04},
                  {"--hw", "03,04", "--boot", "20-21"},
                  ExitConfirmed,
                  "",
                  "HW Version: 04",
                  {{"outcome", "confirmed"}, {"device_id", "12345678"}}},
        // A record that stops before a field the criteria check: never taken on the 00 its
        // missing bytes decode to, and no value is shown that the board did not send.
        TGateCase{"RecordWithoutTheHwVersion",
                  {.Bytes = 4},
                  {"--hw", "00"},
                  ExitDeclined,
                  "declined: its record has 4 bytes: no HW Version",
                  "HW Version: not sent",
                  {{"reason_kind", "record-incomplete"},
                   {"field", "hw_version"},
                   {"value", nullptr},
                   {"required", "00"},
                   {"device_id", "12345678"}},
                  {{"id", "12345678"}, {"hw_version", nullptr}, {"options", nullptr}}},
        TGateCase{
            "RecordCutShort",
            {.Cut = 3},
            {"--id", "00000000-FFFFFFFF"},
            ExitDeclined,
            "declined: its record has 3 of 8 bytes: no ID",
            "ID: not sent",
            {{"reason_kind", "record-incomplete"}, {"value", nullptr}, {"device_id", nullptr}},
            {{"id", nullptr}, {"length", 8}, {"whole", false}}},
        // Without criteria nothing is checked: a short record's board is flashed as before.
        TGateCase{"ShortRecordNoCriteria",
                  {.Bytes = 4},
                  {},
                  ExitConfirmed,
                  "",
                  "HW Version: not sent",
                  {{"outcome", "confirmed"}, {"device_id", "12345678"}},
                  {{"hw_version", nullptr}}}),
    kivo_test::RowName());

TEST(RecipeStationTest, FlashesTheTwoBoardsItIsForAndDeclinesTheThirdOnce) {
    TDeviceBench dir(ImageBlocks * 64, 1, "fw.kbf");
    const std::string recipe = (dir / "station.json").string();
    const std::string record = (dir / "flash.log").string();
    // The recipe, written from a command line that works, and checked.
    TProcess write(FlashProgram, {"--port", "glob:" + (dir / "dev*").string(), "--station", "--hw",
                                  "03", "--record", record, "--write-recipe", recipe, "--name",
                                  "ECU-7 rev 03", (dir / "fw.kbf").string()});
    ASSERT_EQ(write.Wait(20s), 0) << write.Err();
    TProcess check(FlashProgram, {"--recipe", recipe, "--check"});
    ASSERT_EQ(check.Wait(20s), 0) << check.Err();
    const std::size_t at = check.Out().find("Fingerprint  ");
    ASSERT_NE(at, std::string::npos) << check.Out();
    const std::string fingerprint = check.Out().substr(at + 13, 64);

    // The board that is not the recipe's sits on its line, its bootloader announcing itself over
    // and over.
    std::vector<std::unique_ptr<TSimDevice>> devices;
    for (const auto& [hw, id, once] :
         {std::tuple<std::uint8_t, std::uint32_t, bool>{0x03, 0xA1, true},
          {0x04, 0xB2, false},
          {0x03, 0xC3, true}}) {
        devices.push_back(std::make_unique<TSimDevice>(Board(hw, id, once)));
        devices.back()->LinkAs(dir / ("dev" + std::to_string(devices.size() - 1)));
        devices.back()->Start();
    }
    TProcess station(FlashProgram, {"--recipe", recipe, "--json"});
    ASSERT_TRUE(station.WaitFor(
        [&] {
            // Read and declined, then read twice more.
            return Events(station.Out(), "outcome").size() == 3 &&
                   Contains(station.Err(), "HW Version 04, the image is for 03") &&
                   devices[1]->Sessions().size() >= 3;
        },
        60s))
        << station.Out() << station.Err();
    // The sessions it saw through (the stop may cut one short).
    const std::vector<TSimSession> declinedSessions = devices[1]->Sessions();
    station.Signal(SIGINT);
    ASSERT_EQ(station.Wait(20s), ExitDeclined) << station.Err();

    const std::vector<json> started = Events(station.Out(), "run-started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["recipe"], (json{{"name", "ECU-7 rev 03"}, {"fingerprint", fingerprint}}));
    // One outcome for each board, however often it was read.
    std::map<std::string, json> outcomes;
    for (const json& outcome : Events(station.Out(), "outcome"))
        outcomes[outcome["device_id"]] = outcome;
    EXPECT_EQ(Events(station.Out(), "outcome").size(), 3u) << station.Out();
    EXPECT_EQ(outcomes["000000A1"]["outcome"], "confirmed");
    EXPECT_EQ(outcomes["000000C3"]["outcome"], "confirmed");
    const json& declined = outcomes["000000B2"];
    EXPECT_EQ(declined["outcome"], "declined");
    EXPECT_EQ(declined["exit_status"], ExitDeclined);
    EXPECT_EQ(declined["reason_kind"], "not-for-this-board");
    EXPECT_EQ(declined["field"], "hw_version");
    EXPECT_EQ(declined["value"], "04");
    EXPECT_EQ(declined["required"], "03");
    const std::vector<json> finished = Events(station.Out(), "run-finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0]["confirmed"], 2);
    EXPECT_EQ(finished[0]["declined"], 1);
    EXPECT_EQ(finished[0]["exit_status"], ExitDeclined);

    // People see the recipe they run, why the board was left alone, and the count.
    EXPECT_TRUE(Contains(station.Err(), "kivo-flash: recipe \"ECU-7 rev 03\", fingerprint " +
                                            fingerprint.substr(0, 12) + "\n"))
        << station.Err();
    const std::string declinedLine =
        " 000000B2  declined        HW Version 04, the image is for 03\n";
    const std::size_t first = station.Err().find(declinedLine);
    EXPECT_NE(first, std::string::npos) << station.Err();
    EXPECT_EQ(station.Err().find(declinedLine, first + 1), std::string::npos)
        << "a board declined again was told of: " << station.Err();
    EXPECT_TRUE(Contains(station.Err(), "Station stopped: 2 devices flashed, 0 failed, 1 declined"))
        << station.Err();

    // Every record line proves the set-up it was flashed with.
    std::ifstream lines(record);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        const json entry = json::parse(line);
        EXPECT_EQ(entry["recipe"], "ECU-7 rev 03");
        EXPECT_EQ(entry["recipe_fingerprint"], fingerprint);
        if (entry["device_id"] == "000000B2") {
            EXPECT_EQ(entry["reason"], "not for this board: HW Version 04, the image is for 03");
        }
    }
    EXPECT_EQ(count, 3);

    // The declined board heard one "Q" each time it was read, and nothing more.
    for (const TSimSession& session : declinedSessions) {
        EXPECT_EQ(session.Received, std::vector<std::uint8_t>{Protocol::Query});
        EXPECT_EQ(session.Blocks, 0);
    }
}

} // namespace
