// The Win32 serial layer against a stand-in for the driver: the calls it makes, what it gives
// them, and what it does when the system refuses one. Wine cannot show these (it has no modem
// lines on its pseudo-terminals and lets a port be opened twice).
#include "FakeSerialApi.h"
#include "NamedRow.h"

#include "link/ComPort.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using TCalls = std::vector<std::string>;

class Win32ComPortTest : public testing::Test {
protected:
    Win32ComPortTest() { Port.SetPort("COM12"); }

    // Opens the port as the upload does, and forgets the calls that took.
    void OpenForUpload() {
        Port.FlowControl->SetControlDTR(dtrDisable);
        Port.FlowControl->SetControlRTS(rtsEnable);
        Port.Timeouts->SetReadTotalConstant(1000);
        Port.Open();
        Api.TakeCalls();
    }

    // The message of the EComPort that f throws, or "" if it throws none.
    template <typename F> std::string Message(F f) {
        try {
            f();
        } catch (const EComPort& e) {
            return e.what();
        }
        return "";
    }

    TFakeSerialApi Api;
    TComPort Port{CreateWin32ComPortBackend(Api)};
};

TEST_F(Win32ComPortTest, OpenMakesItsCallsInOrder) {
    Port.Open();
    EXPECT_TRUE(Port.Connected());
    EXPECT_EQ(Api.TakeCalls(), (TCalls{"CreateFileA", "SetupComm", "SetCommState",
                                       "SetCommTimeouts", "GetCommModemStatus"}));
    EXPECT_FALSE(Api.WrongHandle);
}

TEST_F(Win32ComPortTest, OpensTheDevicePathExclusivelyForOverlappedIo) {
    Port.SetPort("COM12");
    Port.Open();
    EXPECT_EQ(Api.Path, "\\\\.\\COM12"); // the form that reaches COM10 and above
    EXPECT_EQ(Api.Access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
    EXPECT_EQ(Api.Share, 0u);
    EXPECT_EQ(Api.Disposition, static_cast<DWORD>(OPEN_EXISTING));
    EXPECT_EQ(Api.Flags, static_cast<DWORD>(FILE_FLAG_OVERLAPPED));
    EXPECT_EQ(Api.InQueue, 100u);
    EXPECT_EQ(Api.OutQueue, 100u);
}

TEST_F(Win32ComPortTest, AFullDevicePathIsTakenAsItStands) {
    Port.SetPort("\\\\.\\CNCA0");
    Port.Open();
    EXPECT_EQ(Api.Path, "\\\\.\\CNCA0");
}

TEST_F(Win32ComPortTest, OpeningAnOpenPortDoesNothing) {
    Port.Open();
    Api.TakeCalls();
    Port.Open();
    EXPECT_TRUE(Api.TakeCalls().empty());
}

TEST_F(Win32ComPortTest, LineIsRaw8N1WithoutHandshake) {
    OpenForUpload();
    ASSERT_EQ(Api.States.size(), 1u);
    const DCB& d = Api.States[0];
    EXPECT_EQ(d.DCBlength, sizeof(DCB));
    EXPECT_EQ(d.BaudRate, 57600u);
    EXPECT_EQ(d.ByteSize, 8);
    EXPECT_EQ(d.Parity, NOPARITY);
    EXPECT_EQ(d.StopBits, ONESTOPBIT);
    EXPECT_TRUE(d.fBinary);
    EXPECT_FALSE(d.fParity);
    EXPECT_FALSE(d.fOutxCtsFlow);
    EXPECT_FALSE(d.fOutxDsrFlow);
    EXPECT_FALSE(d.fDsrSensitivity);
    EXPECT_FALSE(d.fOutX);
    EXPECT_FALSE(d.fInX);
    EXPECT_FALSE(d.fErrorChar);
    EXPECT_FALSE(d.fNull);
    EXPECT_FALSE(d.fAbortOnError);
    EXPECT_EQ(d.fDtrControl, static_cast<DWORD>(DTR_CONTROL_DISABLE));
    EXPECT_EQ(d.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));
    EXPECT_NE(d.XonChar, d.XoffChar); // drivers refuse a DCB where they are equal
    EXPECT_LE(d.XonLim, 100);
    EXPECT_LE(d.XoffLim, 100);
}

struct TControlCase {
    TDTRFlowControl Dtr;
    TRTSFlowControl Rts;
    DWORD DcbDtr;
    DWORD DcbRts;
};

std::string ControlName(const TControlCase& c) {
    return std::string(c.Dtr == dtrEnable ? "Dtr" : "NoDtr") +
           (c.Rts == rtsEnable ? "Rts" : "NoRts");
}

void PrintTo(const TControlCase& c, std::ostream* os) {
    *os << ControlName(c);
}

class Win32ControlLineTest : public Win32ComPortTest,
                             public testing::WithParamInterface<TControlCase> {};

TEST_P(Win32ControlLineTest, DtrAndRtsAreHeldAsSet) {
    Port.FlowControl->SetControlDTR(GetParam().Dtr);
    Port.FlowControl->SetControlRTS(GetParam().Rts);
    Port.Open();
    ASSERT_EQ(Api.States.size(), 1u);
    EXPECT_EQ(Api.States[0].fDtrControl, GetParam().DcbDtr);
    EXPECT_EQ(Api.States[0].fRtsControl, GetParam().DcbRts);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Win32ControlLineTest,
    testing::Values(TControlCase{dtrDisable, rtsDisable, DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE},
                    TControlCase{dtrDisable, rtsEnable, DTR_CONTROL_DISABLE, RTS_CONTROL_ENABLE},
                    TControlCase{dtrEnable, rtsDisable, DTR_CONTROL_ENABLE, RTS_CONTROL_DISABLE},
                    TControlCase{dtrEnable, rtsEnable, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE}),
    [](const auto& info) { return ControlName(info.param); });

TEST_F(Win32ComPortTest, ReadWaitsForTheTotalLimitOnly) {
    OpenForUpload();
    ASSERT_EQ(Api.Timeouts.size(), 1u);
    const COMMTIMEOUTS& t = Api.Timeouts[0];
    EXPECT_EQ(t.ReadIntervalTimeout, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 1000u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 0u);
}

TEST_F(Win32ComPortTest, AReadLimitOfZeroReturnsAtOnceInsteadOfWaitingForEver) {
    Port.Timeouts->SetReadTotalConstant(0);
    Port.Open();
    ASSERT_EQ(Api.Timeouts.size(), 1u);
    EXPECT_EQ(Api.Timeouts[0].ReadIntervalTimeout, MAXDWORD);
    EXPECT_EQ(Api.Timeouts[0].ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(Api.Timeouts[0].ReadTotalTimeoutConstant, 0u);
}

TEST_F(Win32ComPortTest, SettingsReachAnOpenPortAtOnceAndAClosedOneOnOpening) {
    Port.SetBaudRate(br115200);
    Port.Timeouts->SetReadTotalConstant(3000);
    EXPECT_TRUE(Api.TakeCalls().empty());
    Port.Open();
    Api.TakeCalls();
    EXPECT_EQ(Api.States.back().BaudRate, 115200u);

    Port.SetBaudRate(brCustom);
    EXPECT_EQ(Api.TakeCalls(), TCalls{"SetCommState"});
    EXPECT_EQ(Api.States.back().BaudRate, 9600u);
    Port.Timeouts->SetReadTotalConstant(1000);
    EXPECT_EQ(Api.TakeCalls(), TCalls{"SetCommTimeouts"});
    EXPECT_EQ(Api.Timeouts.back().ReadTotalTimeoutConstant, 1000u);
    Port.FlowControl->SetControlDTR(dtrEnable);
    EXPECT_EQ(Api.TakeCalls(), TCalls{"SetCommState"});
    EXPECT_EQ(Api.States.back().fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
}

struct TOpenFailure {
    const char* Name;
    const char* Call;
    DWORD Error;
    const char* Message;
    bool LeftOpen;
};

using kivo_test::PrintTo;

class Win32OpenFailureTest : public Win32ComPortTest,
                             public testing::WithParamInterface<TOpenFailure> {};

TEST_P(Win32OpenFailureTest, RaisesTextAndLeavesPortRight) {
    const auto& c = GetParam();
    Api.Refuse[c.Call] = c.Error;
    EXPECT_EQ(Message([&] { Port.Open(); }), c.Message);
    EXPECT_EQ(Port.Connected(), c.LeftOpen);
    EXPECT_EQ(Api.HandleOpen, c.LeftOpen);
    // Nothing is called after the refused step.
    EXPECT_EQ(Api.TakeCalls().back(),
              c.LeftOpen || std::string(c.Call) == "CreateFileA" ? c.Call : "CloseHandle");

    // The port can be opened again once the cause is gone.
    Api.Refuse.clear();
    Port.Close();
    Port.Open();
    EXPECT_TRUE(Port.Connected());
    EXPECT_TRUE(Api.HandleOpen);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, Win32OpenFailureTest,
    testing::Values(TOpenFailure{"NoSuchPort", "CreateFileA", ERROR_FILE_NOT_FOUND,
                                 "Unable to open com port (win error code: 2)", false},
                    TOpenFailure{"HeldByAnotherProgram", "CreateFileA", ERROR_ACCESS_DENIED,
                                 "Unable to open com port (win error code: 5)", false},
                    TOpenFailure{"QueueSizesRefused", "SetupComm", ERROR_INVALID_PARAMETER,
                                 "SetupComm function failed (win error code: 87)", false},
                    TOpenFailure{"LineSettingsRefused", "SetCommState", ERROR_INVALID_PARAMETER,
                                 "SetCommState function failed (win error code: 87)", false},
                    TOpenFailure{"TimeoutsRefused", "SetCommTimeouts", ERROR_GEN_FAILURE,
                                 "SetCommTimeouts failed (win error code: 31)", false},
                    TOpenFailure{"ModemLinesUnreadable", "GetCommModemStatus", ERROR_GEN_FAILURE,
                                 "GetCommModemStatus function failed (win error code: 31)", true},
                    TOpenFailure{"NoModemLines", "GetCommModemStatus", ERROR_NOT_SUPPORTED, "",
                                 true}),
    kivo_test::RowName());

TEST_F(Win32ComPortTest, ABitRateTheDcbCannotHoldIsRefusedAsALineSetting) {
    Port.SetBaudRate(brCustom);
    Port.SetCustomBaudRate(0);
    EXPECT_EQ(Message([&] { Port.Open(); }), "SetCommState function failed (win error code: 87)");
    EXPECT_FALSE(Port.Connected());
    EXPECT_FALSE(Api.HandleOpen);
}

TEST_F(Win32ComPortTest, ARefusedSettingOnAnOpenPortLeavesItOpen) {
    OpenForUpload();
    Api.Refuse["SetCommState"] = ERROR_INVALID_PARAMETER;
    EXPECT_EQ(Message([&] { Port.SetBaudRate(br256000); }),
              "SetCommState function failed (win error code: 87)");
    Api.Refuse["SetCommTimeouts"] = ERROR_GEN_FAILURE;
    EXPECT_EQ(Message([&] { Port.Timeouts->SetReadTotalConstant(5000); }),
              "SetCommTimeouts failed (win error code: 31)");
    EXPECT_TRUE(Port.Connected());
    EXPECT_TRUE(Api.HandleOpen);
}

TEST_F(Win32ComPortTest, CloseDiscardsEverythingThenReleasesThePort) {
    OpenForUpload();
    Port.Close();
    EXPECT_EQ(Api.TakeCalls(), (TCalls{"PurgeComm", "CloseHandle"}));
    EXPECT_EQ(Api.Purges.back(),
              static_cast<DWORD>(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR));
    EXPECT_FALSE(Api.HandleOpen);
    Port.Close();
    EXPECT_TRUE(Api.TakeCalls().empty());
}

TEST_F(Win32ComPortTest, ARefusedDiscardOnCloseIsReportedAfterThePortIsReleased) {
    OpenForUpload();
    Api.Refuse["PurgeComm"] = ERROR_GEN_FAILURE;
    EXPECT_EQ(Message([&] { Port.Close(); }), "PurgeComm function failed (win error code: 31)");
    EXPECT_FALSE(Port.Connected());
    EXPECT_FALSE(Api.HandleOpen);
}

struct TPurgeCase {
    bool Input;
    bool Output;
    DWORD Flags; // 0: no call at all
};

std::string SidesName(const TPurgeCase& c) {
    return std::string(c.Input ? "Input" : "") + (c.Output ? "Output" : "") +
           (c.Flags == 0 ? "Neither" : "");
}

void PrintTo(const TPurgeCase& c, std::ostream* os) {
    *os << SidesName(c);
}

class Win32ClearBufferTest : public Win32ComPortTest,
                             public testing::WithParamInterface<TPurgeCase> {};

TEST_P(Win32ClearBufferTest, DiscardsOnlyTheSidesAskedFor) {
    OpenForUpload();
    Port.ClearBuffer(GetParam().Input, GetParam().Output);
    if (GetParam().Flags == 0) {
        EXPECT_TRUE(Api.TakeCalls().empty());
    } else {
        EXPECT_EQ(Api.TakeCalls(), TCalls{"PurgeComm"});
        EXPECT_EQ(Api.Purges.back(), GetParam().Flags);
    }
}

INSTANTIATE_TEST_SUITE_P(Sides, Win32ClearBufferTest,
                         testing::Values(TPurgeCase{true, false, PURGE_RXCLEAR},
                                         TPurgeCase{false, true, PURGE_TXCLEAR},
                                         TPurgeCase{true, true, PURGE_RXCLEAR | PURGE_TXCLEAR},
                                         TPurgeCase{false, false, 0}),
                         [](const auto& info) { return SidesName(info.param); });

TEST_F(Win32ComPortTest, ARefusedDiscardRaisesPurgeCommsText) {
    OpenForUpload();
    Api.Refuse["PurgeComm"] = ERROR_INVALID_HANDLE;
    EXPECT_EQ(Message([&] { Port.ClearBuffer(true, false); }),
              "PurgeComm function failed (win error code: 6)");
}

struct TReadCase {
    const char* Name;
    TFakeIo Io;
    int Expected; // bytes returned
};

class Win32ReadTest : public Win32ComPortTest, public testing::WithParamInterface<TReadCase> {};

TEST_P(Win32ReadTest, ReturnsWhatCameClearsErrors) {
    OpenForUpload();
    Api.Reads.push_back(GetParam().Io);
    std::uint8_t byte = 0xEE;
    EXPECT_EQ(Port.Read(&byte, 1), GetParam().Expected);
    if (GetParam().Expected == 1) {
        EXPECT_EQ(byte, 'K');
    }
    const auto calls = Api.TakeCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "ReadFile");
    EXPECT_EQ(calls.back(), "ClearCommError");
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Win32ReadTest,
    testing::Values(TReadCase{"ByteAlreadyThere", TFakeIo::Of(TFakeIo::Done, {'K'}), 1},
                    TReadCase{"NothingAtOnce", TFakeIo::Of(TFakeIo::Done), 0},
                    TReadCase{"ByteLater", TFakeIo::Of(TFakeIo::Later, {'K'}), 1},
                    TReadCase{"TimedOutAsWindowsEndsIt", TFakeIo::Of(TFakeIo::Later), 0},
                    // Wine ends a read whose limit has passed with ERROR_TIMEOUT.
                    TReadCase{"TimedOutAsWineEndsIt", TFakeIo::Failing(ERROR_TIMEOUT), 0}),
    kivo_test::RowName());

TEST_F(Win32ComPortTest, RefusedReadsRaiseTheirTexts) {
    OpenForUpload();
    std::uint8_t byte = 0;
    Api.Refuse["ReadFile"] = ERROR_INVALID_HANDLE;
    EXPECT_EQ(Message([&] { Port.Read(&byte, 1); }),
              "ReadFile function failed (win error code: 6)");
    Api.Refuse.clear();
    Api.Reads.push_back(TFakeIo::Failing(ERROR_GEN_FAILURE));
    EXPECT_EQ(Message([&] { Port.Read(&byte, 1); }),
              "ReadFile function failed (win error code: 31)");
    Api.Refuse["ClearCommError"] = ERROR_GEN_FAILURE;
    EXPECT_EQ(Message([&] { Port.Read(&byte, 1); }),
              "ClearCommError function failed (win error code: 31)");
}

TEST_F(Win32ComPortTest, WriteHandsOnEveryByteEvenInPieces) {
    OpenForUpload();
    Api.Writes.push_back(TFakeIo::Of(TFakeIo::Later).Taking(40));
    std::vector<std::uint8_t> block(64);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i * 3);
    EXPECT_EQ(Port.Write(block.data(), 64), 64);
    EXPECT_EQ(Api.Written, block);
    EXPECT_EQ(Api.TakeCalls(), (TCalls{"WriteFile", "GetOverlappedResult", "WriteFile"}));
}

TEST_F(Win32ComPortTest, RefusedOrStalledWritesRaiseWriteFilesText) {
    OpenForUpload();
    const std::uint8_t byte = 'Q';
    Api.Refuse["WriteFile"] = ERROR_GEN_FAILURE;
    EXPECT_EQ(Message([&] { Port.Write(&byte, 1); }),
              "WriteFile function failed (win error code: 31)");
    Api.Refuse.clear();
    Api.Writes.push_back(TFakeIo::Of(TFakeIo::Done).Taking(0));
    EXPECT_EQ(Message([&] { Port.Write(&byte, 1); }),
              "WriteFile function failed (win error code: 29)"); // ERROR_WRITE_FAULT
}

TEST_F(Win32ComPortTest, OperationsOnAPortThatFailedToReopenFail) {
    OpenForUpload();
    Api.Refuse["CreateFileA"] = ERROR_FILE_NOT_FOUND;
    EXPECT_EQ(Message([&] { Port.SetPort("COM13"); }),
              "Unable to open com port (win error code: 2)");
    std::uint8_t byte = 0;
    EXPECT_EQ(Message([&] { Port.Read(&byte, 1); }),
              "ReadFile function failed (win error code: 6)");
}

// Plays a read (or write) that no byte ever ends, on a thread of its own.
class Win32AbortTest : public Win32ComPortTest {
protected:
    std::future<std::string> StartStuck(bool write) {
        (write ? Api.Writes : Api.Reads).push_back(TFakeIo::Of(TFakeIo::Forever));
        auto result = std::async(std::launch::async, [this, write] {
            std::uint8_t byte = 'Q';
            return Message([&] { write ? Port.Write(&byte, 1) : Port.Read(&byte, 1); });
        });
        Api.WaitUntilPending();
        return result;
    }
};

TEST_F(Win32AbortTest, AbortEndsAReadUnderWayAndEveryLaterOneUntilTheNextOpen) {
    OpenForUpload();
    auto stuck = StartStuck(false);
    Port.Abort();
    ASSERT_EQ(stuck.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(stuck.get(), "ReadFile function failed (win error code: 995)");
    EXPECT_NE(Api.Cancelled, nullptr);

    Api.TakeCalls();
    std::uint8_t byte = 0;
    EXPECT_EQ(Message([&] { Port.Read(&byte, 1); }),
              "ReadFile function failed (win error code: 995)");
    EXPECT_EQ(Message([&] { Port.Write(&byte, 1); }),
              "WriteFile function failed (win error code: 995)");
    EXPECT_TRUE(Api.TakeCalls().empty()) << "nothing may reach the driver after Abort";

    Port.Close();
    Port.Open();
    Api.Reads.push_back(TFakeIo::Of(TFakeIo::Done, {'A'}));
    EXPECT_EQ(Port.Read(&byte, 1), 1);
    EXPECT_EQ(byte, 'A');
}

TEST_F(Win32AbortTest, AbortEndsAWriteUnderWay) {
    OpenForUpload();
    auto stuck = StartStuck(true);
    Port.Abort();
    ASSERT_EQ(stuck.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(stuck.get(), "WriteFile function failed (win error code: 995)");
}

TEST_F(Win32AbortTest, AbortBeforeAReadKeepsItFromStarting) {
    OpenForUpload();
    Port.Abort();
    std::uint8_t byte = 0;
    EXPECT_EQ(Message([&] { Port.Read(&byte, 1); }),
              "ReadFile function failed (win error code: 995)");
    EXPECT_TRUE(Api.TakeCalls().empty());
}

} // namespace
