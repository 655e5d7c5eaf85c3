// The back-off between attempts to reach the broker, and its one line per outage.
#include "broker/Reconnect.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(ReconnectTest, WaitsGrowToHalfAMinuteAndAnOutageIsToldOnce) {
    TReconnect retry(42);
    const auto t0 = TReconnect::TClock::now();
    const std::chrono::milliseconds bases[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
    for (std::size_t i = 0; i < std::size(bases); ++i) {
        const TReconnect::TStep step = retry.Failed(t0 + std::chrono::seconds(i));
        EXPECT_EQ(step.NewOutage, i == 0) << "failure " << i;
        // Spread over 80 % to 100 % of the base.
        EXPECT_LE(step.Delay, bases[i]) << "failure " << i;
        EXPECT_GE(step.Delay, bases[i] * 8 / 10) << "failure " << i;
    }
    EXPECT_EQ(retry.Connected(t0 + 100s), 100s);
    EXPECT_EQ(retry.Connected(t0 + 200s), std::nullopt); // no outage in between
    const TReconnect::TStep again = retry.Failed(t0 + 300s);
    EXPECT_TRUE(again.NewOutage);
    EXPECT_LE(again.Delay, 1s); // from the start again
}

TEST(ReconnectTest, StationsWithOtherSeedsComeBackApart) {
    TReconnect a(1), b(2);
    const auto now = TReconnect::TClock::now();
    std::vector<std::chrono::milliseconds> da, db;
    for (int i = 0; i < 6; ++i) {
        da.push_back(a.Failed(now).Delay);
        db.push_back(b.Failed(now).Delay);
    }
    EXPECT_NE(da, db);
}

} // namespace
