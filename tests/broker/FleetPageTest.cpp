// kivo-flash --fleet: three stations on Debian's mosquitto, the line's page of them in Debian's
// chromium (headless), one station killed: two live panels and one plainly offline, the same as
// /api/fleet says; the pictures at a screen's and a phone's size.
#include "DevTools.h"
#include "HttpClient.h"
#include "Mosquitto.h"
#include "StationFixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string Quoted(const std::string& text) {
    return json(text).dump();
}

std::string Panel(const std::string& station) {
    return "document.querySelector(`.panel[data-station=${JSON.stringify(" + Quoted(station) +
           ")}]`)";
}

void SaveShot(TBrowser& browser, int width, int height, bool mobile) {
    browser.SetViewport(width, height, mobile);
    browser.Evaluate("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
    const std::vector<std::uint8_t> png = browser.Screenshot();
    EXPECT_EQ(PngSize(png), std::make_pair(static_cast<std::uint32_t>(width),
                                           static_cast<std::uint32_t>(height)));
    std::filesystem::create_directories(KIVO_FLEET_SHOTS);
    const std::string name = std::string(KIVO_FLEET_SHOTS) + "/fleet-page-" +
                             std::to_string(width) + "x" + std::to_string(height) + ".png";
    std::ofstream(name, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
}

// kivo-flash --fleet on the broker, its page on a free port of 127.0.0.1.
class TFleetPage {
public:
    TFleetPage(const TMosquitto& broker, const std::string& prefix)
        : FProcess(KIVO_FLASH_PATH,
                   {"--fleet", broker.Url(), "--mqtt-topic", prefix, "--serve", "127.0.0.1:0"}) {
        const std::regex served("the line's page: http://127\\.0\\.0\\.1:([0-9]+)/");
        std::smatch match;
        if (!FProcess.WaitFor([&] { return std::regex_search(FProcess.Err(), match, served); },
                              30s))
            throw std::runtime_error("no line's page: " + FProcess.Err());
        FPort = static_cast<std::uint16_t>(std::stoi(match[1]));
    }
    std::uint16_t Port() const { return FPort; }
    TProcess& Process() { return FProcess; }

private:
    TProcess FProcess;
    std::uint16_t FPort = 0;
};

TEST(FleetPageTest, ShowsEveryStationAndAKilledOneOffline) {
    TMosquitto broker;
    const std::string prefix = "line-" + std::to_string(getpid());
    TDeviceBench benchA(ImageBlocks * 64), benchB(ImageBlocks * 64), benchC(ImageBlocks * 64);
    // A: a slow board still flashing in the pictures; B: two boards, one failing; C: one board.
    TSimOptions slow = OneBoard(0xA100);
    slow.PaceBitsPerSecond = 2400;
    benchA.Add("dev0", OneBoard(0xA0));
    benchA.Add("dev1", slow);
    benchB.Add("dev0", OneBoard(0xB0));
    benchB.Add("dev1", OneBoard(0xB1, 2));
    benchC.Add("dev0", OneBoard(0xC0));
    const auto station = [&](TDeviceBench& bench, const char* name,
                             std::vector<std::string> more = {}) {
        std::vector<std::string> extra{"--mqtt", broker.Url(), "--mqtt-topic", prefix + "/" + name};
        extra.insert(extra.end(), more.begin(), more.end());
        return std::make_unique<TServedStation>(bench, extra);
    };
    // A and B give serial numbers from ranges that overlap, each from a ledger of its own.
    const auto serials = [](TDeviceBench& bench, const char* range) {
        return std::vector<std::string>{"--stamp", "serial@0:le4", "--serials",
                                        range,     "--ledger",     bench.Path("serials.jsonl")};
    };
    auto a = station(benchA, "bench-a", serials(benchA, "1000-1999"));
    auto b = station(benchB, "bench-b", serials(benchB, "1500-2499"));
    auto c = station(benchC, "bench-c");
    ASSERT_TRUE(b->AwaitOutcomes(2));
    ASSERT_TRUE(c->AwaitOutcomes(1));

    TFleetPage fleet(broker, prefix);
    TBrowser browser;
    browser.SetViewport(1920, 1080);
    browser.Navigate("http://127.0.0.1:" + std::to_string(fleet.Port()) + "/");
    ASSERT_TRUE(browser.AwaitCondition("document.body.dataset.online === '3'"))
        << fleet.Process().Err();
    ASSERT_TRUE(browser.AwaitCondition(Panel("bench-b") +
                                       ".querySelector('.failed-count').textContent === '1'"));

    c->Process().Signal(SIGKILL);
    c->Process().Wait(30s);
    ASSERT_TRUE(browser.AwaitCondition("document.body.dataset.online === '2' && "
                                       "document.body.dataset.offline === '1'"));
    EXPECT_EQ(browser.Evaluate(Panel("bench-c") + ".dataset.online"), "false");
    EXPECT_EQ(browser.Evaluate(Panel("bench-c") + ".querySelector('.word').textContent"),
              "Offline");
    EXPECT_EQ(browser.Evaluate(Panel("bench-c") +
                               ".querySelector('.since').textContent.startsWith('Offline since')"),
              true);
    for (const char* live : {"bench-a", "bench-b"})
        EXPECT_EQ(browser.Evaluate(Panel(live) + ".dataset.online"), "true") << live;
    EXPECT_EQ(browser.Evaluate(Panel("bench-b") + ".querySelectorAll('.mini').length"), 2);

    // /api/fleet says the same.
    const json api = json::parse(HttpGet(fleet.Port(), "/api/fleet").Body);
    EXPECT_EQ(api["prefix"], prefix);
    EXPECT_EQ(api["broker"]["connected"], true);
    ASSERT_EQ(api["stations"].size(), 3u);
    for (const json& panel : api["stations"])
        EXPECT_EQ(panel["online"], panel["station"] != "bench-c") << panel["station"];
    // The ranges that share numbers are flagged, by the stations that give them.
    ASSERT_EQ(api["overlaps"].size(), 1u) << api.dump();
    EXPECT_EQ(api["overlaps"][0]["stations"], json::parse(R"(["bench-a","bench-b"])"));
    EXPECT_EQ(browser.Evaluate("document.querySelector('#conflicts').textContent"),
              "Stations bench-a and bench-b give serial numbers from overlapping ranges "
              "(1000-1999, 1500-2499): each number goes to one board only if they share one "
              "ledger");
    // The fleet's page is no station's: the station's API is not there.
    EXPECT_EQ(HttpGet(fleet.Port(), "/api/state").Status, 404);

    ASSERT_TRUE(browser.AwaitCondition(Panel("bench-a") +
                                       ".querySelector('.mini[data-state=flashing]') !== null"));
    // Every small tile wears a colour of its own, and the symbols' definitions take no room.
    EXPECT_EQ(browser.Evaluate("[...document.querySelectorAll('.mini')].every(m => "
                               "getComputedStyle(m).backgroundColor !== 'rgba(0, 0, 0, 0)')"),
              true);
    EXPECT_EQ(browser.Evaluate("document.querySelector('.symbols').getBoundingClientRect().height"),
              0);
    SaveShot(browser, 1920, 1080, false);
    SaveShot(browser, 390, 844, true);
    EXPECT_EQ(browser.Evaluate("[...document.querySelectorAll('.panel')].every(p => "
                               "p.getBoundingClientRect().right <= 390)"),
              true);
    a->Stop();
    b->Stop();
    fleet.Process().Signal(SIGINT);
    EXPECT_EQ(fleet.Process().Wait(30s), 0);
}

} // namespace
