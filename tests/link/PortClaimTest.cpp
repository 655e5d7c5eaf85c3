// A port that another program has is refused before it is opened: a program that took the
// port's lock file (/run/lock/LCK..NAME, as minicom does), or one that merely holds the device
// open (as screen does). The refusal names the holder; the simulated device at the far end of
// the pseudo-terminal is no holder. Every refused open leaves no descriptor behind. On real
// pseudo-terminals, with real processes (sleep, kivo-sim, kivo-flash) holding them.
#include "Child.h"
#include "LockFiles.h"
#include "NamedRow.h"
#include "Process.h"
#include "SimDevice.h"
#include "SimFixture.h"

#include "link/ComPort.h"
#include "link/Link.h"
#include "link/PortLock_linux.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string BusyText = "Unable to open com port (win error code: 16)"; // EBUSY

// The PID of a process that has ended.
pid_t GonePid() {
    TChild child({"true"});
    const pid_t pid = child.Pid();
    child.End();
    return pid;
}

void ExpectLocked(const std::string& line) {
    EXPECT_TRUE(LockedByThisProcess(LockPathOf(line))) << line << " has no lock of ours";
}

// A lock file that the test writes itself, removed with the object if it is still there.
class TForeignLock {
public:
    TForeignLock(std::string path, pid_t pid) : FPath(std::move(path)) {
        std::ofstream(FPath) << LockText(pid);
    }
    ~TForeignLock() { fs::remove(FPath); }
    TForeignLock(const TForeignLock&) = delete;
    TForeignLock& operator=(const TForeignLock&) = delete;

private:
    std::string FPath;
};

// Opens port, which must be refused as busy; the refusal.
std::optional<EComPort> RefusedOpen(TComPort& port) {
    try {
        port.Open();
    } catch (const EComPort& e) {
        return e;
    }
    return std::nullopt;
}

int OpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// ---- The lock file's name ----------------------------------------------------------------------

struct TNameCase {
    const char* Name;
    const char* Device;
    const char* Lock;
};

using kivo_test::PrintTo;

class PortLockNameTest : public testing::TestWithParam<TNameCase> {};

TEST_P(PortLockNameTest, IsPathAfterDev) {
    EXPECT_EQ(PortLockName(GetParam().Device), GetParam().Lock);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, PortLockNameTest,
    testing::Values(TNameCase{"AdapterUnderDev", "/dev/ttyUSB7", "LCK..ttyUSB7"},
                    TNameCase{"PseudoTerminal", "/dev/pts/3", "LCK..pts_3"},
                    TNameCase{"DeeperUnderDev", "/dev/kivo-test/by-id/usb-Kivo_0001",
                              "LCK..kivo-test_by-id_usb-Kivo_0001"},
                    TNameCase{"OutsideDev", "/home/kivo/ttyV0", "LCK..ttyV0"}),
    kivo_test::RowName());

TEST(PortLockNameTest, LinkToADeviceHasTheDevicesLock) {
    TPseudoTerminal line;
    TTestFolder dir;
    const fs::path link = dir / "kivo-port";
    fs::create_symlink(line.Path(), link);
    EXPECT_EQ(PortLockName(link.string()), PortLockName(line.Path()));
    EXPECT_EQ(PortLockName(line.Path()), "LCK..pts_" + line.Path().substr(9));
}

// ---- Lock files --------------------------------------------------------------------------------

TEST(PortLockTest, LiveLockRefusesTheOpenAndNamesItsHolder) {
    TPseudoTerminal line;
    const auto sleeper = Sleeper({{{line.Path(), STDIN_FILENO}}, {}}); // minicom has it open
    const std::string lock = LockPathOf(line.Path());
    const TForeignLock foreign(lock, sleeper->Pid());
    TComPort port;
    port.SetPort(line.Path());
    const auto error = RefusedOpen(port);
    ASSERT_TRUE(error) << "opened a port that another program has locked";
    EXPECT_EQ(std::string(error->what()), BusyText);
    EXPECT_EQ(error->Code(), EBUSY);
    EXPECT_EQ(error->Kind(), TPortErrorKind::Busy);
    EXPECT_EQ(error->Detail(), "held by sleep, PID " + std::to_string(sleeper->Pid()));
    EXPECT_FALSE(port.Connected());
    EXPECT_EQ(ReadLock(lock), LockText(sleeper->Pid())) << "the holder's lock was touched";
    EXPECT_EQ(OpenDescriptorsTo(line.Path()), 1) << "only the test's own end";
}

// A pseudo-terminal's number is given out again as soon as it is free, while the program that
// had the earlier terminal of that number may still be ending, its lock not yet removed.
TEST(PortLockTest, LockOfAnEarlierTerminalOfTheSameNumberIsReplaced) {
    TPseudoTerminal line;
    const auto ending = Sleeper(); // runs, but holds nothing of this terminal
    const std::string lock = LockPathOf(line.Path());
    const TForeignLock earlier(lock, ending->Pid());
    TComPort port;
    port.SetPort(line.Path());
    ASSERT_NO_THROW(port.Open());
    EXPECT_EQ(ReadLock(lock), LockText(getpid()));
    port.Close();
    EXPECT_FALSE(fs::exists(lock));
}

TEST(PortLockTest, StaleLockIsReplacedOursHeldWhileOpenAndGoneAfterClose) {
    TPseudoTerminal line;
    const std::string lock = LockPathOf(line.Path());
    const TForeignLock stale(lock, GonePid());
    TComPort port;
    port.SetPort(line.Path());
    ASSERT_NO_THROW(port.Open());
    EXPECT_EQ(ReadLock(lock), LockText(getpid()));
    struct stat st {};
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "others must be able to read whose it is";
    port.Close();
    EXPECT_FALSE(fs::exists(lock));
}

TEST(PortLockTest, SecondPortObjectIsRefusedAndLeavesTheFirstOnesLock) {
    TPseudoTerminal line;
    const std::string lock = LockPathOf(line.Path());
    TComPort first, second;
    first.SetPort(line.Path());
    second.SetPort(line.Path());
    first.Open();
    const auto error = RefusedOpen(second);
    ASSERT_TRUE(error) << "two port objects opened one line";
    EXPECT_EQ(std::string(error->what()), BusyText);
    EXPECT_EQ(error->Detail(), "held by serial_tests, PID " + std::to_string(getpid()));
    EXPECT_EQ(ReadLock(lock), LockText(getpid()));
    first.Close();
    EXPECT_FALSE(fs::exists(lock));
}

TEST(PortLockTest, LockLeftByAnEarlierProcessOfThisPidIsReplaced) {
    TPseudoTerminal line;
    const std::string lock = LockPathOf(line.Path());
    const TForeignLock leftover(lock, getpid()); // no port object of this process holds it
    TComPort port;
    port.SetPort(line.Path());
    ASSERT_NO_THROW(port.Open());
    ExpectLocked(line.Path());
    port.Close();
    EXPECT_FALSE(fs::exists(lock)) << "the leftover was taken for another port object's lock";
}

TEST(PortLockTest, LockThatNamesAnotherProcessByCloseIsLeftToIt) {
    TPseudoTerminal line;
    const std::string lock = LockPathOf(line.Path());
    TComPort port;
    port.SetPort(line.Path());
    port.Open();
    const auto sleeper = Sleeper();
    const TForeignLock taken(lock, sleeper->Pid()); // ours removed as stale and replaced
    port.Close();
    EXPECT_EQ(ReadLock(lock), LockText(sleeper->Pid()));
}

TEST(PortLockTest, WithoutALockFolderThePortGoesOnWithoutALock) {
    TPseudoTerminal line;
    TPortLock lock;
    EXPECT_EQ(lock.Take(line.Path(), "/nonexistent/kivo-lock-dir"), "");
    EXPECT_EQ(lock.Path(), "");
}

TEST(PortLockTest, LockThatNamesNoProcessCountsAsHeld) {
    // Another program may be writing it, or it is damaged: minicom takes it as held too.
    TPseudoTerminal line;
    TTestFolder lockDir;
    const std::string path = (lockDir / PortLockName(line.Path())).string();
    std::ofstream(path) << "in use\n";
    TPortLock lock;
    EXPECT_EQ(lock.Take(line.Path(), lockDir.Path().string()), "locked by " + path);
    EXPECT_EQ(lock.Path(), "");
    EXPECT_EQ(ReadLock(path), "in use\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(lockDir.Path()), fs::directory_iterator{}), 1)
        << "the draft of the lock was left behind";
}

// Every way a port ends removes its lock file. Each row runs with the lines it is given, checks
// that their locks are there while it holds them, and ends; the test then finds them gone.
struct TReleaseCase {
    const char* Name;
    void (*Run)(const std::string& line, const std::string& other);
};

void CloseThePort(const std::string& line, const std::string&) {
    TComPort port;
    port.SetPort(line);
    port.Open();
    ExpectLocked(line);
    port.Close();
}

void DestroyThePort(const std::string& line, const std::string&) {
    TComPort port;
    port.SetPort(line);
    port.Open();
    ExpectLocked(line);
}

void NameAnotherPort(const std::string& line, const std::string& other) {
    TComPort port;
    port.SetPort(line);
    port.Open();
    port.SetPort(other);
    EXPECT_FALSE(fs::exists(LockPathOf(line)));
    ExpectLocked(other);
}

// The lock is taken before the search for holders, which then refuses.
void FindAHolderAfterTheLock(const std::string& line, const std::string&) {
    const auto holder = Sleeper({{{line, STDIN_FILENO}}, {}});
    TComPort port;
    port.SetPort(line);
    EXPECT_TRUE(RefusedOpen(port));
}

// An upload into a device with options whose port ends with the error kind; eventHandOver is
// called with the port before every reply wait.
void UploadUntilAnError(TSimOptions options, TPortErrorKind kind,
                        void (*eventHandOver)(TComPort&, const TSimDevice&)) {
    options.Blocks = 4;
    TSimDevice device(options);
    const std::string lock = LockPathOf(device.PortPath());
    TDeviceBench dir(4 * 64);
    device.Start();
    TPortLink wired(device.PortPath());
    bool lockedDuring = false;
    wired.Link.ProcessMessages = [&] {
        lockedDuring = LockedByThisProcess(lock);
        eventHandOver(wired.Port, device);
    };
    try {
        SendFile(wired.Link, (dir / "image.kbf").string());
        ADD_FAILURE() << "the upload ended without an error";
    } catch (const EComPort& e) {
        EXPECT_EQ(e.Kind(), kind);
    }
    EXPECT_TRUE(lockedDuring);
    // A line that hung up has freed its number: a lock of that name may be another process's.
    EXPECT_FALSE(LockedByThisProcess(lock));
}

void HangUpDuringAnUpload(const std::string&, const std::string&) {
    TSimOptions options;
    options.HangupAt = TSimStage{TSimStage::Block, 3};
    UploadUntilAnError(options, TPortErrorKind::HungUp, [](TComPort&, const TSimDevice&) {});
}

// kivo-flash's Ctrl-C: Abort() ends the read under way, and the upload unwinds.
void AbortAnUpload(const std::string&, const std::string&) {
    UploadUntilAnError(TSimOptions{}, TPortErrorKind::Aborted,
                       [](TComPort& port, const TSimDevice& device) {
                           if (device.BytesReceived() >= 2 * 64)
                               port.Abort();
                       });
}

class PortLockReleaseTest : public testing::TestWithParam<TReleaseCase> {};

TEST_P(PortLockReleaseTest, LockIsGoneAfterwards) {
    TPseudoTerminal line, other;
    GetParam().Run(line.Path(), other.Path());
    // A row that never opened one of them may find a lock of its number that a process killed
    // earlier left behind: only a lock of this process's would be the row's.
    EXPECT_FALSE(LockedByThisProcess(LockPathOf(line.Path())));
    EXPECT_FALSE(LockedByThisProcess(LockPathOf(other.Path())));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PortLockReleaseTest,
    testing::Values(TReleaseCase{"Close", CloseThePort}, TReleaseCase{"Destructor", DestroyThePort},
                    TReleaseCase{"NewPortName", NameAnotherPort},
                    TReleaseCase{"HolderFoundAfterTheLock", FindAHolderAfterTheLock},
                    TReleaseCase{"HangUpDuringUpload", HangUpDuringAnUpload},
                    TReleaseCase{"AbortedUpload", AbortAnUpload}),
    kivo_test::RowName());

// ---- Processes that hold the device open ----------------------------------------------------

// What the other process holds, besides nothing of its own.
enum class THeld { Slave, SlaveAndAnotherMaster, MasterAndSlave, Master };

struct THolderCase {
    const char* Name;
    THeld Held;
    bool Refused; // it counts as a holder
};

class PortHolderTest : public testing::TestWithParam<THolderCase> {};

TEST_P(PortHolderTest, IsNotTheFarEnd) {
    const THolderCase& c = GetParam();
    TPseudoTerminal line, another;
    TChild::TFiles files;
    if (c.Held != THeld::Master)
        files.Opens.push_back({line.Path(), STDIN_FILENO});
    if (c.Held == THeld::MasterAndSlave || c.Held == THeld::Master)
        files.Dups.push_back({line.Master(), 3});
    if (c.Held == THeld::SlaveAndAnotherMaster) // a terminal multiplexer's own windows
        files.Dups.push_back({another.Master(), 3});
    const auto holder = Sleeper(files);
    TComPort port;
    port.SetPort(line.Path());
    const auto error = RefusedOpen(port);
    EXPECT_EQ(error.has_value(), c.Refused) << (error ? error->what() : "opened");
    if (!error || !c.Refused)
        return;
    EXPECT_EQ(std::string(error->what()), BusyText);
    EXPECT_EQ(error->Kind(), TPortErrorKind::Busy);
    EXPECT_EQ(error->Detail(), "held by sleep, PID " + std::to_string(holder->Pid()));
    EXPECT_FALSE(port.Connected());
    holder->End();
    EXPECT_NO_THROW(port.Open()) << "the port is free once its holder has gone";
}

INSTANTIATE_TEST_SUITE_P(
    Holders, PortHolderTest,
    testing::Values(THolderCase{"Slave", THeld::Slave, true},
                    THolderCase{"SlaveAndAnotherPtysMaster", THeld::SlaveAndAnotherMaster, true},
                    THolderCase{"MasterAndSlave", THeld::MasterAndSlave, false},
                    THolderCase{"MasterOnly", THeld::Master, false}),
    kivo_test::RowName());

TEST(PortHolderTest, SimulatedDeviceInAnotherProcessIsNoHolder) {
    TProcess sim(KIVO_SIM_PATH, {"--blocks", "2"});
    ASSERT_TRUE(sim.WaitForOutput("\n", 5s)) << sim.Err();
    const std::string path = sim.Out().substr(0, sim.Out().find('\n'));
    TDeviceBench dir(2 * 64);
    TPortLink wired(path);
    const TUploadResult result = SendFile(wired.Link, (dir / "image.kbf").string());
    EXPECT_EQ(result.End, TUploadEnd::Confirmed);
}

TEST(PortHolderTest, KivoFlashNamesTheHolderInItsHint) {
    TPseudoTerminal line;
    const auto holder = Sleeper({{{line.Path(), STDIN_FILENO}}, {}});
    TProcess flash(KIVO_FLASH_PATH, {"--port", line.Path(), "--info"});
    ASSERT_EQ(flash.Wait(10s), 3) << flash.Out() << flash.Err();
    EXPECT_EQ(flash.Err(), "kivo-flash: " + line.Path() +
                               ": cannot open the port: Device or resource busy (errno 16)\n"
                               "hint: held by sleep, PID " +
                               std::to_string(holder->Pid()) + ": close it and try again.\n");
}

// ---- Refused opens leave no descriptor ----------------------------------------------------------

// A pseudo-terminal whose slave side is not unlocked yet: it is there, and its open fails with
// EIO, after the lock file has been taken.
class TLockedTerminal {
public:
    TLockedTerminal() : FMaster(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        char name[128];
        if (FMaster < 0 || grantpt(FMaster) < 0 || ptsname_r(FMaster, name, sizeof name) != 0)
            throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
        FPath = name;
    }
    ~TLockedTerminal() { close(FMaster); }
    TLockedTerminal(const TLockedTerminal&) = delete;
    TLockedTerminal& operator=(const TLockedTerminal&) = delete;
    const std::string& Path() const noexcept { return FPath; }

private:
    int FMaster;
    std::string FPath;
};

// A port to open and what keeps it from opening.
struct TRefusal {
    TPseudoTerminal Line;
    TTestFolder Dir;
    TComPort First; // a port object that has the line already
    std::unique_ptr<TChild> Holder;
    std::optional<TForeignLock> Lock;
    std::optional<TLockedTerminal> Locked;
};

struct TRefusalCase {
    const char* Name;
    std::string (*Prepare)(TRefusal&); // returns the path to open
    const char* Error;
};

class RefusedOpenTest : public testing::TestWithParam<TRefusalCase> {};

TEST_P(RefusedOpenTest, LeavesNoDescriptorOpen) {
    TRefusal scene;
    const std::string path = GetParam().Prepare(scene);
    TComPort port;
    port.SetPort(path);
    const auto lock = ReadLock(LockPathOf(path)); // another holder's, or none
    // The first open may set up what the process keeps for all its ports (the watch of who
    // holds them); every refused open after it leaves the descriptors as they were.
    std::optional<int> before;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const auto error = RefusedOpen(port);
        ASSERT_TRUE(error) << "opened";
        EXPECT_EQ(std::string(error->what()), GetParam().Error);
        // At once, with the port object still there (the window keeps its own for good).
        EXPECT_EQ(ReadLock(LockPathOf(path)), lock) << "the refused open left its lock file";
        if (before)
            EXPECT_EQ(OpenDescriptors(), *before) << "attempt " << attempt;
        else
            before = OpenDescriptors();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedOpenTest,
    testing::Values(TRefusalCase{"SecondPortObject",
                                 [](TRefusal& s) {
                                     s.First.SetPort(s.Line.Path());
                                     s.First.Open();
                                     return s.Line.Path();
                                 },
                                 BusyText.c_str()},
                    TRefusalCase{"LockFile",
                                 [](TRefusal& s) {
                                     s.Holder = Sleeper({{{s.Line.Path(), STDIN_FILENO}}, {}});
                                     s.Lock.emplace(LockPathOf(s.Line.Path()), s.Holder->Pid());
                                     return s.Line.Path();
                                 },
                                 BusyText.c_str()},
                    TRefusalCase{"OtherHolder",
                                 [](TRefusal& s) {
                                     s.Holder = Sleeper({{{s.Line.Path(), STDIN_FILENO}}, {}});
                                     return s.Line.Path();
                                 },
                                 BusyText.c_str()},
                    // Another descriptor of this process has the line's lock: no lock file, no
                    // other process to find, only the line's own lock refuses.
                    TRefusalCase{"LineLockedElsewhere",
                                 [](TRefusal& s) {
                                     if (flock(s.Line.Slave(), LOCK_EX | LOCK_NB) != 0)
                                         throw std::runtime_error("flock failed");
                                     return s.Line.Path();
                                 },
                                 BusyText.c_str()},
                    // The open itself fails, after the lock file was taken.
                    TRefusalCase{"TerminalNotUnlocked",
                                 [](TRefusal& s) {
                                     s.Locked.emplace();
                                     return s.Locked->Path();
                                 },
                                 "Unable to open com port (win error code: 5)"},
                    TRefusalCase{"NotATerminal",
                                 [](TRefusal& s) {
                                     WriteFile(s.Dir / "file", {});
                                     return (s.Dir / "file").string();
                                 },
                                 "SetCommState function failed (win error code: 25)"},
                    TRefusalCase{"NoSuchPort",
                                 [](TRefusal&) { return std::string("/dev/kivo-no-such-port"); },
                                 "Unable to open com port (win error code: 2)"}),
    kivo_test::RowName());

} // namespace
