// /metrics read by Debian's prometheus: two stations flash simulated boards, prometheus scrapes
// both (started by the test on a free port, with a configuration and a data folder of its own),
// and its HTTP API gives the devices by result and the sessions by outcome equal to each station's
// tally; promtool finds nothing to say against the text. Skipped where prometheus is missing.
#include "HttpClient.h"
#include "ListeningPorts.h"
#include "StationFixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto Patience = 60s;       // a safety net only: the test waits for what it needs
constexpr auto AskAgainAfter = 50ms; // between questions to prometheus' API

// Debian's prometheus as the test's child, scraping targets every second.
class TPrometheus {
public:
    explicit TPrometheus(const std::vector<std::uint16_t>& targets) {
        std::string list;
        for (const std::uint16_t port : targets)
            list += (list.empty() ? "" : ", ") + std::string("'127.0.0.1:") + std::to_string(port) +
                    "'";
        std::ofstream(FDir.Path() / "prometheus.yml")
            << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
            << "scrape_configs:\n  - job_name: kivo\n    static_configs:\n      - targets: ["
            << list << "]\n";
        const int held = HoldFreePort(FPort);
        close(held);
        const std::string config = "--config.file=" + (FDir.Path() / "prometheus.yml").string();
        const std::string data = "--storage.tsdb.path=" + (FDir.Path() / "data").string();
        const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(FPort);
        FPid = StartServer(KIVO_PROMETHEUS_PATH, {"prometheus", config, data, listen},
                           FDir.Path() / "log");
        const auto deadline = std::chrono::steady_clock::now() + Patience;
        while (!ListensOn(FPid, FPort)) {
            if (std::chrono::steady_clock::now() > deadline ||
                waitpid(FPid, nullptr, WNOHANG) == FPid)
                throw std::runtime_error("prometheus did not listen: " + Log());
            std::this_thread::sleep_for(AskAgainAfter);
        }
    }
    ~TPrometheus() {
        kill(FPid, SIGKILL);
        waitpid(FPid, nullptr, 0);
    }
    TPrometheus(const TPrometheus&) = delete;
    TPrometheus& operator=(const TPrometheus&) = delete;

    // The instant vector of query: each series' labels and value.
    std::vector<std::pair<json, double>> Query(const std::string& query) const {
        const THttpResponse response = HttpGet(FPort, "/api/v1/query?query=" + query);
        std::vector<std::pair<json, double>> series;
        if (response.Status != 200)
            return series;
        const json answer = json::parse(response.Body);
        for (const json& s : answer["data"]["result"])
            series.emplace_back(s["metric"], std::stod(s["value"][1].get<std::string>()));
        return series;
    }

    std::string Raw(const std::string& query) const {
        return HttpGet(FPort, "/api/v1/query?query=" + query).Body;
    }

    std::string Log() const {
        std::ifstream in(FDir.Path() / "log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    TTestFolder FDir;
    std::uint16_t FPort = 0;
    pid_t FPid = -1;
};

// A station's last tally, from its events.
json LastTally(const TServedStation& station) {
    json tally;
    for (const json& e : station.Events())
        if (e["event"] == "tally")
            tally = e;
    return tally;
}

TEST(PrometheusTest, DevicesByResultAreTheStationsTallies) {
    if (std::string(KIVO_PROMETHEUS_PATH).empty())
        GTEST_SKIP() << "prometheus is not installed (apt-get install prometheus): /metrics is "
                        "not read by it here";
    TDeviceBench first(ImageBlocks * 64), second(ImageBlocks * 64);
    first.Add("dev0", OneBoard(0xE1));
    first.Add("dev1", OneBoard(0xE2, 2));
    second.Add("dev0", OneBoard(0xE3));
    second.Add("dev1", OneBoard(0xE4));
    second.Add("dev2", OneBoard(0xE5, 1));
    TServedStation a(first), b(second);
    ASSERT_TRUE(a.AwaitOutcomes(2));
    ASSERT_TRUE(b.AwaitOutcomes(3));
    // The tallies once every session is over.
    ASSERT_TRUE(
        a.Process().WaitFor([&] { return LastTally(a).value("uploading", 1) == 0; }, Patience));
    ASSERT_TRUE(
        b.Process().WaitFor([&] { return LastTally(b).value("uploading", 1) == 0; }, Patience));
    std::map<std::string, json> tallies = {{"127.0.0.1:" + std::to_string(a.Port()), LastTally(a)},
                                           {"127.0.0.1:" + std::to_string(b.Port()), LastTally(b)}};

    // promtool, Prometheus' own linter, takes the text as it is.
    const std::string text = HttpGet(a.Port(), "/metrics").Body;
    {
        TTestFolder dir;
        std::ofstream(dir.Path() / "metrics") << text;
        const std::string check = std::string(KIVO_PROMTOOL_PATH) + " check metrics < " +
                                  (dir.Path() / "metrics").string() + " > " +
                                  (dir.Path() / "said").string() + " 2>&1";
        EXPECT_EQ(std::system(check.c_str()), 0);
        std::ifstream said(dir.Path() / "said");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(said), {}), "") << text;
    }

    TPrometheus prometheus({a.Port(), b.Port()});
    const auto byInstance = [&](const std::string& query, const char* label) {
        std::map<std::string, std::map<std::string, double>> values;
        for (const auto& [metric, value] : prometheus.Query(query))
            values[metric.value("instance", "")][metric.value(label, "")] = value;
        return values;
    };
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    std::map<std::string, std::map<std::string, double>> devices;
    const auto agrees = [&] {
        devices = byInstance("kivo_devices", "result");
        if (devices.size() != 2)
            return false;
        for (const auto& [instance, tally] : tallies)
            for (const char* result : {"confirmed", "failed", "declined"})
                if (devices[instance][result] != tally[result].get<double>())
                    return false;
        return true;
    };
    while (!agrees()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << prometheus.Raw("kivo_devices") << "\n"
            << json(tallies).dump();
        std::this_thread::sleep_for(AskAgainAfter);
    }
    // Each board had one session: the sessions by outcome count the same.
    const auto sessions = byInstance("kivo_sessions_total", "outcome");
    for (const auto& [instance, tally] : tallies) {
        const auto& counted = sessions.at(instance);
        EXPECT_EQ(counted.at("confirmed"), tally["confirmed"].get<double>()) << instance;
        EXPECT_EQ(counted.at("writing-error"), tally["failed"].get<double>()) << instance;
    }
    const auto up = prometheus.Query("up");
    ASSERT_EQ(up.size(), 2u);
    for (const auto& [metric, value] : up)
        EXPECT_EQ(value, 1.0) << metric.dump();
    a.Stop();
    b.Stop();
}

} // namespace
