// The kinds of Windows port errors: by error number, and as the Win32 layer raises them when the
// stand-in driver refuses its calls.
#include "FakeSerialApi.h"
#include "NamedRow.h"

#include "link/ComPort.h"
#include "link/PortError.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

struct TNumberCase {
    const char* Name;
    TComOperation Operation;
    DWORD Code;
    TPortErrorKind Kind;
};

using kivo_test::PrintTo;

class Win32ErrorKindTest : public testing::TestWithParam<TNumberCase> {};

TEST_P(Win32ErrorKindTest, NumberGivesItsKind) {
    const TNumberCase& c = GetParam();
    EXPECT_EQ(PortErrorKindOf(c.Operation, static_cast<int>(c.Code)), c.Kind);
}

constexpr auto Open = TComOperation::Open;
constexpr auto Read = TComOperation::ReadFile;

INSTANTIATE_TEST_SUITE_P(
    Numbers, Win32ErrorKindTest,
    testing::Values(
        TNumberCase{"NoSuchPort", Open, ERROR_FILE_NOT_FOUND, TPortErrorKind::NotFound},
        TNumberCase{"NoSuchPath", Open, ERROR_PATH_NOT_FOUND, TPortErrorKind::NotFound},
        TNumberCase{"HeldByAnotherProgram", Open, ERROR_ACCESS_DENIED, TPortErrorKind::Busy},
        TNumberCase{"Shared", Open, ERROR_SHARING_VIOLATION, TPortErrorKind::Busy},
        TNumberCase{"AdapterPulledDuringARead", Read, ERROR_ACCESS_DENIED, TPortErrorKind::HungUp},
        TNumberCase{"DeviceRemoved", TComOperation::WriteFile, ERROR_DEVICE_REMOVED,
                    TPortErrorKind::HungUp},
        TNumberCase{"BadCommand", TComOperation::PurgeComm, ERROR_BAD_COMMAND,
                    TPortErrorKind::HungUp},
        TNumberCase{"Cancelled", Read, ERROR_OPERATION_ABORTED, TPortErrorKind::Aborted},
        TNumberCase{"SettingRefused", TComOperation::SetCommState, ERROR_INVALID_PARAMETER,
                    TPortErrorKind::Unsupported},
        TNumberCase{"NotSupported", TComOperation::SetCommTimeouts, ERROR_NOT_SUPPORTED,
                    TPortErrorKind::Unsupported},
        TNumberCase{"NoHandle", Read, ERROR_INVALID_HANDLE, TPortErrorKind::Other},
        TNumberCase{"ConnectionRefused", Open, WSAECONNREFUSED, TPortErrorKind::Unreachable},
        TNumberCase{"NoRouteToHost", Open, WSAEHOSTUNREACH, TPortErrorKind::Unreachable},
        TNumberCase{"NameServerDown", Open, WSATRY_AGAIN, TPortErrorKind::Unreachable},
        TNumberCase{"NoAnswerOnOpen", Open, WSAETIMEDOUT, TPortErrorKind::Unreachable},
        TNumberCase{"ServerGoneOnRead", Read, WSAETIMEDOUT, TPortErrorKind::HungUp},
        TNumberCase{"NoSuchHost", Open, WSAHOST_NOT_FOUND, TPortErrorKind::NotFound},
        TNumberCase{"NoAddress", Open, WSANO_DATA, TPortErrorKind::NotFound},
        TNumberCase{"TurnedAwayOnOpen", Open, WSAECONNRESET, TPortErrorKind::Busy},
        TNumberCase{"ConnectionResetOnRead", Read, WSAECONNRESET, TPortErrorKind::HungUp},
        TNumberCase{"ConnectionAborted", TComOperation::WriteFile, WSAECONNABORTED,
                    TPortErrorKind::HungUp},
        TNumberCase{"SocketRefused", Open, WSAEACCES, TPortErrorKind::PermissionDenied}),
    kivo_test::RowName());

// The kind of the EComPort that f throws; fails the test when it throws none.
TPortErrorKind KindOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const EComPort& e) {
        return e.Kind();
    }
    ADD_FAILURE() << "no EComPort";
    return TPortErrorKind::Other;
}

class Win32PortErrorTest : public testing::Test {
protected:
    Win32PortErrorTest() { Port.SetPort("COM12"); }
    TFakeSerialApi Api;
    TComPort Port{CreateWin32ComPortBackend(Api)};
};

TEST_F(Win32PortErrorTest, RefusedOpenTellsAMissingPortFromAHeldOne) {
    Api.Refuse["CreateFileA"] = ERROR_FILE_NOT_FOUND;
    EXPECT_EQ(KindOf([&] { Port.Open(); }), TPortErrorKind::NotFound);
    Api.Refuse["CreateFileA"] = ERROR_ACCESS_DENIED;
    EXPECT_EQ(KindOf([&] { Port.Open(); }), TPortErrorKind::Busy);
}

TEST_F(Win32PortErrorTest, ReadRefusedAfterTheAdapterWasPulledIsAHangUp) {
    Port.Timeouts->SetReadTotalConstant(1000);
    Port.Open();
    Api.Refuse["ReadFile"] = ERROR_ACCESS_DENIED;
    std::uint8_t byte = 0;
    EXPECT_EQ(KindOf([&] { Port.Read(&byte, 1); }), TPortErrorKind::HungUp);
}

TEST_F(Win32PortErrorTest, AbortedReadIsAborted) {
    Port.Open();
    Port.Abort();
    std::uint8_t byte = 0;
    EXPECT_EQ(KindOf([&] { Port.Read(&byte, 1); }), TPortErrorKind::Aborted);
}

} // namespace
