// Whole uploads through the real serial layer into the simulated device on a pseudo-terminal.
// The device's faults are in FaultMatrixTest.cpp, bad image files in ImageFileTest.cpp.
#include "SimDevice.h"
#include "SimFixture.h"

#include "link/Link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using namespace std::chrono_literals;
using TLines = std::vector<std::string>;

TLines Concat(TLines a, const TLines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Keeps every progress line, not only the last.
class TRecordingLog : public TStringsLog {
public:
    void ReplaceLast(const std::string& line) override {
        Replaced.push_back(line);
        TStringsLog::ReplaceLast(line);
    }
    TLines Replaced;
};

struct TUpload {
    TLines Log;
    TLines Progress;
    std::vector<TSimSession> Sessions;
    std::optional<std::string> Error; // an EComPort that ended the upload
    bool PortLeftOpen = false;
    std::vector<std::uint8_t> Image;
};

// Uploads an image of imageSize bytes into a device with options; pad fills its last block.
TUpload Upload(const TSimOptions& options, std::size_t imageSize, bool pad = false) {
    TDeviceBench bench(imageSize);
    TUpload result;
    result.Image = bench.ImageData;
    TSimDevice& device = bench.Add(options);
    TRecordingLog log;
    TPortLink wired(device.PortPath(), &log);
    wired.Link.PadLastBlock = pad;
    try {
        SendFile(wired.Link, bench.Image());
    } catch (const EComPort& e) {
        result.Error = e.what();
    }
    result.PortLeftOpen = wired.Port.Connected();
    result.Log = log.Lines;
    result.Progress = log.Replaced;
    device.WaitForSessions(1, 3s);
    device.Stop();
    result.Sessions = device.Sessions();
    return result;
}

TEST(UploadTest, ImageOf32KiBArrivesWholeWithTheExactLog) {
    const auto up = Upload(Blocks(512), 32768);
    EXPECT_EQ(up.Log, Concat(DefaultRecordLines,
                             {"File size: 32768", "Completed: 100%", "SUCCESS!", "Port closed"}));
    ASSERT_FALSE(up.Error) << *up.Error;
    ASSERT_EQ(up.Sessions.size(), 1u);
    EXPECT_TRUE(up.Sessions[0].Finished);
    EXPECT_EQ(up.Sessions[0].ChecksumErrors, 0);
    EXPECT_EQ(up.Sessions[0].Image, up.Image);
    EXPECT_FALSE(up.PortLeftOpen);
    // One progress line a block, counting up to 100.
    ASSERT_EQ(up.Progress.size(), 512u);
    EXPECT_EQ(up.Progress[0], "Completed: 0%");
    EXPECT_EQ(up.Progress[255], "Completed: 50%");
}

struct TSizeCase {
    std::size_t Size;
    int Blocks;
    TLines Progress;
    TLines Tail; // the log after the record
};

void PrintTo(const TSizeCase& c, std::ostream* os) {
    *os << c.Size << " bytes";
}

class UploadSizeTest : public testing::TestWithParam<TSizeCase> {};

TEST_P(UploadSizeTest, OnlyWholeBlocksAreSent) {
    const auto& c = GetParam();
    const auto up = Upload(Blocks(c.Blocks), c.Size);
    EXPECT_EQ(up.Log, Concat(DefaultRecordLines, c.Tail));
    EXPECT_EQ(up.Progress, c.Progress);
    ASSERT_EQ(up.Sessions.size(), 1u);
    const std::size_t whole = c.Size / 64 * 64;
    EXPECT_EQ(up.Sessions[0].Image,
              std::vector<std::uint8_t>(up.Image.begin(), up.Image.begin() + whole));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, UploadSizeTest,
    testing::Values(
        TSizeCase{0, 0, {}, {"File size: 0", "Bytes written: 0", "SUCCESS!", "Port closed"}},
        TSizeCase{10, 0, {}, {"File size: 10", "Bytes written: 0", "SUCCESS!", "Port closed"}},
        TSizeCase{100,
                  1,
                  {"Completed: 64%"},
                  {"File size: 100", "Completed: 64%", "SUCCESS!", "Port closed"}},
        TSizeCase{128,
                  2,
                  {"Completed: 50%", "Completed: 100%"},
                  {"File size: 128", "Completed: 100%", "SUCCESS!", "Port closed"}}),
    [](const auto& info) { return "Size" + std::to_string(info.param.Size); });

class PaddedUploadTest : public testing::TestWithParam<TSizeCase> {};

TEST_P(PaddedUploadTest, LastBlockIsFilledWithErasedFlash) {
    const auto& c = GetParam();
    const auto up = Upload(Blocks(c.Blocks), c.Size, true);
    EXPECT_EQ(up.Log, Concat(DefaultRecordLines, c.Tail));
    EXPECT_EQ(up.Progress, c.Progress);
    ASSERT_EQ(up.Sessions.size(), 1u);
    EXPECT_EQ(up.Sessions[0].ChecksumErrors, 0);
    std::vector<std::uint8_t> padded = up.Image;
    padded.resize(static_cast<std::size_t>(c.Blocks) * 64, 0xFF);
    EXPECT_EQ(up.Sessions[0].Image, padded);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PaddedUploadTest,
    testing::Values(
        TSizeCase{0, 0, {}, {"File size: 0", "Bytes written: 0", "SUCCESS!", "Port closed"}},
        TSizeCase{10,
                  1,
                  {"Completed: 100%"},
                  {"File size: 64", "Completed: 100%", "SUCCESS!", "Port closed"}},
        TSizeCase{100,
                  2,
                  {"Completed: 50%", "Completed: 100%"},
                  {"File size: 128", "Completed: 100%", "SUCCESS!", "Port closed"}},
        // Nothing to fill: sent as it is.
        TSizeCase{128,
                  2,
                  {"Completed: 50%", "Completed: 100%"},
                  {"File size: 128", "Completed: 100%", "SUCCESS!", "Port closed"}}),
    [](const auto& info) { return "Size" + std::to_string(info.param.Size); });

TEST(UploadTest, PortThatDoesNotExistThrowsWithAnEmptyLog) {
    TComPort port;
    port.SetPort("/dev/kivo-no-such-port");
    TStringsLog log;
    log.Append("the last upload's log");
    TLink link{&port, &log, {}, nullptr};
    try {
        SendFile(link, "image.kbf");
        FAIL() << "no error for a missing port";
    } catch (const EComPort& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to open com port (win error code: 2)");
        EXPECT_EQ(e.Kind(), TPortErrorKind::NotFound);
    }
    EXPECT_TRUE(log.Lines.empty());
    EXPECT_EQ(port.FlowControl->ControlRTS(), rtsEnable);
    EXPECT_EQ(port.FlowControl->ControlDTR(), dtrDisable);
}

TEST(UploadTest, UploadsFollowEachOtherOnOneDevice) {
    TTestFolder dir;
    const auto image = ImageBytes(640);
    WriteFile(dir / "a.kbf", image);
    TSimDevice device(Blocks(10));
    device.Start();
    TComPort port;
    port.SetPort(device.PortPath());
    TStringsLog log;
    TLink link{&port, &log, {}, nullptr};
    for (int i = 0; i < 2; ++i) {
        SendFile(link, (dir / "a.kbf").string());
        EXPECT_EQ(log.Lines.end()[-2], "SUCCESS!");
    }
    ASSERT_TRUE(device.WaitForSessions(2, 3s));
    for (const auto& s : device.Sessions())
        EXPECT_EQ(s.Image, image);
}

} // namespace
