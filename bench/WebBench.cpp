// kivo-web-bench: what clients of the station's page cost the uploads. The real kivo-flash
// --station --serve flashes simulated boards one after another, with no client and with 50
// following /events (or the page's own stream, --stream /api/state/events) in turn; the figures are
// a block's turnaround (the device's time from its "K" to the block it asked for) and the station's
// processor time per block. Prints "name: value" lines.
#include "Bench.h"
#include "Process.h"
#include "SimFixture.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <CLI/CLI.hpp>

#include <array>
#include <atomic>
#include <csignal>
#include <iostream>
#include <list>
#include <map>
#include <regex>
#include <sys/resource.h>
#include <thread>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct TSettings {
    std::string Flash;
    int Boards = 20;  // flashed one after another in each run
    int Blocks = 256; // of each board's image
    int Clients = 50;
    int Runs = 3;  // of each kind, in turn; the fastest counts
    long Pace = 0; // the line's bit/s that the device imitates; 0: it answers at once
    std::string Stream = "/events"; // what the clients follow
};

// Clients that follow a stream and read everything, on a thread of their own.
class TFollowers {
public:
    TFollowers(std::uint16_t port, int count, const std::string& stream) {
        const std::string request = "GET " + stream +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: "
                                    "text/event-stream\r\n\r\n";
        for (int i = 0; i < count; ++i) {
            TClient& client = FClients.emplace_back(FIo);
            client.Socket.connect({asio::ip::make_address("127.0.0.1"), port});
            asio::write(client.Socket, asio::buffer(request));
            Read(client);
        }
        FThread = std::thread([this] { FIo.run(); });
    }
    ~TFollowers() {
        FIo.stop();
        FThread.join();
    }
    // The least any client has read, in bytes.
    std::size_t LeastRead() const {
        std::size_t least = SIZE_MAX;
        for (const TClient& client : FClients)
            least = std::min<std::size_t>(least, client.Bytes);
        return FClients.empty() ? 0 : least;
    }

private:
    struct TClient {
        explicit TClient(asio::io_context& io) : Socket(io) {}
        tcp::socket Socket;
        std::array<char, 65536> Buffer{};
        std::atomic<std::size_t> Bytes{0};
    };
    void Read(TClient& client) {
        client.Socket.async_read_some(asio::buffer(client.Buffer),
                                      [this, &client](auto error, std::size_t size) {
                                          client.Bytes += size;
                                          if (!error)
                                              Read(client);
                                      });
    }
    asio::io_context FIo;
    std::list<TClient> FClients;
    std::thread FThread;
};

struct TRun {
    std::vector<double> TurnaroundUs; // every block's
    double CpuSeconds = 0;            // the station's, start to end
    int Blocks = 0;
    std::size_t LeastRead = 0; // by any client
};

double ChildrenCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TRun Station(const TSettings& s, const std::string& image, int clients) {
    TTestFolder dir;
    TSimOptions board = DeviceOptions(s.Blocks, s.Pace);
    board.Sessions = s.Boards;
    board.IdStep = 1; // a new board each time
    TSimDevice device(board);
    device.LinkAs(dir / "dev0");
    const double cpuBefore = ChildrenCpuSeconds();
    TProcess station(s.Flash, {"--port", "glob:" + (dir / "dev*").string(), "--station", "--serve",
                               "127.0.0.1:0", image});
    const std::regex served("the station's page: http://127\\.0\\.0\\.1:([0-9]+)/");
    std::smatch match;
    if (!station.WaitFor([&] { return std::regex_search(station.Err(), match, served); }, 30s))
        throw std::runtime_error("no page: " + station.Err());
    TRun run;
    {
        TFollowers followers(static_cast<std::uint16_t>(std::stoi(match[1])), clients, s.Stream);
        // The boards come once every client follows.
        device.Start();
        if (!device.WaitForSessions(s.Boards, 600s))
            throw std::runtime_error("the boards were not all flashed: " + station.Err());
        run.LeastRead = followers.LeastRead();
        station.Signal(SIGINT);
        if (station.Wait(60s) != 0)
            throw std::runtime_error("the station did not end well: " + station.Err());
    }
    run.CpuSeconds = ChildrenCpuSeconds() - cpuBefore;
    for (const TSimSession& session : device.Sessions()) {
        run.Blocks += session.Blocks;
        AddRoundTrips(session, run.TurnaroundUs);
    }
    return run;
}

void Run(const TSettings& s) {
    TTestFolder dir;
    const std::string image = (dir / "image.kbf").string();
    WriteFile(image, ImageBytes(static_cast<std::size_t>(s.Blocks) * 64));
    std::map<int, std::vector<TRun>> runs;
    for (int i = 0; i < s.Runs; ++i)
        for (const int clients : {0, s.Clients})
            runs[clients].push_back(Station(s, image, clients));
    // A paced line's figures are named by its rate: web_115200_...
    const std::string web = s.Pace > 0 ? "web_" + std::to_string(s.Pace) + "_" : "web_";
    // The fastest run of each kind counts: other programs on the machine only ever slow one.
    std::map<int, std::pair<TSpread, double>> best; // turnaround, processor time per block
    for (const auto& [clients, each] : runs) {
        TSpread turnaround = Spread(each.front().TurnaroundUs);
        double cpu = each.front().CpuSeconds * 1e6 / each.front().Blocks;
        for (const TRun& run : each) {
            if (clients > 0 && run.LeastRead == 0)
                throw std::runtime_error("a client of the page read nothing");
            const TSpread spread = Spread(run.TurnaroundUs);
            if (spread.Median < turnaround.Median)
                turnaround = spread;
            cpu = std::min(cpu, run.CpuSeconds * 1e6 / run.Blocks);
        }
        best[clients] = {turnaround, cpu};
        const std::string name = std::to_string(clients) + "_clients";
        Figure(web + "block_turnaround_median_us_" + name, turnaround.Median);
        Figure(web + "block_turnaround_p99_us_" + name, turnaround.P99);
        Figure(web + "station_cpu_per_block_us_" + name, cpu);
    }
    const auto& none = best[0];
    const auto& many = best[s.Clients];
    Figure(web + "turnaround_change_percent", (many.first.Median / none.first.Median - 1) * 100);
    Figure(web + "cpu_per_block_change_percent", (many.second / none.second - 1) * 100);
}

} // namespace

int main(int argc, char** argv) {
    TSettings s;
    CLI::App app{"What clients of the station's page cost the uploads: kivo-flash --station "
                 "--serve\nflashing simulated boards with no client and with clients following "
                 "/events.",
                 "kivo-web-bench"};
    app.add_option("--flash", s.Flash, "the kivo-flash program")->required();
    app.add_option("--boards", s.Boards, "boards flashed in each run")->capture_default_str();
    app.add_option("--blocks", s.Blocks, "blocks of each board's image")->capture_default_str();
    app.add_option("--clients", s.Clients, "clients following the stream")->capture_default_str();
    app.add_option("--stream", s.Stream, "what the clients follow: /events, /api/state/events")
        ->capture_default_str();
    app.add_option("--pace", s.Pace, "bit/s of the line the device imitates; 0: instant")
        ->capture_default_str();
    app.add_option("--runs", s.Runs, "runs of each kind; the fastest counts")
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    try {
        Run(s);
    } catch (const std::exception& e) {
        std::cerr << "kivo-web-bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
