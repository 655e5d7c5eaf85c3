// What the page's streams send, without a socket: the state stream's snapshot, its changes and
// heartbeats, the event stream's reset and gap.
#include "HttpClient.h"

#include "web/Streams.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

std::string PortEvent(const std::string& event, const std::string& port) {
    return json{{"v", 3}, {"event", event}, {"time", "2026-12-15T09:30:00.125Z"}, {"port", port}}
        .dump();
}

// The events of text, which must be whole.
std::vector<TSseEvent> Events(const std::string& text) {
    // An event is complete only with the blank line after it, so a text that breaks off earlier is
    // a failure here.
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n") << text;
    return SseEvents(text);
}

class StateStreamTest : public testing::Test {
protected:
    StateStreamTest() {
        // Numbers 1 to 3 leave the state at 3, the id and cursor that the tests below expect from
        // an opening.
        State.Fold(1, R"({"v":3,"event":"run-started","time":"2026-12-15T09:30:00.125Z"})");
        State.Fold(2, PortEvent("port-watched", "dev0"));
        State.Fold(3, PortEvent("port-watched", "dev1"));
    }
    TStationState State;
    const TStateStream::TClock::time_point Now =
        std::chrono::sys_days(std::chrono::year(2026) / 12 / 15); // 2026-12-15T00:00:00.000Z
    // Stream is made before the constructor's body folds anything, so what it sends must come from
    // State as it is at the call. The fixed Now makes a snapshot taken by a test equal to the one
    // the stream sends.
    TStateStream Stream{State, [this] { return State.Snapshot(Now); },
                        std::chrono::milliseconds(250), [this] { return Now; }};
};

TEST_F(StateStreamTest, OpensWithTheWholeSnapshot) {
    std::uint64_t cursor = 40; // from a client of an earlier run: it counts for nothing
    const std::vector<TSseEvent> events = Events(Stream.Opening(cursor));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Event, "state");
    EXPECT_EQ(events[0].Id, "3");
    EXPECT_EQ(json::parse(events[0].Data), json::parse(State.Snapshot(Now).dump()));
    EXPECT_EQ(cursor, 3u);
    EXPECT_FALSE(Stream.HasNews(cursor));
}

TEST_F(StateStreamTest, ChangesHoldTheTilesThatChangedSince) {
    std::uint64_t cursor = 0;
    // Called for the cursor alone, which it moves from 0 to 3; the changes below count from there.
    Stream.Opening(cursor);
    // Event 4 concerns dev1 and event 5 only the totals. dev0 last changed at 2, before the
    // cursor's 3, so ports must hold a single tile.
    State.Fold(4, PortEvent("listening", "dev1"));
    State.Fold(5, R"({"v":3,"event":"tally","confirmed":2})");
    ASSERT_TRUE(Stream.HasNews(cursor));
    const auto [text, end] = Stream.Next(cursor, 1 << 16);
    EXPECT_EQ(end, 5u);
    const std::vector<TSseEvent> events = Events(*text);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Event, "change");
    EXPECT_EQ(events[0].Id, "5");
    const json change = json::parse(events[0].Data);
    EXPECT_EQ(change, json::parse(State.Changes(3, Now).dump()));
    ASSERT_EQ(change["ports"].size(), 1u);
    EXPECT_EQ(change["ports"][0]["port"], "dev1");
    EXPECT_EQ(change["totals"]["confirmed"], 2);
    // Made once for every client at the same place.
    EXPECT_EQ(Stream.Next(cursor, 1 << 16).first, text);
    EXPECT_FALSE(Stream.HasNews(end));
    EXPECT_EQ(Stream.Behind(0), 0u) << "a change holds the state as it is: nothing piles up";
}

TEST_F(StateStreamTest, HeartbeatIsAnEventThePageSees) {
    EXPECT_EQ(Stream.HeartbeatEvery(), std::chrono::milliseconds(250));
    const std::vector<TSseEvent> events = Events(Stream.Heartbeat());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Event, "heartbeat");
    EXPECT_EQ(events[0].Id, "") << "it moves no client's place";
    // seq is the last event folded; now comes from the clock handed to Stream, midnight, and not
    // from the 09:30 of the events.
    EXPECT_EQ(json::parse(events[0].Data), (json{{"seq", 3}, {"now", "2026-12-15T00:00:00.000Z"}}));
}

TEST(EventStreamTest, NumberPastTheLastIsAResetAndBeginsAgain) {
    TEventFeed feed(1 << 20);
    feed.Line(1, R"({"seq":1})");
    feed.Line(2, R"({"seq":2})");
    TEventStream stream(feed);
    // A cursor equal to the feed's last number is a client that is up to date: it gets no text and
    // keeps its place.
    std::uint64_t cursor = 2;
    EXPECT_EQ(stream.Opening(cursor), "");
    EXPECT_EQ(cursor, 2u);
    // 9 lies past the last number, 2, so the client is sent the reset and its cursor goes to 0,
    // which makes Next begin at event 1.
    cursor = 9;
    const std::vector<TSseEvent> reset = Events(stream.Opening(cursor));
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_EQ(reset[0].Event, "reset");
    EXPECT_EQ(json::parse(reset[0].Data), (json{{"after", 9}, {"last", 2}}));
    EXPECT_EQ(cursor, 0u);
    const auto [text, end] = stream.Next(cursor, 1 << 16);
    EXPECT_EQ(*text, "id: 1\ndata: {\"seq\":1}\n\nid: 2\ndata: {\"seq\":2}\n\n");
    EXPECT_EQ(end, 2u);
    EXPECT_EQ(stream.Behind(0), feed.BytesAfter(0));
    EXPECT_EQ(stream.Heartbeat().front(), ':') << "a comment, as /events always had";
}

} // namespace
