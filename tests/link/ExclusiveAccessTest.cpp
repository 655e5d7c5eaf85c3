// A second opener of a port that an upload is using, in this process or in another one: it must
// be refused at once, while the upload holds the port, and must leave the running upload alone.
#include "NamedRow.h"
#include "Process.h"
#include "SimDevice.h"
#include "SimFixture.h"

#include "link/Link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the upload waits for the second opener to be done. An opener that waited for the port
// instead of being refused would be done only once the upload had let go of it: this ends that
// deadlock as a failure. The waits of a refused opener are the system's, never this long.
constexpr auto IntruderPatience = 60s;

constexpr int ImageBlocks = 128;
constexpr int IntrudeAtBlock = 4;
const std::string BusyText = "Unable to open com port (win error code: 16)"; // EBUSY

// What the second opener got.
struct TIntrusion {
    std::string Error;               // the EComPort text, or empty when the open succeeded
    std::vector<std::string> Log;    // a second loader's log
    std::optional<int> ExitStatus{}; // a second program's exit status
};

// A second opener, started while the upload runs and polled from the upload's event hand-over.
class TIntruder {
public:
    virtual ~TIntruder() = default;
    virtual void Start(const std::string& port, const std::string& image) = 0;
    virtual bool Done() = 0;
    virtual TIntrusion Finish() = 0; // waits for the end
};

// Another thread of this process; Body opens the port.
class TThreadIntruder : public TIntruder {
public:
    void Start(const std::string& port, const std::string& image) override {
        FThread = std::thread([this, port, image] {
            try {
                Body(port, image);
            } catch (const EComPort& e) {
                FResult.Error = e.what();
            }
            FDone = true;
        });
    }
    bool Done() override { return FDone; }
    TIntrusion Finish() override {
        if (FThread.joinable())
            FThread.join();
        return FResult;
    }

protected:
    virtual void Body(const std::string& port, const std::string& image) = 0;
    TIntrusion FResult;

private:
    std::thread FThread;
    std::atomic<bool> FDone{false};
};

class TSecondPortObject final : public TThreadIntruder {
    void Body(const std::string& path, const std::string&) override {
        TComPort port;
        port.SetPort(path);
        port.Open();
    }
};

class TSecondLoader final : public TThreadIntruder {
    void Body(const std::string& path, const std::string& image) override {
        TComPort port;
        port.SetPort(path);
        TStringsLog log;
        log.Append("an earlier upload");
        TLink link{&port, &log, {}, nullptr};
        try {
            SendFile(link, image);
        } catch (...) {
            FResult.Log = log.Lines;
            throw;
        }
        FResult.Log = log.Lines;
    }
};

// Another process, forked before any thread of this one starts, so that it may use the serial
// layer freely; it waits for a byte on a pipe, tries to open the port and reports back.
class TOtherProcess final : public TIntruder {
public:
    TOtherProcess() {
        int go[2], back[2];
        if (pipe2(go, O_CLOEXEC) < 0 || pipe2(back, O_CLOEXEC) < 0)
            throw std::runtime_error("pipe");
        FChild = fork();
        if (FChild < 0)
            throw std::runtime_error("fork");
        if (FChild == 0) {
            close(go[1]);
            close(back[0]);
            char path[256] = {};
            const ssize_t n = read(go[0], path, sizeof path - 1);
            std::string report = "no port given";
            if (n > 0) {
                try {
                    TComPort port;
                    port.SetPort(path);
                    port.Open();
                    report = "";
                } catch (const EComPort& e) {
                    report = e.what();
                }
            }
            [[maybe_unused]] const auto w = write(back[1], report.data(), report.size());
            _exit(0);
        }
        close(go[0]);
        close(back[1]);
        FGo = go[1];
        FBack = back[0];
    }
    ~TOtherProcess() override {
        close(FGo);
        close(FBack);
        if (FChild > 0) {
            kill(FChild, SIGKILL);
            waitpid(FChild, nullptr, 0);
        }
    }
    void Start(const std::string& port, const std::string&) override {
        [[maybe_unused]] const auto w = write(FGo, port.data(), port.size());
    }
    bool Done() override {
        pollfd p{FBack, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    TIntrusion Finish() override {
        std::string report;
        char chunk[256];
        ssize_t n;
        while ((n = read(FBack, chunk, sizeof chunk)) > 0)
            report.append(chunk, static_cast<std::size_t>(n));
        waitpid(FChild, nullptr, 0);
        FChild = -1;
        TIntrusion result;
        result.Error = report;
        return result;
    }

private:
    pid_t FChild = -1;
    int FGo = -1;
    int FBack = -1;
};

// kivo-flash, the command-line loader, run on the same port and image.
class TKivoFlash final : public TIntruder {
public:
    void Start(const std::string& port, const std::string& image) override {
        FPort = port;
        FProcess = std::make_unique<TProcess>(KIVO_FLASH_PATH,
                                              std::vector<std::string>{"--port", port, image});
    }
    bool Done() override {
        if (!FStatus)
            FStatus = FProcess->Wait(0ms);
        return FStatus.has_value();
    }
    TIntrusion Finish() override {
        TIntrusion result;
        if (!FStatus)
            FStatus = FProcess->Wait(IntruderPatience);
        result.ExitStatus = FStatus;
        // The port error, as the program words it after its own and the port's names.
        const std::string& err = FProcess->Err();
        const std::string names = "kivo-flash: " + FPort + ": ";
        result.Error = err.rfind(names, 0) != 0
                           ? err
                           : err.substr(names.size(), err.find('\n') - names.size());
        return result;
    }

private:
    std::string FPort;
    std::unique_ptr<TProcess> FProcess;
    std::optional<int> FStatus;
};

// Waits until intruder is done; false when it is not within IntruderPatience.
bool AwaitDone(TIntruder& intruder) {
    const auto until = Clock::now() + IntruderPatience;
    while (!intruder.Done()) {
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct TIntruderCase {
    const char* Name;
    std::unique_ptr<TIntruder> (*Make)();
    std::optional<int> ExitStatus = std::nullopt; // of a second program
    std::string Error = BusyText;                 // what the second opener reports
};

using kivo_test::PrintTo;

class ExclusiveAccessTest : public testing::TestWithParam<TIntruderCase> {};

TEST_P(ExclusiveAccessTest, RefusedAtOnceUploadGoesOn) {
    auto intruder = GetParam().Make(); // before any thread: it may fork
    TTestFolder dir;
    const auto image = ImageBytes(ImageBlocks * 64);
    const auto imagePath = (dir / "image.kbf").string();
    WriteFile(imagePath, image);

    TSimOptions options;
    options.Blocks = ImageBlocks;
    options.PaceBitsPerSecond = 57600; // bytes come in as on a real line
    TSimDevice device(options);
    device.Start();
    TComPort port;
    port.SetPort(device.PortPath());
    TStringsLog log;
    TLink link{&port, &log, {}, nullptr};

    bool started = false, doneDuringUpload = false, exclusiveAfter = false;
    // The upload stops in its event hand-over until the intruder is done, so that the intruder
    // meets it holding the port however long the intruder takes to start.
    link.ProcessMessages = [&] {
        if (started || device.BytesReceived() < IntrudeAtBlock * 64)
            return;
        started = true;
        intruder->Start(device.PortPath(), imagePath);
        doneDuringUpload = AwaitDone(*intruder);
        exclusiveAfter = LineHeldExclusively(device.PortPath());
    };
    std::string uploadError;
    try {
        SendFile(link, imagePath);
    } catch (const std::exception& e) {
        uploadError = e.what();
    }
    // An upload that broke before the intruder started fails here: an intruder that never
    // started has nothing to finish, and finishing it would wait for ever.
    ASSERT_TRUE(started) << "the upload ended before block " << IntrudeAtBlock << ": "
                         << uploadError << " " << testing::PrintToString(log.Lines);
    const TIntrusion intrusion = intruder->Finish();
    EXPECT_EQ(uploadError, "");
    EXPECT_TRUE(doneDuringUpload) << "the second opener must have been refused mid-upload";
    EXPECT_EQ(intrusion.Error, GetParam().Error);
    EXPECT_TRUE(intrusion.Log.empty()) << intrusion.Log.front();
    EXPECT_EQ(intrusion.ExitStatus, GetParam().ExitStatus);
    EXPECT_TRUE(exclusiveAfter) << "the refused opener must leave the line exclusive";

    ASSERT_GE(log.Lines.size(), 2u);
    EXPECT_EQ(log.Lines.end()[-2], "SUCCESS!");
    EXPECT_EQ(log.Lines.back(), "Port closed");
    ASSERT_TRUE(device.WaitForSessions(1, 3s));
    const auto sessions = device.Sessions();
    EXPECT_EQ(sessions[0].Image, image);
    EXPECT_EQ(sessions[0].ChecksumErrors, 0);
    TComPort after; // and the port is free again
    after.SetPort(device.PortPath());
    EXPECT_NO_THROW(after.Open());
}

INSTANTIATE_TEST_SUITE_P(
    Intruders, ExclusiveAccessTest,
    testing::Values(
        TIntruderCase{"SecondPortObject",
                      [] { return std::unique_ptr<TIntruder>(new TSecondPortObject); }},
        TIntruderCase{"SecondLoader", [] { return std::unique_ptr<TIntruder>(new TSecondLoader); }},
        TIntruderCase{"OtherProcess", [] { return std::unique_ptr<TIntruder>(new TOtherProcess); }},
        // Exit status 3: a port error, in a POSIX tool's words.
        TIntruderCase{"KivoFlash", [] { return std::unique_ptr<TIntruder>(new TKivoFlash); }, 3,
                      "cannot open the port: Device or resource busy (errno 16)"}),
    kivo_test::RowName());

} // namespace
