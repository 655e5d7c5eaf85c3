// kivo-flash on a production line, run as a child process against simulated devices reached
// through links in a directory of the test's own: --port with a pattern, the events for scripts
// (--json) and the flash record (--record). The station: FlashStationTest.cpp.
#include "FlashRuns.h"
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
using namespace kivo_test;
using nlohmann::json;
using TLines = std::vector<std::string>;

// Length of the test image in blocks of 64 bytes. The bench's image and the boards' default size
// both come from it, as do the byte counts expected further down, so they change together.
constexpr int ImageBlocks = 2;

// A device whose record carries id, least significant byte first.
TSimOptions Board(std::uint32_t id, int blocks = ImageBlocks) {
    return BoardWithId(id, blocks);
}

// A board that falls silent at the announcement. The program opens the port normally and then
// waits in vain, which is a different ending from a port that cannot be opened.
TSimOptions Silent() {
    TSimOptions o = Board(0x5111E);
    o.SilentAt = TSimStage{TSimStage::Announce, 0};
    return o;
}

// Simulated devices, each reached through a link named in the test's directory, as udev names
// ports under /dev.
class TBench : public TDeviceBench {
public:
    // 2 * 64 = 128 bytes, the size that Board's default block count stands for.
    TBench() : TDeviceBench(ImageBlocks * 64) {}
};

// ---- --port with a filter: the one device that announces itself ------------------------------

struct TAutoCase {
    const char* Name;
    std::vector<bool> Announcing; // one device per entry, linked as dev0, dev1, ...
    // Added after the image's path, so an option such as --all comes last on the command line.
    TLines Extra;
    int Status;
    const char* ErrHas;
};

using kivo_test::PrintTo;

// The tests of this name written with TEST below do not use this class. They form a suite of their
// own, since the table's rows run under the prefix "Cases/".
class AutoPortTest : public testing::TestWithParam<TAutoCase> {};

TEST_P(AutoPortTest, FlashesTheOneThatAnnouncesItself) {
    const TAutoCase& c = GetParam();
    TBench bench;
    // Both maps are keyed by the device's number, so a failed check can name its link. They hold
    // plain pointers into the bench, which is declared first and so outlives them.
    std::map<std::size_t, TSimDevice*> devices;
    std::map<std::size_t, TPseudoTerminal*> silent;
    for (std::size_t i = 0; i < c.Announcing.size(); ++i) {
        const std::string name = "dev" + std::to_string(i);
        if (c.Announcing[i])
            devices[i] = &bench.Add(name, Board(0x100 + i));
        else
            silent[i] = &bench.AddLine(name);
    }
    WriteFile(bench / "dev-not-a-line", {0}); // matched, but no serial line
    // The program listens for 2 seconds; the 20 seconds given to Wait below leave room for the
    // uploads and a slow machine.
    TLines args{"--port", bench.Pattern(), "--wait", "2", bench.Image()};
    args.insert(args.end(), c.Extra.begin(), c.Extra.end());
    TProcess flash(FlashProgram, args);
    ASSERT_EQ(flash.Wait(20s), c.Status) << flash.Out() << flash.Err();
    EXPECT_TRUE(Contains(flash.Err(), c.ErrHas)) << flash.Err();
    EXPECT_TRUE(Contains(flash.Err(), "dev-not-a-line: left aside: not a serial line"))
        << flash.Err();

    const int announcing =
        static_cast<int>(std::count(c.Announcing.begin(), c.Announcing.end(), true));
    // Status 0 is the only case in which a device may have been flashed. In TwoRefused both boards
    // announce themselves, yet each must show no finished session: the program may not flash the
    // first and then complain about the second.
    const bool flashes = c.Status == 0;
    for (const auto& [i, device] : devices) {
        // The device is stopped before its sessions are counted, so the count can no longer
        // change.
        device->Stop();
        EXPECT_EQ(FinishedSessions(*device), flashes ? 1 : 0) << "dev" << i;
    }
    // Not a byte goes to a line that has not announced a bootloader.
    for (const auto& [i, line] : silent)
        EXPECT_TRUE(line->Receive(100).empty()) << "dev" << i;
    if (flashes) {
        const TLines out = flash.OutLines();
        // One line ending in "SUCCESS!" is expected for each board that announced itself: 1 for
        // OneOfThree, 2 for TwoWithAll.
        EXPECT_EQ(std::count_if(out.begin(), out.end(),
                                [](const std::string& line) {
                                    // The length has to be tested first. For a line of 3
                                    // characters, 3 - 8 would wrap round to a huge position and
                                    // compare would throw.
                                    return line.size() >= 8 &&
                                           line.compare(line.size() - 8, 8, "SUCCESS!") == 0;
                                }),
                  announcing)
            << flash.Out();
    }
}

// The number of announcements decides: one is flashed, none gives status 1, and two give status 2
// unless --all is there. The silent lines sit around or between the boards, so taking simply the
// first match would fail: in OneOfThree the board is dev1.
INSTANTIATE_TEST_SUITE_P(
    Cases, AutoPortTest,
    testing::Values(
        TAutoCase{"OneOfThree", {false, true, false}, {}, 0, "dev1: a bootloader announced itself"},
        TAutoCase{"TwoRefused", {true, false, true}, {}, 2, "2 devices announced themselves"},
        TAutoCase{"TwoWithAll", {true, false, true}, {"--all"}, 0, "dev2: a bootloader announced"},
        TAutoCase{"None", {false, false, false}, {}, 1, "no device announced itself"}),
    kivo_test::RowName());

// The pattern and the plain path both lead to dev0. They have to be merged before opening, or the
// program would find the port in use by itself; "on 1 port" shows that they were.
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
    // With no port to listen on, the status is 3, not the 1 of a run that listened and heard
    // nothing.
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
    // Paths in the order of the links. The event's array is compared with this list element by
    // element, so the order matters.
    std::vector<std::string> announcing;
    // Keeps the holding processes' objects until the end of the test. Each sleeps for 60 seconds,
    // longer than the 20 seconds the run may take, so the line stays held throughout.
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
    // An outcome belongs to an upload, and none was begun here, so the reason has to be found in
    // run-finished alone.
    EXPECT_TRUE(Events(events, "outcome").empty()) << flash.Out();
    const std::vector<json> finished = Events(events, "run-finished");
    ASSERT_EQ(finished.size(), 1u) << flash.Out();
    EXPECT_EQ(finished[0]["exit_status"], c.Status);
    EXPECT_EQ(finished[0]["nothing_flashed"], c.Reason);
    // The paths are listed only when several devices announced themselves, since then the user has
    // to choose. TwoWithoutAll expects dev0 and dev2; the other rows expect an empty array, not a
    // missing value.
    EXPECT_EQ(finished[0]["announced"],
              json(announcing.size() > 1 ? announcing : std::vector<std::string>{}));
    if (c.Held) {
        // Each held line is named with its holder, in the same words on both sides.
        const std::vector<json> errors = Events(events, "port-error");
        ASSERT_EQ(errors.size(), holders.size()) << flash.Out();
        for (const json& error : errors) {
            EXPECT_EQ(error["kind"], "busy");
            // The text ends in a PID that differs from run to run, so only its beginning is
            // compared. rfind with position 0 matches at the start or nowhere. The whole text, PID
            // included, is then looked for on standard error.
            const std::string holder = error["holder"];
            EXPECT_EQ(holder.rfind("held by sleep, PID ", 0), 0u) << holder;
            EXPECT_TRUE(Contains(flash.Err(), "hint: " + holder + ": close it and try again."))
                << flash.Err();
        }
    }
}

// Each row has its own status, so a script can tell them apart without reading the reason: 3 when
// no port could be opened, 1 when nobody announced, 2 when the choice was unclear.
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

// ---- Events for scripts -----------------------------------------------------------------------

struct TJsonCase {
    const char* Name;
    std::optional<TSimOptions> Device; // none: the port does not exist
    const char* Outcome;
    int Status;
    // Counts the blocks that went through, not the image's size: a fault at block 2 leaves 64 of
    // the 128 bytes.
    std::uint64_t BytesSent;
    std::optional<bool> RecordWhole; // none: no record event
};

class JsonOutcomeTest : public testing::TestWithParam<TJsonCase> {};

TEST_P(JsonOutcomeTest, LinesParseOutcomeAsItWent) {
    const TJsonCase& c = GetParam();
    TBench bench;
    // No link of this name is made, so opening it fails with ENOENT unless the row brings a
    // device.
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
    // Tests whether the row holds a value, not what the value is. RecordCutShort holds false and
    // still expects one event, which then says that the record was not whole.
    ASSERT_EQ(records.size(), c.RecordWhole ? 1u : 0u);
    if (c.RecordWhole) {
        EXPECT_EQ(records[0]["whole"], *c.RecordWhole);
    }
    // at(0) throws if the event is missing, which fails the test instead of reading past the end
    // of an empty list.
    EXPECT_EQ(Events(lines, "run-finished").at(0)["exit_status"], c.Status);
    // Of the rows below, only PortError ends with 3, and its port is the link that was never made.
    if (c.Status == 3) {
        const std::vector<json> errors = Events(lines, "port-error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0]["kind"], "not-found");
        EXPECT_EQ(errors[0]["code"], 2);
        // This field has its own fixed wording, separate from the message people read. A script
        // may compare it, so rewording the message must leave it as it is.
        EXPECT_EQ(errors[0]["operation"], "Unable to open com port");
        // The event's hint stops here, while standard error goes on with the sentence about
        // --list-ports.
        EXPECT_EQ(errors[0]["hint"], "there is no such port.");
        // The same words as people get on standard error, who are told where to find the ports.
        EXPECT_EQ(errors[0]["message"],
                  "cannot open the port: No such file or directory (errno 2)");
        // The expected text is put together from the event's own fields, so a change of words on
        // one side only makes the test fail.
        EXPECT_TRUE(Contains(flash.Err(), port + ": " + errors[0]["message"].get<std::string>() +
                                              "\nhint: " + errors[0]["hint"].get<std::string>() +
                                              " kivo-flash --list-ports shows the serial ports"))
            << flash.Err();
    }
    // People's output went to standard error.
    EXPECT_TRUE(Contains(flash.Err(), c.Status == 3 ? "cannot open the port" : "Port opened"))
        << flash.Err();
}

// Starts from a sound board and lets change spoil one thing. The lambdas in the table capture
// nothing, which is what lets them pass as a plain function pointer.
TSimOptions Faulty(void (*change)(TSimOptions&)) {
    TSimOptions o = Board(0x12345678);
    change(o);
    return o;
}

std::vector<TJsonCase> JsonCases() {
    std::vector<TJsonCase> cases;
    cases.push_back({"Confirmed", Board(0x12345678), "confirmed", 0, ImageBlocks * 64, true});
    cases.push_back({"TimeOut", Silent(), "no-announcement", 1, 0, std::nullopt});
    // The error comes at the second block, so the record has already arrived whole and one block
    // of 64 bytes is counted, though the run ends with status 1.
    cases.push_back({"WritingError", Faulty([](TSimOptions& o) {
                         o.ErrorAt = TSimStage{TSimStage::Block, 2};
                     }),
                     "writing-error", 1, 64, true});
    // A damaged record does not spoil the upload: the outcome stays confirmed, the status 0 and
    // the count 128, and only "whole" turns false.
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
    // The processes are started without waiting in between, so that they overlap. Each has a
    // device of its own, which leaves the record as the one file they share.
    std::vector<std::unique_ptr<TProcess>> runs;
    for (int i = 0; i < 8; ++i) {
        bench.Add("dev" + std::to_string(i), Board(0xE000 + i));
        runs.push_back(std::make_unique<TProcess>(
            FlashProgram, TLines{"--port", bench.Path("dev" + std::to_string(i)), "--record",
                                 record, bench.Image()}));
    }
    // Waiting begins once the eighth is running, and the record is read only after the last has
    // ended, so no line is still being written.
    for (const auto& run : runs)
        ASSERT_EQ(run->Wait(20s), 0) << run->Err();
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    // Lines mixed into one another would not parse as JSON, and a lost one would show in the
    // count.
    const std::vector<json> lines = JsonLines(text.str());
    ASSERT_EQ(lines.size(), 8u);
    // The boards carry the ids 0xE000 to 0xE007. Eight different ids prove that no session was
    // written twice in place of another, which the number of lines alone would not show.
    std::set<std::string> ids;
    for (const json& line : lines) {
        ids.insert(line["device_id"].get<std::string>());
        EXPECT_EQ(line["image_size"], ImageBlocks * 64);
        // A SHA-256 digest has 32 bytes, written as 64 hexadecimal digits.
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
        // The same status as for a refused choice of devices: nothing was started. Standard output
        // stays empty, so a script sees no half-begun run.
        ASSERT_EQ(flash.Wait(10s), 2) << flash.Err();
        EXPECT_TRUE(Contains(flash.Err(), "cannot append to the flash record")) << flash.Err();
        EXPECT_EQ(flash.Out(), "");
        device.Stop();
        // Asks for no session whatever, not just for no finished one, since an upload broken off
        // would already have touched the device.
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
    // prlimit replaces itself with kivo-flash, so this is kivo-flash's own status. A write beyond
    // the limit also raises SIGXFSZ, which ends a process by default; getting 4 shows that the
    // program lived on to report the failure.
    ASSERT_EQ(flash.Wait(10s), 4) << flash.Err();
    EXPECT_TRUE(Contains(flash.Err(), "the flash record lost this session")) << flash.Err();
    // The device ends its session in its own time, perhaps after the program has exited, so the
    // test waits for it. Status 4 speaks of the record only: the board has been flashed, and
    // running the upload again is not needed.
    ASSERT_TRUE(device.WaitForSessions(1, 5s));
    EXPECT_EQ(FinishedSessions(device), 1);
}

} // namespace
