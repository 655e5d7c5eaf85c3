// The run's events as the station's page keeps them: the latest lines, numbered, for the clients
// that follow them, and for a client that comes back to pick up where it was.
#pragma once

#include "line/Events.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TEventFeed final : public TEventLines {
public:
    struct TEntry {
        std::uint64_t Seq = 0;
        std::shared_ptr<const std::string> Json;
    };
    struct TSlice {
        std::vector<TEntry> Lines; // oldest first
        // Lines after the number asked for are held no longer: Lines begins later than asked.
        bool Missed = false;
    };

    // Keeps the latest lines up to maxBytes in all, and at least the last one.
    explicit TEventFeed(std::size_t maxBytes);

    // Called after each line is kept, on the thread that hands the line over (under the run's
    // events' lock): it must return at once. Set before the first line.
    void SetWake(std::function<void()> wake) { FWake = std::move(wake); }

    // Keeps the line: one allocation and a lock held for a copy, never a wait for a client.
    void Line(std::uint64_t seq, const std::string& json) noexcept override;

    // The lines after seq, up to about maxBytes of them (one at least, when there is one).
    TSlice After(std::uint64_t seq, std::size_t maxBytes) const;
    // Bytes of the lines after seq: how far behind a client that has had seq is.
    std::size_t BytesAfter(std::uint64_t seq) const;
    // The number of the last line, 0 before the first.
    std::uint64_t Last() const;

private:
    struct TKept {
        TEntry Entry;
        std::uint64_t End = 0; // bytes of every line up to this one's end, since the first
    };
    std::uint64_t BytesBefore(const TKept& kept) const;
    // The first line kept whose number is above seq; under FMutex.
    std::deque<TKept>::const_iterator FirstAfter(std::uint64_t seq) const;

    const std::size_t FMaxBytes;
    std::function<void()> FWake;
    mutable std::mutex FMutex;
    std::deque<TKept> FLines;
    std::uint64_t FTotal = 0; // bytes of every line so far
};
