// Whole uploads through the real serial layer into the simulated device on a pseudo-terminal.
#include "SimDevice.h"
#include "SimFixture.h"

#include "link/Link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using namespace std::chrono_literals;
using TLines = std::vector<std::string>;

const TLines DefaultRecordLines = {"ID: 12345678",           "Boot Version: 21",
                                   "HW Version: 03",         "MAP Sensor: 115 kPa",
                                   "Options: DF DD  (0x03)", ""};
const TLines TimeoutLines = {"Port opened", "Waiting for bootloader...", "Connection timeout",
                             "Port closed"};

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
    double Seconds = 0;
    bool PortLeftOpen = false;
    std::vector<std::uint8_t> Image;
};

// Uploads an image of imageSize bytes (none: the empty file name) into a device with options.
TUpload Upload(const TSimOptions& options, std::optional<std::size_t> imageSize,
               const std::string& fileName = {}) {
    TTempDir dir;
    TUpload result;
    std::string path = fileName;
    if (imageSize) {
        result.Image = ImageBytes(*imageSize);
        path = (dir / "image.kbf").string();
        WriteFile(path, result.Image);
    }
    TSimDevice device(options);
    device.Start();
    TComPort port;
    port.SetPort(device.PortPath());
    TRecordingLog log;
    TLink link;
    link.ComPort = &port;
    link.Log = &log;
    const auto start = std::chrono::steady_clock::now();
    try {
        SendFile(link, path);
    } catch (const EComPort& e) {
        result.Error = e.what();
    }
    result.Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.PortLeftOpen = port.Connected();
    result.Log = log.Lines;
    result.Progress = log.Replaced;
    device.WaitForSessions(1, 3s);
    device.Stop();
    result.Sessions = device.Sessions();
    return result;
}

TSimOptions Blocks(int n) {
    TSimOptions o;
    o.Blocks = n;
    return o;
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

struct TFaultCase {
    const char* Name;
    TSimOptions Options;
    std::optional<std::size_t> ImageSize;
    TLines Log;
    double MaxSeconds; // the waits' deadlines plus one second
    const char* Error = nullptr;
};

TSimOptions With(void (*change)(TSimOptions&)) {
    TSimOptions o;
    change(o);
    return o;
}

const TLines Record00 = {"ID: 00000000",     "Boot Version: 00",
                         "HW Version: 00",   "MAP Sensor: Not installed",
                         "Options:  (0x00)", ""};

void PrintTo(const TFaultCase& c, std::ostream* os) {
    *os << c.Name;
}

class UploadFaultTest : public testing::TestWithParam<TFaultCase> {};

TEST_P(UploadFaultTest, EndsAsExpectedWithinItsDeadline) {
    const auto& c = GetParam();
    const auto up = Upload(c.Options, c.ImageSize);
    EXPECT_EQ(up.Log, c.Log);
    EXPECT_LE(up.Seconds, c.MaxSeconds);
    EXPECT_FALSE(up.PortLeftOpen);
    if (c.Error) {
        ASSERT_TRUE(up.Error);
        EXPECT_EQ(*up.Error, c.Error);
    } else {
        EXPECT_FALSE(up.Error) << *up.Error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UploadFaultTest,
    testing::Values(
        TFaultCase{"SilentDevice", With([](TSimOptions& o) { o.SilentAt = TSimStage{}; }), 256,
                   TimeoutLines, 7.0},
        TFaultCase{"NoFirstReady", With([](TSimOptions& o) {
                       o.SilentAt = TSimStage{TSimStage::FirstReady, 0};
                   }),
                   256, TimeoutLines, 3.0},
        TFaultCase{"ErrorWhileWaitingForAnnounce",
                   With([](TSimOptions& o) { o.ErrorAt = TSimStage{}; }),
                   256,
                   {"Port opened", "Waiting for bootloader...", "Writing error",
                    "Connection timeout", "Port closed"},
                   1.0},
        TFaultCase{"ErrorInsteadOfFirstReady",
                   With([](TSimOptions& o) {
                       o.ErrorAt = TSimStage{TSimStage::FirstReady, 0};
                   }),
                   256,
                   {"Port opened", "Waiting for bootloader...", "Writing error",
                    "Connection timeout", "Port closed"},
                   1.0},
        TFaultCase{"NoReadyBeforeBlock2", With([](TSimOptions& o) {
                       o.SilentAt = TSimStage{TSimStage::Block, 2};
                   }),
                   256,
                   Concat(DefaultRecordLines, {"File size: 256", "Completed: 25%",
                                               "Connection timeout", "Port closed"}),
                   3.0},
        TFaultCase{"ErrorInsteadOfReadyForBlock2", With([](TSimOptions& o) {
                       o.ErrorAt = TSimStage{TSimStage::Block, 2};
                   }),
                   256,
                   Concat(DefaultRecordLines, {"File size: 256", "Completed: 25%", "Writing error",
                                               "Connection timeout", "Port closed"}),
                   1.0},
        TFaultCase{"FinishedInsteadOfReadyForBlock3",
                   With([](TSimOptions& o) { o.FinalAtBlock = 3; }), 256,
                   Concat(DefaultRecordLines, {"File size: 256", "Completed: 50%",
                                               "Connection timeout", "Port closed"}),
                   3.0},
        TFaultCase{"NoFinal", With([](TSimOptions& o) {
                       o.Blocks = 2;
                       o.SilentAt = TSimStage{TSimStage::Final, 0};
                   }),
                   128,
                   Concat(DefaultRecordLines, {"File size: 128", "Completed: 100%", "Port closed"}),
                   3.0},
        TFaultCase{"ErrorInsteadOfFinal", With([](TSimOptions& o) {
                       o.Blocks = 2;
                       o.ErrorAt = TSimStage{TSimStage::Final, 0};
                   }),
                   128,
                   Concat(DefaultRecordLines,
                          {"File size: 128", "Completed: 100%", "Writing error", "Port closed"}),
                   1.0},
        TFaultCase{"RetryBeforeEveryReady", With([](TSimOptions& o) {
                       o.Blocks = 2;
                       o.RetryBeforeReady = true;
                   }),
                   128,
                   Concat(DefaultRecordLines,
                          {"File size: 128", "Bytes written: 0", "Retrying", "Completed: 50%",
                           "Retrying", "Completed: 100%", "SUCCESS!", "Port closed"}),
                   1.0},
        TFaultCase{"StrayBytesBeforeEveryReady", With([](TSimOptions& o) {
                       o.Blocks = 2;
                       o.StrayBeforeReady = true;
                   }),
                   128,
                   Concat(DefaultRecordLines,
                          {"File size: 128", "Completed: 100%", "SUCCESS!", "Port closed"}),
                   1.0},
        TFaultCase{"RecordLongerThanTheBuffer", With([](TSimOptions& o) {
                       o.Blocks = 2;
                       o.Record.resize(255, 0x4B); // 'K' bytes that must not pass for replies
                   }),
                   128,
                   Concat(DefaultRecordLines,
                          {"File size: 128", "Completed: 100%", "SUCCESS!", "Port closed"}),
                   1.0},
        TFaultCase{"RecordCutShort", With([](TSimOptions& o) {
                       o.Blocks = 2;
                       o.RecordCut = 3;
                   }),
                   128,
                   Concat({"ID: 00345678", "Boot Version: 00", "HW Version: 00",
                           "MAP Sensor: Not installed", "Options:  (0x00)", ""},
                          {"File size: 128", "Completed: 100%", "SUCCESS!", "Port closed"}),
                   2.0},
        TFaultCase{
            "EmptyRecord", With([](TSimOptions& o) {
                o.Blocks = 2;
                o.Record.clear();
            }),
            128, Concat(Record00, {"File size: 128", "Completed: 100%", "SUCCESS!", "Port closed"}),
            1.0},
        TFaultCase{"NoRecordLength", With([](TSimOptions& o) {
                       o.SilentAt = TSimStage{TSimStage::Record, 0};
                   }),
                   128,
                   Concat(Record00, {"File size: 128", "Bytes written: 0", "Connection timeout",
                                     "Port closed"}),
                   4.0},
        TFaultCase{"EmptyFileName", With([](TSimOptions&) {}), std::nullopt,
                   Concat(DefaultRecordLines, {"Port closed"}), 1.0},
        TFaultCase{"HangUpAtBlock2", With([](TSimOptions& o) {
                       o.HangupAt = TSimStage{TSimStage::Block, 2};
                   }),
                   256, Concat(DefaultRecordLines, {"File size: 256", "Completed: 25%"}), 1.0,
                   "ReadFile function failed (win error code: 5)"}),
    [](const auto& info) { return info.param.Name; });

TEST(UploadTest, ImageThatCannotBeOpenedIsNamedAndThePortClosed) {
    TTempDir dir;
    struct TCase {
        std::string Path;
        std::string Reason;
    };
    const TCase cases[] = {{(dir / "missing.kbf").string(), "No such file or directory"},
                           {dir.Path().string(), "it is a directory"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path);
        const auto up = Upload(TSimOptions{}, std::nullopt, c.Path);
        EXPECT_EQ(up.Log,
                  Concat(DefaultRecordLines,
                         {"Cannot open file \"" + c.Path + "\": " + c.Reason, "Port closed"}));
        EXPECT_FALSE(up.PortLeftOpen);
        EXPECT_FALSE(up.Error);
    }
}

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
    }
    EXPECT_TRUE(log.Lines.empty());
    EXPECT_EQ(port.FlowControl->ControlRTS(), rtsEnable);
    EXPECT_EQ(port.FlowControl->ControlDTR(), dtrDisable);
}

TEST(UploadTest, UploadsFollowEachOtherOnOneDevice) {
    TTempDir dir;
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
