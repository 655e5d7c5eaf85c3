// A device that starts its firmware as soon as it has confirmed the upload takes its line down
// while the loader closes the port. Once the "F" has come, that hang-up is no port error: the
// upload ends confirmed and the port is released. Before the "F", nothing changes. On real
// pseudo-terminals against the simulated device, kivo-flash and kivo-sim, and the rule itself on
// the in-memory line.
#include "LockFiles.h"
#include "MemoryComPort.h"
#include "NamedRow.h"
#include "Process.h"
#include "SimDevice.h"
#include "SimFixture.h"

#include "link/Link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>

namespace {

using namespace std::chrono_literals;
using TLines = std::vector<std::string>;

constexpr int ImageBlocks = 2;

// A serial layer that passes every call on to another and notes how its Close went. Before the
// close it runs BeforeClose, and AfterClose once the close is over however it went; after a
// close that went well it throws Failure, if one is set, as the Linux layer does: with the port
// already released.
class TWatchedClose final : public TComPortBackend {
public:
    explicit TWatchedClose(std::unique_ptr<TComPortBackend> inner) : FInner(std::move(inner)) {}

    void Open(const std::string& name, const TLineSettings& line, int readTotalMs) override {
        FInner->Open(name, line, readTotalMs);
    }
    void Close() override {
        if (BeforeClose)
            BeforeClose();
        const struct TAfter {
            const std::function<void()>& After;
            ~TAfter() {
                if (After)
                    After();
            }
        } after{AfterClose};
        try {
            FInner->Close();
        } catch (const EComPort& e) {
            CloseError = e;
            throw;
        }
        if (Failure) {
            CloseError = Failure;
            throw *Failure;
        }
    }
    void SetLineSettings(const TLineSettings& line) override { FInner->SetLineSettings(line); }
    void SetReadTimeout(int readTotalMs) override { FInner->SetReadTimeout(readTotalMs); }
    int Read(void* buffer, int count) override { return FInner->Read(buffer, count); }
    int Write(const void* buffer, int count) override { return FInner->Write(buffer, count); }
    void Purge(bool input, bool output) override { FInner->Purge(input, output); }
    void Abort() noexcept override { FInner->Abort(); }

    std::function<void()> BeforeClose, AfterClose;
    std::optional<EComPort> Failure;
    std::optional<EComPort> CloseError; // what the close threw
private:
    std::unique_ptr<TComPortBackend> FInner;
};

const EComPort LineDown(TComOperation::PurgeComm, EIO, TPortErrorKind::HungUp);

// A wait that only the other side's step ends; the far limit turns a missed step into a failure
// rather than a hang.
constexpr auto StepLimit = 30s;

TSimOptions HangsUpAfterFinal() {
    TSimOptions o;
    o.Blocks = ImageBlocks;
    o.HangupAfterFinal = true;
    return o;
}

// An upload of ImageBlocks blocks into a device with options, through a watched serial layer.
struct TWatchedUpload {
    explicit TWatchedUpload(const TSimOptions& options) : Device(Bench.Prepare(options)) {
        auto watched = std::make_unique<TWatchedClose>(CreatePlatformComPortBackend());
        Watch = watched.get();
        Wired.emplace(Device.PortPath(), nullptr, std::move(watched));
    }
    // Runs the upload; the error that ended it, if any.
    std::optional<EComPort> Run() {
        Device.Start();
        try {
            Result = SendFile(Wired->Link, Bench.Image());
        } catch (const EComPort& e) {
            return e;
        }
        return std::nullopt;
    }
    const TLines& Log() const { return Wired->Lines.Lines; }

    TDeviceBench Bench{ImageBlocks * 64};
    TSimDevice& Device;
    TWatchedClose* Watch = nullptr;
    std::optional<TPortLink> Wired;
    TUploadResult Result;
};

// Which comes first once the device has sent its "F": the loader's close, or the device's
// hang-up. Each order is held by the other side's hook, not met by chance.
enum class TFirst { Close, HangUp };

struct TOrderCase {
    const char* Name;
    TFirst First;
    // What the close threw, when it met the hang-up.
    std::optional<TPortErrorKind> CloseErrorKind;
    const char* CloseErrorText;
};

using kivo_test::PrintTo;

class CloseAndHangUpTest : public testing::TestWithParam<TOrderCase> {};

TEST_P(CloseAndHangUpTest, ConfirmedAndReleased) {
    const TOrderCase& c = GetParam();
    TWatchedUpload upload(HangsUpAfterFinal());
    const std::string path = upload.Device.PortPath();
    const std::string lock = LockPathOf(path);
    std::promise<void> closed;
    const std::shared_future<void> closedDone = closed.get_future().share();
    bool hangUpWaited = false, closeWaited = false;
    if (c.First == TFirst::Close) {
        upload.Watch->AfterClose = [&closed] { closed.set_value(); };
        upload.Device.BeforeFinalHangUp = [&] {
            hangUpWaited = closedDone.wait_for(StepLimit) == std::future_status::ready;
        };
    } else {
        // The device's session ends once its line is down: the close comes after that.
        upload.Watch->BeforeClose = [&] {
            closeWaited = upload.Device.WaitForSessions(1, StepLimit);
        };
    }
    const auto error = upload.Run();
    ASSERT_FALSE(error) << error->what();
    ASSERT_TRUE(upload.Device.WaitForSessions(1, StepLimit));
    EXPECT_TRUE(c.First == TFirst::Close ? hangUpWaited : closeWaited) << "the order was not held";
    EXPECT_EQ(upload.Result.End, TUploadEnd::Confirmed);
    ASSERT_GE(upload.Log().size(), 2u);
    EXPECT_EQ(upload.Log().end()[-2], "SUCCESS!");
    EXPECT_EQ(upload.Log().back(), "Port closed");
    EXPECT_FALSE(upload.Wired->Port.Connected());
    EXPECT_TRUE(upload.Device.Sessions()[0].Finished);
    // The device has let go of its line by now: what is left would be the loader's.
    EXPECT_EQ(OpenDescriptorsTo(path), 0) << "the port was not released";
    EXPECT_FALSE(LockedByThisProcess(lock));
    if (c.CloseErrorKind) {
        ASSERT_TRUE(upload.Watch->CloseError) << "the close did not meet the hang-up";
        EXPECT_EQ(upload.Watch->CloseError->Kind(), *c.CloseErrorKind);
        EXPECT_EQ(std::string(upload.Watch->CloseError->what()), c.CloseErrorText);
    } else {
        EXPECT_FALSE(upload.Watch->CloseError) << upload.Watch->CloseError->what();
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, CloseAndHangUpTest,
                         testing::Values(TOrderCase{"CloseFirst", TFirst::Close, std::nullopt, ""},
                                         TOrderCase{
                                             "HangUpFirst", TFirst::HangUp, TPortErrorKind::HungUp,
                                             "PurgeComm function failed (win error code: 5)"}),
                         kivo_test::RowName());

TEST(HangUpAfterConfirmationTest, HangUpBeforeTheConfirmationIsStillAPortError) {
    TSimOptions options;
    options.Blocks = ImageBlocks;
    options.HangupAt = TSimStage{TSimStage::Final, 0};
    TWatchedUpload upload(options);
    const std::string path = upload.Device.PortPath();
    const auto error = upload.Run();
    ASSERT_TRUE(error) << "a line that went down before the \"F\" must be a port error";
    EXPECT_EQ(std::string(error->what()), "ReadFile function failed (win error code: 5)");
    EXPECT_EQ(error->Kind(), TPortErrorKind::HungUp);
    EXPECT_EQ(std::find(upload.Log().begin(), upload.Log().end(), "SUCCESS!"), upload.Log().end());
    EXPECT_FALSE(upload.Wired->Port.Connected());
    // The device closes its master first, which fails the loader's read, and its own slave a
    // moment later: once its session has ended, what is left would be the loader's.
    ASSERT_TRUE(upload.Device.WaitForSessions(1, 3s));
    EXPECT_EQ(OpenDescriptorsTo(path), 0);
}

// ---- The rule on the in-memory line: which ends let a failed close pass ----------------------

struct TCloseCase {
    const char* Name;
    bool Confirms;                 // the device answers the block with "F"
    bool SendsImage;               // an image is named (else the record only)
    EComPort CloseFailure;         // how the close fails
    std::optional<TUploadEnd> End; // how SendFile ends; unset: it throws the close's error
};

class ClosingFailsTest : public testing::TestWithParam<TCloseCase> {};

TEST_P(ClosingFailsTest, OnlyHangUpAfterFPasses) {
    const TCloseCase& c = GetParam();
    TTestFolder dir;
    const std::string image = (dir / "image.kbf").string();
    WriteFile(image, ImageBytes(64));
    TMemoryLine line;
    auto watched = std::make_unique<TWatchedClose>(std::make_unique<TMemoryComPort>(line));
    watched->Failure = c.CloseFailure;
    TMemoryClock clock(line);
    TPortLink wired("mem", nullptr, std::move(watched));
    wired.Link.Clock = &clock;
    // The device: "A", then "K" and the record for the first "Q", "K" for the second, and "F"
    // (or nothing) for the block's checksum, each a millisecond after what it answers.
    int writes = 0;
    line.OnWrite = [&](const std::vector<std::uint8_t>&) {
        const std::int64_t next = line.NowMs + 1;
        switch (++writes) {
        case 1:
            line.Deliver(next, {'K', 8, 0x78, 0x56, 0x34, 0x12, 0x03, 0x21, 0x01, 0x03});
            break;
        case 2:
            line.Deliver(next, {'K'});
            break;
        case 4:
            if (c.Confirms)
                line.Deliver(next, {'F'});
            break;
        }
    };
    line.Deliver(10, {'A'});

    std::optional<TUploadResult> result;
    try {
        result = SendFile(wired.Link, c.SendsImage ? image : std::string());
    } catch (const EComPort& e) {
        EXPECT_FALSE(c.End) << "threw " << e.what();
        EXPECT_EQ(std::string(e.what()), c.CloseFailure.what());
    }
    if (c.End) {
        ASSERT_TRUE(result) << "the close's error was not let pass";
        EXPECT_EQ(result->End, *c.End);
    }
    EXPECT_EQ(wired.Lines.Lines.back(), "Port closed");
    EXPECT_FALSE(line.IsOpen);
    EXPECT_FALSE(wired.Port.Connected());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ClosingFailsTest,
    testing::Values(TCloseCase{"ConfirmedThenHungUp", true, true, LineDown, TUploadEnd::Confirmed},
                    TCloseCase{"ConfirmedThenOtherError", true, true,
                               EComPort(TComOperation::PurgeComm, EBADF, TPortErrorKind::Other),
                               std::nullopt},
                    TCloseCase{"NoConfirmationThenHungUp", false, true, LineDown, std::nullopt},
                    TCloseCase{"RecordOnlyThenHungUp", true, false, LineDown, std::nullopt}),
    kivo_test::RowName());

// ---- The programs --------------------------------------------------------------------------

TEST(HangUpAfterConfirmationTest, KivoFlashExits0WhenSimLeavesAfterF) {
    TTestFolder dir;
    const auto image = (dir / "image.kbf").string();
    WriteFile(image, ImageBytes(ImageBlocks * 64));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TProcess sim(KIVO_SIM_PATH,
                     {"--hangup-after-final", "--blocks", std::to_string(ImageBlocks)});
        ASSERT_TRUE(sim.WaitForOutput("\n", 5s)) << sim.Err();
        const std::string port = sim.Out().substr(0, sim.Out().find('\n'));
        TProcess flash(KIVO_FLASH_PATH, {"--port", port, image});
        ASSERT_EQ(flash.Wait(10s), 0) << flash.Out() << flash.Err();
        const TLines lines = flash.OutLines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.end()[-2], "SUCCESS!");
        EXPECT_EQ(lines.back(), "Port closed");
        EXPECT_EQ(flash.Err(), "");
        // The device went with its line, as a device that leaves the bus does.
        ASSERT_EQ(sim.Wait(5s), 0) << sim.Err();
        EXPECT_NE(sim.Out().find("session 1: 2 blocks (128 bytes), 0 checksum errors, finished"),
                  std::string::npos)
            << sim.Out();
    }
}

} // namespace
