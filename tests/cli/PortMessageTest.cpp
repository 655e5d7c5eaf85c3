// How kivo-flash words a refused port operation on POSIX (what failed, the system's description,
// the number), and the permission hint that looks at the device file's owner, group and mode.
#include "NamedRow.h"
#include "SimFixture.h"

#include "Messages.h"

#include "link/PortError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One row of the table below. Operation and Code go in as a failed port call would report them;
// Expected stops before the newline that starts the hint.
struct TWordingCase {
    const char* Name;
    TComOperation Operation;
    int Code;
    std::string Expected; // the message's first line
};

using kivo_test::PrintTo;

// The fixture adds nothing and only ties the rows to the test. gtest looks for PrintTo in the
// namespace of the value it prints, so the using-declaration above has to stand in the same
// namespace as the row type.
class PortWordingTest : public testing::TestWithParam<TWordingCase> {};

TEST_P(PortWordingTest, SaysWhatFailedWhyAndTheNumber) {
    const auto& c = GetParam();
    // The kind is worked out from the same operation and code, not written in the row, so
    // PortErrorKindOf runs on these pairs too. What it returns is not compared here.
    const EComPort error(c.Operation, c.Code, PortErrorKindOf(c.Operation, c.Code));
    const std::string message = PortErrorMessage("ttyUSB7", error);
    // Where there is no hint, find gives npos and substr takes the whole message, so a one-line
    // message is compared in full.
    EXPECT_EQ(message.substr(0, message.find('\n')), c.Expected);
    EXPECT_EQ(message.find("win error code"), std::string::npos) << message;
}

// The texts spell out Linux's errno numbers and the C library's English descriptions, such as 16
// and "Device or resource busy" for EBUSY, so another system or locale needs other rows. Code 0 in
// the last row means there is no number to report: the line then ends after the path, without a
// description or an empty "(errno 0)".
INSTANTIATE_TEST_SUITE_P(
    Operations, PortWordingTest,
    testing::Values(
        // A bare name was looked for under /dev: the message says where.
        TWordingCase{"Open", TComOperation::Open, ENOENT,
                     "kivo-flash: ttyUSB7: cannot open /dev/ttyUSB7: No such file or directory "
                     "(errno 2)"},
        TWordingCase{"OpenBusy", TComOperation::Open, EBUSY,
                     "kivo-flash: ttyUSB7: cannot open /dev/ttyUSB7: Device or resource busy "
                     "(errno 16)"},
        TWordingCase{"Queues", TComOperation::SetupComm, EINVAL,
                     "kivo-flash: ttyUSB7: cannot set the port's queue sizes: Invalid argument "
                     "(errno 22)"},
        TWordingCase{"LineSettings", TComOperation::SetCommState, ENOTTY,
                     "kivo-flash: ttyUSB7: cannot apply the line settings: Inappropriate ioctl "
                     "for device (errno 25)"},
        TWordingCase{"ReadLimit", TComOperation::SetCommTimeouts, EINVAL,
                     "kivo-flash: ttyUSB7: cannot set the read time limit: Invalid argument "
                     "(errno 22)"},
        TWordingCase{"ModemLines", TComOperation::GetCommModemStatus, EIO,
                     "kivo-flash: ttyUSB7: cannot read the modem lines: Input/output error "
                     "(errno 5)"},
        TWordingCase{"Read", TComOperation::ReadFile, EIO,
                     "kivo-flash: ttyUSB7: cannot read from the port: Input/output error "
                     "(errno 5)"},
        TWordingCase{"Write", TComOperation::WriteFile, ENXIO,
                     "kivo-flash: ttyUSB7: cannot write to the port: No such device or address "
                     "(errno 6)"},
        TWordingCase{"LineErrors", TComOperation::ClearCommError, EIO,
                     "kivo-flash: ttyUSB7: cannot check the port for line errors: Input/output "
                     "error (errno 5)"},
        TWordingCase{"Discard", TComOperation::PurgeComm, EIO,
                     "kivo-flash: ttyUSB7: cannot discard the port's queued bytes: Input/output "
                     "error (errno 5)"},
        TWordingCase{"PortList", TComOperation::Registry, EACCES,
                     "kivo-flash: ttyUSB7: cannot read the list of serial ports: Permission "
                     "denied (errno 13)"},
        TWordingCase{"NoNumber", TComOperation::Open, 0,
                     "kivo-flash: ttyUSB7: cannot open /dev/ttyUSB7"}),
    kivo_test::RowName());

TEST(PortMessageTest, HintFollowsOnALineOfItsOwn) {
    // The kind is handed over directly, so the hint under test does not depend on how
    // PortErrorKindOf sorts the code. The name already holds a full path, so the message says
    // "cannot open the port" and does not repeat it.
    const EComPort missing(TComOperation::Open, ENOENT, TPortErrorKind::NotFound);
    EXPECT_EQ(PortErrorMessage("/dev/kivo-none", missing),
              "kivo-flash: /dev/kivo-none: cannot open the port: No such file or directory "
              "(errno 2)\nhint: there is no such port. kivo-flash --list-ports shows the serial "
              "ports of this machine.");
    // The first line is the same as in the Read row above, for the same EIO. HungUp adds the
    // second line, about the adapter or the device.
    const EComPort hungUp(TComOperation::ReadFile, EIO, TPortErrorKind::HungUp);
    EXPECT_EQ(PortErrorMessage("ttyUSB7", hungUp),
              "kivo-flash: ttyUSB7: cannot read from the port: Input/output error (errno 5)\n"
              "hint: the line went down: the adapter was unplugged, or the device reset or lost "
              "power.");
}

TEST(PortMessageTest, BareNameThatIsNotUnderDevSaysWhereItWasLookedFor) {
    // The operation, code and kind are those of /dev/kivo-none above; only the name differs.
    // Without a slash, js0 becomes /dev/js0 in the first line, and the hint adds the way to name a
    // file in the current folder.
    const EComPort missing(TComOperation::Open, ENOENT, TPortErrorKind::NotFound);
    EXPECT_EQ(PortErrorMessage("js0", missing),
              "kivo-flash: js0: cannot open /dev/js0: No such file or directory (errno 2)\n"
              "hint: there is no such port: a name without \"/\" is looked up under /dev "
              "(./js0 names the one in the current folder). kivo-flash --list-ports shows the "
              "serial ports of this machine.");
}

TEST(PortMessageTest, OnlyALocalPortThatIsNotThereIsSentToTheListOfPorts) {
    // The kind is NotFound, as for a missing device file, yet the hint must speak of the host. The
    // text given with the step replaces the system's description, and the ENXIO number is not
    // shown. Of the address only nohost.invalid is named, without the scheme or the port 4000.
    const EComPort noHost(TComOperation::Open, ENXIO, TPortErrorKind::NotFound, TNetStep::Resolving,
                          "Name or service not known");
    EXPECT_EQ(PortErrorMessage("rfc2217://nohost.invalid:4000", noHost),
              "kivo-flash: rfc2217://nohost.invalid:4000: cannot find host nohost.invalid: Name "
              "or service not known\nhint: there is no host nohost.invalid: check its name, or "
              "give its address.");
    // This port exists and is merely in use, so a list of ports would not help.
    const EComPort busy(TComOperation::Open, EBUSY, TPortErrorKind::Busy);
    EXPECT_EQ(PortErrorMessage("/dev/ttyUSB7", busy).find("--list-ports"), std::string::npos);
}

// ---- The permission hint ----------------------------------------------------------------------

constexpr unsigned Dialout = 20; // Debian's group of the serial ports
// A group id that must have no entry in the group database, so that the hint has to fall back on
// the number 4242.
constexpr unsigned Unnamed = 4242;
constexpr unsigned User = 4321; // a user id without a name

// One device file and one user. Mode is written in octal, and UserGroups is the full set of groups
// the user is taken to be in, so joining a group is tested by adding its id there.
struct TAccessCase {
    const char* Name;
    unsigned Owner, Group, Mode;
    std::vector<unsigned> UserGroups;
    std::string Expected; // after "you may not use PATH"
};

class PermissionHintTest : public testing::TestWithParam<TAccessCase> {};

// A device file stands in for a port: you are root here, so its owner and mode can be set.
TEST_P(PermissionHintTest, GroupOnlyWhereJoiningHelps) {
    const auto& c = GetParam();
    // Giving a file to another owner fails for an ordinary user. Stopping here names the cause
    // instead of leaving a failed chown to explain.
    ASSERT_EQ(geteuid(), 0u) << "setting a file's owner needs root";
    TTestFolder dir;
    const std::string path = (dir / "ttyKIVO").string();
    WriteFile(path, {});
    ASSERT_EQ(chown(path.c_str(), c.Owner, c.Group), 0);
    // chmod sets the mode exactly, whereas the mode of a newly created file is cut by the umask.
    // The rows print the mode, so it has to match to the digit.
    ASSERT_EQ(chmod(path.c_str(), c.Mode), 0);
    // The expected texts rest on this machine's user and group databases: 20 must be dialout, 4242
    // and 4321 must have no name. getgrgid may reuse its result for the next call, so the name is
    // compared before 4242 is looked up.
    const group* dialout = getgrgid(Dialout);
    ASSERT_NE(dialout, nullptr);
    ASSERT_STREQ(dialout->gr_name, "dialout");
    ASSERT_EQ(getgrgid(Unnamed), nullptr);
    ASSERT_EQ(getpwuid(User), nullptr);

    // The user is passed in, so access is judged for 4321 and not for root, who runs the test.
    const std::string hint =
        PortErrorHint(TPortErrorKind::PermissionDenied, path, {User, c.UserGroups});
    EXPECT_EQ(hint, "you may not use " + path + c.Expected);
}

// Joining is advised only where it would grant access. With root:dialout and 0660, user 4321 is
// neither owner nor member, and the group may read and write, so adduser helps. With 0640 the
// group lacks write; with 0600 it has nothing; 4242 has no name to give adduser. In those cases
// the hint states owner, group and mode instead.
INSTANTIATE_TEST_SUITE_P(
    Devices, PermissionHintTest,
    testing::Values(
        TAccessCase{"GroupToJoin",
                    0,
                    Dialout,
                    0660,
                    {User},
                    ": it belongs to the \"dialout\" group: sudo adduser $USER dialout, then log "
                    "in again."},
        TAccessCase{"AlreadyInTheGroup",
                    0,
                    Dialout,
                    0660,
                    {User, Dialout},
                    ", owned by root:dialout, mode 0660."},
        TAccessCase{"RootsOwnGroup", 0, 0, 0660, {User}, ", owned by root:root, mode 0660."},
        TAccessCase{"RootOnly", 0, 0, 0600, {User}, ", owned by root:root, mode 0600."},
        TAccessCase{
            "GroupMayNotWrite", 0, Dialout, 0640, {User}, ", owned by root:dialout, mode 0640."},
        TAccessCase{
            "GroupWithoutAName", 0, Unnamed, 0660, {User}, ", owned by root:4242, mode 0660."},
        // The owner's bits decide for the owner, whatever the group may do.
        TAccessCase{
            "UserOwnsIt", User, Dialout, 0060, {User}, ", owned by 4321:dialout, mode 0060."}),
    kivo_test::RowName());

TEST(PermissionHintTest, PortThatCannotBeLookedAtGetsTheGeneralHint) {
    // There is no file to take an owner or mode from, so the hint must equal the one given without
    // a port. Comparing the two calls leaves the wording itself free to change.
    const TUserIds user{User, {User}};
    EXPECT_EQ(PortErrorHint(TPortErrorKind::PermissionDenied, "/dev/kivo-none", user),
              PortErrorHint(TPortErrorKind::PermissionDenied));
    // Other kinds keep their hints, with or without a port.
    EXPECT_EQ(PortErrorHint(TPortErrorKind::Busy, "/dev/null", user),
              PortErrorHint(TPortErrorKind::Busy));
}

TEST(PermissionHintTest, BareNameIsADeviceUnderDev) {
    const std::optional<TDeviceAccess> null = DeviceAccessOf("null");
    // The result is empty when the device cannot be examined, so it is checked before it is
    // dereferenced.
    ASSERT_TRUE(null);
    EXPECT_EQ(null->Path, "/dev/null");
    EXPECT_EQ(null->OwnerName, "root");
    // Only the permission bits are kept: stat's mode for a character device also holds the file
    // type, which would make it 020666.
    EXPECT_EQ(null->Mode, 0666u);
}

} // namespace
