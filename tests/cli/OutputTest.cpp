// kivo-flash's output forms without a device: lines written to a file or drawn on a terminal,
// the progress bar and its fit to the terminal's width, and the wrapping of messages.
#include "NamedRow.h"
#include "Screen.h"
#include "TextLines.h"

#include "Output.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace {

using kivo_test::LinesOf;
using TLines = std::vector<std::string>;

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
    EXPECT_EQ(LinesOf(out.str()), (TLines{"Bytes written: 0", "Completed: 0%", "Completed: 1%",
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
    EXPECT_EQ(LinesOf(out.str()), (TLines{"a", "a", "a", "summary"}));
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

} // namespace
