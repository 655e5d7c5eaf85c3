// What a client following one of the page's streams is sent, as Server-Sent Events' text: the
// run's events (/events) or the fold's snapshot and its changes (/api/state/events). The server
// keeps a cursor per client and asks for the text after it; none of this touches a socket.
#pragma once

#include "EventFeed.h"
#include "StationState.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TStreamSource {
public:
    virtual ~TStreamSource() = default;
    // What the stream begins with for a client that asked to start after cursor; moves the
    // cursor past it.
    virtual std::string Opening(std::uint64_t& cursor) = 0;
    // Whether there is more for a client at cursor.
    virtual bool HasNews(std::uint64_t cursor) const = 0;
    // The text for a client at cursor, of about maxBytes at most, and the cursor after it; made
    // once for all the clients at the same place. Only when HasNews(cursor).
    virtual std::pair<std::shared_ptr<const std::string>, std::uint64_t>
    Next(std::uint64_t cursor, std::size_t maxBytes) = 0;
    // The bytes that wait for a client at cursor: what it holds the server to.
    virtual std::size_t Behind(std::uint64_t cursor) const = 0;
    // What a stream that has had nothing for HeartbeatEvery() is sent.
    virtual std::string Heartbeat() const = 0;
    virtual std::chrono::milliseconds HeartbeatEvery() const = 0;
};

// /events: the events after the client's number, with a gap or reset said where they begin.
class TEventStream final : public TStreamSource {
public:
    explicit TEventStream(const TEventFeed& feed) : FFeed(feed) {}
    std::string Opening(std::uint64_t& cursor) override;
    bool HasNews(std::uint64_t cursor) const override { return FFeed.Last() > cursor; }
    std::pair<std::shared_ptr<const std::string>, std::uint64_t>
    Next(std::uint64_t cursor, std::size_t maxBytes) override;
    std::size_t Behind(std::uint64_t cursor) const override { return FFeed.BytesAfter(cursor); }
    // A comment: it keeps proxies from closing the stream and finds clients that are gone.
    std::string Heartbeat() const override { return ": keep-alive\n\n"; }
    std::chrono::milliseconds HeartbeatEvery() const override { return std::chrono::seconds(15); }

private:
    const TEventFeed& FFeed;
    struct TBatch {
        std::uint64_t After = 0, Last = 0, End = 0; // after, the feed's last, the batch's last
        std::shared_ptr<const std::string> Text;
    } FLast;
};

// /api/state/events, what the page draws: "state", the whole snapshot, at the start; then
// "change", the tiles that changed since the client's last; "heartbeat" when nothing changed
// for a while, so that the page sees a stream that stalls.
class TStateStream final : public TStreamSource {
public:
    using TClock = std::chrono::system_clock;
    // snapshot: the document of /api/state, as it is now.
    TStateStream(
        const TStationState& state, std::function<nlohmann::ordered_json()> snapshot,
        std::chrono::milliseconds heartbeat,
        std::function<TClock::time_point()> now = [] { return TClock::now(); });
    std::string Opening(std::uint64_t& cursor) override;
    bool HasNews(std::uint64_t cursor) const override { return FState.Seq() > cursor; }
    std::pair<std::shared_ptr<const std::string>, std::uint64_t>
    Next(std::uint64_t cursor, std::size_t maxBytes) override;
    // A change holds the state as it is, however much happened: nothing piles up.
    std::size_t Behind(std::uint64_t) const override { return 0; }
    std::string Heartbeat() const override;
    std::chrono::milliseconds HeartbeatEvery() const override { return FHeartbeat; }

private:
    const TStationState& FState;
    std::function<nlohmann::ordered_json()> FSnapshot;
    std::chrono::milliseconds FHeartbeat;
    std::function<TClock::time_point()> FNow;
    struct TChange {
        std::uint64_t After = 0, Seq = 0;
        std::shared_ptr<const std::string> Text;
    } FLast;
};
