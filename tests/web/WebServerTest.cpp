// The page's server over real TCP connections on 127.0.0.1, fed the events by the test as the
// run would feed them: the event stream and its resumption, the statuses of bad requests, the
// limit on clients, and a client that reads nothing.
#include "HttpClient.h"
#include "NamedRow.h"

#include "web/WebServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
    void ClientDropped(const std::string& peer, std::size_t) noexcept override {
        std::lock_guard lock(FMutex);
        FDropped.push_back(peer);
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
    std::vector<std::string> Failures() {
        std::lock_guard lock(FMutex);
        return FFailures;
    }

private:
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::vector<std::string> FDropped;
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

TEST(WebServerTest, ClientBeyondTheLimitIsAnswered503) {
    TWebOptions options;
    options.MaxClients = 64;
    TServer server(options);
    std::vector<std::unique_ptr<THttpClient>> clients;
    const auto served = [](THttpClient& client) {
        const std::size_t before = client.Received().size();
        client.Send("GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n");
        return client.ReadUntil(
            [before](const std::string& text) { return IsWholeResponse(text.substr(before)); });
    };
    // Each answered, so each is counted, and each stays open.
    for (int i = 0; i < 64; ++i) {
        clients.push_back(std::make_unique<THttpClient>(server.Port()));
        ASSERT_TRUE(served(*clients.back())) << "client " << i + 1;
    }
    THttpClient refused(server.Port());
    ASSERT_TRUE(refused.ReadToEnd());
    const THttpResponse response = ParseResponse(refused.Received());
    EXPECT_EQ(response.Status, 503);
    EXPECT_EQ(response.Headers.at("retry-after"), "10");
    // Those connected go on being served.
    THttpClient& first = *clients.front();
    const std::size_t answered = first.Received().size();
    EXPECT_TRUE(served(first));
    const json state = json::parse(ParseResponse(first.Received().substr(answered)).Body);
    EXPECT_EQ(state["page"]["clients"], 64);
}

TEST(WebServerTest, ClientThatReadsNothingIsDroppedOnceItsBufferIsFull) {
    TWebOptions options;
    options.ClientBuffer = 16 * 1024;
    TServer server(options);
    // A receive window of a few kilobytes, and nothing read from it.
    auto stuck = Follow(server.Port(), "/events", "", 4096);
    // Every event is taken at once, the stuck client or not; the loop ends once it is dropped.
    const std::size_t bound = 64 * 1024 * 1024;
    std::size_t handed = 0;
    while (!server.Seen.AnyDropped() && handed < bound) {
        server.Event(1000);
        handed += 1000;
    }
    ASSERT_TRUE(server.Seen.AnyDropped()) << handed << " bytes of events handed over";
    EXPECT_EQ(server.State()["page"]["dropped"], 1);
    // Others are served as before, with the last events.
    auto other = Follow(server.Port(), "/events?after=" + std::to_string(server.Seq - 1));
    EXPECT_EQ(Ids(AwaitEvents(*other, 1)), (std::vector<std::string>{std::to_string(server.Seq)}));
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
