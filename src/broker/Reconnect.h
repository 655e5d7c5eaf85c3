// When a client of the broker tries again, and what it tells of it: back-off from about a
// second to about half a minute, each wait spread a little so that the stations of a line do not
// all come back in the same instant, and one line per outage rather than one per try.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

class TReconnect {
public:
    using TClock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds FirstDelay{1000};
    static constexpr std::chrono::milliseconds LongestDelay{30000};

    // seed spreads the waits: a station's own number, so that two stations differ.
    explicit TReconnect(std::uint32_t seed) : FRandom(seed == 0 ? 1 : seed) {}

    struct TStep {
        std::chrono::milliseconds Delay{0}; // before the next try
        bool NewOutage = false;             // the first failure since the last connection
    };
    // A try failed at now.
    TStep Failed(TClock::time_point now);
    // A try connected at now: how long the outage it ends lasted; none after no outage.
    std::optional<TClock::duration> Connected(TClock::time_point now);

private:
    int FFailures = 0;
    std::optional<TClock::time_point> FOutageSince;
    std::uint32_t FRandom;
};
