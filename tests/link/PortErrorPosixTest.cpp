// The kinds of POSIX port errors: by error number, and as the serial layer raises them on real
// pseudo-terminals.
#include "ErrorOf.h"
#include "NamedRow.h"
#include "SimFixture.h"

#include "link/ComPort.h"
#include "link/PortError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

namespace {

// Checks how an operation and an errno value together become an error kind, from two sides. A
// table feeds pairs straight to PortErrorKindOf, with no port involved. A separate test then makes
// real TComPort calls fail and looks at the kind, and in places the operation and code, that the
// resulting EComPort carries.
struct TNumberCase {
    const char* Name;
    TComOperation Operation;
    int Code;
    TPortErrorKind Kind;
};

using kivo_test::PrintTo;

class PosixErrorKindTest : public testing::TestWithParam<TNumberCase> {};

TEST_P(PosixErrorKindTest, NumberGivesItsKind) {
    const TNumberCase& c = GetParam();
    EXPECT_EQ(PortErrorKindOf(c.Operation, c.Code), c.Kind);
}

constexpr auto Open = TComOperation::Open;
constexpr auto Read = TComOperation::ReadFile;

// The operation matters as much as the number. ENODEV, ENXIO, ETIMEDOUT and ECONNRESET each appear
// twice: ETIMEDOUT gives Unreachable on Open but HungUp on ReadFile, and ECONNRESET gives Busy on
// Open but HungUp on ReadFile. EMFILE and EBADF pin the fallback, Other.
INSTANTIATE_TEST_SUITE_P(
    Numbers, PosixErrorKindTest,
    testing::Values(
        TNumberCase{"NoSuchFile", Open, ENOENT, TPortErrorKind::NotFound},
        TNumberCase{"PathThroughAFile", Open, ENOTDIR, TPortErrorKind::NotFound},
        TNumberCase{"NoSuchDeviceOnOpen", Open, ENODEV, TPortErrorKind::NotFound},
        TNumberCase{"NoDeviceBehindOnOpen", Open, ENXIO, TPortErrorKind::NotFound},
        TNumberCase{"DeviceGoneOnRead", Read, ENODEV, TPortErrorKind::HungUp},
        TNumberCase{"DeviceGoneOnWrite", TComOperation::WriteFile, ENXIO, TPortErrorKind::HungUp},
        TNumberCase{"Held", Open, EBUSY, TPortErrorKind::Busy},
        TNumberCase{"NoAccess", Open, EACCES, TPortErrorKind::PermissionDenied},
        TNumberCase{"NotPermitted", Open, EPERM, TPortErrorKind::PermissionDenied},
        TNumberCase{"LineDown", Read, EIO, TPortErrorKind::HungUp},
        TNumberCase{"Cancelled", Read, ECANCELED, TPortErrorKind::Aborted},
        TNumberCase{"NotATerminal", TComOperation::SetCommState, ENOTTY,
                    TPortErrorKind::Unsupported},
        TNumberCase{"SettingRefused", TComOperation::SetCommState, EINVAL,
                    TPortErrorKind::Unsupported},
        TNumberCase{"OutOfDescriptors", Open, EMFILE, TPortErrorKind::Other},
        TNumberCase{"ConnectionRefused", Open, ECONNREFUSED, TPortErrorKind::Unreachable},
        TNumberCase{"NoRouteToHost", Open, EHOSTUNREACH, TPortErrorKind::Unreachable},
        TNumberCase{"NetworkDown", Open, ENETDOWN, TPortErrorKind::Unreachable},
        TNumberCase{"NoAnswerOnOpen", Open, ETIMEDOUT, TPortErrorKind::Unreachable},
        TNumberCase{"ServerGoneOnRead", Read, ETIMEDOUT, TPortErrorKind::HungUp},
        TNumberCase{"TurnedAwayOnOpen", Open, ECONNRESET, TPortErrorKind::Busy},
        TNumberCase{"ConnectionResetOnRead", Read, ECONNRESET, TPortErrorKind::HungUp},
        TNumberCase{"ConnectionGoneOnWrite", TComOperation::WriteFile, EPIPE,
                    TPortErrorKind::HungUp},
        TNumberCase{"Closed", Read, EBADF, TPortErrorKind::Other}),
    kivo_test::RowName());

TEST(PosixPortErrorTest, RealFailuresOnPseudoTerminalsCarryTheirKinds) {
    TComPort missing;
    missing.SetPort("/dev/kivo-no-such-port");
    const EComPort notFound = ErrorOf([&] { missing.Open(); });
    EXPECT_EQ(notFound.Kind(), TPortErrorKind::NotFound);
    EXPECT_EQ(notFound.Operation(), TComOperation::Open);

    // Both port objects belong to this process, so Busy must also come up without a second
    // program. The first has to stay open until the second has been refused.
    TPseudoTerminal pty;
    TComPort holder, second;
    holder.SetPort(pty.Path());
    second.SetPort(pty.Path());
    holder.Open();
    EXPECT_EQ(ErrorOf([&] { second.Open(); }).Kind(), TPortErrorKind::Busy);

    // Abort() comes before the read, so the request must still be pending when Read starts. The
    // read asks for zero bytes into a null buffer and must report ECANCELED all the same, which
    // spares the test a second thread.
    holder.Abort();
    const EComPort aborted = ErrorOf([&] { holder.Read(nullptr, 0); });
    EXPECT_EQ(aborted.Kind(), TPortErrorKind::Aborted);
    EXPECT_EQ(aborted.Code(), ECANCELED);
    holder.Close();

    // A file that is no terminal takes no line settings.
    TTestFolder dir;
    // The file has to exist: a missing path would end as NotFound in Open, like the first case,
    // and never reach SetCommState, the step expected to fail here.
    WriteFile(dir / "plain", {0});
    TComPort plain;
    plain.SetPort((dir / "plain").string());
    const EComPort unsupported = ErrorOf([&] { plain.Open(); });
    EXPECT_EQ(unsupported.Kind(), TPortErrorKind::Unsupported);
    EXPECT_EQ(unsupported.Operation(), TComOperation::SetCommState);
}

} // namespace
