// The hot-plug watch on this system: a wait without a change ends at its time, the station's
// next rescan, and Wake ends a wait under way and the one after it.
#include "line/HotPlug.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(HotPlugWatchTest, WaitWithoutAChangeEndsAtItsTime) {
    THotPlugWatch watch;
    EXPECT_FALSE(watch.WaitForChange(20ms));
}

TEST(HotPlugWatchTest, WakeEndsAWaitUnderWayAndTheNext) {
    THotPlugWatch watch;
    bool changed = true;
    std::thread waiter([&] { changed = watch.WaitForChange(24h); });
    watch.Wake();
    waiter.join();
    EXPECT_FALSE(changed);
    EXPECT_FALSE(watch.WaitForChange(24h));
}

} // namespace
