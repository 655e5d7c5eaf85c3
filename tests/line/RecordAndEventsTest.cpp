// The machine-readable side of kivo-flash without a device: the events' JSON lines, the flash
// record's lines, and appending them from several processes at once.
#include "DeviceRecords.h"
#include "NamedRow.h"
#include "SimFixture.h"

#include "line/BoardCriteria.h"
#include "line/Events.h"
#include "line/FlashRecord.h"

#include "link/Version.h"
#include "text/Text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using kivo_test::RecordOf;
using nlohmann::json;

// The exception from a bad line is not caught here; GoogleTest turns it into a failure of the
// calling test. The line end after the last object yields no extra empty line, but an empty line
// in between would throw.
std::vector<json> ParseLines(const std::string& text) {
    std::vector<json> objects;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        objects.push_back(json::parse(line)); // throws on a line that is not one JSON object
    return objects;
}

TEST(JsonEventsTest, EveryEventIsOneObjectALineWithVersionNumberEventTimeAndPort) {
    std::ostringstream out;
    TJsonEvents events(out);
    TRunStart start;
    start.Ports = {"glob:lines/*"};
    // Baud and mode are not set, so the values found for them below are the defaults of TRunStart.
    start.WaitSeconds = 5;
    start.Host = "bench-3";
    start.Image = TImageSummary{"fw.kbf", 32768, 28, std::string(64, 'b')};
    events.RunStarted(start);
    events.PortOpened("ttyUSB0");
    events.Announced("ttyUSB0");
    // The bytes in the order they arrive: four of the identifier, lowest first, then hardware
    // version, boot version, pressure sensor and options. So 78 56 34 12 is the identifier
    // 12345678, and the two versions stand the other way round than in the flash record's line.
    events.Record("ttyUSB0", RecordOf({0x78, 0x56, 0x34, 0x12, 0x03, 0x21, 0x01, 0x03}));
    TSessionResult session;
    session.Port = "ttyUSB0";
    session.Upload.End = TUploadEnd::Confirmed;
    session.Upload.BytesSent = 32768;
    session.Seconds = 5.94;
    session.Image = TImageSummary{"fw.kbf", 32768, 28, std::string(64, 'b')};
    events.Outcome(session);
    // The last argument is the message, the hint and the holder as texts made beforehand; the
    // event passes them on and takes the operation, code and kind from the error.
    events.PortError("ttyUSB1", EComPort(TComOperation::Open, 16, TPortErrorKind::Busy),
                     {"cannot open the port: Device or resource busy (errno 16)",
                      "held by screen, PID 11112: close it and try again.",
                      "held by screen, PID 11112"});
    events.PortSkipped({TPortNoteKind::NotASerialLine, "lines/file", std::nullopt});
    // In order: confirmed, failed, declined and the exit status. The status is handed in, not
    // worked out from the counts.
    events.RunFinished({1, 1, 0, 3});

    std::vector<json> lines = ParseLines(out.str());
    ASSERT_EQ(lines.size(), 8u);
    const std::vector<std::string> names = {"run-started",  "port-opened", "announced",
                                            "record",       "outcome",     "port-error",
                                            "port-skipped", "run-finished"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i]["v"], 3);
        // Numbered from 1 without a gap over the whole run, whatever the kind of event, so a
        // reader can tell when a line is lost.
        EXPECT_EQ(lines[i]["seq"], i + 1);
        EXPECT_EQ(lines[i]["event"], names[i]);
        // The length of a UTC time with milliseconds, as in 2026-12-15T10:00:00.000Z. The clock is
        // the real one here, so the text itself cannot be compared.
        EXPECT_EQ(lines[i]["time"].get<std::string>().size(), 24u) << lines[i]["time"];
    }
    // A copy, because the line itself is erased below.
    const json started = lines[0];
    EXPECT_EQ(started["mode"], "one-shot");
    EXPECT_EQ(started["ports"], json::array({"glob:lines/*"}));
    EXPECT_EQ(started["baud"], 57600);
    EXPECT_EQ(started["wait"], 5);
    EXPECT_EQ(started["host"], "bench-3");
    EXPECT_EQ(started["image_sha256"], std::string(64, 'b'));
    EXPECT_FALSE(started.contains("port"));
    // With the start of the run gone the indexes move down by one: 0 is now port-opened, 2 the
    // record, 3 the outcome, 4 the port error, 5 the skipped port and 6 the end of the run.
    lines.erase(lines.begin());
    EXPECT_EQ(lines[0]["port"], "ttyUSB0");

    const json& record = lines[2];
    EXPECT_EQ(record["id"], "12345678");
    // As the flash record has them: the digits the device's display shows.
    EXPECT_EQ(record["boot_version"], "21");
    EXPECT_EQ(record["hw_version"], "03");
    EXPECT_EQ(record["map_sensor"], 1);
    EXPECT_EQ(record["map_sensor_text"], "115 kPa");
    EXPECT_EQ(record["options"], 3);
    // The raw bytes keep the order of arrival, so the identifier reads backwards here compared
    // with id above.
    EXPECT_EQ(record["raw"], "7856341203210103");
    EXPECT_EQ(record["length"], 8);
    EXPECT_EQ(record["whole"], true);

    EXPECT_EQ(lines[3]["outcome"], "confirmed");
    EXPECT_EQ(lines[3]["exit_status"], 0);
    EXPECT_EQ(lines[3]["bytes_sent"], 32768);
    EXPECT_DOUBLE_EQ(lines[3]["seconds"].get<double>(), 5.94);
    EXPECT_EQ(lines[3]["image"], "fw.kbf");
    EXPECT_EQ(lines[3]["image_size"], 32768);
    EXPECT_EQ(lines[3]["image_padding"], 28);
    EXPECT_EQ(lines[3]["image_sha256"], std::string(64, 'b'));

    EXPECT_EQ(lines[4]["operation"], "Unable to open com port");
    EXPECT_EQ(lines[4]["code"], 16);
    EXPECT_EQ(lines[4]["kind"], "busy");
    EXPECT_EQ(lines[4]["message"], "cannot open the port: Device or resource busy (errno 16)");
    EXPECT_EQ(lines[4]["hint"], "held by screen, PID 11112: close it and try again.");
    EXPECT_EQ(lines[4]["holder"], "held by screen, PID 11112");

    EXPECT_EQ(lines[5]["reason"], "not a serial line (not a character device)");
    EXPECT_EQ(lines[5]["reason_kind"], "not-a-serial-line");
    // The key kind belongs to errors of the port. This note came without one, so it has its own
    // reason_kind and nothing else; a note that carries an error does have kind, as the next test
    // shows.
    EXPECT_FALSE(lines[5].contains("kind"));
    EXPECT_EQ(lines[6]["exit_status"], 3);
    EXPECT_EQ(lines[6]["confirmed"], 1);
    EXPECT_EQ(lines[6]["failed"], 1);
    EXPECT_EQ(lines[6]["declined"], 0);
    EXPECT_FALSE(lines[6].contains("port"));
    // RunFinished was called with the counts alone. The reason is an optional second argument, and
    // without it the key is left out, not set to null.
    EXPECT_FALSE(lines[6].contains("nothing_flashed")) << "it got as far as its devices";
}

TEST(JsonEventsTest, RunThatFlashedNothingSaysWhy) {
    std::ostringstream out;
    TJsonEvents events(out);
    // A held port is skipped with the error that opening it gave, and the holder then comes from
    // inside that error. In the test above it was passed as a text beside it.
    events.PortSkipped(
        {TPortNoteKind::Held, "ttyUSB1",
         EComPort(TComOperation::Open, EBUSY, TPortErrorKind::Busy, "held by screen, PID 7")});
    // The reason comes with the ports it speaks of, which the event lists under announced.
    events.RunFinished({0, 0, 0, 2}, {TNothingFlashed::SeveralAnnounced, {"ttyUSB0", "ttyUSB2"}});
    const std::vector<json> lines = ParseLines(out.str());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["kind"], "busy");
    EXPECT_EQ(lines[0]["holder"], "held by screen, PID 7");
    EXPECT_EQ(lines[1]["nothing_flashed"], "several-announced");
    EXPECT_EQ(lines[1]["announced"], json::array({"ttyUSB0", "ttyUSB2"}));
}

// A record that stops short: the fields it reaches as the board sent them, the others null,
// never the zeros its missing bytes decode to.
struct TRecordEventCase {
    const char* Name;
    // Kept apart from Length because a record may announce more bytes than arrive. At most eight,
    // the size of the example it is cut from.
    std::size_t Came;    // of the display example's eight bytes
    std::uint8_t Length; // its length byte
    // A field named here with null must be null in the event. A field that a row does not name is
    // not checked.
    json Fields;         // id, boot_version, hw_version, map_sensor, map_sensor_text, options
};

class RecordEventTest : public testing::TestWithParam<TRecordEventCase> {};

TEST_P(RecordEventTest, GivesWhatCameAndNullForTheRest) {
    const TRecordEventCase& c = GetParam();
    const std::vector<std::uint8_t> example{0x78, 0x56, 0x34, 0x12, 0x03, 0x21, 0x01, 0x03};
    // The first Came bytes, with the length byte set on its own, so that three bytes can claim to
    // be eight.
    const TDeviceRecord record = RecordOf({example.begin(), example.begin() + c.Came}, c.Length);
    std::ostringstream out;
    TJsonEvents events(out);
    events.Record("p", record);
    const json line = ParseLines(out.str()).at(0);
    for (const auto& [field, value] : c.Fields.items())
        EXPECT_EQ(line[field], value) << field;
    EXPECT_EQ(line["raw"], HexText(record.Bytes));
    EXPECT_EQ(line["length"], c.Length);
    // Whole means that what was announced has come, not that each field is there: four bytes
    // announced as four are whole and still have no hardware version.
    EXPECT_EQ(line["whole"], c.Came == c.Length);
}

using kivo_test::PrintTo;

// The rows cut at the edges of the fields. The identifier needs all of its four bytes, so three
// give null and not a number made of the part that came. The fifth byte brings the hardware
// version, the seventh the sensor and the eighth the options.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordEventTest,
    testing::Values(
        TRecordEventCase{"Whole",
                         8,
                         8,
                         {{"id", "12345678"},
                          {"boot_version", "21"},
                          {"hw_version", "03"},
                          {"map_sensor", 1},
                          {"map_sensor_text", "115 kPa"},
                          {"options", 3}}},
        TRecordEventCase{"CutShortInTheId",
                         3,
                         8,
                         {{"id", nullptr},
                          {"boot_version", nullptr},
                          {"hw_version", nullptr},
                          {"map_sensor", nullptr},
                          {"map_sensor_text", nullptr},
                          {"options", nullptr}}},
        TRecordEventCase{"FourBytes",
                         4,
                         4,
                         {{"id", "12345678"}, {"hw_version", nullptr}, {"boot_version", nullptr}}},
        TRecordEventCase{"FiveBytes",
                         5,
                         5,
                         {{"id", "12345678"}, {"hw_version", "03"}, {"boot_version", nullptr}}},
        TRecordEventCase{"SevenBytes",
                         7,
                         7,
                         {{"map_sensor", 1}, {"map_sensor_text", "115 kPa"}, {"options", nullptr}}},
        TRecordEventCase{"Empty", 0, 0, {{"id", nullptr}, {"options", nullptr}}}),
    kivo_test::RowName());

// Runs on the real clock, so it can check no more than bounds. The size is ten bytes beyond what
// the blocks add up to, 64010 against 64000, so the last block must get its line although the
// count never reaches the size.
TEST(JsonEventsTest, ProgressComesAFewTimesASecondWithTheFirstAndTheLast) {
    std::ostringstream out;
    TJsonEvents events(out);
    for (std::uint64_t sent = 64; sent <= 64 * 1000; sent += 64)
        events.Progress("p", sent, 64 * 1000 + 10);
    const std::vector<json> lines = ParseLines(out.str());
    ASSERT_GE(lines.size(), 2u);
    // At one line each 250 ms, ten lines leave the loop about two seconds, room enough for a slow
    // machine.
    EXPECT_LE(lines.size(), 10u) << "a thousand blocks in a moment make a thousand lines";
    EXPECT_EQ(lines.front()["bytes_sent"], 64);
    EXPECT_EQ(lines.back()["bytes_sent"], 64000);
    EXPECT_EQ(lines.back()["image_size"], 64010);
}

TEST(JsonEventsTest, ProgressOverSecondsComesFourTimesASecond) {
    // 150 blocks 10 ms apart: the first, one every 250 ms, and the last.
    std::ostringstream out;
    auto now = std::chrono::steady_clock::time_point{};
    // The clock is passed in and returns now by reference, so the loop moves time by hand and the
    // result is exact.
    TJsonEvents events(out, [&] { return now; });
    // The time goes forward after the call, so block n is reported at (n - 1) times 10 ms. The
    // first one falls on the clock's zero and must still get its line.
    for (std::uint64_t block = 1; block <= 150; ++block, now += std::chrono::milliseconds(10))
        events.Progress("p", block * 64, 150 * 64);
    const std::vector<json> lines = ParseLines(out.str());
    std::vector<std::uint64_t> sent;
    for (const json& line : lines)
        sent.push_back(line["bytes_sent"]);
    // Block 26 comes at 250 ms, block 51 at 500 ms and so on up to block 126 at 1250 ms. Block 150
    // comes at 1490 ms, before the next quarter is over, and is written because it is the last.
    EXPECT_EQ(sent, (std::vector<std::uint64_t>{64, 26 * 64, 51 * 64, 76 * 64, 101 * 64, 126 * 64,
                                                150 * 64}));
}

TEST(JsonEventsTest, TextThatIsNotUtf8IsReplacedNotRefused) {
    std::ostringstream out;
    TJsonEvents events(out);
    // The bytes FF and FE cannot occur in UTF-8, but a file name on Linux may hold them. By
    // default the library throws when it dumps such a string, which would end the run's output
    // over a name.
    events.PortSkipped({TPortNoteKind::Directory, "lines/\xff\xfe", std::nullopt});
    // The parser refuses text that is not UTF-8, so getting through here shows that the line was
    // repaired; the readable part of the name is still in it.
    const json line = ParseLines(out.str()).at(0);
    EXPECT_EQ(line["reason"], "a directory, not a serial line");
    EXPECT_NE(line["port"].get<std::string>().find("lines/"), std::string::npos);
}

// A complete entry with a fixed time, so that its line can be compared as text. Tests change the
// one thing they are about. The port is a parameter because the test with several processes tells
// its lines apart by it.
TFlashRecordEntry Entry(const std::string& port) {
    TFlashRecordEntry entry;
    using namespace std::chrono;
    entry.Time = sys_days{year{2026} / December / 15} + hours{10};
    entry.Host = "bench-3";
    entry.Port = port;
    entry.Record = RecordOf({0x78, 0x56, 0x34, 0x12, 0x03, 0x21, 0x00, 0x00});
    // The quotation marks are there to be escaped: a line that copied the name as it is would not
    // be JSON.
    entry.Image = TImageSummary{"fw \"v2\".kbf", 32768, 0, std::string(64, 'a')};
    entry.Outcome = TOutcome::Confirmed;
    entry.BytesSent = 32768;
    entry.Seconds = 5.5;
    return entry;
}

TEST(FlashRecordTest, LineHoldsWhatWentWhereInAFixedOrder) {
    // Compared as text, since a parsed object would forget the order of its keys. Serial, unit
    // hash and recipe are written as null when there is none, so each line has these keys. A
    // change to the order or the keys is a change to the format that readers of old records will
    // meet.
    EXPECT_EQ(
        FlashRecordLine(Entry("ttyUSB0")),
        R"({"v":1,"time":"2026-12-15T10:00:00.000Z","host":"bench-3","port":"ttyUSB0",)"
        R"("device_id":"12345678","boot_version":"21","hw_version":"03",)"
        R"("image":"fw \"v2\".kbf","image_size":32768,"image_padding":0,"image_sha256":")" +
            std::string(64, 'a') +
            R"(","serial":null,"unit_sha256":null,"outcome":"confirmed","exit_status":0,"bytes_sent":32768,"seconds":5.5,"attempt":1,)"
            R"("loader":"kivo-flash )" +
            KivoVersion + R"(","recipe":null,"recipe_fingerprint":null})");
}

TEST(FlashRecordTest, RecordThatStopsShortHasNullForWhatDidNotCome) {
    TFlashRecordEntry entry = Entry("ttyUSB9");
    // Five bytes reach the hardware version and stop before the boot version.
    entry.Record = RecordOf({0x78, 0x56, 0x34, 0x12, 0x03});
    json line = json::parse(FlashRecordLine(entry));
    EXPECT_EQ(line["device_id"], "12345678");
    EXPECT_EQ(line["hw_version"], "03");
    EXPECT_TRUE(line["boot_version"].is_null());
    // Three bytes do not make an identifier, so there is none, although the record has a length of
    // eight and some of its digits came.
    entry.Record = RecordOf({0x78, 0x56, 0x34}, 8);
    line = json::parse(FlashRecordLine(entry));
    EXPECT_TRUE(line["device_id"].is_null());
    EXPECT_TRUE(line["hw_version"].is_null());
}

TEST(FlashRecordTest, SessionThatNeverReachedTheRecordHasNoDevice) {
    TFlashRecordEntry entry = Entry("ttyUSB9");
    // No record at all is a different state from one that stops short, but gives the same nulls.
    // The exit status follows from the outcome: the entry has no field set for it here.
    entry.Record.reset();
    entry.Outcome = TOutcome::PortError;
    const json line = json::parse(FlashRecordLine(entry));
    EXPECT_TRUE(line["device_id"].is_null());
    EXPECT_TRUE(line["boot_version"].is_null());
    EXPECT_EQ(line["outcome"], "port-error");
    EXPECT_EQ(line["exit_status"], 3);
}

// A session's record line says how the session ended, not only how its upload did.
struct TSessionLineCase {
    const char* Name;
    TSessionResult Session;
    const char* Outcome;
    int Status;
    // Null means that the line must not have the key at all. That is the case for the rows that
    // are not declined.
    const char* ReasonKind = nullptr;
};

class SessionRecordLineTest : public testing::TestWithParam<TSessionLineCase> {};

TEST_P(SessionRecordLineTest, SaysHowTheSessionEnded) {
    const TSessionLineCase& c = GetParam();
    // Goes the way from session to entry to line, so the table covers how the outcome is chosen as
    // well as how it is written.
    const json line = json::parse(FlashRecordLine(FlashRecordEntryOf(c.Session, "bench-3", {})));
    EXPECT_EQ(line["outcome"], c.Outcome);
    EXPECT_EQ(line["exit_status"], c.Status);
    if (c.ReasonKind)
        EXPECT_EQ(line["reason_kind"], c.ReasonKind);
    else
        EXPECT_FALSE(line.contains("reason_kind"));
}

// Starts from a confirmed session and lets the row change it, which makes each row show just what
// sets it apart. It returns the session, so it can stand inside the list of values.
TSessionResult SessionThat(const std::function<void(TSessionResult&)>& change) {
    TSessionResult session;
    session.Port = "ttyUSB0";
    session.Upload.End = TUploadEnd::Confirmed;
    change(session);
    return session;
}

// The rows fix what outweighs what. An interrupted session is not a port error, though its upload
// ended by one. FailedUnexpectedly keeps the confirmed upload from SessionThat and is still
// "failed", status 1. A decline gives status 5, except for a board flashed already, which is no
// error and gives 0.
INSTANTIATE_TEST_SUITE_P(
    Sessions, SessionRecordLineTest,
    testing::Values(
        TSessionLineCase{"Confirmed", SessionThat([](TSessionResult&) {}), "confirmed", 0},
        // The user's stop aborted the port under way: the upload ended by a port error.
        TSessionLineCase{"Interrupted", SessionThat([](TSessionResult& s) {
                             s.Upload.End = TUploadEnd::PortFailed;
                             s.Upload.PortError = EComPort(TComOperation::ReadFile, ECANCELED,
                                                           TPortErrorKind::Aborted);
                             s.Interrupted = true;
                         }),
                         "interrupted", 130},
        TSessionLineCase{"PortFailed", SessionThat([](TSessionResult& s) {
                             s.Upload.End = TUploadEnd::PortFailed;
                             s.Upload.PortError =
                                 EComPort(TComOperation::ReadFile, EIO, TPortErrorKind::HungUp);
                         }),
                         "port-error", 3},
        TSessionLineCase{
            "FailedUnexpectedly", SessionThat([](TSessionResult& s) {
                s.Failure = TSystemError{std::make_error_code(std::errc::not_enough_memory), "oom"};
            }),
            "failed", 1},
        TSessionLineCase{"FlashedAlready", SessionThat([](TSessionResult& s) {
                             s.Upload.End = TUploadEnd::Declined;
                             s.Decline = TDecline{TDecline::FlashedAlready, std::nullopt};
                         }),
                         "declined", 0, "flashed-already"},
        TSessionLineCase{"NotForThisBoard", SessionThat([](TSessionResult& s) {
                             s.Upload.End = TUploadEnd::Declined;
                             s.Decline =
                                 TDecline{TDecline::NotForThisBoard,
                                          TFieldMismatch{
                                              TBoardField::BootVersion, 0x20, {{0x21, 0x2F}}, {}}};
                         }),
                         "declined", 5, "not-for-this-board"},
        TSessionLineCase{
            "RecordIncomplete", SessionThat([](TSessionResult& s) {
                // Four bytes of four: the record is whole by its own length, but the hardware
                // version is the fifth byte, so the board cannot be judged.
                s.Upload.End = TUploadEnd::Declined;
                s.Decline = TDecline{
                    TDecline::RecordIncomplete,
                    TFieldMismatch{
                        TBoardField::HardwareVersion, std::nullopt, {{0x03, 0x03}}, {}, 4, 4}};
            }),
            "declined", 5, "record-incomplete"}),
    kivo_test::RowName());

TEST(FlashRecordTest, EightProcessesAppendingAtOnceLoseAndTearNothing) {
    TTestFolder dir;
    const auto path = dir / "flash.log";
    // Together 1600 lines, enough for the writers to overlap many times.
    constexpr int Processes = 8, Lines = 200;
    std::vector<pid_t> children;
    for (int p = 0; p < Processes; ++p) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int status = 0;
            try {
                // Opened after the fork, so each process has its own open file. One opened before
                // would share a single file position among them and prove nothing about separate
                // programs.
                TFlashRecord record(path);
                for (int i = 0; i < Lines; ++i)
                    // Appended: GCC 12 warns a false -Wrestrict at -O3 on "p" + std::string&&.
                    record.Append(Entry(std::string("p")
                                            .append(std::to_string(p))
                                            .append("-")
                                            .append(std::to_string(i))));
            } catch (...) {
                // No exception may leave the child: it would travel up into the copy of GoogleTest
                // there and the child would go on with the remaining tests.
                status = 1;
            }
            // Unlike exit or return, this runs no destructors or exit handlers and does not flush
            // buffers copied from the parent, so the test's folder and output stay the parent's
            // alone.
            _exit(status);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        // Waiting in the order of starting is fine: a child that ended earlier keeps its status
        // until it is asked for.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::ifstream in(path);
    std::set<std::string> ports;
    int count = 0;
    for (std::string line; std::getline(in, line); ++count)
        ports.insert(json::parse(line).at("port").get<std::string>());
    EXPECT_EQ(count, Processes * Lines);
    // The count alone would miss one line lost and another written twice. As the ports are p0-0 to
    // p7-199, each once, 1600 different names among 1600 lines mean that each arrived exactly
    // once.
    EXPECT_EQ(ports.size(), static_cast<std::size_t>(Processes * Lines));
}

TEST(FlashRecordTest, FileThatTakesNoWriteIsRefusedAtOnce) {
    try {
        // This device opens like any file, so opening is not enough: the constructor itself has to
        // find out that writing fails. Nothing is appended here, and the line after this one is
        // reached if it does not.
        TFlashRecord record("/dev/full"); // every write fails with ENOSPC
        FAIL() << "a record that cannot be written was taken";
    } catch (const std::system_error& e) {
        // The system's own error code must come through, so that the user learns the disk is full
        // and not merely that something failed.
        EXPECT_EQ(e.code().value(), ENOSPC);
    }
}

TEST(FlashRecordTest, FileThatCannotBeOpenedForAppendingIsRefused) {
    TTestFolder dir;
    // The missing folder is not created on the way; a mistyped path is an error rather than a new
    // place for the record.
    EXPECT_THROW(TFlashRecord(dir / "no-such-dir" / "flash.log"), std::system_error);
    EXPECT_THROW(TFlashRecord(dir.Path()), std::system_error); // a directory
    // Opens for writing, but takes no write: refused at once, not at the first line.
    EXPECT_THROW(TFlashRecord("/proc/version"), std::system_error);
}

TEST(PortInfoJsonTest, EveryFieldOfAUsbAdapterAndNullsForAUart) {
    TPortInfo usb{"ttyUSB0", "FTDI FT232R USB UART", "/dev/ttyUSB0"};
    usb.Kind = TPortKind::Usb;
    // Vendor and product are numbers here but four hexadecimal digits as text in the line, with
    // the leading zero kept: 0x0403 becomes "0403".
    usb.VendorId = 0x0403;
    usb.ProductId = 0x6001;
    usb.Manufacturer = "FTDI";
    usb.Product = "FT232R USB UART";
    usb.SerialNumber = "A50285BI";
    usb.ById = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    usb.Driver = "ftdi_sio";
    const json line = json::parse(PortInfoJson(usb));
    // The same version as the events have. The flash record counts its own, which is 1 above, so
    // the two formats can change independently.
    EXPECT_EQ(line["v"], 3);
    EXPECT_EQ(line["event"], "port");
    EXPECT_EQ(line["time"].get<std::string>().size(), 24u);
    EXPECT_EQ(line["name"], "ttyUSB0");
    EXPECT_EQ(line["path"], "/dev/ttyUSB0");
    EXPECT_EQ(line["kind"], "usb");
    EXPECT_EQ(line["vid"], "0403");
    EXPECT_EQ(line["pid"], "6001");
    EXPECT_EQ(line["manufacturer"], "FTDI");
    EXPECT_EQ(line["serial_number"], "A50285BI");
    EXPECT_EQ(line["by_id"], *usb.ById);
    EXPECT_EQ(line["driver"], "ftdi_sio");
    // Left unset above, so it is null even for a USB adapter.
    EXPECT_TRUE(line["interface"].is_null());

    TPortInfo uart{"ttyS0", "16550A UART", "/dev/ttyS0"};
    // Only the kind is set beyond the names. What a built-in port does not have is given as null,
    // so a reader finds the same keys for both kinds.
    uart.Kind = TPortKind::BuiltIn;
    const json builtIn = json::parse(PortInfoJson(uart));
    EXPECT_EQ(builtIn["kind"], "built-in");
    for (const char* field : {"vid", "pid", "manufacturer", "serial_number", "by_id"})
        EXPECT_TRUE(builtIn[field].is_null()) << field;
}

// A board that is not the image's, declined in a run that a recipe set up.
TSessionResult NotForThisBoard() {
    TSessionResult session;
    session.Port = "ttyUSB1";
    session.Upload.End = TUploadEnd::Declined;
    session.Upload.RecordShown = true;
    session.Upload.Record = RecordOf({0x78, 0x56, 0x34, 0x12, 0x04, 0x21, 0x01, 0x03});
    session.Decline = TDecline{TDecline::NotForThisBoard,
                               TFieldMismatch{TBoardField::HardwareVersion, 0x04, {{3, 3}}, {}}};
    return session;
}

// Shared by the tests of the record line and of the events, which write the same two facts in
// different shapes.
const TRecipeSummary Recipe{"ECU-7 rev 03", std::string(64, 'c')};

// The decline's fields, the same in the outcome event and in the record line.
void ExpectDeclineFields(const json& j) {
    EXPECT_EQ(j["outcome"], "declined");
    EXPECT_EQ(j["exit_status"], 5);
    EXPECT_EQ(j["reason_kind"], "not-for-this-board");
    EXPECT_EQ(j["field"], "hw_version");
    EXPECT_EQ(j["value"], "04");
    // The range {3, 3} is shown as the single value 03, here and within the sentence of reason.
    EXPECT_EQ(j["required"], "03");
    EXPECT_EQ(j["reason"], "not for this board: HW Version 04, the image is for 03");
}

TEST(FlashRecordTest, DeclinedBoardsLineNamesTheFieldAndEveryLineTheRecipe) {
    TFlashRecordEntry entry = FlashRecordEntryOf(NotForThisBoard(), "bench-3", {});
    // The session knows nothing of the recipe, so it is added to the entry afterwards. The line
    // then has it under two keys, where the event has one object.
    entry.Recipe = Recipe;
    const json line = json::parse(FlashRecordLine(entry));
    ExpectDeclineFields(line);
    EXPECT_EQ(line["hw_version"], "04");
    EXPECT_EQ(line["recipe"], "ECU-7 rev 03");
    EXPECT_EQ(line["recipe_fingerprint"], std::string(64, 'c'));
}

TEST(JsonEventsTest, BoardWhoseRecordStopsShortIsDeclinedWithoutAValue) {
    TSessionResult session;
    session.Port = "ttyUSB1";
    session.Upload.End = TUploadEnd::Declined;
    session.Upload.RecordShown = true;
    session.Upload.Record = RecordOf({0x78, 0x56}, 8);
    // The criteria ask for version 00 on purpose. Two bytes do not reach the version, and a
    // missing byte read as zero would match, so the board would be accepted on a value it never
    // sent.
    session.Decline = DeclineByCriteria({.HardwareVersions = {{0, 0}}}, session.Upload.Record);
    std::ostringstream out;
    TJsonEvents events(out);
    events.Outcome(session);
    const json outcome = ParseLines(out.str()).at(0);
    const json line = json::parse(FlashRecordLine(FlashRecordEntryOf(session, "bench-3", {})));
    // The event and the record line are made by different functions but must agree on a decline,
    // so both go through the same checks.
    for (const json& j : {outcome, line}) {
        EXPECT_EQ(j["outcome"], "declined");
        EXPECT_EQ(j["exit_status"], 5);
        EXPECT_EQ(j["reason_kind"], "record-incomplete");
        EXPECT_EQ(j["field"], "hw_version");
        // Null, not "00": the value is unknown, and the reason says how far the record came.
        EXPECT_TRUE(j["value"].is_null()) << j["value"];
        EXPECT_EQ(j["required"], "00");
        EXPECT_EQ(j["reason"], "its record has 2 of 8 bytes: no HW Version");
        EXPECT_TRUE(j["device_id"].is_null()) << j["device_id"];
    }
}

TEST(JsonEventsTest, RunStartNamesItsRecipeAndAnOutcomeWhyItsBoardWasDeclined) {
    std::ostringstream out;
    TJsonEvents events(out);
    TRunStart start;
    start.Recipe = Recipe;
    events.RunStarted(start);
    events.Outcome(NotForThisBoard());
    const std::vector<json> lines = ParseLines(out.str());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["recipe"],
              (json{{"name", "ECU-7 rev 03"}, {"fingerprint", std::string(64, 'c')}}));
    ExpectDeclineFields(lines[1]);
    // Without a recipe, a run says nothing of one.
    std::ostringstream bare;
    // The event is written before the temporary is gone, and the stream outlives it. Here the key
    // is missing altogether, while a flash record's line has null in its place.
    TJsonEvents(bare).RunStarted({});
    EXPECT_FALSE(ParseLines(bare.str())[0].contains("recipe"));
}

} // namespace
