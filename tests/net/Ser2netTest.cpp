// Network ports against the real ser2net (Debian's, version 4) on 127.0.0.1, in front of the
// simulated device's pseudo-terminal: whole uploads over rfc2217:// and socket://, the rate that
// ser2net really sets on the terminal, and a second client turned away.
#include "Ser2net.h"
#include "NamedRow.h"
#include "NetTesting.h"
#include "SimDevice.h"
#include "SimFixture.h"

#include "link/ComPortBackend.h"
#include "link/Link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <optional>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using namespace NetTesting;

// Reads the terminal's bit rate, as ser2net has set it, once the device has announced itself
// through ser2net (which opens and sets the terminal before it passes anything on): the
// terminal's settings are the line's, whichever side of it asks.
class TLineRateWatch final : public TUploadObserver {
public:
    explicit TLineRateWatch(const std::string& terminal)
        : FTerminal(open(terminal.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
    ~TLineRateWatch() override {
        if (FTerminal >= 0)
            close(FTerminal);
    }
    TLineRateWatch(const TLineRateWatch&) = delete;
    TLineRateWatch& operator=(const TLineRateWatch&) = delete;

    void Announced() noexcept override {
        termios settings{};
        if (tcgetattr(FTerminal, &settings) == 0)
            Speed = cfgetospeed(&settings);
    }
    std::optional<speed_t> Speed;

private:
    int FTerminal;
};

struct TUploadCase {
    const char* Name;
    bool Rfc2217;
    TBaudRate Rate;    // what the loader asks for
    speed_t LineSpeed; // what the terminal runs at during the upload
    TBytes Image;
};

using kivo_test::PrintTo;

TBytes Filled(std::size_t size, std::uint8_t value) {
    return TBytes(size, value);
}

class Ser2netUploadTest : public testing::TestWithParam<TUploadCase> {};

TEST_P(Ser2netUploadTest, ArrivesWholeWithExactLog) {
    const TUploadCase& c = GetParam();
    TTestFolder dir;
    WriteFile(dir / "image.kbf", c.Image);
    TSimDevice device(Blocks(static_cast<int>(c.Image.size() / 64)));
    device.Start();
    // A raw port's line runs at what ser2net's configuration says, whatever the loader asks.
    const TSer2net server({{.Device = device.PortPath(),
                            .Rfc2217 = c.Rfc2217,
                            .BitsPerSecond = c.Rfc2217 ? 9600 : 115200}});
    TLineRateWatch rate(device.PortPath());
    TPortLink wired(server.Name(0), nullptr, CreateComPortBackend());
    wired.Port.SetBaudRate(c.Rate);
    wired.Link.Observer = &rate;
    const TUploadResult result = SendFile(wired.Link, (dir / "image.kbf").string());
    EXPECT_EQ(result.End, TUploadEnd::Confirmed);
    EXPECT_EQ(wired.Lines.Lines, ConfirmedLog(c.Image.size()));
    EXPECT_FALSE(wired.Port.Connected());
    ASSERT_TRUE(device.WaitForSessions(1, 5s));
    const TSimSession session = device.Sessions()[0];
    EXPECT_EQ(session.Image, c.Image);
    EXPECT_EQ(session.ChecksumErrors, 0);
    EXPECT_EQ(rate.Speed, c.LineSpeed);
}

INSTANTIATE_TEST_SUITE_P(
    Uploads, Ser2netUploadTest,
    testing::Values(
        TUploadCase{"Rfc2217At57600", true, br57600, B57600, ImageBytes(32768)},
        TUploadCase{"Rfc2217At115200", true, br115200, B115200, ImageBytes(32768)},
        TUploadCase{"RawTcp", false, br57600, B115200, ImageBytes(32768)},
        TUploadCase{"Rfc2217All0xFF", true, br115200, B115200, Filled(4096, 0xFF)},
        TUploadCase{"Rfc2217EveryByteValue", true, br115200, B115200, EveryByteValue(64)},
        TUploadCase{"RawTcpAll0xFF", false, br57600, B115200, Filled(4096, 0xFF)},
        TUploadCase{"RawTcpEveryByteValue", false, br57600, B115200, EveryByteValue(64)}),
    kivo_test::RowName());

TEST(Ser2netTest, UploadsFollowEachOtherOnOnePort) {
    TTestFolder dir;
    const TBytes image = ImageBytes(640);
    WriteFile(dir / "image.kbf", image);
    TSimDevice device(Blocks(10));
    device.Start();
    const TSer2net server({{.Device = device.PortPath()}});
    TPortLink wired(server.Name(0), nullptr, CreateComPortBackend());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(SendFile(wired.Link, (dir / "image.kbf").string()).End, TUploadEnd::Confirmed)
            << "upload " << i + 1;
    ASSERT_TRUE(device.WaitForSessions(3, 5s));
    for (const TSimSession& s : device.Sessions())
        EXPECT_EQ(s.Image, image);
}

TEST(Ser2netTest, SecondClientIsTurnedAwayAsBusy) {
    TSimDevice device(Blocks(1));
    device.Start();
    const TSer2net server({{.Device = device.PortPath()}});
    TComPort first, second;
    first.SetPort(server.Name(0));
    second.SetPort(server.Name(0));
    first.Open();
    try {
        second.Open();
        FAIL() << "two clients on one ser2net port";
    } catch (const EComPort& e) {
        EXPECT_EQ(e.Operation(), TComOperation::Open);
        EXPECT_EQ(e.Kind(), TPortErrorKind::Busy);
        EXPECT_NE(e.Detail().find("Port already in use"), std::string::npos) << e.Detail();
    }
    EXPECT_FALSE(second.Connected());
    first.Close();
    second.Open(); // the server's port is free again
}

} // namespace
