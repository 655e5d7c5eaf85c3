#include "EventFeed.h"

#include <algorithm>

TEventFeed::TEventFeed(std::size_t maxBytes) : FMaxBytes(maxBytes) {
}

std::uint64_t TEventFeed::BytesBefore(const TKept& kept) const {
    return kept.End - kept.Entry.Json->size();
}

std::deque<TEventFeed::TKept>::const_iterator TEventFeed::FirstAfter(std::uint64_t seq) const {
    return std::upper_bound(FLines.begin(), FLines.end(), seq,
                            [](std::uint64_t s, const TKept& kept) { return s < kept.Entry.Seq; });
}

void TEventFeed::Line(std::uint64_t seq, const std::string& json) noexcept {
    try {
        auto line = std::make_shared<const std::string>(json);
        {
            std::lock_guard lock(FMutex);
            FTotal += line->size();
            FLines.push_back({{seq, std::move(line)}, FTotal});
            while (FLines.size() > 1 && FTotal - BytesBefore(FLines[1]) > FMaxBytes)
                FLines.pop_front();
        }
        if (FWake)
            FWake();
    } catch (const std::exception&) {
        // Out of memory: the page misses the line, and says so to a client that asks for it.
    }
}

TEventFeed::TSlice TEventFeed::After(std::uint64_t seq, std::size_t maxBytes) const {
    TSlice slice;
    std::lock_guard lock(FMutex);
    if (FLines.empty() || FLines.back().Entry.Seq <= seq)
        return slice;
    slice.Missed = FLines.front().Entry.Seq > seq + 1;
    std::size_t bytes = 0;
    for (auto it = FirstAfter(seq); it != FLines.end() && (slice.Lines.empty() || bytes < maxBytes);
         ++it) {
        bytes += it->Entry.Json->size();
        slice.Lines.push_back(it->Entry);
    }
    return slice;
}

std::size_t TEventFeed::BytesAfter(std::uint64_t seq) const {
    std::lock_guard lock(FMutex);
    if (FLines.empty() || FLines.back().Entry.Seq <= seq)
        return 0;
    return static_cast<std::size_t>(FTotal - BytesBefore(*FirstAfter(seq)));
}

std::uint64_t TEventFeed::Last() const {
    std::lock_guard lock(FMutex);
    return FLines.empty() ? 0 : FLines.back().Entry.Seq;
}
