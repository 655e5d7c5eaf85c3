#include "Announcement.h"

#include "link/Protocol.h"

#include <algorithm>

namespace {

constexpr long BitsPerCharacter = 10; // start bit, 8 data bits, stop bit

} // namespace

TAnnouncementRule::TAnnouncementRule(long bitsPerSecond)
    : FGuard(std::max<TClock::duration>(
          MinGuard, std::chrono::duration_cast<TClock::duration>(
                        std::chrono::nanoseconds(1'000'000'000LL * BitsPerCharacter *
                                                 GuardCharacters / std::max(bitsPerSecond, 1L))))) {
}

void TAnnouncementRule::Heard(const std::uint8_t* bytes, std::size_t count, TClock::time_point at) {
    for (std::size_t i = 0; i < count; ++i) {
        if (bytes[i] == Protocol::Announce) {
            if (!FLastOther || at - *FLastOther > FGuard)
                FCandidate = at;
            continue;
        }
        FLastOther = at;
        if (FCandidate && at - *FCandidate <= FGuard)
            FCandidate.reset();
    }
}

bool TAnnouncementRule::Announced(TClock::time_point now) const {
    return FCandidate && now - *FCandidate > FGuard;
}

std::optional<TAnnouncementRule::TClock::time_point> TAnnouncementRule::Due() const {
    if (!FCandidate)
        return std::nullopt;
    return *FCandidate + FGuard + std::chrono::milliseconds(1);
}
