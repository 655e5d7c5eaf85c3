// The Win32 serial layer on a real port: under Wine, the simulated device's pseudo-terminal
// linked into the prefix as a COM port by tests/wine/with-sim-port, which names it in
// KIVO_TEST_PORT. The device is silent, so every read runs to its limit.
#include "PortWaits.h"

#include "link/ComPort.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SimPortTest : public testing::Test {
protected:
    void SetUp() override {
        const char* name = std::getenv("KIVO_TEST_PORT");
        ASSERT_NE(name, nullptr) << "run through tests/wine/with-sim-port";
        Port.SetPort(name);
        Port.FlowControl->SetControlRTS(rtsEnable);
        Port.Timeouts->SetReadTotalConstant(300);
        Port.Open();
    }

    // The message of the EComPort that f throws, or "" if it throws none.
    template <typename F> static std::string Message(F f) {
        try {
            f();
        } catch (const EComPort& e) {
            return e.what();
        }
        return "";
    }

    TComPort Port;
};

TEST_F(SimPortTest, AReadOnASilentLineReturnsNothingOnceItsLimitHasPassed) {
    std::uint8_t byte = 0xEE;
    const auto start = Clock::now();
    EXPECT_EQ(Port.Read(&byte, 1), 0);
    EXPECT_GE(Clock::now() - start, 250ms);
    EXPECT_EQ(byte, 0xEE);
}

TEST_F(SimPortTest, WritesAndDiscardsGoThrough) {
    std::vector<std::uint8_t> block(64);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(0xFF - i);
    EXPECT_EQ(Port.Write(block.data(), 64), 64);
    Port.ClearBuffer(true, true);
    Port.SetBaudRate(br115200);
    Port.Close();
    EXPECT_FALSE(Port.Connected());
}

TEST_F(SimPortTest, AbortEndsAReadUnderWayAndTheNextOpenClearsIt) {
    // The abort comes once the read waits; only its wake-up can end the read in time.
    Port.Timeouts->SetReadTotalConstant(AnHourMs);
    {
        TWhenWaiting stopper(Port, TComOperation::ReadFile, [this] { Port.Abort(); });
        std::uint8_t byte = 0;
        EXPECT_EQ(Message([&] { Port.Read(&byte, 1); }),
                  "ReadFile function failed (win error code: 995)");
        EXPECT_TRUE(stopper.Acted()) << "the read failed before it waited";
    }

    std::uint8_t byte = 'Q';
    EXPECT_EQ(Message([&] { Port.Write(&byte, 1); }),
              "WriteFile function failed (win error code: 995)");

    Port.Close();
    Port.Timeouts->SetReadTotalConstant(100);
    Port.Open();
    EXPECT_EQ(Port.Read(&byte, 1), 0);
}

TEST_F(SimPortTest, APortThatIsNotThereCannotBeOpened) {
    TComPort other;
    other.SetPort("COM250"); // the test scripts never link this number
    EXPECT_EQ(Message([&] { other.Open(); }), "Unable to open com port (win error code: 2)");
    EXPECT_FALSE(other.Connected());
}

} // namespace
