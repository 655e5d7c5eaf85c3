// The page's server over real TCP connections on 127.0.0.1, fed the events by the test as the
// run would feed them: the event stream and its resumption, the statuses of bad requests, the
// limit on clients, and a client that reads nothing.
#include "HttpClient.h"
#include "NamedRow.h"

#include "web/StationState.h"
#include "web/WebServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What the server tells: the clients it dropped, its failures.
class TWebEventsSeen final : public TWebEvents {
public:
    void ClientDropped(const TClientDrop& drop) noexcept override {
        std::lock_guard lock(FMutex);
        FDropped.push_back(drop);
        FChanged.notify_all();
    }
    void Failed(const std::string& what) noexcept override {
        std::lock_guard lock(FMutex);
        FFailures.push_back(what);
    }
    bool AnyDropped() {
        std::lock_guard lock(FMutex);
        return !FDropped.empty();
    }
    // Waits until a client was dropped; its drop, or none after the time, a safety net only.
    std::optional<TClientDrop> AwaitDrop(std::chrono::milliseconds timeout = 60s) {
        std::unique_lock lock(FMutex);
        if (!FChanged.wait_for(lock, timeout, [this] { return !FDropped.empty(); }))
            return std::nullopt;
        return FDropped.front();
    }
    std::vector<std::string> Failures() {
        std::lock_guard lock(FMutex);
        return FFailures;
    }

private:
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::vector<TClientDrop> FDropped;
    std::vector<std::string> FFailures;
};

// A server on a free port of 127.0.0.1, serving from the start.
class TServer {
public:
    explicit TServer(TWebOptions options = {}) : Server(std::move(options), Seen) {
        Server.Start();
    }
    ~TServer() { EXPECT_TRUE(Seen.Failures().empty()) << Seen.Failures().front(); }
    std::uint16_t Port() const { return Server.Address().Port; }
    // Hands the server the run's next event, of about size bytes.
    void Event(std::size_t size = 0) {
        json event = {{"v", 3}, {"seq", ++Seq}, {"event", "tally"}, {"time", ""}};
        if (size > 0)
            event["padding"] = std::string(size, 'x');
        Server.EventLines().Line(Seq, event.dump());
    }
    json State() { return json::parse(HttpGet(Port(), "/api/state").Body); }

    TWebEventsSeen Seen;
    TWebServer Server;
    std::uint64_t Seq = 0;
};

// Starts following /events; extra: more header lines.
std::unique_ptr<THttpClient> Follow(std::uint16_t port, const std::string& target = "/events",
                                    const std::string& extra = "",
                                    std::optional<int> rcvbuf = std::nullopt) {
    auto client = std::make_unique<THttpClient>(port, rcvbuf);
    client->Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
    return client;
}

// Reads until the stream has count events.
std::vector<TSseEvent> AwaitEvents(THttpClient& client, std::size_t count) {
    client.ReadUntil([count](const std::string& text) { return SseEvents(text).size() >= count; });
    return SseEvents(client.Received());
}

std::vector<std::string> Ids(const std::vector<TSseEvent>& events) {
    std::vector<std::string> ids;
    for (const TSseEvent& event : events)
        ids.push_back(event.Id);
    return ids;
}

TEST(WebServerTest, EventsAreNumberedAndAReconnectResumesAfterTheLastOneHad) {
    TServer server;
    for (int i = 0; i < 3; ++i)
        server.Event();
    auto first = Follow(server.Port());
    ASSERT_EQ(Ids(AwaitEvents(*first, 3)), (std::vector<std::string>{"1", "2", "3"}));
    const THttpResponse head = ParseResponse(first->Received());
    EXPECT_EQ(head.Status, 200);
    EXPECT_EQ(head.Headers.at("content-type"), "text/event-stream");
    EXPECT_NE(first->Received().find("\r\n\r\nretry: "), std::string::npos);
    // Live: what comes later reaches the client that follows.
    server.Event();
    const std::vector<TSseEvent> events = AwaitEvents(*first, 4);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3].Id, "4");
    EXPECT_EQ(events[3].Event, "message");
    EXPECT_EQ(json::parse(events[3].Data)["seq"], 4);
    first->Close();

    server.Event();
    server.Event();
    auto again = Follow(server.Port(), "/events?after=1", "Last-Event-ID: 4\r\n");
    EXPECT_EQ(Ids(AwaitEvents(*again, 2)), (std::vector<std::string>{"5", "6"}));
    server.Event();
    EXPECT_EQ(Ids(AwaitEvents(*again, 3)), (std::vector<std::string>{"5", "6", "7"}));
}

TEST(WebServerTest, ClientPastTheEventsKeptIsToldOfTheGap) {
    TWebOptions options;
    options.EventBytes = 1000;
    TServer server(options);
    for (int i = 0; i < 20; ++i)
        server.Event(100);
    auto client = Follow(server.Port(), "/events?after=2");
    const std::vector<TSseEvent> events = AwaitEvents(*client, 2);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].Event, "gap");
    const json gap = json::parse(events[0].Data);
    EXPECT_EQ(gap["after"], 2);
    EXPECT_GT(gap["first"].get<int>(), 3);
    EXPECT_EQ(events[1].Id, std::to_string(gap["first"].get<int>()));
}

TEST(WebServerTest, NumberFromAnEarlierRunStartsAgainFromTheFirst) {
    TServer server;
    server.Event();
    server.Event();
    auto client = Follow(server.Port(), "/events", "Last-Event-ID: 50\r\n");
    const std::vector<TSseEvent> events = AwaitEvents(*client, 3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].Event, "reset");
    EXPECT_EQ(json::parse(events[0].Data), (json{{"after", 50}, {"last", 2}}));
    EXPECT_EQ(events[1].Id, "1");
    EXPECT_EQ(events[2].Id, "2");
}

TEST(WebServerTest, PageAndApiAreServedOnOneConnection) {
    TServer server;
    server.Event();
    THttpClient client(server.Port());
    client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /api/state HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(client.ReadUntil([](const std::string& text) {
        const std::size_t second = text.find("HTTP/1.1", 1);
        return second != std::string::npos && IsWholeResponse(text.substr(second));
    }));
    const THttpResponse page = ParseResponse(client.Received());
    EXPECT_EQ(page.Status, 200);
    EXPECT_EQ(page.Headers.at("content-type"), "text/html; charset=utf-8");
    const std::string rest = client.Received().substr(client.Received().find("HTTP/1.1", 1));
    EXPECT_EQ(json::parse(ParseResponse(rest).Body)["seq"], 1);
}

struct TBadRequest {
    const char* Name;
    std::string Raw;
    int Status;
};

using kivo_test::PrintTo;

class BadRequestTest : public testing::TestWithParam<TBadRequest> {};

TEST_P(BadRequestTest, IsAnsweredThenClosedAndChangesNothing) {
    const TBadRequest& c = GetParam();
    TServer server;
    server.Event();
    json before = server.State();
    THttpClient client(server.Port());
    client.Send(c.Raw);
    ASSERT_TRUE(client.ReadToEnd()) << client.Received();
    EXPECT_EQ(ParseResponse(client.Received()).Status, c.Status) << client.Received();
    json after = server.State();
    for (json* state : {&before, &after}) {
        state->erase("now");
        (*state)["totals"].erase("running_seconds");
        (*state)["totals"].erase("boards_per_hour");
    }
    EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BadRequestTest,
    testing::Values(
        TBadRequest{"Garbage", "HELLO\r\n\r\n", 400},
        TBadRequest{"NoVersion", "GET /\r\n\r\n", 400},
        TBadRequest{"BadHeader", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
        TBadRequest{"BadQuery", "GET /api/records?after=x HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        TBadRequest{"NoSuchPage", "GET /admin HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        TBadRequest{"Post", "POST /api/records HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}",
                    405},
        TBadRequest{"Delete", "DELETE /api/state HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        TBadRequest{"LargeBody",
                    "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" +
                        std::string(4096, 'x'),
                    413},
        TBadRequest{"LargeBodyOnGet", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n",
                    413},
        TBadRequest{
            "LargeHead",
            "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(20000, 'x') + "\r\n\r\n", 431},
        TBadRequest{"LongTarget", "GET /" + std::string(10000, 'a') + " HTTP/1.1\r\n\r\n", 431}),
    kivo_test::RowName());

// Sends a request on client and reads its whole answer.
bool Served(THttpClient& client, const std::string& target = "/api/state") {
    const std::size_t before = client.Received().size();
    client.Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return client.ReadUntil(
        [before](const std::string& text) { return IsWholeResponse(text.substr(before)); });
}

TEST(WebServerTest, ClientBeyondTheLimitIsAnswered503) {
    TWebOptions options;
    options.MaxClients = 64;
    TServer server(options);
    std::vector<std::unique_ptr<THttpClient>> clients;
    // Each answered, so each is counted, and each stays open.
    for (int i = 0; i < 64; ++i) {
        clients.push_back(std::make_unique<THttpClient>(server.Port()));
        ASSERT_TRUE(Served(*clients.back())) << "client " << i + 1;
    }
    THttpClient refused(server.Port());
    refused.Send("GET /api/state/events HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(refused.ReadToEnd());
    const THttpResponse response = ParseResponse(refused.Received());
    EXPECT_EQ(response.Status, 503);
    EXPECT_EQ(response.Headers.at("retry-after"), "5");
    // The page itself is served beyond the limit, so that it can say why it does not follow.
    THttpClient visitor(server.Port());
    visitor.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(visitor.ReadToEnd());
    EXPECT_EQ(ParseResponse(visitor.Received()).Status, 200);
    // Those connected go on being served.
    THttpClient& first = *clients.front();
    const std::size_t answered = first.Received().size();
    EXPECT_TRUE(Served(first));
    const json state = json::parse(ParseResponse(first.Received().substr(answered)).Body);
    EXPECT_EQ(state["page"]["clients"], 64);
}

struct TIdleCase {
    const char* Name;
    std::chrono::milliseconds Grace;
    bool NewcomerServed; // else answered 503
};

class IdleConnectionTest : public testing::TestWithParam<TIdleCase> {};

// Connections that never asked for anything (a browser's spare ones) give their places to a
// newcomer once they have waited the grace; the oldest goes first.
TEST_P(IdleConnectionTest, GivesItsPlaceToANewcomer) {
    const TIdleCase& c = GetParam();
    TWebOptions options;
    options.MaxClients = 4;
    options.IdleGrace = c.Grace;
    TServer server(options);
    std::vector<std::unique_ptr<THttpClient>> idle;
    for (int i = 0; i < 4; ++i)
        idle.push_back(std::make_unique<THttpClient>(server.Port()));
    THttpClient newcomer(server.Port());
    newcomer.Send("GET /api/state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(newcomer.ReadToEnd());
    const THttpResponse response = ParseResponse(newcomer.Received());
    EXPECT_EQ(response.Status, c.NewcomerServed ? 200 : 503) << newcomer.Received();
    if (c.NewcomerServed) {
        EXPECT_TRUE(idle.front()->ReadToEnd()) << "the oldest idle connection is closed";
        EXPECT_EQ(idle.front()->Received(), "") << "and answered nothing";
        EXPECT_EQ(json::parse(response.Body)["page"]["clients"], 4);
    } else {
        // Those that waited less are kept: the first is served still.
        EXPECT_TRUE(Served(*idle.front()));
        EXPECT_EQ(ParseResponse(idle.front()->Received()).Status, 200);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, IdleConnectionTest,
                         testing::Values(TIdleCase{"WaitedTheGrace", std::chrono::milliseconds(0),
                                                   true},
                                         TIdleCase{"WithinTheGrace", std::chrono::hours(1), false}),
                         kivo_test::RowName());

// A stream's client is never taken for idle: it asked for the stream.
TEST(WebServerTest, StreamsKeepTheirPlaces) {
    TWebOptions options;
    options.MaxClients = 2;
    options.IdleGrace = std::chrono::milliseconds(0);
    TServer server(options);
    auto first = Follow(server.Port(), "/api/state/events");
    auto second = Follow(server.Port(), "/events");
    ASSERT_EQ(AwaitEvents(*first, 1).size(), 1u);
    server.Event();
    ASSERT_EQ(AwaitEvents(*second, 1).size(), 1u);
    THttpClient newcomer(server.Port());
    newcomer.Send("GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(newcomer.ReadToEnd());
    EXPECT_EQ(ParseResponse(newcomer.Received()).Status, 503);
    server.Event();
    EXPECT_EQ(Ids(AwaitEvents(*second, 2)), (std::vector<std::string>{"1", "2"}));
}

// Its going is seen when it closes, not at the next write (a heartbeat an hour away here).
TEST(WebServerTest, FollowerThatLeavesFreesItsPlaceAtOnce) {
    TWebOptions options;
    options.MaxClients = 2;
    options.Heartbeat = std::chrono::hours(1);
    TServer server(options);
    auto page = Follow(server.Port(), "/api/state/events");
    ASSERT_EQ(AwaitEvents(*page, 1).size(), 1u);
    EXPECT_EQ(server.State()["page"]["streams"], 1);
    page->Close();
    const auto until = std::chrono::steady_clock::now() + 30s; // a safety net only
    int streams = 1;
    while (streams != 0 && std::chrono::steady_clock::now() < until)
        streams = server.State()["page"]["streams"];
    EXPECT_EQ(streams, 0);
}

TEST(WebServerTest, StateStreamGivesTheSnapshotThenChangesThenHeartbeats) {
    TWebOptions options;
    options.Heartbeat = std::chrono::milliseconds(50);
    TServer server(options);
    server.Server.EventLines().Line(
        ++server.Seq, R"({"v":3,"seq":1,"event":"port-watched","time":"","port":"dev0"})");
    auto page = Follow(server.Port(), "/api/state/events");
    std::vector<TSseEvent> events = AwaitEvents(*page, 1);
    ASSERT_EQ(events[0].Event, "state");
    EXPECT_EQ(events[0].Id, "1");
    const json snapshot = json::parse(events[0].Data);
    EXPECT_EQ(snapshot["ports"][0]["port"], "dev0");
    EXPECT_EQ(snapshot["page"]["heartbeat_seconds"], 0.05);
    EXPECT_EQ(snapshot["page"]["streams"], 1);
    server.Server.EventLines().Line(
        ++server.Seq, R"({"v":3,"seq":2,"event":"listening","time":"","port":"dev0"})");
    page->ReadUntil([](const std::string& text) {
        for (const TSseEvent& event : SseEvents(text))
            if (event.Event == "change")
                return true;
        return false;
    });
    events = SseEvents(page->Received());
    const auto change = std::find_if(events.begin(), events.end(),
                                     [](const TSseEvent& e) { return e.Event == "change"; });
    ASSERT_NE(change, events.end());
    EXPECT_EQ(change->Id, "2");
    const json changed = json::parse(change->Data);
    ASSERT_EQ(changed["ports"].size(), 1u);
    EXPECT_EQ(changed["ports"][0]["state"], "listening");
    // Nothing more happens: heartbeats come, each with the station's time.
    page->ReadUntil([](const std::string& text) {
        int beats = 0;
        for (const TSseEvent& event : SseEvents(text))
            beats += event.Event == "heartbeat";
        return beats >= 2;
    });
    const std::vector<TSseEvent> last = SseEvents(page->Received());
    ASSERT_EQ(last.back().Event, "heartbeat");
    EXPECT_EQ(json::parse(last.back().Data)["seq"], 2);
    EXPECT_TRUE(EventTimeSeconds(json::parse(last.back().Data)["now"]));
}

struct TBufferCase {
    const char* Name;
    std::size_t ClientBuffer;
};

class ReadsNothingTest : public testing::TestWithParam<TBufferCase> {};

// A client that reads nothing is dropped once what waits for it passes its buffer: what the
// system's buffers take for it is small beside that, so it never holds much more.
TEST_P(ReadsNothingTest, IsDroppedOnceItsBufferIsFull) {
    TWebOptions options;
    options.ClientBuffer = GetParam().ClientBuffer;
    options.EventBytes = 2 * options.ClientBuffer;
    TServer server(options);
    // A receive window of a few kilobytes, and nothing read from it.
    const int window = 4096;
    auto stuck = Follow(server.Port(), "/events", "", window);
    // Every event is taken at once, the stuck client or not; the loop ends once it is dropped.
    const std::size_t bound = 64 * 1024 * 1024;
    std::size_t handed = 0;
    while (!server.Seen.AnyDropped() && handed < bound) {
        server.Event(1000);
        handed += 1000;
    }
    const auto drop = server.Seen.AwaitDrop(0s);
    ASSERT_TRUE(drop) << handed << " bytes of events handed over";
    EXPECT_EQ(drop->Why, TClientDrop::FellBehind);
    EXPECT_GT(drop->Behind, options.ClientBuffer);
    EXPECT_EQ(server.State()["page"]["dropped"], 1);
    // What was written to it before it was dropped comes to it still: what the system held.
    ASSERT_TRUE(stuck->ReadToEnd());
    EXPECT_LE(stuck->Received().size(), options.ClientBuffer / 2 + 4 * window);
    // Others are served as before, with the last events.
    auto other = Follow(server.Port(), "/events?after=" + std::to_string(server.Seq - 1));
    EXPECT_EQ(Ids(AwaitEvents(*other, 1)), (std::vector<std::string>{std::to_string(server.Seq)}));
}

INSTANTIATE_TEST_SUITE_P(Rows, ReadsNothingTest,
                         testing::Values(TBufferCase{"Smallest", 16 * 1024},
                                         TBufferCase{"TheDefault", TWebOptions().ClientBuffer}),
                         kivo_test::RowName());

// Events too few to fill its buffer: the write that waits for it ends it, and that is a drop too.
TEST(WebServerTest, ClientThatTakesNothingIsDroppedWhenItsWriteTimesOut) {
    TWebOptions options;
    options.ClientBuffer = 64 * 1024 * 1024;
    options.EventBytes = 64 * 1024 * 1024;
    options.WriteTimeout = std::chrono::milliseconds(300);
    TServer server(options);
    auto stuck = Follow(server.Port(), "/events", "", 4096);
    ASSERT_TRUE(stuck->ReadUntil([](const std::string& text) { return !text.empty(); }));
    // More than the system's buffers hold, far less than the client's.
    for (int i = 0; i < 1000; ++i)
        server.Event(1000);
    const auto drop = server.Seen.AwaitDrop();
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->Why, TClientDrop::TookNothing);
    EXPECT_EQ(drop->Waited, std::chrono::milliseconds(300));
    EXPECT_EQ(server.State()["page"]["dropped"], 1);
}

TEST(WebServerTest, FinishLetsTheFollowersHaveTheLastEvents) {
    TServer server;
    auto client = Follow(server.Port());
    server.Event();
    ASSERT_EQ(AwaitEvents(*client, 1).size(), 1u);
    server.Event();
    server.Event();
    auto finished = std::async(std::launch::async, [&] { server.Server.Finish(30s); });
    EXPECT_TRUE(client->ReadToEnd());
    finished.get();
    EXPECT_EQ(Ids(SseEvents(client->Received())), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(WebServerTest, AddressInUseIsRefusedAtOnce) {
    TWebEventsSeen seen;
    TWebServer first({}, seen);
    TWebOptions options;
    options.Address.Port = first.Address().Port;
    EXPECT_THROW(TWebServer(options, seen), std::system_error);
}

} // namespace
