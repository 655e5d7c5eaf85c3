#include "Reconnect.h"

#include <algorithm>

TReconnect::TStep TReconnect::Failed(TClock::time_point now) {
    TStep step;
    step.NewOutage = !FOutageSince.has_value();
    if (step.NewOutage)
        FOutageSince = now;
    // Doubled at each failure up to the longest, then each spread over 80 % to 100 % of it
    // (xorshift32: any spread will do, the same seed giving the same one).
    const auto doubled = FirstDelay * (1LL << std::min(FFailures, 5));
    const auto base = std::min<std::chrono::milliseconds>(doubled, LongestDelay);
    ++FFailures;
    FRandom ^= FRandom << 13;
    FRandom ^= FRandom >> 17;
    FRandom ^= FRandom << 5;
    step.Delay = base - base * (FRandom % 201) / 1000;
    return step;
}

std::optional<TReconnect::TClock::duration> TReconnect::Connected(TClock::time_point now) {
    FFailures = 0;
    if (!FOutageSince)
        return std::nullopt;
    const TClock::duration lasted = now - *FOutageSince;
    FOutageSince.reset();
    return lasted;
}
