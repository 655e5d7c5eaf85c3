// kivo-flash's output forms, the program run as a child process against simulated devices: a
// file gets every line once, a terminal a live bar redrawn in place that fits its width and
// follows its resizing, and standard error wrapped only where it is a terminal.
#include "FlashRuns.h"
#include "Process.h"
#include "Screen.h"

#include "SimDevice.h"
#include "SimFixture.h"

#include "Output.h"

#include "link/ComPort.h"
#include "link/PortList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using namespace kivo_test;
using TLines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// A message as it was before a terminal's width wrapped it: its rows after the first are
// indented by two blanks.
std::string Unwrapped(std::string text) {
    // Joined anew, not replace()d: GCC 12 at -O3 takes that replace for an overlapping copy.
    for (std::size_t at; (at = text.find("\n  ")) != std::string::npos;)
        text = text.substr(0, at) + " " + text.substr(at + 3);
    return text;
}

// What kivo-flash wrote to a pseudo-terminal standing in for the user's, and how it ended.
struct TTerminalRun {
    std::string Shown;
    std::optional<int> Status;
    std::string Err;
};

void SetColumns(const TPseudoTerminal& terminal, unsigned short columns) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    if (ioctl(terminal.Master(), TIOCSWINSZ, &size) < 0)
        throw std::runtime_error("TIOCSWINSZ failed");
}

// Runs kivo-flash with args on a terminal of columns, standard error apart (or, with
// errorOnTerminal, on the terminal too, as in a shell); during is called with what was shown so
// far while it runs, and may resize the terminal or signal the program.
TTerminalRun RunOnTerminal(
    const TLines& args, unsigned short columns,
    const std::function<void(TPseudoTerminal&, const std::string&, TProcess&)>& during = {},
    bool errorOnTerminal = false) {
    TPseudoTerminal terminal;
    SetColumns(terminal, columns);
    TProcess flash(FlashProgram, args, terminal.Slave(), {"TERM=xterm"},
                   errorOnTerminal ? std::optional(terminal.Slave()) : std::nullopt);
    TTerminalRun run;
    const auto deadline = Clock::now() + 30s;
    while (!run.Status && Clock::now() < deadline) {
        const auto bytes = terminal.Receive(20);
        run.Shown.append(bytes.begin(), bytes.end());
        if (during)
            during(terminal, run.Shown, flash);
        run.Status = flash.Wait(0ms);
    }
    const auto rest = terminal.Receive(100);
    run.Shown.append(rest.begin(), rest.end());
    run.Err = flash.Err();
    return run;
}

// What kivo-flash wrote with one of its streams on a terminal of columns and the other
// redirected to a file.
struct TSplitRun {
    std::string Shown; // on the terminal
    std::string File;
    std::optional<int> Status;
};

TSplitRun RunWithOneStreamOnTerminal(const TLines& args, unsigned short columns,
                                     bool errorOnTerminal) {
    TTestFolder dir;
    const std::filesystem::path path = dir / "redirected";
    const std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "we"),
                                                             std::fclose);
    if (!file)
        throw std::runtime_error("cannot create " + path.string());
    TPseudoTerminal terminal;
    SetColumns(terminal, columns);
    TSplitRun run;
    {
        const int fd = fileno(file.get());
        TProcess flash(FlashProgram, args, errorOnTerminal ? fd : terminal.Slave(), {"TERM=xterm"},
                       errorOnTerminal ? terminal.Slave() : fd);
        const auto deadline = Clock::now() + 30s;
        while (!run.Status && Clock::now() < deadline) {
            const auto bytes = terminal.Receive(20);
            run.Shown.append(bytes.begin(), bytes.end());
            run.Status = flash.Wait(0ms);
        }
    }
    const auto rest = terminal.Receive(100);
    run.Shown.append(rest.begin(), rest.end());
    std::ifstream in(path, std::ios::binary);
    run.File.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return run;
}

// The pieces of text between the cursor controls of a terminal's output: each row as drawn.
TLines DrawnRows(const std::string& shown) {
    TLines rows{""};
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] == '\x1b') {
            while (i < shown.size() && !std::isalpha(static_cast<unsigned char>(shown[i])))
                ++i;
            rows.emplace_back();
        } else if (shown[i] == '\r' || shown[i] == '\n') {
            rows.emplace_back();
        } else {
            rows.back() += shown[i];
        }
    }
    std::erase(rows, "");
    return rows;
}

// ---- Output forms ------------------------------------------------------------------------------

TEST(FlashOutputTest, FileGetsEveryLineOnceAndEachPercentageOnce) {
    TDeviceBench dir(8192);
    TSimDevice& device = dir.Add(Blocks(128));
    TProcess flash(FlashProgram, {"-p", device.PortPath(), (dir / "image.kbf").string()});
    ASSERT_EQ(flash.Wait(20s), 0) << flash.Err();

    TLines expected{"Port opened", "Waiting for bootloader..."};
    expected.insert(expected.end(), DefaultRecordLines.begin(), DefaultRecordLines.end());
    expected.push_back("File size: 8192");
    expected.push_back("Bytes written: 0");
    for (int block = 1; block <= 128; ++block) {
        const std::string line = "Completed: " + std::to_string(block * 64 * 100 / 8192) + "%";
        if (expected.back() != line)
            expected.push_back(line);
    }
    expected.push_back("SUCCESS!");
    expected.push_back("Port closed");
    EXPECT_EQ(flash.OutLines(), expected);
    EXPECT_EQ(flash.Out().find_first_of("\r\x1b"), std::string::npos);
    EXPECT_EQ(flash.Err(), "");
}

TEST(FlashOutputTest, TerminalGetsALiveBarRedrawnInPlace) {
    TDeviceBench dir(8192);
    TSimOptions options = Blocks(128);
    options.PaceBitsPerSecond = 230400; // long enough for a measured rate
    TSimDevice& device = dir.Add(options);
    // Wide enough for the whole bar.
    const TTerminalRun run =
        RunOnTerminal({"-p", device.PortPath(), (dir / "image.kbf").string()}, 120);
    ASSERT_EQ(run.Status, 0) << run.Err;
    const std::string& shown = run.Shown;

    EXPECT_TRUE(Contains(shown, "\r\x1b[J")) << "nothing was redrawn";
    const TLines screen = Screen(shown);
    EXPECT_EQ(shown.back(), '\n') << "the cursor must end on a line of its own";
    ASSERT_EQ(screen.size(), 12u) << shown;
    EXPECT_EQ(TLines(screen.begin(), screen.begin() + 2),
              (TLines{"Port opened", "Waiting for bootloader..."}));
    EXPECT_EQ(TLines(screen.begin() + 2, screen.begin() + 8), DefaultRecordLines);
    EXPECT_EQ(screen[8], "File size: 8192");
    // The one progress line that stays: the bar, full.
    EXPECT_EQ(screen[9].rfind("Completed: 100% [####################] 8.0/8.0 KiB, ", 0), 0u)
        << screen[9];
    EXPECT_TRUE(Contains(screen[9], " done in 0:0")) << screen[9];
    EXPECT_EQ(TLines(screen.begin() + 10, screen.end()), (TLines{"SUCCESS!", "Port closed"}));
}

TEST(FlashOutputTest, TerminalCountsDownTheWaitForTheBootloader) {
    TSimOptions options;
    options.SilentAt = TSimStage{};
    TSimDevice device(options);
    device.Start();
    const TTerminalRun run = RunOnTerminal({"-p", device.PortPath(), "--wait", "3", "--info"}, 80);
    ASSERT_EQ(run.Status, 1) << run.Err;

    // The wait's line shows the seconds left, redrawn as they go down, and is put back plain when
    // the wait ends. Which counts are drawn after the first depends on how late each read of a
    // second ends, and the last second of a wait in whole clock seconds may be cut short: the
    // counts are the --wait, then fewer each time, never below one.
    const std::string counting = "\r\x1b[JWaiting for bootloader... ";
    std::vector<int> counts;
    for (std::size_t at = 0; (at = run.Shown.find(counting, at)) != std::string::npos;) {
        at += counting.size();
        counts.push_back(std::atoi(run.Shown.c_str() + at));
    }
    ASSERT_FALSE(counts.empty()) << testing::PrintToString(run.Shown);
    EXPECT_EQ(counts.front(), 3) << testing::PrintToString(run.Shown);
    for (std::size_t i = 1; i < counts.size(); ++i)
        EXPECT_LT(counts[i], counts[i - 1]) << testing::PrintToString(counts);
    EXPECT_GE(counts.back(), 1) << testing::PrintToString(counts);
    EXPECT_EQ(Screen(run.Shown), (TLines{"Port opened", "Waiting for bootloader...",
                                         "Connection timeout", "Port closed"}));
    EXPECT_TRUE(Contains(Unwrapped(run.Err), "hint: no bootloader announced itself on " +
                                                 device.PortPath() +
                                                 " within 3 s. Check the device's power and cable"))
        << run.Err;
}

// Each stream's text is wrapped to the terminal it is on, and only there: a narrow terminal on
// one stream leaves the other's file as it is.
TEST(FlashOutputTest, StandardErrorInAFileIsNotWrappedToStandardOutputsTerminal) {
    TSimOptions options;
    options.SilentAt = TSimStage{};
    TSimDevice device(options);
    device.Start();
    const TSplitRun run =
        RunWithOneStreamOnTerminal({"-p", device.PortPath(), "--wait", "1", "--info"}, 40, false);
    ASSERT_EQ(run.Status, 1) << run.Shown << run.File;
    EXPECT_EQ(Screen(run.Shown), (TLines{"Port opened", "Waiting for bootloader...",
                                         "Connection timeout", "Port closed"}));
    EXPECT_EQ(run.File, "kivo-flash: no device information (connection timeout)\nhint: no "
                        "bootloader announced itself on " +
                            device.PortPath() +
                            " within 1 s. Check the device's power and cable, start its "
                            "bootloader (reset the device), or give it longer with --wait.\n");
}

TEST(FlashOutputTest, StandardErrorOnATerminalIsWrappedToItsWidthStandardOutputNot) {
    TSimOptions options;
    options.SilentAt = TSimStage{};
    TSimDevice device(options);
    device.Start();
    constexpr unsigned short Columns = 20;
    const TSplitRun run = RunWithOneStreamOnTerminal(
        {"-p", device.PortPath(), "--wait", "1", "--info"}, Columns, true);
    ASSERT_EQ(run.Status, 1) << run.Shown << run.File;
    // Wider than the terminal on standard error, and whole.
    EXPECT_EQ(run.File,
              "Port opened\nWaiting for bootloader...\nConnection timeout\nPort closed\n");
    const TLines rows = Screen(run.Shown);
    ASSERT_GT(rows.size(), 1u) << run.Shown;
    std::string joined;
    for (const std::string& row : rows) {
        EXPECT_LE(TextColumns(row), Columns - 1u) << row;
        joined += (joined.empty() ? "" : "\n") + row;
    }
    EXPECT_EQ(Unwrapped(joined), "kivo-flash: no device information (connection timeout)\nhint: "
                                 "no bootloader announced itself on " +
                                     device.PortPath() +
                                     " within 1 s. Check the device's power and cable, start its "
                                     "bootloader (reset the device), or give it longer with "
                                     "--wait.");
}

TEST(FlashOutputTest, ProgressFitsANarrowTerminalAndFollowsItsResizing) {
    TDeviceBench dir(8192);
    TSimOptions options = Blocks(128);
    options.PaceBitsPerSecond = 38400; // about two seconds of progress
    TSimDevice& device = dir.Add(options);
    std::size_t resizedAt = std::string::npos;
    const TTerminalRun run =
        RunOnTerminal({"-p", device.PortPath(), (dir / "image.kbf").string()}, 60,
                      [&](TPseudoTerminal& terminal, const std::string& shown, TProcess&) {
                          if (resizedAt == std::string::npos && Contains(shown, "Completed: ")) {
                              SetColumns(terminal, 30);
                              resizedAt = shown.size();
                          }
                      });
    ASSERT_EQ(run.Status, 0) << run.Err;
    ASSERT_NE(resizedAt, std::string::npos);

    // Every row fits the width it was drawn for, with a column to spare; a progress row is
    // made for the width, its least useful parts left out, rather than cut off at the edge.
    const auto progressRows = [](const TLines& rows, std::size_t columns) {
        TLines progress;
        for (const std::string& row : rows) {
            EXPECT_LE(TextColumns(row), columns - 1) << row;
            if (Contains(row, "Completed: "))
                progress.push_back(row);
        }
        return progress;
    };
    const TLines wide = progressRows(DrawnRows(run.Shown.substr(0, resizedAt)), 60);
    ASSERT_FALSE(wide.empty());
    const std::regex wholeBarNoTime(R"(Completed: \d+% \[[#-]{20}\] \d+\.\d/8\.0 KiB(, --- B/s)?)");
    for (const std::string& row : wide)
        EXPECT_TRUE(std::regex_match(row, wholeBarNoTime)) << "at 60 columns: " << row;
    // Rows drawn for 60 columns may still come just after the resize; once the program has
    // drawn one for 30, every later one is drawn for 30 too.
    const TLines after = DrawnRows(run.Shown.substr(resizedAt));
    const auto followed = std::find_if(after.begin(), after.end(), [](const std::string& row) {
        return Contains(row, "Completed: ") && TextColumns(row) <= 29;
    });
    ASSERT_NE(followed, after.end()) << "the resize was never followed";
    const TLines narrow = progressRows(TLines(followed, after.end()), 30);
    ASSERT_FALSE(narrow.empty());
    for (const std::string& row : narrow)
        EXPECT_TRUE(row.ends_with("]")) << "a shorter bar alone at 30 columns: " << row;
    EXPECT_TRUE(narrow.back().starts_with("Completed: 100% [")) << narrow.back();
}

TEST(FlashOutputTest, EveryLineOfAStationFitsANarrowTerminal) {
    TDeviceBench dir(128);
    // A board flashed, then announcing itself again after a pause: declined.
    TSimOptions board = Blocks(2);
    board.Sessions = 2;
    board.AnnounceAfter = 1500ms;
    TSimDevice device(board);
    device.LinkAs(dir / "dev-station-board-with-a-long-name");
    device.Start();
    constexpr unsigned short Columns = 50;
    bool stopped = false;
    const TTerminalRun run = RunOnTerminal(
        {"--station", "--port", "glob:" + (dir / "dev*").string(), (dir / "image.kbf").string()},
        Columns,
        [&](TPseudoTerminal&, const std::string& shown, TProcess& flash) {
            if (!stopped && Contains(shown, "declined")) {
                flash.Signal(SIGINT);
                stopped = true;
            }
        },
        true);
    ASSERT_EQ(run.Status, 0) << run.Shown;
    ASSERT_TRUE(stopped) << run.Shown;
    // Standard error's rows too: it is on the same terminal.
    for (const std::string& row : DrawnRows(run.Shown))
        EXPECT_LE(TextColumns(row), Columns - 1u) << row;
    const TLines screen = Screen(run.Shown);
    EXPECT_EQ(
        std::count(screen.begin(), screen.end(), "Station stopped: 1 device flashed, 0 failed"), 1)
        << run.Shown;
    EXPECT_EQ(std::count_if(screen.begin(), screen.end(),
                            [](const std::string& row) { return row.starts_with("Station: "); }),
              0)
        << "the live tally stays behind: " << run.Shown;
}

} // namespace
