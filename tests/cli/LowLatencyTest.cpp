// Opening a port asks the driver for low latency, a driver that cannot or will not give it does
// not stop the port from opening, and whatever way the port ends, the driver's flags read as they
// did before it opened. This program replaces the C library's ioctl() with one that records every
// call and, for the two serial-driver requests, can answer as a USB adapter's driver would,
// keeping the flags it is given as a driver does; every other request goes to the real ioctl().
// The port is a real pseudo-terminal throughout.
#include "NamedRow.h"
#include "SimDevice.h"
#include "SimFixture.h"

#include "Run.h"
#include "link/ComPort.h"
#include "link/SerialLine_linux.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <dlfcn.h>
#include <linux/serial.h>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/ioctl.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// How the serial-driver requests are answered.
struct TDriver {
    bool Real = true;   // passed on to the real ioctl(): a pseudo-terminal says ENOTTY
    int GetError = 0;   // TIOCGSERIAL fails with this, unless 0
    int SetError = 0;   // TIOCSSERIAL fails with this, unless 0
    int Flags = 0;      // the driver's flags: TIOCGSERIAL reads them, TIOCSSERIAL sets them
    int BaudBase = 0;   // a field that must come back unchanged
    int ModemError = 0; // TIOCMGET (reading the modem lines) fails with this, unless 0
};

struct TCall {
    int Fd;
    unsigned long Request;
};

// The upload tests call ioctl() from more than one thread.
std::mutex gMutex;
TDriver gDriver;
std::vector<TCall> gCalls;
std::vector<serial_struct> gSets; // what each TIOCSSERIAL was given

using TIoctl = int (*)(int, unsigned long, ...);

TIoctl RealIoctl() {
    static const auto real = reinterpret_cast<TIoctl>(dlsym(RTLD_NEXT, "ioctl"));
    return real;
}

int Fail(int error) {
    errno = error;
    return -1;
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    std::unique_lock lock(gMutex);
    gCalls.push_back({fd, request});
    if (request == TIOCMGET && gDriver.ModemError != 0)
        return Fail(gDriver.ModemError);
    if ((request != TIOCGSERIAL && request != TIOCSSERIAL) || gDriver.Real) {
        lock.unlock();
        return RealIoctl()(fd, request, arg);
    }
    auto* serial = static_cast<serial_struct*>(arg);
    if (request == TIOCSSERIAL) {
        gSets.push_back(*serial);
        if (gDriver.SetError != 0)
            return Fail(gDriver.SetError);
        gDriver.Flags = serial->flags;
        return 0;
    }
    if (gDriver.GetError != 0)
        return Fail(gDriver.GetError);
    *serial = serial_struct{};
    serial->flags = gDriver.Flags;
    serial->baud_base = gDriver.BaudBase;
    return 0;
}

namespace {

int Count(unsigned long request) {
    std::lock_guard lock(gMutex);
    int n = 0;
    for (const TCall& call : gCalls)
        n += call.Request == request;
    return n;
}

int DriverFlags() {
    std::lock_guard lock(gMutex);
    return gDriver.Flags;
}

// Starts every test with driver and an empty record of calls.
void UseDriver(const TDriver& driver) {
    std::lock_guard lock(gMutex);
    gDriver = driver;
    gCalls.clear();
    gSets.clear();
}

struct TLatencyCase {
    const char* Name;
    TDriver Driver;
    std::optional<int> SetFlags; // what opening asks the driver for; nothing when unset
    int SetCalls;                // TIOCSSERIAL requests of the open and the close together
};

using kivo_test::PrintTo;

class LowLatencyTest : public testing::TestWithParam<TLatencyCase> {
protected:
    void SetUp() override { UseDriver(GetParam().Driver); }
    void TearDown() override { UseDriver(TDriver{}); }
};

TEST_P(LowLatencyTest, OpenAsksCloseRestores) {
    const TLatencyCase& c = GetParam();
    TPseudoTerminal line;
    TComPort port;
    port.SetPort(line.Path());
    ASSERT_NO_THROW(port.Open());
    EXPECT_TRUE(port.Connected());
    EXPECT_EQ(Count(TIOCGSERIAL), 1);
    if (c.SetFlags) {
        ASSERT_FALSE(gSets.empty());
        EXPECT_EQ(gSets[0].flags, *c.SetFlags);
        EXPECT_EQ(gSets[0].baud_base, c.Driver.BaudBase);
    } else {
        EXPECT_TRUE(gSets.empty()) << "nothing to set, nothing to ask";
    }
    // The port works as any other.
    const std::uint8_t byte = 'Q';
    port.Write(&byte, 1);
    EXPECT_EQ(line.Receive(), std::vector<std::uint8_t>{'Q'});
    port.Close();
    EXPECT_EQ(DriverFlags(), c.Driver.Flags);
    EXPECT_EQ(Count(TIOCSSERIAL), c.SetCalls);
}

constexpr int OtherFlags = ASYNC_SKIP_TEST | ASYNC_SPD_HI;

INSTANTIATE_TEST_SUITE_P(
    Drivers, LowLatencyTest,
    testing::Values(
        // The kernel's own answer on a pseudo-terminal: ENOTTY, and nothing more is asked.
        TLatencyCase{"PseudoTerminal", TDriver{}, std::nullopt, 0},
        // Set on opening, cleared on closing, the other flags untouched both times.
        TLatencyCase{"AdapterTakesIt", TDriver{false, 0, 0, OtherFlags, 1500000},
                     OtherFlags | ASYNC_LOW_LATENCY, 2},
        // Somebody else's setting: neither opening nor closing touches it.
        TLatencyCase{"AlreadyLowLatency",
                     TDriver{false, 0, 0, OtherFlags | ASYNC_LOW_LATENCY, 1500000}, std::nullopt,
                     0},
        TLatencyCase{"DriverRefusesTheChange", TDriver{false, 0, EPERM, 0, 115200},
                     ASYNC_LOW_LATENCY, 1},
        TLatencyCase{"DriverCannotTell", TDriver{false, EIO, 0, 0, 0}, std::nullopt, 0}),
    kivo_test::RowName());

TEST(RequestLowLatencyTest, ReportsTheRefusalOfAPseudoTerminal) {
    UseDriver(TDriver{});
    TPseudoTerminal line;
    const TLowLatencyRequest request = RequestLowLatency(line.Slave());
    EXPECT_EQ(request.Error, ENOTTY);
    EXPECT_FALSE(request.Changed);
    EXPECT_EQ(ClearLowLatency(line.Slave()), ENOTTY);
}

// ---- Every way a port ends ---------------------------------------------------------------------

constexpr int ImageBlocks = 64;

// A device for a paced upload, which the test ends its own way.
TSimOptions Paced(TSimOptions options) {
    options.Blocks = ImageBlocks;
    options.PaceBitsPerSecond = 57600; // bytes come in as on a real line
    return options;
}

void CloseAnOpenPort() {
    TPseudoTerminal line;
    TComPort port;
    port.SetPort(line.Path());
    port.Open();
    EXPECT_TRUE(DriverFlags() & ASYNC_LOW_LATENCY);
    port.Close();
}

void DestroyAnOpenPort() {
    TPseudoTerminal line;
    TComPort port;
    port.SetPort(line.Path());
    port.Open();
    EXPECT_TRUE(DriverFlags() & ASYNC_LOW_LATENCY);
}

// The last step of opening fails after the flag was set; by contract the port stays open.
void FailTheOpenAfterTheFlagIsSet() {
    {
        std::lock_guard lock(gMutex);
        gDriver.ModemError = EIO;
    }
    TPseudoTerminal line;
    TComPort port;
    port.SetPort(line.Path());
    try {
        port.Open();
        ADD_FAILURE() << "the modem lines' refusal was not reported";
    } catch (const EComPort& e) {
        EXPECT_EQ(e.Operation(), TComOperation::GetCommModemStatus);
    }
    EXPECT_TRUE(DriverFlags() & ASYNC_LOW_LATENCY);
    EXPECT_TRUE(port.Connected());
}

void HangUpDuringAnUpload() {
    TSimOptions options;
    options.HangupAt = TSimStage{TSimStage::Block, 3};
    TDeviceBench bench(ImageBlocks * 64);
    const TSimDevice& device = bench.Add(Paced(options));
    TPortLink wired(device.PortPath());
    try {
        SendFile(wired.Link, bench.Image());
        ADD_FAILURE() << "the hang-up was not reported";
    } catch (const EComPort& e) {
        EXPECT_EQ(e.Kind(), TPortErrorKind::HungUp);
    }
    EXPECT_FALSE(wired.Port.Connected());
}

// kivo-flash's Ctrl-C: the stop request aborts the port's I/O, and the upload unwinds. It comes
// while the upload waits an hour for a bootloader that never announces itself, once the port is
// open (its flag set): only the stop can end the run within the test's time.
void InterruptKivoFlash() {
    TSimOptions silent;
    silent.SilentAt = TSimStage{TSimStage::Announce, 0};
    TDeviceBench bench(ImageBlocks * 64);
    const TSimDevice& device = bench.Add(Paced(silent));
    TFlashOptions options;
    options.Ports = {device.PortPath()};
    options.Choices = {std::get<TPortChoice>(ParsePortChoice(device.PortPath()))};
    options.Image = bench.Image();
    options.WaitSeconds = 3600;
    std::ostringstream out, err;
    TPlainOutput output(out, err, 1);
    TFlashRun run(options, output);
    int status = -1;
    std::thread upload([&] { status = run.Run(); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(DriverFlags() & ASYNC_LOW_LATENCY) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(DriverFlags() & ASYNC_LOW_LATENCY);
    run.RequestStop();
    upload.join();
    EXPECT_EQ(status, ExitInterrupted) << out.str() << err.str();
}

struct TEndCase {
    const char* Name;
    void (*Run)();
};

class PortEndTest : public testing::TestWithParam<TEndCase> {
protected:
    void SetUp() override { UseDriver(Adapter); }
    void TearDown() override { UseDriver(TDriver{}); }
    static constexpr TDriver Adapter{false, 0, 0, OtherFlags, 1500000};
};

TEST_P(PortEndTest, FlagsAsBeforeTheOpen) {
    GetParam().Run();
    EXPECT_EQ(Count(TIOCSSERIAL), 2) << "one to set the flag, one to clear it";
    EXPECT_EQ(DriverFlags(), Adapter.Flags);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PortEndTest,
    testing::Values(TEndCase{"Close", CloseAnOpenPort}, TEndCase{"Destructor", DestroyAnOpenPort},
                    TEndCase{"OpenFailsAfterTheFlag", FailTheOpenAfterTheFlagIsSet},
                    TEndCase{"HangUpDuringUpload", HangUpDuringAnUpload},
                    TEndCase{"KivoFlashInterrupted", InterruptKivoFlash}),
    kivo_test::RowName());

} // namespace
