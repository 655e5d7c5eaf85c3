// The POSIX serial layer on real pseudo-terminals.
#include "LineRate_linux.h"
#include "PortWaits.h"
#include "SimFixture.h"

#include "link/ComPort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct TRateCase {
    TBaudRate Rate;
    long Bits;
};

void PrintTo(const TRateCase& c, std::ostream* os) {
    *os << c.Bits << " bit/s";
}

class LineSpeedTest : public testing::TestWithParam<TRateCase> {};

TEST_P(LineSpeedTest, EveryRateOfTheListReadsBackAsSet) {
    TPseudoTerminal pty;
    TComPort port;
    port.SetPort(pty.Path());
    port.SetBaudRate(GetParam().Rate);
    port.Open();
    EXPECT_EQ(LineBitsPerSecond(pty.Slave()), GetParam().Bits);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, LineSpeedTest,
    testing::Values(TRateCase{brCustom, 9600}, TRateCase{br110, 110}, TRateCase{br300, 300},
                    TRateCase{br600, 600}, TRateCase{br1200, 1200}, TRateCase{br2400, 2400},
                    TRateCase{br4800, 4800}, TRateCase{br9600, 9600}, TRateCase{br14400, 14400},
                    TRateCase{br19200, 19200}, TRateCase{br38400, 38400}, TRateCase{br56000, 56000},
                    TRateCase{br57600, 57600}, TRateCase{br115200, 115200},
                    TRateCase{br128000, 128000}, TRateCase{br256000, 256000}),
    [](const auto& info) {
        return std::to_string(info.param.Bits) + "_" + std::to_string(info.index);
    });

TEST(SerialPortTest, OpenPortIsRaw8N1WithoutFlowControl) {
    TPseudoTerminal pty;
    // Start from a cooked line with every kind of flow control on.
    termios cooked{};
    ASSERT_EQ(tcgetattr(pty.Slave(), &cooked), 0);
    cooked.c_iflag |= IXON | IXOFF | ICRNL | INPCK | ISTRIP | PARMRK;
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    cooked.c_cflag |= PARENB | CSTOPB | CRTSCTS;
    cooked.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    ASSERT_EQ(tcsetattr(pty.Slave(), TCSANOW, &cooked), 0);

    TComPort port;
    port.SetPort(pty.Path());
    port.Open();
    termios tio{};
    ASSERT_EQ(tcgetattr(pty.Slave(), &tio), 0);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | INPCK | ISTRIP |
                             PARMRK | IGNPAR | BRKINT),
              0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));

    // Every byte value passes unchanged, both ways.
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i)
        all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    port.Write(all.data(), 256);
    std::vector<std::uint8_t> got;
    while (got.size() < 256) {
        const auto more = pty.Receive();
        ASSERT_FALSE(more.empty());
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, all);
    pty.Send(all);
    port.Timeouts->SetReadTotalConstant(1000);
    std::vector<std::uint8_t> back(256);
    int n = 0;
    while (n < 256) {
        const int r = port.Read(back.data() + n, 256 - n);
        ASSERT_GT(r, 0);
        n += r;
    }
    EXPECT_EQ(back, all);
}

TEST(SerialPortTest, RateChangedWhileOpenReachesTheLineAtOnceAndWhileClosedWaits) {
    TPseudoTerminal pty;
    TComPort port;
    port.SetPort(pty.Path());
    port.SetBaudRate(br115200); // closed: only stored
    port.Open();
    EXPECT_EQ(LineBitsPerSecond(pty.Slave()), 115200);
    port.SetBaudRate(br256000);
    EXPECT_EQ(LineBitsPerSecond(pty.Slave()), 256000);
    port.Close();
    port.SetBaudRate(br14400);
    EXPECT_EQ(LineBitsPerSecond(pty.Slave()), 256000);
    port.Open();
    EXPECT_EQ(LineBitsPerSecond(pty.Slave()), 14400);
}

TEST(SerialPortTest, MissingPortGivesTheOpenTextAndErrorTwo) {
    TComPort port; // "COM1": /dev/COM1 does not exist here
    try {
        port.Open();
        FAIL() << "opened a port that does not exist";
    } catch (const EComPort& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to open com port (win error code: 2)");
        EXPECT_EQ(e.Code(), 2);
    }
    EXPECT_FALSE(port.Connected());
}

TEST(SerialPortTest, BareNameMeansADeviceUnderDevAndANonTerminalIsRefused) {
    TComPort port;
    port.SetPort("null"); // /dev/null: opens, but has no line to set
    try {
        port.Open();
        FAIL() << "a non-terminal was taken for a serial port";
    } catch (const EComPort& e) {
        EXPECT_EQ(std::string(e.what()), "SetCommState function failed (win error code: 25)");
    }
    EXPECT_FALSE(port.Connected());
}

TEST(SerialPortTest, SecondOpenerInThisProcessIsRefused) {
    TPseudoTerminal pty;
    TComPort first, second;
    first.SetPort(pty.Path());
    second.SetPort(pty.Path());
    first.Open();
    try {
        second.Open();
        FAIL() << "two ports opened one line";
    } catch (const EComPort& e) {
        EXPECT_EQ(e.Text(), "Unable to open com port");
    }
    EXPECT_TRUE(first.Connected());
    first.Close();
    EXPECT_NO_THROW(second.Open()) << "the line must be free again once closed";
}

TEST(SerialPortTest, SecondOpenerInAnotherProcessIsRefused) {
    TPseudoTerminal pty;
    TComPort port;
    port.SetPort(pty.Path());
    port.Open();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int status = 0;
        try {
            TComPort other;
            other.SetPort(pty.Path());
            other.Open();
            status = 1;
        } catch (const EComPort& e) {
            status = e.Text() == "Unable to open com port" ? 0 : 2;
        }
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: opened twice, 2: wrong error";
}

TEST(SerialPortTest, ReadOnASilentLineReturnsNothingAfterItsLimit) {
    TPseudoTerminal pty;
    TComPort port;
    port.SetPort(pty.Path());
    port.Open();
    ExpectSilentReadKeepsItsLimit(port, 300);
}

TEST(SerialPortTest, ReadReturnsAsSoonAsAByteComes) {
    TPseudoTerminal pty;
    TComPort port;
    port.SetPort(pty.Path());
    port.Open();
    port.Timeouts->SetReadTotalConstant(AnHourMs);
    // The byte comes once the read waits for it.
    TWhenWaiting device(port, TComOperation::ReadFile, [&] { pty.Send({'K'}); });
    std::uint8_t b = 0;
    EXPECT_EQ(port.Read(&b, 1), 1);
    EXPECT_EQ(b, 'K');
    EXPECT_TRUE(device.Acted()) << "the byte was there before the read";
}

TEST(SerialPortTest, ClearBufferDiscardsUnreadInput) {
    TPseudoTerminal pty;
    TComPort port;
    port.SetPort(pty.Path());
    port.Open();
    pty.Send({'A', 'A', 'A'});
    ASSERT_TRUE(pty.AwaitQueued(3));
    port.ClearBuffer(true, false);
    port.Timeouts->SetReadTotalConstant(100);
    std::uint8_t b = 0;
    EXPECT_EQ(port.Read(&b, 1), 0);
}

TEST(SerialPortTest, LargeWriteIsHandedOverWhole) {
    TPseudoTerminal pty;
    TComPort port;
    port.SetPort(pty.Path());
    port.Open();
    // More than the pseudo-terminal holds: the write must wait for the reader, not give up.
    const auto data = ImageBytes(200000);
    std::vector<std::uint8_t> got;
    std::thread reader([&] {
        while (got.size() < data.size()) {
            const auto more = pty.Receive(2000);
            if (more.empty())
                return;
            got.insert(got.end(), more.begin(), more.end());
        }
    });
    EXPECT_EQ(port.Write(data.data(), static_cast<int>(data.size())),
              static_cast<int>(data.size()));
    reader.join();
    EXPECT_EQ(got, data);
}

TEST(SerialPortTest, NewPortNameOnAnOpenPortReopensWithTheSameSettings) {
    TPseudoTerminal a, b;
    TComPort port;
    port.SetPort(a.Path());
    port.SetBaudRate(br128000);
    port.Open();
    port.SetPort(b.Path());
    EXPECT_TRUE(port.Connected());
    EXPECT_EQ(LineBitsPerSecond(b.Slave()), 128000);
    TComPort other; // the old line is free again
    other.SetPort(a.Path());
    EXPECT_NO_THROW(other.Open());
    port.Write("Q", 1);
    EXPECT_EQ(b.Receive(), (std::vector<std::uint8_t>{'Q'}));
}

TEST(SerialPortTest, NewPortNameThatCannotOpenLeavesThePortClosedAndReadsFail) {
    TPseudoTerminal a;
    TComPort port;
    port.SetPort(a.Path());
    port.Open();
    EXPECT_THROW(port.SetPort("/dev/kivo-no-such-port"), EComPort);
    EXPECT_FALSE(port.Connected());
    std::uint8_t b = 0;
    try {
        port.Read(&b, 1);
        FAIL() << "read on a closed port";
    } catch (const EComPort& e) {
        EXPECT_EQ(e.Text(), "ReadFile function failed");
    }
}

TEST(SerialPortTest, HangUpFailsTheNextReadInsteadOfSpinning) {
    auto pty = std::make_unique<TPseudoTerminal>();
    TComPort port;
    port.SetPort(pty->Path());
    port.Open();
    pty.reset(); // the other side is gone
    port.Timeouts->SetReadTotalConstant(AnHourMs);
    const TWaitLimits waits(port, TComOperation::ReadFile);
    std::uint8_t b = 0;
    try {
        port.Read(&b, 1);
        FAIL() << "read on a line that hung up";
    } catch (const EComPort& e) {
        EXPECT_EQ(std::string(e.what()), "ReadFile function failed (win error code: 5)");
        EXPECT_EQ(e.Kind(), TPortErrorKind::HungUp);
    }
    EXPECT_LE(waits.Limits().size(), 1u) << "the read polled a line that was down again";
    EXPECT_THROW(port.Write("Q", 1), EComPort);
}

// Holds every descriptor the process may still open, until it is destroyed.
class TDescriptorsUsedUp {
public:
    TDescriptorsUsedUp() {
        getrlimit(RLIMIT_NOFILE, &FSaved);
        rlimit low = FSaved;
        low.rlim_cur = std::min<rlim_t>(FSaved.rlim_cur, 1024);
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            FHeld.push_back(fd);
    }
    ~TDescriptorsUsedUp() {
        for (const int fd : FHeld)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &FSaved);
    }
    TDescriptorsUsedUp(const TDescriptorsUsedUp&) = delete;
    TDescriptorsUsedUp& operator=(const TDescriptorsUsedUp&) = delete;

private:
    rlimit FSaved{};
    std::vector<int> FHeld;
};

TEST(SerialPortTest, PortThatCannotHaveItsAbortEventIsNotOpenedUntilItCan) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime needs descriptors of its own to check memory, and reports nonsense
    // when it finds none.
    GTEST_SKIP() << "not with the sanitizers";
#endif
    TPseudoTerminal pty;
    std::optional<TComPort> port;
    {
        const TDescriptorsUsedUp full;
        port.emplace(); // its abort event cannot be made now
        port->SetPort(pty.Path());
        try {
            port->Open();
            FAIL() << "opened without a way to abort its reads and writes";
        } catch (const EComPort& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to open com port (win error code: 24)");
        }
        EXPECT_FALSE(port->Connected());
    }
    port->Timeouts->SetReadTotalConstant(AnHourMs);
    port->Open();
    TWhenWaiting stopper(*port, TComOperation::ReadFile, [&] { port->Abort(); });
    std::uint8_t b = 0;
    EXPECT_THROW(port->Read(&b, 1), EComPort);
    EXPECT_TRUE(stopper.Acted()) << "the read failed before it waited";
}

TEST(SerialPortTest, AbortEndsAReadUnderWayAndLastsUntilTheNextOpen) {
    TPseudoTerminal pty;
    TComPort port;
    port.SetPort(pty.Path());
    port.Open();
    port.Timeouts->SetReadTotalConstant(AnHourMs);
    std::optional<TWhenWaiting> stopper;
    stopper.emplace(port, TComOperation::ReadFile, [&] { port.Abort(); });
    std::uint8_t b = 0;
    try {
        port.Read(&b, 1);
        FAIL() << "the read was not aborted";
    } catch (const EComPort& e) {
        EXPECT_EQ(e.Text(), "ReadFile function failed");
        EXPECT_EQ(e.Code(), ECANCELED);
    }
    EXPECT_TRUE(stopper->Acted()) << "the read failed before it waited";
    stopper.reset();
    EXPECT_THROW(port.Write("Q", 1), EComPort);

    port.Close();
    port.Open();
    pty.Send({'A'});
    port.Timeouts->SetReadTotalConstant(1000);
    EXPECT_EQ(port.Read(&b, 1), 1);
    EXPECT_EQ(b, 'A');
    port.Timeouts->SetReadTotalConstant(200);
    const auto quiet = Clock::now();
    EXPECT_EQ(port.Read(&b, 1), 0);
    EXPECT_GE(Clock::now() - quiet, 200ms) << "a stale abort must not cut later reads short";
}

TEST(SerialPortTest, OpenAndCloseAreIdempotent) {
    TPseudoTerminal pty;
    TComPort port;
    port.SetPort(pty.Path());
    EXPECT_NO_THROW(port.Close());
    port.Open();
    EXPECT_NO_THROW(port.Open());
    EXPECT_TRUE(port.Connected());
    port.Close();
    EXPECT_FALSE(port.Connected());
    EXPECT_NO_THROW(port.Close());
}

} // namespace
