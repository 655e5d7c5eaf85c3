// The station's page in a real browser (Debian's chromium, headless): while a station flashes
// simulated boards, the page's tiles go through each state in turn and its totals follow; a cut
// connection is taken up again without a missed or doubled event; the pictures at a screen's and
// a phone's size; the station's end, said plainly.
#include "DevTools.h"
#include "StationFixture.h"
#include "TcpProxy.h"

#include "HttpClient.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

void SaveShot(TBrowser& browser, int width, int height, bool mobile) {
    browser.SetViewport(width, height, mobile);
    // Drawn again at the new size before the picture is taken.
    browser.Evaluate("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
    const std::vector<std::uint8_t> png = browser.Screenshot();
    EXPECT_EQ(PngSize(png), std::make_pair(static_cast<std::uint32_t>(width),
                                           static_cast<std::uint32_t>(height)));
    std::filesystem::create_directories(KIVO_PAGE_SHOTS);
    const std::string name = std::string(KIVO_PAGE_SHOTS) + "/station-page-" +
                             std::to_string(width) + "x" + std::to_string(height) + ".png";
    std::ofstream(name, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
}

TEST(BrowserTest, PageFollowsTheStationThroughEveryStateAndACutConnection) {
    TStationBench bench;
    TServedStation station(bench);
    TTcpProxy proxy(station.Port());
    TBrowser browser;
    browser.AddScriptOnNewDocument(StateRecorder);
    browser.SetViewport(1920, 1080);
    browser.Navigate("http://127.0.0.1:" + std::to_string(proxy.Port()) + "/");
    ASSERT_TRUE(browser.AwaitCondition("document.body.dataset.connection === 'live'"));
    EXPECT_EQ(browser.Evaluate(Text("image-name")), "image.kbf");

    // One board confirmed, one failing at block 3.
    const TSimOptions good = OneBoard(0xC0FFEE);
    bench.Add("dev0", good);
    bench.Add("dev1", OneBoard(0xBAD, 3));
    ASSERT_TRUE(browser.AwaitCondition(TileState(bench.Path("dev0")) + " === 'confirmed' && " +
                                       TileState(bench.Path("dev1")) + " === 'failed'"))
        << station.Process().Err();
    const TStates confirmed{"waiting", "listening", "flashing", "confirmed"};
    EXPECT_EQ(browser.Evaluate("kivoStatesOf(" + Quoted(bench.Path("dev0")) + ")"),
              json(confirmed));
    EXPECT_EQ(browser.Evaluate("kivoStatesOf(" + Quoted(bench.Path("dev1")) + ")"),
              json(TStates{"waiting", "listening", "flashing", "failed"}));
    EXPECT_EQ(browser.Evaluate("document.querySelector(`.tile[data-state=failed] .detail`)"
                               ".textContent"),
              "00000BAD: The device reported a writing error");
    ASSERT_TRUE(browser.AwaitCondition(Text("total-confirmed") + " === '1' && " +
                                       Text("total-failed") + " === '1'"));

    // The connection is cut; the same board comes back meanwhile, and is declined.
    proxy.Cut();
    ASSERT_TRUE(browser.AwaitCondition("document.body.dataset.connection === 'lost'"));
    bench.Add("dev2", good);
    ASSERT_TRUE(station.AwaitOutcomes(3)) << station.Process().Err();
    proxy.Restore();
    ASSERT_TRUE(browser.AwaitCondition(TileState(bench.Path("dev2")) + " === 'declined'"));
    ASSERT_TRUE(browser.AwaitCondition("document.body.dataset.connection === 'live'"));
    EXPECT_EQ(browser.Evaluate("kivoStatesOf(" + Quoted(bench.Path("dev2")) + ")"),
              json(TStates{"waiting", "listening", "flashing", "declined"}));
    // Every event once: none missed, none twice, and as far as the station has gone.
    EXPECT_EQ(browser.Evaluate("document.body.dataset.gaps"), "0");
    EXPECT_EQ(browser.Evaluate("document.body.dataset.duplicates"), "0");
    EXPECT_EQ(browser.Evaluate("Number(document.body.dataset.reconnects) >= 1"), true);
    const json state = json::parse(HttpGet(station.Port(), "/api/state").Body);
    ASSERT_TRUE(browser.AwaitCondition("document.body.dataset.seq === '" +
                                       std::to_string(state["seq"].get<int>()) + "'"));
    EXPECT_EQ(browser.Evaluate(Text("total-declined")), "0");

    // A slow board, flashing for the pictures.
    TSimOptions slow = OneBoard(0x5100);
    slow.PaceBitsPerSecond = 1200;
    bench.Add("dev3", slow);
    ASSERT_TRUE(browser.AwaitCondition(
        TileState(bench.Path("dev3")) + " === 'flashing' && document.querySelector(" +
        "'.tile[data-state=flashing] .percent').textContent !== '0 %'"));
    EXPECT_EQ(browser.Evaluate("kivoStatesOf(" + Quoted(bench.Path("dev3")) + ")"),
              json(TStates{"waiting", "listening", "flashing"}));
    SaveShot(browser, 1920, 1080, false);
    SaveShot(browser, 390, 844, true);
    // On a phone, one tile a row, none wider than the screen.
    EXPECT_EQ(browser.Evaluate("[...document.querySelectorAll('.tile')].every(t => "
                               "t.getBoundingClientRect().right <= 390)"),
              true);

    // The station stops: the page says so.
    EXPECT_EQ(station.Stop(), 1);
    ASSERT_TRUE(browser.AwaitCondition("document.body.dataset.connection === 'stopped'"));
    EXPECT_EQ(
        browser.Evaluate(Text("banner")).get<std::string>().rfind("The station stopped at", 0), 0u);
}

} // namespace
