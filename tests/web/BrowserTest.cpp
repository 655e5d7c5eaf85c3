// The station's page in a real browser (Debian's chromium, headless). While a station flashes
// simulated boards, the page's tiles go through each state in turn and its totals follow; a
// connection cut, stalled, or refused by a full station, and a station killed and started again,
// are said plainly, with the moment they began, and taken up again with one connection and the
// station's own tiles; the station's end is said without "unplugged". A table of tiles, folded
// by the station from events of the test's own, checks what each says; a table of the stream's
// messages checks that each change is taken once. The pictures at a screen's and a phone's size.
#include "DevTools.h"
#include "StationFixture.h"
#include "TcpProxy.h"

#include "HttpClient.h"

#include "web/WebServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using TStates = std::vector<std::string>;

// Keeps, from the start of every document, each tile's states in the order they were shown.
const char* const StateRecorder = R"js(
window.kivoStates = new Map();
window.kivoObserver = new MutationObserver((records) => {
  for (const r of records) {
    const port = r.target.dataset && r.target.dataset.port;
    if (!port) continue;
    const states = window.kivoStates.get(port) || [];
    if (r.oldValue !== null) states.push(r.oldValue);
    window.kivoStates.set(port, states);
  }
});
window.kivoObserver.observe(document, {subtree: true, attributes: true,
                                       attributeFilter: ["data-state"], attributeOldValue: true});
window.kivoStatesOf = (port) => {
  window.kivoObserver.takeRecords().forEach(() => {});
  const states = [...(window.kivoStates.get(port) || [])];
  const tile = document.querySelector(`.tile[data-port="${CSS.escape(port)}"]`);
  if (tile) states.push(tile.dataset.state);
  return states.filter((s, i) => i === 0 || s !== states[i - 1]);
};
// What a port's tile says, as the page shows it.
window.kivoTile = (port) => {
  const tile = document.querySelector(`.tile[data-port="${CSS.escape(port)}"]`);
  if (!tile) return null;
  const text = (c) => tile.querySelector(c).textContent;
  return {state: tile.dataset.state, present: tile.dataset.present, stale: tile.dataset.stale,
          word: text(".word"), detail: text(".detail"), hint: text(".hint"), next: text(".next"),
          percent: tile.querySelector(".progress").hidden ? "" : text(".percent"),
          left: text(".left")};
};
)js";

std::string Quoted(const std::string& text) {
    return json(text).dump();
}

std::string TileState(const std::string& port) {
    return "(document.querySelector(`.tile[data-port=${JSON.stringify(" + Quoted(port) +
           ")}]`) || {dataset: {}}).dataset.state";
}

std::string Text(const std::string& id) {
    return "document.getElementById(" + Quoted(id) + ").textContent";
}

// Whether a tile's states went in the order of expected, none out of turn, and ended at its
// last: a state shorter than the page's batch of changes (20 ms) is not drawn.
bool InTurn(const json& states, const TStates& expected) {
    std::size_t at = 0;
    for (const json& state : states) {
        while (at < expected.size() && expected[at] != state)
            ++at;
        if (at == expected.size())
            return false;
    }
    return !states.empty() && states.back() == expected.back();
}

json StatesOf(TBrowser& browser, const std::string& port) {
    return browser.Evaluate("kivoStatesOf(" + Quoted(port) + ")");
}

json Tile(TBrowser& browser, const std::string& port) {
    return browser.Evaluate("kivoTile(" + Quoted(port) + ")");
}

std::string Connection(const std::string& connection) {
    return "document.body.dataset.connection === " + Quoted(connection);
}

// Pictures at a screen's and a phone's size, as station-page[-what]-WIDTHxHEIGHT.png; the
// screen's size again after.
void SaveShots(TBrowser& browser, const std::string& what) {
    for (const auto& [width, height, mobile] :
         {std::tuple{1920, 1080, false}, std::tuple{390, 844, true}}) {
        browser.SetViewport(width, height, mobile);
        // Drawn again at the new size before the picture is taken.
        browser.Evaluate(
            "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
        const std::vector<std::uint8_t> png = browser.Screenshot();
        EXPECT_EQ(PngSize(png), std::make_pair(static_cast<std::uint32_t>(width),
                                               static_cast<std::uint32_t>(height)));
        if (mobile) {
            // On a phone, one tile a row, none wider than the screen.
            EXPECT_EQ(browser.Evaluate("[...document.querySelectorAll('.tile')].every(t => "
                                       "t.getBoundingClientRect().right <= 390)"),
                      true)
                << what;
        }
        std::filesystem::create_directories(KIVO_PAGE_SHOTS);
        const std::string name = std::string(KIVO_PAGE_SHOTS) + "/station-page" +
                                 (what.empty() ? "" : "-" + what) + "-" + std::to_string(width) +
                                 "x" + std::to_string(height) + ".png";
        std::ofstream(name, std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()),
                   static_cast<std::streamsize>(png.size()));
    }
    browser.SetViewport(1920, 1080);
}

// The parts of /api/state that the page holds as they are: the number, the run, the tiles, the
// totals but those that move with time.
json Held(json state) {
    json held = {{"seq", state["seq"]}, {"run", state["run"]}, {"ports", state["ports"]}};
    state["totals"].erase("running_seconds");
    state["totals"].erase("boards_per_hour");
    held["totals"] = state["totals"];
    return held;
}

// Waits until the page has what /api/state has, at the same number, and says what differs.
void ExpectPageIsTheState(TBrowser& browser, std::uint16_t station) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        const json state = json::parse(HttpGet(station, "/api/state").Body);
        const std::string seq = std::to_string(state["seq"].get<std::uint64_t>());
        if (!browser.AwaitCondition("Number(document.body.dataset.seq) >= " + seq))
            break;
        const json view = browser.Evaluate("view");
        if (view["seq"] != state["seq"])
            continue; // more came meanwhile
        EXPECT_EQ(Held(view), Held(state));
        return;
    }
    ADD_FAILURE() << "the page never caught up with the station: "
                  << browser.Evaluate("document.body.dataset.seq");
}

// The station's page, opened in a new browser through a relay of the test's own.
struct TPageThroughProxy {
    explicit TPageThroughProxy(std::uint16_t station) : Proxy(station) {
        Browser.AddScriptOnNewDocument(StateRecorder);
        Browser.SetViewport(1920, 1080);
        Browser.Navigate(Url());
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(Proxy.Port()) + "/"; }
    TTcpProxy Proxy;
    TBrowser Browser;
};

TEST(BrowserTest, PageFollowsTheStationThroughEveryStateAndACutConnection) {
    TDeviceBench bench(ImageBlocks * 64);
    TServedStation station(bench);
    TPageThroughProxy page(station.Port());
    TBrowser& browser = page.Browser;
    ASSERT_TRUE(browser.AwaitCondition(Connection("live")));
    EXPECT_EQ(browser.Evaluate(Text("image-name")), "image.kbf");

    // One board confirmed, one failing at block 3.
    const TSimOptions good = OneBoard(0xC0FFEE);
    bench.Add("dev0", good);
    bench.Add("dev1", OneBoard(0xBAD, 3));
    ASSERT_TRUE(browser.AwaitCondition(TileState(bench.Path("dev0")) + " === 'confirmed' && " +
                                       TileState(bench.Path("dev1")) + " === 'failed'"))
        << station.Process().Err();
    EXPECT_TRUE(InTurn(StatesOf(browser, bench.Path("dev0")),
                       {"waiting", "listening", "flashing", "confirmed"}))
        << StatesOf(browser, bench.Path("dev0"));
    EXPECT_TRUE(InTurn(StatesOf(browser, bench.Path("dev1")),
                       {"waiting", "listening", "flashing", "failed"}))
        << StatesOf(browser, bench.Path("dev1"));
    EXPECT_EQ(Tile(browser, bench.Path("dev1"))["detail"],
              "00000BAD: The device reported a writing error");
    ASSERT_TRUE(browser.AwaitCondition(Text("total-confirmed") + " === '1' && " +
                                       Text("total-failed") + " === '1'"));

    // The connection is cut; the same board comes back meanwhile, and is declined.
    page.Proxy.Cut();
    ASSERT_TRUE(browser.AwaitCondition(Connection("lost")));
    bench.Add("dev2", good);
    ASSERT_TRUE(station.AwaitOutcomes(3)) << station.Process().Err();
    page.Proxy.Restore();
    ASSERT_TRUE(browser.AwaitCondition(TileState(bench.Path("dev2")) + " === 'declined'"));
    ASSERT_TRUE(browser.AwaitCondition(Connection("live")));
    EXPECT_EQ(StatesOf(browser, bench.Path("dev2")), json(TStates{"declined"}))
        << "the page, away while it flashed, has the station's tile as it is now";
    EXPECT_EQ(browser.Evaluate("document.body.dataset.duplicates"), "0");
    EXPECT_EQ(browser.Evaluate("Number(document.body.dataset.reconnects) >= 1"), true);
    ExpectPageIsTheState(browser, station.Port());
    EXPECT_EQ(browser.Evaluate(Text("total-declined")), "0");

    // A slow board, flashing for the pictures.
    TSimOptions slow = OneBoard(0x5100);
    slow.PaceBitsPerSecond = 1200;
    bench.Add("dev3", slow);
    ASSERT_TRUE(browser.AwaitCondition(
        TileState(bench.Path("dev3")) + " === 'flashing' && document.querySelector(" +
        "'.tile[data-state=flashing] .percent').textContent !== '0 %'"));
    EXPECT_TRUE(InTurn(StatesOf(browser, bench.Path("dev3")), {"waiting", "listening", "flashing"}))
        << StatesOf(browser, bench.Path("dev3"));
    SaveShots(browser, "");
    ASSERT_TRUE(browser.AwaitCondition(TileState(bench.Path("dev3")) + " === 'confirmed'"));

    // The station stops: the page says so, and no tile says it was unplugged.
    EXPECT_EQ(station.Stop(), 1);
    ASSERT_TRUE(browser.AwaitCondition(Connection("stopped")));
    EXPECT_EQ(
        browser.Evaluate(Text("banner")).get<std::string>().rfind("The station stopped at", 0), 0u);
    for (const char* name : {"dev0", "dev1", "dev2", "dev3"}) {
        const json tile = Tile(browser, bench.Path(name));
        EXPECT_EQ(tile["present"], "true") << name;
        EXPECT_EQ(tile["next"], "The station stopped") << name;
    }
    EXPECT_EQ(browser.Evaluate("getComputedStyle(document.querySelector('.tile .port'), "
                               "'::after').content"),
              "none");
    SaveShots(browser, "stopped");
}

TEST(BrowserTest, StalledStreamIsSaidWithTheTimeItWasLastHeard) {
    TDeviceBench bench(ImageBlocks * 64);
    TServedStation station(bench, {"--serve-heartbeat", "1"});
    TPageThroughProxy page(station.Port());
    TBrowser& browser = page.Browser;
    ASSERT_TRUE(browser.AwaitCondition(Connection("live")));
    bench.Add("dev0", OneBoard(0xC0FFEE));
    TSimOptions slow = OneBoard(0x5100);
    slow.PaceBitsPerSecond = 1200;
    bench.Add("dev1", slow);
    const std::string flashing = bench.Path("dev1");
    ASSERT_TRUE(browser.AwaitCondition(TileState(bench.Path("dev0")) + " === 'confirmed' && " +
                                       "(kivoTile(" + Quoted(flashing) + ") || {}).left !== ''"));

    // The network passes nothing from now on: the page sees no heartbeat, and says since when
    // it has not heard the station, at the last message it had.
    const std::vector<TSseEvent> passed = SseEvents(page.Proxy.Stall());
    ASSERT_FALSE(passed.empty());
    const std::string lastHeard = json::parse(passed.back().Data)["now"];
    ASSERT_TRUE(browser.AwaitCondition(Connection("stalled"), 20s));
    EXPECT_EQ(browser.Evaluate("document.body.dataset.troubleSince"), lastHeard);
    const std::string banner = browser.Evaluate(Text("banner"));
    EXPECT_EQ(
        banner.rfind("The station is not answering since " +
                         browser.Evaluate("clock(" + Quoted(lastHeard) + ")").get<std::string>(),
                     0),
        0u)
        << banner;
    // The progress stands, without a time left that is no longer true, and says it is old.
    const json tile = Tile(browser, flashing);
    EXPECT_EQ(tile["state"], "flashing");
    EXPECT_EQ(tile["left"], "");
    EXPECT_EQ(tile["stale"], "true");
    EXPECT_EQ(tile["next"],
              "As it was at " +
                  browser.Evaluate("clock(" + Quoted(lastHeard) + ")").get<std::string>());
    const std::string running = browser.Evaluate(Text("running-since"));
    // It asks again, and again hears nothing: the time stays that of the trouble's start.
    const std::string attempts = browser.Evaluate("document.body.dataset.attempts");
    ASSERT_TRUE(
        browser.AwaitCondition("Number(document.body.dataset.attempts) > " + attempts, 20s));
    EXPECT_EQ(browser.Evaluate("document.body.dataset.troubleSince"), lastHeard);
    EXPECT_EQ(browser.Evaluate(Text("banner")), banner);
    EXPECT_EQ(browser.Evaluate(Text("running-since")), running) << "the running time stands";
    SaveShots(browser, "stalled");

    // The network comes back: the page has the station's tiles again.
    page.Proxy.Restore();
    ASSERT_TRUE(browser.AwaitCondition(Connection("live"), 20s));
    ASSERT_TRUE(station.AwaitOutcomes(2));
    ASSERT_TRUE(browser.AwaitCondition(TileState(flashing) + " === 'confirmed'"));
    ExpectPageIsTheState(browser, station.Port());
    EXPECT_EQ(Tile(browser, flashing)["stale"], "false");
    EXPECT_EQ(station.Stop(), 0);
}

TEST(BrowserTest, StationKilledAndStartedAgainLeavesThePageOneConnection) {
    TDeviceBench bench(ImageBlocks * 64);
    bench.Add("dev0", OneBoard(0xC0FFEE));
    auto station = std::make_unique<TServedStation>(bench);
    TPageThroughProxy page(station->Port());
    TBrowser& browser = page.Browser;
    ASSERT_TRUE(browser.AwaitCondition(TileState(bench.Path("dev0")) + " === 'confirmed'"));
    for (int restart = 1; restart <= 4; ++restart) {
        SCOPED_TRACE("restart " + std::to_string(restart));
        station->Kill();
        ASSERT_TRUE(browser.AwaitCondition(Connection("lost")));
        const std::string since = browser.Evaluate("document.body.dataset.troubleSince");
        EXPECT_EQ(browser.Evaluate(Text("banner")).get<std::string>(),
                  "Lost the station at " +
                      browser.Evaluate("clock(" + Quoted(since) + ")").get<std::string>() +
                      ": it has stopped, or the network to it is down. Trying again…");
        if (restart == 1) {
            // Asked again and refused: the moment it was lost stays.
            const std::string attempts = browser.Evaluate("document.body.dataset.attempts");
            ASSERT_TRUE(
                browser.AwaitCondition("Number(document.body.dataset.attempts) > " + attempts));
            EXPECT_EQ(browser.Evaluate("document.body.dataset.troubleSince"), since);
            SaveShots(browser, "lost");
        }
        // Started again: a new run, which the page takes whole.
        station = std::make_unique<TServedStation>(bench);
        page.Proxy.SetTarget(station->Port());
        ASSERT_TRUE(browser.AwaitCondition(Connection("live")));
        ExpectPageIsTheState(browser, station->Port());
    }
    EXPECT_EQ(browser.Evaluate("document.body.dataset.reconnects"), "4");
    EXPECT_EQ(browser.Evaluate("document.body.dataset.duplicates"), "0");
    // One connection: the station follows one stream, and the relay passes one connection.
    EXPECT_TRUE(page.Proxy.AwaitConnections(1));
    EXPECT_EQ(json::parse(HttpGet(station->Port(), "/api/state").Body)["page"]["streams"], 1);
    EXPECT_EQ(station->Stop(), 0);
}

TEST(BrowserTest, FullStationSaysTooManyViewersAndLetsThePageInOnceOneLeaves) {
    TDeviceBench bench(ImageBlocks * 64);
    bench.Add("dev0", OneBoard(0xC0FFEE));
    TServedStation station(bench);
    TPageThroughProxy page(station.Port());
    TBrowser& browser = page.Browser;
    ASSERT_TRUE(browser.AwaitCondition(TileState(bench.Path("dev0")) + " === 'confirmed'"));
    // While the page is cut off, 64 others take every place.
    page.Proxy.Cut();
    ASSERT_TRUE(browser.AwaitCondition(Connection("lost")));
    std::vector<std::unique_ptr<THttpClient>> others;
    for (int i = 0; i < 64; ++i) {
        others.push_back(std::make_unique<THttpClient>(station.Port()));
        others.back()->Send("GET /api/state/events HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(others.back()->ReadUntil([](const std::string& text) {
            return !SseEvents(text).empty();
        })) << "client "
            << i + 1;
    }
    page.Proxy.Restore();
    ASSERT_TRUE(browser.AwaitCondition(Connection("busy")));
    EXPECT_EQ(browser.Evaluate(Text("banner")),
              "The station has too many viewers (its page takes 64 at once). This page tries "
              "again by itself in 5 s.");
    EXPECT_EQ(Tile(browser, bench.Path("dev0"))["stale"], "true");
    SaveShots(browser, "busy");
    // Someone opening the page now gets it, and is told the same.
    browser.Navigate(page.Url());
    ASSERT_TRUE(browser.AwaitCondition(Connection("busy")));
    EXPECT_EQ(browser.Evaluate(Text("banner")),
              "The station has too many viewers. This page tries again by itself in 5 s.");
    // One leaves: the page gets in by itself.
    others.front()->Close();
    ASSERT_TRUE(browser.AwaitCondition(Connection("live")));
    EXPECT_EQ(Tile(browser, bench.Path("dev0"))["stale"], "false");
    // Another leaves, for the test's own look at the station, once its place is free.
    others.back()->Close();
    THttpResponse state;
    const auto until = std::chrono::steady_clock::now() + 30s; // a safety net only
    do
        state = HttpGet(station.Port(), "/api/state");
    while (state.Status == 503 && std::chrono::steady_clock::now() < until);
    ASSERT_EQ(state.Status, 200);
    EXPECT_EQ(json::parse(state.Body)["page"]["streams"], 63);
    ExpectPageIsTheState(browser, station.Port());
    EXPECT_EQ(station.Stop(), 0);
}

// ---- Tables: the page on a server in the test, fed events of the test's own ------------------

class TPageServer {
public:
    TPageServer() : FServer({}, FQuiet) {
        FServer.Start();
        Event({{"event", "run-started"}, {"image", "fw.kbf"}, {"image_size", 640}});
    }
    ~TPageServer() { FServer.Finish(0s); }
    void Event(json event) {
        event["v"] = 3;
        event["seq"] = ++FSeq;
        if (!event.contains("time"))
            event["time"] = "2026-12-15T09:30:00.125Z";
        FServer.EventLines().Line(FSeq, event.dump());
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(FServer.Address().Port); }
    std::uint64_t Seq() const { return FSeq; }

private:
    TWebEvents FQuiet;
    TWebServer FServer;
    std::uint64_t FSeq = 0;
};

struct TDrawCase {
    const char* Name;         // also its port's
    std::vector<json> Events; // on its port
    std::string Word, Detail, Hint, Next;
    std::string Percent = "";
    std::string Present = "true";
};

json PortError() {
    return {{"event", "port-error"},
            {"kind", "hung-up"},
            {"message", "the line hung up (win error code: 109)"},
            {"hint", "check the cable, then plug the board in again"}};
}

const json Record = {{"event", "record"}, {"id", "12345678"}};

json Outcome(const std::string& outcome, json fields = json::object()) {
    fields["event"] = "outcome";
    fields["outcome"] = outcome;
    fields["device_id"] = "12345678";
    return fields;
}

// What each tile says, once the station folded its port's events: each row a port.
const TDrawCase DrawCases[] = {
    {"Watched", {{{"event", "port-watched"}}}, "Waiting", "Opening the port", "", ""},
    {"RefusedWithItsReason",
     {{{"event", "port-watched"}},
      {{"event", "port-skipped"}, {"reason_kind", "refused"}, {"reason", "permission denied"}}},
     "Waiting",
     "Permission denied",
     "",
     ""},
    {"Unplugged",
     {{{"event", "listening"}}, {{"event", "port-gone"}}},
     "Waiting",
     "Unplugged: waiting for it to come back",
     "",
     "",
     "",
     "false"},
    {"Listening",
     {{{"event", "listening"}}},
     "Listening",
     "For a bootloader to announce itself",
     "",
     ""},
    {"FlashingWithProgress",
     {{{"event", "listening"}},
      {{"event", "announced"}},
      Record,
      {{"event", "progress"}, {"bytes_sent", 320}, {"image_size", 640}}},
     "Flashing",
     "Device 12345678",
     "",
     "",
     "50 %"},
    {"ConfirmedAndListeningAgain",
     {{{"event", "announced"}},
      Record,
      Outcome("confirmed", {{"seconds", 6.1}}),
      {{"event", "listening"}}},
     "Confirmed",
     "12345678 in 6.1 s",
     "",
     "Listening for the next board"},
    {"FailedAtABlock",
     {{{"event", "announced"}}, Record, Outcome("writing-error")},
     "Failed",
     "12345678: The device reported a writing error",
     "Plug the board in again; if it fails again, check that the image is for this board.",
     ""},
    // The port error's own words and hint, its hint begun with a capital as the others are.
    {"FailedWithThePortErrorsWords",
     {{{"event", "announced"}}, Record, PortError(), Outcome("port-error")},
     "Failed",
     "12345678: The port failed: the line hung up (win error code: 109)",
     "Check the cable, then plug the board in again",
     ""},
    {"DeclinedAsFlashedAlready",
     {{{"event", "announced"}}, Record, Outcome("declined", {{"reason_kind", "flashed-already"}})},
     "Declined",
     "12345678: Flashed already in this run",
     "",
     ""},
    {"DeclinedNotForThisBoard",
     {{{"event", "announced"}},
      Record,
      Outcome("declined", {{"reason_kind", "not-for-this-board"},
                           {"reason", "not for this board: HW Version 04, the image is for 03"}})},
     "Declined",
     "12345678: The image is not for this board",
     "Not for this board: HW Version 04, the image is for 03",
     ""},
    {"FailedAtItsSecondTry",
     {{{"event", "announced"}}, Record, Outcome("no-confirmation", {{"attempt", 2}})},
     "Failed",
     "12345678: No confirmation after the last block (try 2)",
     "Plug the board in again to flash it once more.",
     ""},
    {"SetAside",
     {{{"event", "announced"}},
      Record,
      Outcome("set-aside", {{"reason_kind", "retries-used-up"}, {"failures", 4}})},
     "Set aside",
     "12345678: Failed 4 times in a row",
     "Take the board off the line: the station flashes the next board in its place.",
     ""},
    {"Missing",
     {{{"event", "port-watched"}},
      {{"event", "port-waiting"},
       {"kind", "not-found"},
       {"reason", "cannot find host nohost.invalid"}}},
     "Not there",
     "Waiting for it to appear: cannot find host nohost.invalid",
     "Plug the adapter in, or check the port's name: the station opens it when it appears.",
     ""},
    {"Held",
     {{{"event", "port-skipped"},
       {"reason_kind", "held"},
       {"reason", "held by screen, PID 7"},
       {"holder", "held by screen, PID 7"}}},
     "Held",
     "Held by screen, PID 7",
     "Close that program: the station takes the port once it is free.",
     ""},
};

TEST(PageDrawTest, EachTileSaysWhatItsPortDoes) {
    TPageServer server;
    for (const TDrawCase& row : DrawCases)
        for (json event : row.Events) {
            event["port"] = row.Name;
            server.Event(event);
        }
    TBrowser browser;
    browser.AddScriptOnNewDocument(StateRecorder);
    browser.SetViewport(1920, 1080);
    browser.Navigate(server.Url() + "/");
    ASSERT_TRUE(browser.AwaitCondition("document.body.dataset.seq === '" +
                                       std::to_string(server.Seq()) + "'"));
    for (const TDrawCase& row : DrawCases) {
        SCOPED_TRACE(row.Name);
        const json tile = Tile(browser, row.Name);
        ASSERT_TRUE(tile.is_object());
        EXPECT_EQ(tile["word"], row.Word);
        EXPECT_EQ(tile["detail"], row.Detail);
        EXPECT_EQ(tile["hint"], row.Hint);
        EXPECT_EQ(tile["next"], row.Next);
        EXPECT_EQ(tile["percent"], row.Percent);
        EXPECT_EQ(tile["present"], row.Present);
        EXPECT_EQ(tile["stale"], "false");
    }
    // In the station's order, which is the names' here.
    json order = json::array();
    for (const TDrawCase& row : DrawCases)
        order.push_back(row.Name);
    std::sort(order.begin(), order.end());
    EXPECT_EQ(browser.Evaluate("[...document.querySelectorAll('.tile')].map(t => t.dataset.port)"),
              order);
    SaveShots(browser, "tiles");

    // The station stops: its ports are let go, not unplugged, and a tile that was not flashing
    // says it stopped.
    server.Event({{"event", "tally"}, {"stopping", true}});
    for (const TDrawCase& row : DrawCases)
        server.Event({{"event", "port-gone"}, {"port", row.Name}});
    server.Event({{"event", "run-finished"}, {"confirmed", 1}, {"failed", 4}, {"declined", 2}});
    ASSERT_TRUE(browser.AwaitCondition(Connection("stopped")));
    for (const TDrawCase& row : DrawCases) {
        SCOPED_TRACE(row.Name);
        const json tile = Tile(browser, row.Name);
        // A port another program held is let go too.
        const bool idle = row.Word == "Waiting" || row.Word == "Listening" ||
                          row.Word == "Flashing" || row.Word == "Held" || row.Word == "Not there";
        EXPECT_EQ(tile["word"], idle ? "Stopped" : row.Word);
        EXPECT_EQ(tile["next"], idle ? "" : "The station stopped");
        EXPECT_EQ(tile["present"], "true");
    }
}

// A long by-id name breaks after "/", "-" and "_" only, never in the middle of a part.
TEST(PageDrawTest, LongPortNameBreaksBetweenItsParts) {
    TPageServer server;
    const std::string port = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    server.Event({{"event", "port-watched"}, {"port", port}});
    TBrowser browser;
    browser.SetViewport(390, 844, true);
    browser.Navigate(server.Url() + "/");
    ASSERT_TRUE(browser.AwaitCondition("document.querySelector('.tile') !== null"));
    // Each part between two breaks lies on one line; the name takes several.
    const json parts = browser.Evaluate(R"js(
      [...document.querySelector('.tile .port').querySelectorAll('.folder, .leaf')]
        .flatMap((span) => [...span.childNodes])
        .filter((node) => node.nodeType === Node.TEXT_NODE)
        .map((node) => { const range = document.createRange(); range.selectNodeContents(node);
                         return {text: node.textContent,
                                 lines: [...new Set([...range.getClientRects()]
                                           .map((r) => Math.round(r.top)))]}; }))js");
    std::string whole;
    std::set<int> lines;
    for (const json& part : parts) {
        whole += part["text"].get<std::string>();
        EXPECT_EQ(part["lines"].size(), 1u) << part["text"] << " is broken";
        lines.insert(part["lines"][0].get<int>());
    }
    EXPECT_EQ(whole, port);
    EXPECT_GT(lines.size(), 1u) << "the name fits on one line: the test shows nothing";
}

// The stream's messages as the page takes them, each row from an empty page: "state" replaces
// everything, a "change" is taken once, by its number.
struct TTakeCase {
    const char* Name;
    std::vector<json> Messages; // each [name, data]
    std::uint64_t Seq;
    int Duplicates;
    std::vector<std::string> Tiles; // "port:state", in order
};

json State(std::uint64_t seq, std::vector<json> tiles) {
    return {"state",
            {{"seq", seq},
             {"now", "2026-12-15T09:30:00.125Z"},
             {"run", {{"started", "2026-12-15T09:29:00.125Z"}}},
             {"totals", {{"confirmed", 0}, {"failed", 0}, {"declined", 0}}},
             {"ports", tiles},
             {"page", {{"heartbeat_seconds", 5}, {"max_clients", 64}}}}};
}

// A change as the station sends it when neither the run nor the totals changed.
json Change(std::uint64_t seq, std::vector<json> tiles, json order = nullptr) {
    json data = {{"seq", seq}, {"now", "2026-12-15T09:30:00.125Z"}, {"ports", tiles}};
    if (!order.is_null())
        data["order"] = order;
    return {"change", data};
}

json TileOf(const std::string& port, const std::string& state) {
    return {{"port", port}, {"state", state}, {"present", true}, {"listening", false}};
}

const TTakeCase TakeCases[] = {
    {"ChangeAfterTheSnapshot",
     {State(5, {TileOf("a", "waiting")}), Change(6, {TileOf("a", "listening")})},
     6,
     0,
     {"a:listening"}},
    {"SameNumberTwice",
     {State(5, {TileOf("a", "waiting")}), Change(6, {TileOf("a", "listening")}),
      Change(6, {TileOf("a", "flashing")})},
     6,
     1,
     {"a:listening"}},
    {"NumberOfTheSnapshot",
     {State(5, {TileOf("a", "waiting")}), Change(5, {TileOf("a", "flashing")})},
     5,
     1,
     {"a:waiting"}},
    {"OlderThanTheLast",
     {State(5, {TileOf("a", "waiting")}), Change(7, {TileOf("a", "listening")}),
      Change(6, {TileOf("a", "flashing")})},
     7,
     1,
     {"a:listening"}},
    // A station started again numbers from 1: its snapshot replaces what the page had.
    {"NewRunReplacesEverything",
     {State(9, {TileOf("a", "confirmed"), TileOf("b", "failed")}),
      State(2, {TileOf("c", "waiting")})},
     2,
     0,
     {"c:waiting"}},
    {"NewTileTakesItsPlace",
     {State(5, {TileOf("a", "waiting"), TileOf("c", "waiting")}),
      Change(6, {TileOf("b", "listening")}, {"a", "b", "c"})},
     6,
     0,
     {"a:waiting", "b:listening", "c:waiting"}},
    {"ChangeBeforeAnySnapshotIsLeft", {Change(3, {TileOf("a", "listening")})}, 0, 0, {}},
};

TEST(PageTakeTest, EachChangeIsTakenOnceByItsNumber) {
    TPageServer server; // it tells nothing more while the rows run
    TBrowser browser;
    browser.Navigate(server.Url() + "/");
    ASSERT_TRUE(browser.AwaitCondition(Connection("live")));
    for (const TTakeCase& row : TakeCases) {
        SCOPED_TRACE(row.Name);
        const json result = browser.Evaluate(
            "(() => { view = null; counters.duplicates = 0; $('tiles').replaceChildren();"
            "  for (const [name, data] of " +
            json(row.Messages).dump() +
            ") take(name, data);"
            "  return {seq: view ? view.seq : 0, duplicates: counters.duplicates,"
            "          tiles: [...document.querySelectorAll('.tile')]"
            "                   .map((t) => t.dataset.port + ':' + t.dataset.state)}; })()");
        EXPECT_EQ(result["seq"], row.Seq);
        EXPECT_EQ(result["duplicates"], row.Duplicates);
        EXPECT_EQ(result["tiles"], json(row.Tiles));
    }
}

} // namespace
