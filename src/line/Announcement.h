// Tells a bootloader's announcement from the other bytes on a line. A bootloader says "A" alone,
// once or every 100 ms until it is answered; a running application's text may hold an "A" too
// ("APP v1 READY"), and a loader that took that for an announcement would send "Q" into the
// application. So an announcement is an "A" that stands alone: apart from other "A"s, no byte
// comes just before or just after it, within a guard of a few character times at the line's
// rate (never less than a few milliseconds: USB adapters hand bytes on in packets).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

class TAnnouncementRule {
public:
    using TClock = std::chrono::steady_clock;

    static constexpr int GuardCharacters = 4; // character times around a lone "A"
    static constexpr auto MinGuard = std::chrono::milliseconds(20);

    // The rule for a line of bitsPerSecond (10 bits a character).
    explicit TAnnouncementRule(long bitsPerSecond);

    // How near another byte may come to an "A" for the "A" still to stand alone.
    TClock::duration Guard() const noexcept { return FGuard; }
    // count bytes read from the line at at.
    void Heard(const std::uint8_t* bytes, std::size_t count, TClock::time_point at);
    // Whether an "A" has stood alone by now: no other byte within the guard before it, and the
    // guard after it has passed without one.
    bool Announced(TClock::time_point now) const;
    // When the "A" heard last will have stood alone long enough, if no other byte comes; none
    // when no "A" is waiting for that.
    std::optional<TClock::time_point> Due() const;

private:
    TClock::duration FGuard;
    std::optional<TClock::time_point> FLastOther; // the last byte that was not "A"
    std::optional<TClock::time_point> FCandidate; // the last "A" with no other byte before it
};
