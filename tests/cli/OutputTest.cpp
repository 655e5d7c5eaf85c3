// kivo-flash's parts that need no device: the two output forms, the progress bar, the device
// log's reading of the link's lines, the image warnings and the summary.
#include "DeviceRecords.h"
#include "NamedRow.h"
#include "Screen.h"

#include "DeviceLog.h"
#include "Messages.h"
#include "Output.h"
#include "StationPrinter.h"

#include "line/BoardCriteria.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <thread>

namespace {

using kivo_test::RecordOf;
using TLines = std::vector<std::string>;

TLines SplitLines(const std::string& text) {
    TLines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(PlainOutputTest, ReplacedLineIsWrittenOnlyWhenItsTextChanges) {
    std::ostringstream out, err;
    TPlainOutput output(out, err, 1);
    output.Append(0, "Bytes written: 0");
    output.ReplaceLast(0, "Completed: 0%");
    output.ReplaceLast(0, "Completed: 0%");
    output.ReplaceLast(0, "Completed: 1%");
    output.Append(0, "Retrying");
    output.Append(0, "");
    output.ReplaceLast(0, "Completed: 1%"); // replaces the empty line: a change
    output.ReplaceLast(0, "Completed: 1%");
    EXPECT_EQ(SplitLines(out.str()), (TLines{"Bytes written: 0", "Completed: 0%", "Completed: 1%",
                                             "Retrying", "", "Completed: 1%"}));
    EXPECT_EQ(err.str(), "");
}

TEST(PlainOutputTest, AfterSettlingTheNextReplacementIsANewLine) {
    std::ostringstream out, err;
    TPlainOutput output(out, err, 2);
    output.ReplaceLast(0, "a"); // nothing to replace yet
    output.Settle(0);
    output.ReplaceLast(0, "a");
    output.ReplaceLast(1, "a"); // another device's log
    output.Message("kivo-flash: warning");
    output.Print("summary");
    EXPECT_EQ(SplitLines(out.str()), (TLines{"a", "a", "a", "summary"}));
    EXPECT_EQ(err.str(), "kivo-flash: warning\n");
}

TEST(TerminalOutputTest, LastLineIsRedrawnInPlace) {
    std::ostringstream out, err;
    TTerminalOutput output(out, err, 1, [] { return 80; });
    output.Append(0, "Bytes written: 0");
    EXPECT_EQ(out.str(), "Bytes written: 0");
    output.ReplaceLast(0, "Completed: 50%");
    EXPECT_EQ(out.str(), "Bytes written: 0\r\x1b[JCompleted: 50%");
    output.Append(0, "SUCCESS!");
    output.Settle(0);
    EXPECT_EQ(Screen(out.str()), (TLines{"Completed: 50%", "SUCCESS!"}));
    EXPECT_EQ(out.str().back(), '\n') << "a settled log leaves the cursor on a new line";
}

TEST(TerminalOutputTest, EachDeviceKeepsItsLastLineAtTheBottom) {
    std::ostringstream out, err;
    TTerminalOutput output(out, err, 3, [] { return 80; });
    output.Append(0, "[a] Port opened");
    output.Append(1, "[b] Port opened");
    output.Append(2, "[c] Port opened");
    output.Append(1, "[b] Waiting for bootloader...");
    output.ReplaceLast(0, "[a] Completed: 10%");
    EXPECT_EQ(Screen(out.str()), (TLines{"[b] Port opened", "[a] Completed: 10%",
                                         "[b] Waiting for bootloader...", "[c] Port opened"}));
    output.Settle(1);
    output.Print("between");
    output.ReplaceLast(2, "[c] Completed: 99%");
    EXPECT_EQ(Screen(out.str()), (TLines{"[b] Port opened", "[b] Waiting for bootloader...",
                                         "between", "[a] Completed: 10%", "[c] Completed: 99%"}));
}

TEST(TerminalOutputTest, MessageGoesAboveTheLiveRowsWhichComeBack) {
    std::ostringstream out, err;
    TTerminalOutput output(out, err, 2, [] { return 80; });
    output.Append(0, "one");
    output.Append(1, "two");
    output.Message("kivo-flash: warning");
    EXPECT_EQ(err.str(), "kivo-flash: warning\n");
    // The message was written where the rows were: erased before it, drawn again after it.
    EXPECT_EQ(out.str(), "one"
                         "\r\x1b[Jone\ntwo"
                         "\r\x1b[1A\x1b[Jone\ntwo");
}

TEST(PlainOutputTest, MessagesAreWrappedOnlyOnATerminalOfTheirOwn) {
    const std::string message = "kivo-flash: a b c d e f";
    std::ostringstream out, err, wrapped, fileErr;
    TPlainOutput onFile(out, fileErr, 1, [] { return 0; });
    onFile.Message(message);
    EXPECT_EQ(fileErr.str(), message + "\n");
    TPlainOutput onTerminal(out, wrapped, 1, [] { return 13; });
    onTerminal.Message(message);
    EXPECT_EQ(wrapped.str(), "kivo-flash:\n  a b c d e\n  f\n");
    TPlainOutput unknown(out, err, 1);
    unknown.Message(message);
    EXPECT_EQ(err.str(), message + "\n");
    EXPECT_EQ(out.str(), "");
}

TEST(TerminalOutputTest, MessagesAreWrappedToStandardErrorsOwnTerminal) {
    const std::string message = "kivo-flash: a b c d e f";
    std::ostringstream out, fileErr, wideErr;
    TTerminalOutput toFile(
        out, fileErr, 1, [] { return 10; }, [] { return 0; });
    toFile.Message(message);
    EXPECT_EQ(fileErr.str(), message + "\n");
    TTerminalOutput toWider(
        out, wideErr, 1, [] { return 10; }, [] { return 16; });
    toWider.Message(message);
    EXPECT_EQ(wideErr.str(), "kivo-flash: a b\n  c d e f\n");
}

TEST(TerminalOutputTest, LiveRowsAreCutToTheTerminalWidthSettledLinesWrappedWhole) {
    std::ostringstream out, err;
    // Standard error on the same terminal.
    TTerminalOutput output(
        out, err, 1, [] { return 10; }, [] { return 10; });
    output.Append(0, "0123456789abcdef");
    EXPECT_EQ(out.str(), "012345678");
    output.Settle(0);
    EXPECT_EQ(Screen(out.str()), (TLines{"012345678", "  9abcdef"}));
    output.Message("kivo: a b c d");
    EXPECT_EQ(err.str(), "kivo: a b\n  c d\n");
}

TEST(TerminalOutputTest, CutNeverSplitsACharacter) {
    std::ostringstream out, err;
    TTerminalOutput output(out, err, 1, [] { return 6; });
    output.Append(0, "Pr\xC3\xBC"
                     "fstand");
    EXPECT_EQ(out.str(), "Pr\xC3\xBC"
                         "fs");
}

TEST(TerminalOutputTest, RowsRewrappedByANarrowerTerminalAreAllErased) {
    std::ostringstream out, err;
    int columns = 80;
    TTerminalOutput output(out, err, 2, [&] { return columns; });
    output.Append(0, std::string(70, 'a'));
    output.Append(1, "b");
    // The terminal now shows the 70 columns on three rows, the other line on a fourth.
    columns = 30;
    const std::size_t before = out.str().size();
    output.ReplaceLast(1, "c");
    EXPECT_EQ(out.str().substr(before), "\r\x1b[3A\x1b[J" + std::string(29, 'a') + "\nc");
}

struct TProgressCase {
    const char* Name;
    std::uint64_t Sent, Size;
    double Seconds;
    std::string Expected;
};

using kivo_test::PrintTo;

class ProgressTest : public testing::TestWithParam<TProgressCase> {};

TEST_P(ProgressTest, Formats) {
    const auto& c = GetParam();
    const std::string line =
        "Completed: " + std::to_string(c.Size ? c.Sent * 100 / c.Size : 0) + "%";
    EXPECT_EQ(FormatProgress(line, c.Sent, c.Size, c.Seconds), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressTest,
    testing::Values(
        TProgressCase{"Start", 64, 32768, 0.01,
                      "Completed: 0% [--------------------] 0.1/32.0 KiB, --- B/s, --:-- left"},
        TProgressCase{"Half", 16384, 32768, 3.0,
                      "Completed: 50% [##########----------] 16.0/32.0 KiB, 5.3 KiB/s, "
                      "0:03 left"},
        TProgressCase{"Slow", 640, 65536, 2.0,
                      "Completed: 0% [--------------------] 0.6/64.0 KiB, 320 B/s, 3:23 left"},
        TProgressCase{"Hours", 64, 1048576, 1.0,
                      "Completed: 0% [--------------------] 0.0/1.0 MiB, 64 B/s, 4:33:03 left"},
        TProgressCase{"Done", 32768, 32768, 5.6,
                      "Completed: 100% [####################] 32.0/32.0 KiB, 5.7 KiB/s, "
                      "done in 0:06"},
        TProgressCase{"DoneTooQuickForARate", 16384, 16384, 0.1,
                      "Completed: 100% [####################] 16.0/16.0 KiB, --- B/s, "
                      "done in 0:00"},
        // The last 36 bytes are never sent: 64 of 100 is all there is to send.
        TProgressCase{"UnevenDone", 64, 100, 0.5,
                      "Completed: 64% [############--------] 64/100 bytes, 128 B/s, done in "
                      "0:01"}),
    kivo_test::RowName());

TEST(ProgressTest, TenMegabytesKeepTheTimeLeftOnEightyColumns) {
    const std::string row = FormatProgress("Completed: 21%", 2269184, 10485760, 400.0, 79);
    EXPECT_EQ(row, "Completed: 21% [####----------------] 2.2/10.0 MiB, 5.5 KiB/s, 24:08 left");
}

// Half of a 32 KiB image after three seconds, on terminals of several widths.
struct TFitCase {
    const char* Name;
    std::size_t Columns;
    std::string Prefix; // a port's, with several devices
    std::string Expected;
};

class ProgressFitTest : public testing::TestWithParam<TFitCase> {};

TEST_P(ProgressFitTest, DropsTheLeastUsefulPartsFirst) {
    const auto& c = GetParam();
    // A column stays free, as the terminal output keeps it.
    const std::size_t width = c.Columns - 1 - c.Prefix.size();
    const std::string row = FormatProgress("Completed: 50%", 16384, 32768, 3.0, width);
    EXPECT_EQ(row, c.Expected);
    EXPECT_LE(TextColumns(c.Prefix + row), c.Columns - 1);
}

const std::string Port = "[/dev/pts/12]  ";

INSTANTIATE_TEST_SUITE_P(
    Widths, ProgressFitTest,
    testing::Values(
        TFitCase{"Columns120", 120, "",
                 "Completed: 50% [##########----------] 16.0/32.0 KiB, 5.3 KiB/s, 0:03 left"},
        TFitCase{"Columns80", 80, "",
                 "Completed: 50% [##########----------] 16.0/32.0 KiB, 5.3 KiB/s, 0:03 left"},
        TFitCase{"Columns70", 70, "",
                 "Completed: 50% [##########----------] 16.0/32.0 KiB, 5.3 KiB/s"},
        TFitCase{"Columns60", 60, "", "Completed: 50% [##########----------] 16.0/32.0 KiB"},
        TFitCase{"Columns40", 40, "", "Completed: 50% [##########----------]"},
        TFitCase{"Columns30", 30, "", "Completed: 50% [######------]"},
        TFitCase{"Columns20", 20, "", "Completed: 50%"}, TFitCase{"Columns10", 10, "", "50%"},
        TFitCase{"Port80", 80, Port,
                 "Completed: 50% [##########----------] 16.0/32.0 KiB, 5.3 KiB/s"},
        TFitCase{"Port60", 60, Port, "Completed: 50% [##########----------]"},
        TFitCase{"Port40", 40, Port, "Completed: 50% [###----]"},
        TFitCase{"Port30", 30, Port, "Completed: 50%"}, TFitCase{"Port20", 20, Port, "50%"}),
    kivo_test::RowName());

TEST(ProgressFitTest, EveryWidthKeepsThePercentage) {
    struct TState {
        std::uint64_t Sent, Size;
        double Seconds;
    };
    for (const TState& state : {TState{0, 32768, 0.0}, TState{64, 1048576, 1.0},
                                TState{32768, 32768, 5.6}, TState{64, 100, 0.5}}) {
        const std::string percent = std::to_string(state.Sent * 100 / state.Size) + "%";
        const std::string line = "Completed: " + percent;
        for (std::size_t width = 4; width <= 130; ++width) {
            const std::string row =
                FormatProgress(line, state.Sent, state.Size, state.Seconds, width);
            EXPECT_LE(TextColumns(row), width) << row;
            EXPECT_NE(row.find(percent), std::string::npos) << row;
        }
    }
}

TEST(DeviceLogTest, BarIsMadeForTheTerminalAsItIsAtEachRedraw) {
    std::ostringstream out, err;
    int columns = 120;
    TTerminalOutput output(out, err, 1, [&] { return columns; });
    TDeviceLog log(output, 0, Port);
    log.Append("File size: 128");
    log.Append("Bytes written: 0");
    log.ImageOpened(128);
    log.Progress(64, 128);
    log.ReplaceLast("Completed: 50%");
    EXPECT_EQ(Screen(out.str()).back(),
              Port + "Completed: 50% [##########----------] 64/128 bytes, --- B/s, --:-- left");
    columns = 40;
    log.Progress(128, 128);
    log.ReplaceLast("Completed: 100%");
    EXPECT_EQ(Screen(out.str()).back(), Port + "Completed: 100% [######]");
}

TEST(DeviceLogTest, WaitForTheBootloaderShowsItsSecondsLeftUntilItEnds) {
    std::ostringstream out, err;
    TTerminalOutput output(out, err, 1, [] { return 80; });
    TDeviceLog log(output, 0, "[p] ", 7);
    log.Tick(); // no wait yet
    EXPECT_EQ(out.str(), "");
    log.Append("Port opened");
    log.PortOpened();
    log.Append("Waiting for bootloader...");
    log.Tick();
    EXPECT_EQ(Screen(out.str()), (TLines{"[p] Port opened", "[p] Waiting for bootloader... 7 s"}));
    const std::size_t drawn = out.str().size();
    log.Tick(); // the same second: nothing to redraw
    EXPECT_EQ(out.str().size(), drawn);
    log.Append("Connection timeout");
    log.Tick();
    EXPECT_EQ(Screen(out.str()), (TLines{"[p] Port opened", "[p] Waiting for bootloader...",
                                         "[p] Connection timeout"}));
}

TEST(DeviceLogTest, AnnouncementEndsTheCountdown) {
    std::ostringstream out, err;
    TTerminalOutput output(out, err, 1, [] { return 80; });
    TDeviceLog log(output, 0, "");
    log.PortOpened();
    log.Append("Waiting for bootloader...");
    log.Tick();
    log.Announced();
    const std::size_t drawn = out.str().size();
    log.Tick();
    EXPECT_EQ(out.str().size(), drawn) << "counted on after the announcement";
    log.Clear(); // the record comes next
    EXPECT_EQ(Screen(out.str()), (TLines{"Waiting for bootloader..."}));
}

TEST(DeviceLogTest, FileGetsNoCountdown) {
    std::ostringstream out, err;
    TPlainOutput output(out, err, 1);
    TDeviceLog log(output, 0, "");
    log.PortOpened();
    log.Append("Waiting for bootloader...");
    log.Tick();
    log.Append("Connection timeout");
    log.End();
    EXPECT_EQ(out.str(), "Waiting for bootloader...\nConnection timeout\n");
}

TEST(DeviceLogTest, PassesLinesOnWithPrefixAndKeepsProgress) {
    std::ostringstream out, err;
    TPlainOutput output(out, err, 1);
    TDeviceLog log(output, 0, "[p] ");
    log.Clear();
    log.Append("Port opened");
    log.Clear();
    log.Append("File size: 200");
    log.Append("Bytes written: 0");
    log.ImageOpened(200);
    for (int i = 1; i <= 3; ++i) {
        log.Progress(i * 64, 200);
        log.ReplaceLast("Completed: " + std::to_string(i * 64 * 100 / 200) + "%");
    }
    log.Append("SUCCESS!");
    log.End();
    EXPECT_EQ(
        SplitLines(out.str()),
        (TLines{"[p] Port opened", "[p] File size: 200", "[p] Bytes written: 0",
                "[p] Completed: 32%", "[p] Completed: 64%", "[p] Completed: 96%", "[p] SUCCESS!"}));
}

TEST(DeviceLogTest, RecordIsShownFromWhatTheBoardSent) {
    std::ostringstream out, err;
    TPlainOutput output(out, err, 1);
    TDeviceLog log(output, 0, "");
    // The link's steps as it takes them: the record's lines after a clear, then the record.
    log.Clear();
    log.Append("Port opened");
    log.PortOpened();
    log.Append("Waiting for bootloader...");
    log.Announced();
    log.Clear();
    const TDeviceRecord record = RecordOf({0x78, 0x56, 0x34, 0x12, 0x03});
    for (const std::string& line : DeviceInfoLines(record.Info))
        log.Append(line);
    log.Append("");
    log.RecordRead(record);
    log.Append("Port closed");
    log.End();
    EXPECT_EQ(SplitLines(out.str()),
              (TLines{"Port opened", "Waiting for bootloader...", "ID: 12345678",
                      "Boot Version: not sent", "HW Version: 03", "MAP Sensor: not sent",
                      "Options: not sent", "", "Port closed"}));
}

// A device's session in the words of the station's line and of a one-shot run.
struct TSessionWordsCase {
    const char* Name;
    TSessionResult Session;
    const char* StationLine;
    const char* Result;  // in the summary of several devices
    const char* Message; // a declined board's, "" for none
};

class SessionWordsTest : public testing::TestWithParam<TSessionWordsCase> {};

TEST_P(SessionWordsTest, NameTheBoardAndWhy) {
    const TSessionWordsCase& c = GetParam();
    EXPECT_EQ(StationLine(c.Session), c.StationLine);
    EXPECT_EQ(SessionResultText(c.Session), c.Result);
    EXPECT_EQ(NotForThisBoardMessage(c.Session), c.Message);
}

TSessionResult DeclinedWith(const TDeviceRecord& record, const TBoardCriteria& criteria) {
    TSessionResult session;
    session.Port = "ttyUSB1";
    session.Upload.End = TUploadEnd::Declined;
    session.Upload.RecordShown = session.Upload.RecordReceived = true;
    session.Upload.Record = record;
    session.Decline = DeclineByCriteria(criteria, record);
    return session;
}

const std::vector<std::uint8_t> WholeRecord{0x78, 0x56, 0x34, 0x12, 0x04, 0x21, 0x01, 0x03};

INSTANTIATE_TEST_SUITE_P(
    Sessions, SessionWordsTest,
    testing::Values(
        TSessionWordsCase{
            "NotForThisBoard", DeclinedWith(RecordOf(WholeRecord), {.HardwareVersions = {{3, 3}}}),
            "ttyUSB1      12345678  declined        HW Version 04, the image is for 03",
            "not for this board",
            "kivo-flash: ttyUSB1: not for this board: HW Version 04, the image is for 03"},
        TSessionWordsCase{
            "RecordWithoutTheHwVersion",
            DeclinedWith(RecordOf({0x78, 0x56, 0x34, 0x12}), {.HardwareVersions = {{0, 0}}}),
            "ttyUSB1      12345678  declined        its record has 4 bytes: no HW Version",
            "record incomplete",
            "kivo-flash: ttyUSB1: declined: its record has 4 bytes: no HW Version"},
        TSessionWordsCase{
            "RecordCutShortInTheId",
            DeclinedWith(RecordOf({0x78, 0x56}, 8), {.Options = {.Set = 0x01}}),
            "ttyUSB1      not sent  declined        its record has 2 of 8 bytes: no Options",
            "record incomplete",
            "kivo-flash: ttyUSB1: declined: its record has 2 of 8 bytes: no Options"},
        TSessionWordsCase{
            "NoRecordAtAll", DeclinedWith(RecordOf({}), {.MapSensors = {{0, 0}}}),
            "ttyUSB1      not sent  declined        its record is empty: no MAP Sensor",
            "record incomplete",
            "kivo-flash: ttyUSB1: declined: its record is empty: no MAP Sensor"},
        TSessionWordsCase{"PortErrorBeforeTheRecord",
                          [] {
                              TSessionResult session;
                              session.Port = "ttyUSB1";
                              session.Upload.PortError =
                                  EComPort(TComOperation::Open, 2, TPortErrorKind::NotFound);
                              session.Seconds = 0.01;
                              return session;
                          }(),
                          "ttyUSB1      --------  port-error         0.0 s", "port error", ""}),
    kivo_test::RowName());

TEST(DeviceLogTest, TerminalShowsTheLatestProgressAtTheEnd) {
    std::ostringstream out, err;
    TTerminalOutput output(out, err, 1, [] { return 200; });
    TDeviceLog log(output, 0, "");
    log.Append("File size: 64000");
    log.Append("Bytes written: 0");
    log.ImageOpened(64000);
    // Ten blocks within a few microseconds, all at 0 %: only the first is drawn at once.
    for (int i = 1; i <= 10; ++i) {
        log.Progress(i * 64, 64000);
        log.ReplaceLast("Completed: 0%");
    }
    log.End();
    const TLines screen = Screen(out.str());
    ASSERT_EQ(screen.size(), 2u);
    EXPECT_EQ(screen[1].rfind("Completed: 0% [--------------------] 0.6/62.5 KiB, ", 0), 0u)
        << screen[1];
}

TEST(DeviceLogTest, NewPercentageIsDrawnAtOnce) {
    std::ostringstream out, err;
    TTerminalOutput output(out, err, 1, [] { return 200; });
    TDeviceLog log(output, 0, "");
    log.Append("File size: 128");
    log.Append("Bytes written: 0");
    log.ImageOpened(128);
    log.Progress(64, 128);
    log.ReplaceLast("Completed: 50%");
    EXPECT_NE(out.str().find("Completed: 50% [##########----------] 64/128 bytes"),
              std::string::npos);
    log.Progress(128, 128);
    log.ReplaceLast("Completed: 100%");
    EXPECT_NE(out.str().find("Completed: 100% [####################] 128/128 bytes"),
              std::string::npos);
}

struct TWrapCase {
    const char* Name;
    std::string Text;
    std::size_t Width;
    TLines Rows;
};

class WrapTest : public testing::TestWithParam<TWrapCase> {};

TEST_P(WrapTest, RowsFitBetweenWords) {
    const TWrapCase& c = GetParam();
    const TLines rows = WrapColumns(c.Text, c.Width);
    EXPECT_EQ(rows, c.Rows);
    for (const std::string& row : rows)
        EXPECT_LE(TextColumns(row), c.Width) << row;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrapTest,
    testing::Values(
        TWrapCase{"Fits", "kivo-flash: ttyUSB0: held", 30, {"kivo-flash: ttyUSB0: held"}},
        TWrapCase{"BetweenWords",
                  "kivo-flash: ttyUSB0: left alone: held by screen, PID 11112",
                  30,
                  {"kivo-flash: ttyUSB0: left", "  alone: held by screen, PID", "  11112"}},
        TWrapCase{"WordWiderThanARow",
                  "at /tmp/kivo-test-abcdef/dev-station-board now",
                  20,
                  {"at", "  /tmp/kivo-test-abc", "  def/dev-station-bo", "  ard now"}},
        TWrapCase{"EachLineOfItsOwn",
                  "kivo-flash: a b c\nhint: d e f g",
                  12,
                  {"kivo-flash:", "  a b c", "hint: d e f", "  g"}},
        TWrapCase{"Utf8CountsCharacters",
                  "Pr\xC3\xBC"
                  "fstand Pr\xC3\xBC"
                  "fstand",
                  9,
                  {"Pr\xC3\xBC"
                   "fstand",
                   "  Pr\xC3\xBC"
                   "fsta",
                   "  nd"}}),
    kivo_test::RowName());

struct TImageSizeCase {
    const char* Name;
    std::uint64_t Size;
    bool Pad;
    std::string Problem; // "" when it may be flashed
    std::string Note;    // what --pad says, "" when nothing
};

class ImageSizeTest : public testing::TestWithParam<TImageSizeCase> {};

TEST_P(ImageSizeTest, OnlyAnImageSentWholeIsFlashed) {
    const TImageSizeCase& c = GetParam();
    EXPECT_EQ(ImageSizeProblem("fw.kbf", c.Size, c.Pad), c.Problem);
    if (c.Problem.empty() && c.Pad) {
        EXPECT_EQ(ImagePaddingNote("fw.kbf", c.Size), c.Note);
    }
}

const std::string PadHint100 = "\nhint: --pad fills its last block with 0xFF (erased flash) and "
                               "sends all 100 bytes, as 2 blocks of 64.";

INSTANTIATE_TEST_SUITE_P(
    Sizes, ImageSizeTest,
    testing::Values(
        TImageSizeCase{"WholeBlocks", 32768, false, "", ""},
        TImageSizeCase{"WholeBlocksPadded", 32768, true, "", ""},
        TImageSizeCase{"Uneven", 100, false,
                       "kivo-flash: \"fw.kbf\" is 100 bytes, not a multiple of 64: its last 36 "
                       "bytes would not be sent" +
                           PadHint100,
                       ""},
        TImageSizeCase{"UnevenPadded", 100, true, "",
                       "kivo-flash: \"fw.kbf\" is 100 bytes: its last block is filled with 28 "
                       "bytes of 0xFF (--pad), and 128 bytes are sent"},
        TImageSizeCase{"LessThanABlock", 10, false,
                       "kivo-flash: \"fw.kbf\" is 10 bytes, less than one 64-byte block: none of "
                       "it would be sent\nhint: --pad fills its last block with 0xFF (erased "
                       "flash) and sends all 10 bytes, as 1 block of 64.",
                       ""},
        TImageSizeCase{"LessThanABlockPadded", 10, true, "",
                       "kivo-flash: \"fw.kbf\" is 10 bytes: its last block is filled with 54 "
                       "bytes of 0xFF (--pad), and 64 bytes are sent"},
        TImageSizeCase{"Empty", 0, false,
                       "kivo-flash: \"fw.kbf\" is empty: there is nothing to flash", ""},
        TImageSizeCase{"EmptyPadded", 0, true,
                       "kivo-flash: \"fw.kbf\" is empty: there is nothing to flash", ""}),
    kivo_test::RowName());

TEST(SummaryTest, OneRowPerPortWithResultBytesAndSeconds) {
    TSessionResult confirmed, failed;
    confirmed.Port = "/dev/ttyUSB0";
    confirmed.Upload.End = TUploadEnd::Confirmed;
    confirmed.Upload.BytesSent = 32768;
    confirmed.Seconds = 5.94;
    failed.Port = "ttyUSB1";
    failed.Upload.PortError = EComPort(TComOperation::Open, 2, TPortErrorKind::NotFound);
    failed.Seconds = 0.01;
    const TLines lines = SummaryLines({confirmed, failed});
    EXPECT_EQ(lines, (TLines{"Port          Result           Bytes  Seconds",
                             "/dev/ttyUSB0  SUCCESS          32768      5.9",
                             "ttyUSB1       port error           0      0.0"}));
}

} // namespace
