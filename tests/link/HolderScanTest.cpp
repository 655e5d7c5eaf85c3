// What it costs to look for a port's holders again and again, as a station does: the machine's
// processes are scanned the first time, and again only once somebody else has opened or closed
// the port. The scans are counted where they begin, at the opendir() of /proc, which this
// program replaces. On real pseudo-terminals against the simulated device, with real processes
// holding them.
#include "Child.h"
#include "SimDevice.h"

#include "link/ComPort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <optional>
#include <unistd.h>

namespace {

std::atomic<int> gScans{0}; // opendir("/proc") calls

using TOpenDir = DIR* (*)(const char*);

TOpenDir RealOpenDir() {
    static const auto real = reinterpret_cast<TOpenDir>(dlsym(RTLD_NEXT, "opendir"));
    return real;
}

} // namespace

extern "C" DIR* opendir(const char* name) {
    if (std::strcmp(name, "/proc") == 0)
        ++gScans;
    return RealOpenDir()(name);
}

namespace {

// The error an open of path met, or none when it opened; the port is closed again.
std::optional<EComPort> OpenAndClose(const std::string& path) {
    TComPort port;
    port.SetPort(path);
    try {
        port.Open();
    } catch (const EComPort& e) {
        return e;
    }
    port.Close();
    return std::nullopt;
}

TEST(HolderScanTest, PortOpenedAgainAfterItsOwnCloseIsScannedOnce) {
    TSimDevice device{TSimOptions{}};
    const int before = gScans;
    for (int round = 0; round < 5; ++round) {
        const auto error = OpenAndClose(device.PortPath());
        ASSERT_FALSE(error) << error->what();
    }
    EXPECT_EQ(gScans - before, 1);
}

TEST(HolderScanTest, AnotherProgramsOpenIsSeenAndItsPortScannedOnceWhileItHoldsIt) {
    TSimDevice device{TSimOptions{}};
    const std::string path = device.PortPath();
    ASSERT_FALSE(OpenAndClose(path));
    const int before = gScans;
    // screen opens it, as it would, taking no lock.
    auto holder = Sleeper({{{path, STDIN_FILENO}}, {}});
    for (int round = 0; round < 3; ++round) {
        const auto error = OpenAndClose(path);
        ASSERT_TRUE(error) << "opened a port that another program holds";
        EXPECT_EQ(error->Kind(), TPortErrorKind::Busy);
        EXPECT_EQ(error->Detail(), "held by sleep, PID " + std::to_string(holder->Pid()));
    }
    EXPECT_EQ(gScans - before, 1) << "a port held by another program was scanned every time";
    // It lets go (its process ends, which closes the port): the next open finds it free.
    holder->End();
    EXPECT_FALSE(OpenAndClose(path));
    EXPECT_EQ(gScans - before, 2);
    EXPECT_FALSE(OpenAndClose(path));
    EXPECT_EQ(gScans - before, 2);
}

TEST(HolderScanTest, HolderWhoseOpenCameBeforeTheFirstLookIsFound) {
    TSimDevice device{TSimOptions{}};
    const std::string path = device.PortPath();
    auto holder = Sleeper({{{path, STDIN_FILENO}}, {}});
    const auto error = OpenAndClose(path);
    ASSERT_TRUE(error) << "opened a port that another program holds";
    EXPECT_EQ(error->Kind(), TPortErrorKind::Busy);
}

} // namespace
