// A step of the calendar clock (NTP, a user setting the time) in the middle of a reply wait must
// neither cut it short nor stretch it. This program replaces the C library's time() and
// clock_gettime() so that, while a test holds a TSimulatedClocks, both clocks run on the in-memory
// line's simulated time: the monotonic clock with it, the calendar clock with it and a step that
// comes part-way through. The wait keeps the link's own clock (TLink::Clock unset), and lasts
// exactly as long on any machine.
#include "MemoryComPort.h"
#include "NamedRow.h"

#include "link/Link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <dlfcn.h>
#include <memory>

namespace {

using namespace std::chrono_literals;

// The simulated monotonic clock at the line's time 0: a whole second, as a clock's reading is
// when a wait starts at the turn of one.
constexpr std::int64_t MonotonicStartMs = 1'000'000;

struct TClockState {
    std::atomic<const TMemoryLine*> Line{nullptr}; // while set, both clocks run on its time
    std::atomic<std::int64_t> StepAtMs{0};         // the line's time at which the calendar steps
    std::atomic<long> StepSeconds{0};              // by so much
};
TClockState gClocks;

using TClockGettime = int (*)(clockid_t, timespec*);

TClockGettime RealClockGettime() {
    static const auto real = reinterpret_cast<TClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
    return real;
}

bool IsMonotonic(clockid_t id) {
    return id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_RAW || id == CLOCK_MONOTONIC_COARSE ||
           id == CLOCK_BOOTTIME;
}

bool IsCalendar(clockid_t id) {
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE;
}

} // namespace

extern "C" int clock_gettime(clockid_t id, timespec* ts) noexcept {
    const TMemoryLine* line = gClocks.Line;
    if (line == nullptr || !(IsMonotonic(id) || IsCalendar(id)))
        return RealClockGettime()(id, ts);
    std::int64_t ms = line->NowMs + MonotonicStartMs;
    if (IsCalendar(id)) {
        ms = line->EpochMs + line->NowMs;
        if (line->NowMs >= gClocks.StepAtMs)
            ms += gClocks.StepSeconds * 1000;
    }
    ts->tv_sec = static_cast<time_t>(ms / 1000);
    ts->tv_nsec = static_cast<long>(ms % 1000 * 1'000'000);
    return 0;
}

extern "C" time_t time(time_t* out) noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out != nullptr)
        *out = ts.tv_sec;
    return ts.tv_sec;
}

namespace {

// Runs both clocks of this process on line's time while it lives; the calendar steps by
// stepSeconds once the line's time reaches stepAtMs.
class TSimulatedClocks {
public:
    TSimulatedClocks(const TMemoryLine& line, long stepSeconds, std::int64_t stepAtMs) {
        gClocks.StepSeconds = stepSeconds;
        gClocks.StepAtMs = stepAtMs;
        gClocks.Line = &line;
    }
    ~TSimulatedClocks() { gClocks.Line = nullptr; }
    TSimulatedClocks(const TSimulatedClocks&) = delete;
    TSimulatedClocks& operator=(const TSimulatedClocks&) = delete;
};

TEST(ClockStepReplacementTest, StepsTheCalendarClockOnly) {
    TMemoryLine line;
    const TSimulatedClocks clocks(line, 3600, 500);
    const std::time_t before = std::time(nullptr);
    const auto monotonic = std::chrono::steady_clock::now();
    EXPECT_EQ(before, line.EpochMs / 1000);
    line.NowMs = 500;
    EXPECT_EQ(std::time(nullptr) - before, 3600);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) - before,
              3600);
    EXPECT_EQ(std::chrono::steady_clock::now() - monotonic, 500ms);
}

struct TStepCase {
    const char* Name;
    long Seconds;
};

using kivo_test::PrintTo;

class ClockStepTest : public testing::TestWithParam<TStepCase> {};

TEST_P(ClockStepTest, WaitLastsItsSecondsDespiteSteps) {
    constexpr int WaitSeconds = 3;
    TMemoryLine line; // silent
    // A wait that the step made endless fails when the line goes down, rather than hang.
    line.HangUpMs = 60'000;
    TComPort port(std::make_unique<TMemoryComPort>(line));
    TStringsLog log;
    TLink link;
    link.ComPort = &port;
    link.Log = &log;
    port.Open();
    // The calendar steps while the wait's first read waits.
    const TSimulatedClocks clocks(line, GetParam().Seconds, 300);
    bool received = true;
    try {
        received = WaitForReply(link, 'A', WaitSeconds);
    } catch (const EComPort&) {
        ADD_FAILURE() << "the wait did not end by itself";
    }
    EXPECT_FALSE(received);
    EXPECT_EQ(line.NowMs, WaitSeconds * 1000) << "the wait took other than its seconds";
    EXPECT_EQ(line.Reads, WaitSeconds);
}

INSTANTIATE_TEST_SUITE_P(Steps, ClockStepTest,
                         testing::Values(TStepCase{"AnHourForward", 3600},
                                         TStepCase{"AnHourBack", -3600}),
                         kivo_test::RowName());

} // namespace
