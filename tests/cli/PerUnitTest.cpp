// Each board its own image, kivo-flash run as a child process against simulated devices: the
// image a device received equals the one that Debian's srec_cat builds from the file (a constant
// at an offset, a CRC-32 or a sum after it), byte for byte; 200 boards through 8 lines in
// parallel get 200 numbers, each in the ledger; a station killed with SIGKILL at random moments
// and started again never gives one number to two boards, as the devices' copies tell; a board
// tried again keeps its number; a used-up range declines the board, and says so at once.
#include "LockFiles.h"
#include "NamedRow.h"
#include "Process.h"
#include "SimDevice.h"
#include "SimFixture.h"

#include "line/Outcome.h"
#include "link/Protocol.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace {

using kivo_test::PrintTo;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string FlashProgram = KIVO_FLASH_PATH;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The JSON lines of text that tell of event (every event when empty); a line still being
// written is left for later.
std::vector<json> Events(const std::string& text, const std::string& event = "") {
    std::vector<json> found;
    std::istringstream in(text.substr(0, text.rfind('\n') + 1));
    for (std::string line; std::getline(in, line);)
        if (const json object = json::parse(line); event.empty() || object.at("event") == event)
            found.push_back(object);
    return found;
}

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<json> JsonLines(const std::filesystem::path& path) {
    std::vector<json> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);)
        lines.push_back(json::parse(line));
    return lines;
}

std::uint32_t Le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// The identifier of the board that a session's record tells of.
std::uint32_t IdOf(const TSimSession& session) {
    return Le32(session.Record, 0);
}

// ---- The image as srec_cat builds it -------------------------------------------------------

struct TOracleCase {
    const char* Name;
    std::vector<std::string> Stamps; // kivo-flash's --stamp values
    std::vector<std::string> Oracle; // srec_cat's, IMAGE standing for the file
};

class SrecCatTest : public testing::TestWithParam<TOracleCase> {};

TEST_P(SrecCatTest, DeviceGetsItsImage) {
#ifndef KIVO_SREC_CAT_PATH
    GTEST_SKIP() << "no srec_cat (Debian's srecord) to build the expected image";
#else
    const TOracleCase& c = GetParam();
    constexpr int Blocks = 64; // 4 KiB
    TDeviceBench bench(Blocks * 64, 7, "fw.kbf");
    TSimDevice& device = bench.Add(BoardWithId(0x12345678, Blocks));
    std::vector<std::string> args{"--port",    device.PortPath(),
                                  "--serials", "1000-1999",
                                  "--ledger",  (bench / "serials.jsonl").string()};
    for (const std::string& stamp : c.Stamps)
        args.insert(args.end(), {"--stamp", stamp});
    args.push_back((bench / "fw.kbf").string());
    TProcess flash(FlashProgram, args);
    ASSERT_EQ(flash.Wait(30s), ExitConfirmed) << flash.Err();
    ASSERT_TRUE(device.WaitForSessions(1, 20s));

    std::vector<std::string> oracle;
    for (const std::string& arg : c.Oracle)
        oracle.push_back(arg == "IMAGE" ? (bench / "fw.kbf").string() : arg);
    oracle.insert(oracle.end(), {"-o", (bench / "expected.bin").string(), "-binary"});
    TProcess srecCat(KIVO_SREC_CAT_PATH, oracle);
    ASSERT_EQ(srecCat.Wait(20s), 0) << srecCat.Err();
    const std::vector<std::uint8_t> expected = ReadBytes(bench / "expected.bin");
    ASSERT_EQ(expected.size(), std::size_t{Blocks * 64});
    const TSimSession session = device.Sessions().at(0);
    EXPECT_EQ(session.ChecksumErrors, 0);
    EXPECT_TRUE(session.Image == expected) << "the device's copy differs from srec_cat's";
    EXPECT_TRUE(Contains(flash.Err(), "serial number 1000")) << flash.Err();
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Images, SrecCatTest,
    testing::Values(
        // The serial at the end, and a CRC-32 over everything before its own place.
        TOracleCase{"SerialAndCrc32AtTheEnd",
                    {"serial@0xFF8:le4", "crc32(0-0xFFB)@0xFFC:le4"},
                    {"(", "IMAGE", "-binary", "-exclude", "0xFF8", "0x1000", "-generate", "0xFF8",
                     "0xFFC", "-constant-l-e", "1000", "4", ")", "-crop", "0", "0xFFC",
                     "-crc32-l-e", "0xFFC"}},
        // The identifier big-endian, the serial as ASCII digits, a sum of the bytes at the end.
        TOracleCase{"IdentifierDecimalSerialAndSum",
                    {"device_id@0x10:be4", "serial@0x20:dec8", "sum16(0-0xFFD)@0xFFE:le2"},
                    {"(",
                     "IMAGE",
                     "-binary",
                     "-exclude",
                     "0x10",
                     "0x14",
                     "-exclude",
                     "0x20",
                     "0x28",
                     "-generate",
                     "0x10",
                     "0x14",
                     "-constant-b-e",
                     "0x12345678",
                     "4",
                     "-generate",
                     "0x20",
                     "0x28",
                     "-repeat-string",
                     "00001000",
                     ")",
                     "-crop",
                     "0",
                     "0xFFE",
                     "-checksum-positive-l-e",
                     "0xFFE",
                     "2",
                     "1"}}),
    kivo_test::RowName());

// ---- Stations on simulated lines -------------------------------------------------------------

// Starts a line whose boards come one after another, count of them (without end when unset), the
// first with identifier id and each next one's one higher, linked as the bench's next devN.
TSimDevice& AddBoards(TDeviceBench& bench, std::uint32_t id, int blocks, std::optional<int> count) {
    TSimOptions options = BoardWithId(id, blocks);
    options.Sessions = count;
    options.IdStep = 1;
    return bench.Add("dev" + std::to_string(bench.Devices.size()), options);
}

// A station on bench's lines with its image fw.kbf, serial numbers in a ledger, and a record.
std::vector<std::string> StationArgs(const TDeviceBench& bench,
                                     const std::string& serials = "1-1000000") {
    return {"--port",     bench.Pattern(),
            "--station",  "--json",
            "--stamp",    "serial@0:le4",
            "--serials",  serials,
            "--ledger",   bench.Path("serials.jsonl"),
            "--record",   bench.Path("flash.log"),
            bench.Image()};
}

TEST(SerialLedgerTest, TwoHundredBoardsThroughEightLinesGetTwoHundredNumbers) {
    constexpr int Lines = 8, Boards = 25, Blocks = 2;
    TDeviceBench bench(Blocks * 64, 1, "fw.kbf");
    for (int i = 0; i < Lines; ++i)
        AddBoards(bench, 0x10000000u + static_cast<std::uint32_t>(i) * 0x1000u, Blocks, Boards);
    TProcess station(FlashProgram, StationArgs(bench));
    ASSERT_TRUE(station.WaitFor(
        [&] { return Events(station.Out(), "outcome").size() >= std::size_t{Lines * Boards}; },
        120s))
        << station.Err();
    station.Signal(SIGINT);
    ASSERT_EQ(station.Wait(30s), ExitConfirmed) << station.Err();

    // The devices' copies: every board got a number of its own.
    std::map<std::uint64_t, std::uint32_t> boardOf;
    for (auto& device : bench.Devices) {
        ASSERT_TRUE(device->WaitForSessions(Boards, 20s));
        for (const TSimSession& session : device->Sessions()) {
            ASSERT_TRUE(session.Finished);
            ASSERT_EQ(session.Image.size(), std::size_t{Blocks * 64});
            EXPECT_TRUE(boardOf.emplace(Le32(session.Image, 0), IdOf(session)).second)
                << "serial " << Le32(session.Image, 0) << " went to two boards";
        }
    }
    EXPECT_EQ(boardOf.size(), std::size_t{Lines * Boards});
    // Each number is the ledger's, for that board, and its record line and outcome say so.
    std::map<std::uint64_t, std::uint32_t> drawn;
    for (const json& line : JsonLines(bench / "serials.jsonl")) {
        if (line["event"] != "drawn")
            continue;
        const auto id = static_cast<std::uint32_t>(
            std::stoul(line["device_id"].get<std::string>(), nullptr, 16));
        EXPECT_TRUE(drawn.emplace(line["serial"].get<std::uint64_t>(), id).second) << line;
    }
    EXPECT_EQ(drawn, boardOf);
    for (const json& outcome : Events(station.Out(), "outcome")) {
        const auto serial = outcome.at("serial").get<std::uint64_t>();
        EXPECT_EQ(outcome["device_id"],
                  DeviceIdText(boardOf.at(serial))); // the number the device holds
        EXPECT_EQ(outcome["unit_sha256"].get<std::string>().size(), 64u);
        EXPECT_NE(outcome["unit_sha256"], outcome["image_sha256"]);
    }
    std::set<std::uint64_t> recorded;
    for (const json& line : JsonLines(bench / "flash.log"))
        recorded.insert(line.at("serial").get<std::uint64_t>());
    EXPECT_EQ(recorded.size(), std::size_t{Lines * Boards});
}

// Removes what a station killed with SIGKILL as pid, at killed, left in the folder of lock
// files: the lock file of the terminal at path, which this test holds (another test given the
// same terminal's number later must not find it), and a lock's draft that it was writing: one
// that holds its PID, or one still empty, made before the kill, that was not there before the
// station started (drafts).
void RemoveLocksLeftBehind(const std::string& path, int pid, std::filesystem::file_time_type killed,
                           const std::set<std::string>& drafts) {
    const std::string ours = LockText(pid);
    if (ReadLock(LockPathOf(path)) == ours)
        std::filesystem::remove(LockPathOf(path));
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(PortLockDir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("LTMP.", 0) != 0 || drafts.count(name) > 0)
            continue;
        const auto text = ReadLock(entry.path().string());
        if (text == ours ||
            (text && text->empty() && std::filesystem::last_write_time(entry.path(), ec) <= killed))
            std::filesystem::remove(entry.path(), ec);
    }
}

// The lock drafts in the folder of lock files now.
std::set<std::string> LockDrafts() {
    std::set<std::string> drafts;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(PortLockDir, ec))
        drafts.insert(entry.path().filename().string());
    return drafts;
}

// The sessions each of bench's devices saw through, once a station that ran with events out is
// gone (tidy is given each device's terminal before the device lets it go): a session under way
// when the station died ends once the device gives up on the silent host.
std::vector<std::vector<TSimSession>>
SessionsAfter(TDeviceBench& bench, const std::string& events,
              const std::function<void(const std::string&)>& tidy) {
    std::map<std::string, std::size_t> outcomes;
    std::map<std::string, bool> underWay;
    for (const json& event : Events(events)) {
        if (!event.contains("port"))
            continue;
        const std::string port = event["port"];
        const std::string name = event["event"];
        if (name == "outcome") {
            ++outcomes[port];
            underWay[port] = false;
        } else if (name == "record" || name == "progress" || name == "announced") {
            underWay[port] = true;
        }
    }
    std::vector<std::vector<TSimSession>> sessions;
    for (std::size_t i = 0; i < bench.Devices.size(); ++i) {
        TSimDevice& device = *bench.Devices[i];
        const std::string port = bench.Path("dev" + std::to_string(i));
        const int ended = static_cast<int>(outcomes[port] + (underWay[port] ? 1 : 0));
        EXPECT_TRUE(device.WaitForSessions(ended, 20s)) << port;
        tidy(device.PortPath());
        device.Stop();
        sessions.push_back(device.Sessions());
    }
    return sessions;
}

TEST(SerialLedgerTest, StationKilledAtRandomMomentsNeverGivesANumberTwice) {
    constexpr int Runs = 20, LinesPerRun = 4, Blocks = 16;
    TDeviceBench bench(Blocks * 64, 1, "fw.kbf");
    std::random_device seeds;
    const unsigned seed = seeds();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // The board each line starts a run with: the one it ended the last run with, plugged in
    // again, flashed or not.
    std::vector<std::uint32_t> first;
    for (std::uint32_t i = 0; i < LinesPerRun; ++i)
        first.push_back(0x20000000u + i * 0x100000u);
    std::map<std::uint64_t, std::set<std::uint32_t>> boardsOf;
    std::map<std::uint32_t, std::set<std::uint64_t>> serialsOf;
    int withImage = 0;
    for (int run = 0; run < Runs; ++run) {
        bench.Devices.clear(); // the last run's lines and their links
        for (std::uint32_t id : first)
            AddBoards(bench, id, Blocks, std::nullopt);
        const std::set<std::string> drafts = LockDrafts();
        TProcess station(FlashProgram, StationArgs(bench));
        // Killed once it has told of so many events, at any step of any board.
        const std::size_t moment = std::uniform_int_distribution<std::size_t>(1, 120)(random);
        ASSERT_TRUE(station.WaitFor([&] { return Events(station.Out()).size() >= moment; }, 60s))
            << station.Err();
        const auto killed = std::filesystem::file_time_type::clock::now();
        station.Signal(SIGKILL);
        ASSERT_TRUE(station.Wait(20s));
        const auto sessions = SessionsAfter(bench, station.Out(), [&](const std::string& path) {
            RemoveLocksLeftBehind(path, station.Pid(), killed, drafts);
        });
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            for (const TSimSession& session : sessions[i]) {
                if (session.Image.size() < 4)
                    continue; // its first block did not come: no number reached it
                ++withImage;
                boardsOf[Le32(session.Image, 0)].insert(IdOf(session));
                serialsOf[IdOf(session)].insert(Le32(session.Image, 0));
            }
            if (!sessions[i].empty())
                first[i] = IdOf(sessions[i].back());
        }
    }
    for (const auto& [serial, boards] : boardsOf)
        EXPECT_EQ(boards.size(), 1u)
            << "serial " << serial << " went to " << boards.size() << " boards";
    for (const auto& [board, serials] : serialsOf)
        EXPECT_EQ(serials.size(), 1u)
            << "board " << DeviceIdText(board) << " got " << serials.size() << " numbers";
    EXPECT_GT(withImage, Runs) << "too few boards got a block to tell anything";
    // The ledger never drew a number twice either.
    std::set<std::uint64_t> drawn;
    for (const json& line : JsonLines(bench / "serials.jsonl"))
        if (line["event"] == "drawn") {
            EXPECT_TRUE(drawn.insert(line["serial"].get<std::uint64_t>()).second) << line;
        }
}

TEST(SerialLedgerTest, ABoardTriedAgainKeepsItsNumber) {
    constexpr int Blocks = 4;
    TDeviceBench bench(Blocks * 64, 1, "fw.kbf");
    const std::string ledger = (bench / "serials.jsonl").string();
    const auto flash = [&](const TSimOptions& board) {
        TSimDevice& device = bench.Add(board);
        TProcess process(FlashProgram,
                         {"--port", device.PortPath(), "--stamp", "serial@0x10:be4", "--serials",
                          "500-599", "--ledger", ledger, (bench / "fw.kbf").string()});
        const auto status = process.Wait(30s);
        EXPECT_TRUE(device.WaitForSessions(1, 20s));
        const TSimSession session = device.Sessions().at(0);
        bench.Remove(device); // unplugged: the next one is another board's line
        return std::pair{status, session};
    };
    const auto be32 = [](const std::vector<std::uint8_t>& image) {
        return static_cast<std::uint32_t>(image.at(0x10)) << 24 | image.at(0x11) << 16 |
               image.at(0x12) << 8 | image.at(0x13);
    };
    // The first try stops answering after the first block.
    TSimOptions failing = BoardWithId(0xB0A7D001, Blocks);
    failing.SilentAt = TSimStage{TSimStage::Block, 2};
    const auto [failedStatus, failed] = flash(failing);
    EXPECT_EQ(failedStatus, ExitFailed);
    ASSERT_EQ(failed.Blocks, 1);
    EXPECT_EQ(be32(failed.Image), 500u);
    // Tried again, and flashed again once confirmed: the same number each time.
    for (int again = 0; again < 2; ++again) {
        const auto [status, session] = flash(BoardWithId(0xB0A7D001, Blocks));
        EXPECT_EQ(status, ExitConfirmed);
        EXPECT_TRUE(session.Finished);
        EXPECT_EQ(be32(session.Image), 500u);
    }
    const auto [otherStatus, other] = flash(BoardWithId(0xB0A7D002, Blocks));
    EXPECT_EQ(otherStatus, ExitConfirmed);
    EXPECT_EQ(be32(other.Image), 501u);
    // The ledger drew two numbers, and heard how each session ended.
    std::vector<std::string> events;
    for (const json& line : JsonLines(ledger)) {
        // Appended piece by piece: GCC 12 at -O3 takes " " + a temporary for an overlapping copy.
        std::string event = line["event"].get<std::string>();
        event.append(" ").append(std::to_string(line["serial"].get<int>()));
        if (line.contains("outcome"))
            event.append(" ").append(line["outcome"].get<std::string>());
        events.push_back(event);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"drawn 500", "ended 500 no-ready",
                                                "ended 500 confirmed", "ended 500 confirmed",
                                                "drawn 501", "ended 501 confirmed"}));
}

TEST(SerialLedgerTest, AUsedUpRangeDeclinesTheBoardAndSaysSoAtOnce) {
    constexpr int Blocks = 2;
    TDeviceBench bench(Blocks * 64, 1, "fw.kbf");
    TSimDevice& device = AddBoards(bench, 0x30000000, Blocks, 3);
    std::vector<std::string> args = StationArgs(bench, "1-2");
    const auto check = [&] {
        std::vector<std::string> checking = args;
        checking.erase(checking.begin() + 2, checking.begin() + 4); // --station, --json
        checking.insert(checking.end() - 1, "--write-recipe");
        checking.insert(checking.end() - 1, (bench / "r.json").string());
        std::filesystem::remove(bench / "r.json");
        TProcess write(FlashProgram, checking);
        EXPECT_EQ(write.Wait(20s), ExitConfirmed) << write.Err();
        TProcess shown(FlashProgram, {"--recipe", (bench / "r.json").string(), "--check"});
        EXPECT_EQ(shown.Wait(20s), ExitConfirmed) << shown.Err();
        return shown.Out();
    };
    EXPECT_TRUE(Contains(check(), "Serials      1-2: next 1; 0 given (0 confirmed), 2 left\n"));
    TProcess station(FlashProgram, args);
    ASSERT_TRUE(station.WaitFor(
        [&] {
            return Events(station.Out(), "outcome").size() == 3 &&
                   Contains(station.Err(), "a board without one is declined");
        },
        60s))
        << station.Err();
    station.Signal(SIGINT);
    EXPECT_EQ(station.Wait(20s), ExitDeclined) << station.Err();
    const std::vector<json> outcomes = Events(station.Out(), "outcome");
    EXPECT_EQ(outcomes[0]["serial"], 1);
    EXPECT_EQ(outcomes[1]["serial"], 2);
    EXPECT_EQ(outcomes[2]["outcome"], "declined");
    EXPECT_EQ(outcomes[2]["reason_kind"], "serials-used-up");
    EXPECT_EQ(outcomes[2]["reason"], "serial numbers used up: every one of 1 to 2 is given");
    EXPECT_FALSE(outcomes[2].contains("serial"));
    EXPECT_TRUE(Contains(station.Err(), "30000002  declined        serial numbers used up (1-2)\n"))
        << station.Err();
    // The declined board heard one "Q", and no block.
    ASSERT_TRUE(device.WaitForSessions(3, 20s));
    EXPECT_EQ(device.Sessions()[2].Received, std::vector<std::uint8_t>{Protocol::Query});
    EXPECT_TRUE(Contains(check(), "Serials      1-2: all given; 2 given (2 confirmed)\n"));
}

} // namespace
