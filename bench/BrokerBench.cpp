// kivo-broker-bench: what publishing to a broker costs, against Debian's mosquitto started here.
// The real kivo-flash --station --record flashes simulated boards one after another, without
// --mqtt and with it, in turn; the figures are a block's turnaround (the device's time from its
// "K" to the block it asked for), the station's processor time per block, and, with --mqtt, the
// delay from a record line's time to a subscriber of TOPIC/records (a client of its own in this
// process, on the same machine's clock). Prints "name: value" lines.
#include "Bench.h"
#include "Mosquitto.h"
#include "Process.h"
#include "SimFixture.h"

#include "mqtt/MqttClient.h"
#include "web/StationState.h"

#include <nlohmann/json.hpp>

#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <iostream>
#include <map>
#include <mutex>
#include <sys/resource.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct TSettings {
    std::string Flash;
    int Boards = 20;  // flashed one after another in each run
    int Blocks = 256; // of each board's image
    int Runs = 3;     // of each kind, in turn; the fastest counts
    long Pace = 0;    // the line's bit/s that the device imitates; 0: it answers at once
};

double ChildrenCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double SecondsSinceEpoch(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// A subscriber of the records, on a thread of its own: each line's delay from its "time".
class TRecordSubscriber {
public:
    TRecordSubscriber(std::uint16_t port, const std::string& topic)
        : FClient(CreateTcpTransport()) {
        TMqttConnect connect;
        connect.ClientId = "kivo-broker-bench";
        connect.KeepAliveSeconds = 30;
        FClient.Open("127.0.0.1", port, connect, TMqttClient::TClock::now() + 10s);
        FClient.Subscribe(1, {{topic + "/records", 1}});
        for (bool subscribed = false; !subscribed;)
            for (const TMqttPacket& packet : FClient.Poll(TMqttClient::TClock::now() + 10s))
                subscribed = subscribed || std::holds_alternative<TMqttSuback>(packet);
        FThread = std::thread([this] { Run(); });
    }
    ~TRecordSubscriber() {
        FStop = true;
        FClient.Wake();
        FThread.join();
    }
    std::vector<double> DelaysMs() {
        std::lock_guard lock(FMutex);
        return FDelays;
    }

private:
    void Run() {
        try {
            while (!FStop)
                for (const TMqttPacket& packet :
                     FClient.Poll(TMqttClient::TClock::time_point::max())) {
                    const auto now = std::chrono::system_clock::now();
                    const auto* message = std::get_if<TMqttPublish>(&packet);
                    if (message == nullptr)
                        continue;
                    const json record = json::parse(message->Payload)["record"];
                    const auto written = EventTimeSeconds(record["time"].get<std::string>());
                    if (!written)
                        continue;
                    std::lock_guard lock(FMutex);
                    FDelays.push_back((SecondsSinceEpoch(now) - *written) * 1000);
                }
        } catch (const EMqtt&) {
        }
    }
    TMqttClient FClient;
    std::atomic<bool> FStop{false};
    std::mutex FMutex;
    std::vector<double> FDelays;
    std::thread FThread;
};

struct TRun {
    std::vector<double> TurnaroundUs;
    std::vector<double> DelayMs;
    double CpuSeconds = 0;
    int Blocks = 0;
};

TRun Station(const TSettings& s, const std::string& image, const TMosquitto* broker, int run) {
    TTestFolder dir;
    TSimOptions board = DeviceOptions(s.Blocks, s.Pace);
    board.Sessions = s.Boards;
    board.IdStep = 1;
    TSimDevice device(board);
    device.LinkAs(dir / "dev0");
    std::vector<std::string> args{"--port", "glob:" + (dir / "dev*").string(), "--station",
                                  "--record", (dir / "flash.log").string()};
    const std::string topic = "bench/run-" + std::to_string(run);
    std::unique_ptr<TRecordSubscriber> subscriber;
    if (broker != nullptr) {
        args.insert(args.end(), {"--mqtt", broker->Url(), "--mqtt-topic", topic});
        subscriber = std::make_unique<TRecordSubscriber>(broker->Port(), topic);
    }
    args.push_back(image);
    const double cpuBefore = ChildrenCpuSeconds();
    TProcess station(s.Flash, args);
    if (!station.WaitFor([&] { return station.Err().find("Ctrl-C stops") != std::string::npos; },
                         30s))
        throw std::runtime_error("the station did not start: " + station.Err());
    if (broker != nullptr &&
        !station.WaitFor([&] { return station.Err().find(": connected") != std::string::npos; },
                         30s))
        throw std::runtime_error("the station did not connect: " + station.Err());
    device.Start();
    if (!device.WaitForSessions(s.Boards, 600s))
        throw std::runtime_error("the boards were not all flashed: " + station.Err());
    TRun result;
    if (subscriber) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (subscriber->DelaysMs().size() < static_cast<std::size_t>(s.Boards)) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the records did not all come: " + station.Err());
            std::this_thread::sleep_for(10ms);
        }
        result.DelayMs = subscriber->DelaysMs();
    }
    station.Signal(SIGINT);
    if (station.Wait(60s) != 0)
        throw std::runtime_error("the station did not end well: " + station.Err());
    result.CpuSeconds = ChildrenCpuSeconds() - cpuBefore;
    for (const TSimSession& session : device.Sessions()) {
        result.Blocks += session.Blocks;
        AddRoundTrips(session, result.TurnaroundUs);
    }
    return result;
}

void Run(const TSettings& s) {
    TMosquitto broker;
    TTestFolder dir;
    const std::string image = (dir / "image.kbf").string();
    WriteFile(image, ImageBytes(static_cast<std::size_t>(s.Blocks) * 64));
    std::map<bool, std::vector<TRun>> runs;
    int n = 0;
    for (int i = 0; i < s.Runs; ++i)
        for (const bool mqtt : {false, true})
            runs[mqtt].push_back(Station(s, image, mqtt ? &broker : nullptr, ++n));
    const std::string prefix = s.Pace > 0 ? "broker_" + std::to_string(s.Pace) + "_" : "broker_";
    std::map<bool, std::pair<TSpread, double>> best;
    std::vector<double> delays;
    for (const auto& [mqtt, each] : runs) {
        TSpread turnaround = Spread(each.front().TurnaroundUs);
        double cpu = each.front().CpuSeconds * 1e6 / each.front().Blocks;
        for (const TRun& run : each) {
            const TSpread spread = Spread(run.TurnaroundUs);
            if (spread.Median < turnaround.Median)
                turnaround = spread;
            cpu = std::min(cpu, run.CpuSeconds * 1e6 / run.Blocks);
            delays.insert(delays.end(), run.DelayMs.begin(), run.DelayMs.end());
        }
        best[mqtt] = {turnaround, cpu};
        const std::string name = mqtt ? "with_mqtt" : "without_mqtt";
        Figure(prefix + "block_turnaround_median_us_" + name, turnaround.Median);
        Figure(prefix + "block_turnaround_p99_us_" + name, turnaround.P99);
        Figure(prefix + "station_cpu_per_block_us_" + name, cpu);
    }
    Figure(prefix + "turnaround_change_percent",
           (best[true].first.Median / best[false].first.Median - 1) * 100);
    Figure(prefix + "cpu_per_block_change_percent",
           (best[true].second / best[false].second - 1) * 100);
    const TSpread delay = Spread(delays);
    Figure(prefix + "record_to_subscriber_median_ms", delay.Median);
    Figure(prefix + "record_to_subscriber_p99_ms", delay.P99);
    Figure(prefix + "record_lines_measured", static_cast<double>(delays.size()), 0);
}

} // namespace

int main(int argc, char** argv) {
    TSettings s;
    CLI::App app{"What publishing to a broker costs: kivo-flash --station --record flashing\n"
                 "simulated boards without --mqtt and with it, against Debian's mosquitto.",
                 "kivo-broker-bench"};
    app.add_option("--flash", s.Flash, "the kivo-flash program")->required();
    app.add_option("--boards", s.Boards, "boards flashed in each run")->capture_default_str();
    app.add_option("--blocks", s.Blocks, "blocks of each board's image")->capture_default_str();
    app.add_option("--pace", s.Pace, "bit/s of the line the device imitates; 0: instant")
        ->capture_default_str();
    app.add_option("--runs", s.Runs, "runs of each kind; the fastest counts")
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    try {
        Run(s);
    } catch (const std::exception& e) {
        std::cerr << "kivo-broker-bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
