// The device log: how kivo-flash reads the link's lines for one device, the countdown of the wait
// for the bootloader, the progress bar as the terminal is at each redraw, and the record as the
// board sent it.
#include "DeviceRecords.h"
#include "Screen.h"
#include "TextLines.h"

#include "DeviceLog.h"
#include "Output.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace {

using kivo_test::LinesOf;
using kivo_test::RecordOf;
using TLines = std::vector<std::string>;

const std::string Port = "[/dev/pts/12]  ";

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
        LinesOf(out.str()),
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
    EXPECT_EQ(LinesOf(out.str()),
              (TLines{"Port opened", "Waiting for bootloader...", "ID: 12345678",
                      "Boot Version: not sent", "HW Version: 03", "MAP Sensor: not sent",
                      "Options: not sent", "", "Port closed"}));
}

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

} // namespace
