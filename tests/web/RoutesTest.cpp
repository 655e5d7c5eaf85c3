// What the page answers, without the network (Route): its files, the API's documents, the start
// of an event stream, and the errors, each of which changes nothing.
#include "NamedRow.h"

#include "web/Routes.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// A small station for each test: state folded up to event 2 with one port listening, and three
// record lines, the second of which isn't valid JSON. GoogleTest builds a new fixture for each
// test, so none sees another's changes.
class RoutesTest : public testing::Test {
protected:
    RoutesTest() {
        State.Fold(1, R"({"v":3,"seq":1,"event":"run-started","time":"2026-12-15T09:30:00.125Z",
                          "image":"fw.kbf"})");
        State.Fold(2, R"({"v":3,"seq":2,"event":"listening","port":"ttyUSB0"})");
        Records.Line(R"({"v":1,"port":"ttyUSB0","outcome":"confirmed"})");
        Records.Line("torn {\"v\":1,");
        Records.Line(R"({"v":1,"port":"ttyUSB1","outcome":"no-ready"})");
    }
    // Calls Route directly with a request made of method, target and the Last-Event-ID header, if
    // any. The last braces are the server's counts, in order: clients, most clients, streams,
    // dropped, and seconds between heartbeats.
    TReply Get(const std::string& target, std::optional<std::string> lastEventId = {},
               const std::string& method = "GET") {
        return Route({method, target, std::move(lastEventId)},
                     {State, Records, {3, 64, 2, 1, 5.0}});
    }

    TStationState State;
    TMemoryRecords Records{100};
};

// Looking for "://" catches an absolute address anywhere in the text, comments included, so even a
// link written in one of these files fails the test.
TEST_F(RoutesTest, PageFilesAreServedWithTheirTypes) {
    const TReply page = Get("/");
    EXPECT_EQ(page.Status, 200);
    EXPECT_EQ(page.ContentType, "text/html; charset=utf-8");
    EXPECT_NE(page.Body.find("<script src=\"station.js\""), std::string::npos);
    EXPECT_EQ(Get("/station.js").ContentType, "text/javascript; charset=utf-8");
    EXPECT_EQ(Get("/station.css").ContentType, "text/css; charset=utf-8");
    EXPECT_EQ(Get("/icon.svg").ContentType, "image/svg+xml");
    // Everything the page loads is the station's own: nothing from another host.
    for (const char* file : {"/", "/station.js", "/station.css"})
        EXPECT_EQ(Get(file).Body.find("://"), std::string::npos) << file;
}

// The query is ignored here. The document is the folded state plus a page object, which is
// compared whole: a key added to it or removed from it must be changed here as well.
TEST_F(RoutesTest, StateIsTheFoldWithTheServersCounts) {
    const TReply reply = Get("/api/state?anything=1");
    ASSERT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.ContentType, "application/json");
    const json state = json::parse(reply.Body);
    EXPECT_EQ(state["seq"], 2);
    EXPECT_EQ(state["run"]["image"], "fw.kbf");
    EXPECT_EQ(state["ports"][0]["state"], "listening");
    EXPECT_EQ(state["page"], (json{{"clients", 3},
                                   {"max_clients", 64},
                                   {"streams", 2},
                                   {"dropped", 1},
                                   {"heartbeat_seconds", 5.0}}));
}

// Follows a client through three records, two at a time. The first page ends at 2 with more to
// come, and after=2 gives the third and more false. after=3 gives no records, yet next stays 3, so
// a client that stores next each time keeps its place.
TEST_F(RoutesTest, RecordsComeWithTheirNumbersAndTheCursor) {
    const json first = json::parse(Get("/api/records?limit=2").Body);
    ASSERT_EQ(first["records"].size(), 2u);
    EXPECT_EQ(first["records"][0]["seq"], 1);
    EXPECT_EQ(first["records"][0]["record"]["outcome"], "confirmed");
    // The torn line still takes its number, with null for a record, so the cursor moves past it
    // and the client can tell that something was there.
    EXPECT_TRUE(first["records"][1]["record"].is_null()); // a torn line
    EXPECT_EQ(first["next"], 2);
    EXPECT_EQ(first["last"], 3);
    EXPECT_EQ(first["more"], true);
    const json rest = json::parse(Get("/api/records?after=2&limit=2").Body);
    ASSERT_EQ(rest["records"].size(), 1u);
    EXPECT_EQ(rest["records"][0]["record"]["port"], "ttyUSB1");
    EXPECT_EQ(rest["next"], 3);
    EXPECT_EQ(rest["more"], false);
    const json none = json::parse(Get("/api/records?after=3").Body);
    EXPECT_TRUE(none["records"].empty());
    EXPECT_EQ(none["next"], 3);
}

// A collector's cursor from a record that is there no longer (moved aside, and the station
// started again on a new file) is told so, and the lines come again from the first.
TEST_F(RoutesTest, RecordsAfterTheLastLineSayTheyStartedAgain) {
    // 34 is beyond the last line, 3, so the reply names the cursor it was given and the range
    // there is, then serves from the first line. With limit=2, next is 2: the client goes on from
    // there in the new numbering.
    const json page = json::parse(Get("/api/records?after=34&limit=2").Body);
    EXPECT_EQ(page["reset"], (json{{"after", 34}, {"first", 1}, {"last", 3}}));
    ASSERT_EQ(page["records"].size(), 2u);
    EXPECT_EQ(page["records"][0]["seq"], 1);
    EXPECT_EQ(page["next"], 2);
    EXPECT_EQ(page["more"], true);
    // A cursor at the last line or before it is no reset.
    EXPECT_FALSE(json::parse(Get("/api/records?after=3").Body).contains("reset"));
    EXPECT_FALSE(json::parse(Get("/api/records?after=0").Body).contains("reset"));
    // Nothing written yet: said the same way, with no first line.
    TMemoryRecords none(10);
    // Calls Route itself, because Get is tied to the fixture's three records. next falls from the
    // client's 5 to 0, so the first line written later isn't skipped.
    const TReply empty = Route({"GET", "/api/records?after=5", {}}, {State, none, {}});
    EXPECT_EQ(json::parse(empty.Body)["reset"], (json{{"after", 5}, {"first", 0}, {"last", 0}}));
    EXPECT_EQ(json::parse(empty.Body)["next"], 0);
}

// The 12 is deliberately given and must have no effect: the stream starts as State with 0.
TEST_F(RoutesTest, StateEventsStartWithTheSnapshot) {
    const TReply reply = Get("/api/state/events", "12");
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.ContentType, "text/event-stream");
    // Whatever the client had: it is given the whole state again.
    EXPECT_EQ(reply.Stream, (TStreamStart{TStreamStart::State, 0}));
}

// The seconds appear twice, in the Retry-After header for programs and in the body for people, and
// both must come from the same argument.
TEST_F(RoutesTest, BusyIsA503ThatSaysWhenToComeBack) {
    const TReply reply = BusyReply(64, std::chrono::seconds(5));
    EXPECT_EQ(reply.Status, 503);
    EXPECT_EQ(reply.Body, "503 Service Unavailable: the station's page has 64 viewers already, as "
                          "many as it takes at once; try again in 5 s\n");
    // Searches all headers for the pair, so neither their order nor further headers matter.
    bool retry = false;
    for (const auto& [name, value] : reply.Headers)
        retry = retry || (name == "Retry-After" && value == "5");
    EXPECT_TRUE(retry);
}

// The query is cut off before the path is compared, and HEAD counts like GET. A path that doesn't
// exist is no page file, nor is a page's path under another method.
TEST_F(RoutesTest, PageFilesAreTold) {
    for (const char* file : {"/", "/station.js", "/station.css", "/icon.svg", "/?x=1"})
        EXPECT_TRUE(IsPageFile({"GET", file, {}})) << file;
    EXPECT_TRUE(IsPageFile({"HEAD", "/", {}}));
    for (const char* other : {"/api/state", "/api/state/events", "/events", "/nothing"})
        EXPECT_FALSE(IsPageFile({"GET", other, {}})) << other;
    EXPECT_FALSE(IsPageFile({"POST", "/", {}}));
}

// Last-Event-ID wins over after, and with neither the stream starts from 0. A reconnecting browser
// repeats its first address, so after=7 is out of date by the time it has seen event 12; obeying
// it would send 8 to 12 again.
TEST_F(RoutesTest, EventsStartAfterTheNumberTheClientHad) {
    const auto events = [](std::uint64_t after) {
        return TStreamStart{TStreamStart::Events, after};
    };
    EXPECT_EQ(Get("/events").Stream, events(0));
    EXPECT_EQ(Get("/events?after=7").Stream, events(7));
    EXPECT_EQ(Get("/events").ContentType, "text/event-stream");
    // A browser that reconnects says where it was, whatever the address it first asked for.
    EXPECT_EQ(Get("/events?after=7", "12").Stream, events(12));
    EXPECT_EQ(Get("/events", "12").Stream, events(12));
}

// Checks status and type only, not whether the reply has a body.
TEST_F(RoutesTest, HeadIsAnsweredAsGet) {
    const TReply head = Get("/api/state", {}, "HEAD");
    EXPECT_EQ(head.Status, 200);
    EXPECT_EQ(head.ContentType, "application/json");
}

// One refused request and what its reply must show. BodyHas is a piece of the body, often the
// offending value itself, so that the message tells the client what was wrong.
struct TErrorCase {
    const char* Name;
    const char* Method;
    const char* Target;
    std::optional<std::string> LastEventId;
    int Status;
    const char* BodyHas;
};

using kivo_test::PrintTo;

// Takes the station from RoutesTest and adds the row, so each row runs against a fresh station.
class RouteErrorTest : public RoutesTest, public testing::WithParamInterface<TErrorCase> {};

// The records are read before and after the refused request and compared as text, and the state
// must still be at event 2.
TEST_P(RouteErrorTest, IsRefusedAndChangesNothing) {
    const TErrorCase& c = GetParam();
    const std::string before = Get("/api/records").Body;
    const TReply reply = Get(c.Target, c.LastEventId, c.Method);
    EXPECT_EQ(reply.Status, c.Status);
    EXPECT_FALSE(reply.Stream);
    EXPECT_EQ(reply.ContentType, "text/plain; charset=utf-8");
    // rfind with position 0 can match only at the start, so this asks that the body begin with the
    // status and a space, such as "404 ".
    EXPECT_EQ(reply.Body.rfind(std::to_string(c.Status) + " ", 0), 0u) << reply.Body;
    EXPECT_NE(reply.Body.find(c.BodyHas), std::string::npos) << reply.Body;
    bool allow = false;
    for (const auto& [name, value] : reply.Headers)
        allow = allow || (name == "Allow" && value == "GET, HEAD");
    // An equality, so it checks both ways: a 405 must carry Allow, and a 400 or 404 must not.
    EXPECT_EQ(allow, c.Status == 405);
    EXPECT_EQ(State.Seq(), 2u);
    EXPECT_EQ(Get("/api/records").Body, before);
}

// The limit is tried just outside both ends of its range, at 0 and 1001. An after that is present
// but empty is an error, unlike a missing one, which means 0. OPTIONS is refused like the methods
// that write. A new row needs a Name of its own, since GoogleTest rejects duplicate test names.
INSTANTIATE_TEST_SUITE_P(
    Rows, RouteErrorTest,
    testing::Values(
        TErrorCase{"NoSuchPage", "GET", "/index.html", {}, 404, "no such page: /index.html"},
        TErrorCase{"NoSuchApi", "GET", "/api/ports", {}, 404, "/api/ports"},
        TErrorCase{"Post", "POST", "/", {}, 405, "read-only"},
        TErrorCase{"PutState", "PUT", "/api/state", {}, 405, "read-only"},
        TErrorCase{"DeleteRecords", "DELETE", "/api/records", {}, 405, "read-only"},
        TErrorCase{"Options", "OPTIONS", "/events", {}, 405, "GET and HEAD only"},
        TErrorCase{"AfterAWord", "GET", "/api/records?after=last", {}, 400, "last"},
        TErrorCase{"AfterNegative", "GET", "/api/records?after=-1", {}, 400, "-1"},
        TErrorCase{"LimitZero", "GET", "/api/records?limit=0", {}, 400, "from 1 to 1000"},
        TErrorCase{"LimitTooLarge", "GET", "/api/records?limit=1001", {}, 400, "1001"},
        TErrorCase{"LastEventIdAWord", "GET", "/events", "abc", 400, "abc"},
        TErrorCase{"EventsAfterEmpty", "GET", "/events?after=", {}, 400, "event's number"}),
    kivo_test::RowName());

} // namespace
