// kivo-net-bench: what a network port costs a block, against the simulated device on a
// pseudo-terminal reached directly and through Debian's ser2net on 127.0.0.1 (rfc2217:// and
// socket://, with ser2net's defaults and tuned), all in one run. Prints "name: value" lines.
#include "Bench.h"
#include "Ser2net.h"
#include "SimFixture.h"

#include "line/Outcome.h"
#include "link/ComPortBackend.h"
#include "link/Link.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

constexpr int BlockBytes = 64;
constexpr long PacedRate = 115200; // the imitated line of the efficiency figures

struct TSettings {
    int Blocks = 512; // 32 KiB
    int Runs = 3;     // of each upload; the fastest counts for the efficiency
};

// How the loader reaches the device.
struct TRoute {
    const char* Name;
    std::optional<TSer2netPort> Server; // none: the terminal itself
};

// ser2net as installed, and tuned for a protocol that waits for one byte after every block: no
// wait for more characters (chardelay), and Nagle's algorithm off on its side too (nodelay).
const std::vector<TRoute> Routes = {
    {"terminal", std::nullopt},
    {"rfc2217", TSer2netPort{}},
    {"rfc2217_chardelay_off", TSer2netPort{.CharDelay = false}},
    {"rfc2217_tuned", TSer2netPort{.CharDelay = false, .NoDelay = true}},
    {"socket", TSer2netPort{.Rfc2217 = false}},
    {"socket_tuned", TSer2netPort{.Rfc2217 = false, .CharDelay = false, .NoDelay = true}},
};

// One upload of blocks over route into a device that answers at once (pace 0) or imitates a
// line of pace bit/s; the device's account of it.
TSimSession Upload(const TRoute& route, const std::string& image, int blocks, long pace) {
    TSimDevice device(DeviceOptions(blocks, pace));
    device.Start();
    std::optional<TSer2net> server;
    std::string port = device.PortPath();
    if (route.Server) {
        TSer2netPort config = *route.Server;
        config.Device = device.PortPath();
        config.BitsPerSecond = PacedRate;
        server.emplace(std::vector<TSer2netPort>{config});
        port = server->Name(0);
    }
    TPortLink wired(port, nullptr, CreateComPortBackend());
    wired.Port.SetBaudRate(br115200);
    const TUploadResult result = SendFile(wired.Link, image);
    if (result.End != TUploadEnd::Confirmed)
        throw std::runtime_error(std::string(route.Name) + ": the upload ended " +
                                 OutcomeName(OutcomeOf(result.End)));
    return FinishedSession(device, 10s);
}

void Run(const TSettings& s) {
    TTestFolder dir;
    const std::string image = (dir / "image.kbf").string();
    WriteFile(image, ImageBytes(static_cast<std::size_t>(s.Blocks) * BlockBytes));
    Figure("net_blocks", s.Blocks, 0);

    // The routes take turns in every run, so that each meets the same load of the machine.
    std::vector<std::vector<double>> roundTrips(Routes.size());
    std::vector<double> fastest(Routes.size(), 0), fastestMedianBlock(Routes.size(), 0);
    for (int run = 0; run < s.Runs; ++run) {
        for (std::size_t r = 0; r < Routes.size(); ++r) {
            AddRoundTrips(Upload(Routes[r], image, s.Blocks, 0), roundTrips[r]);
            const TSimSession paced = Upload(Routes[r], image, s.Blocks, PacedRate);
            const double limit = WireLimitSeconds(s.Blocks, PacedRate);
            fastest[r] = std::max(fastest[r], 100 * limit / TransferSeconds(paced));
            fastestMedianBlock[r] =
                std::max(fastestMedianBlock[r], 100 * limit / s.Blocks / MedianBlockSeconds(paced));
        }
    }
    for (std::size_t r = 0; r < Routes.size(); ++r) {
        const std::string name = Routes[r].Name;
        const TSpread spread = Spread(roundTrips[r]);
        Figure("net_round_trip_" + name + "_median_us", spread.Median, 1);
        Figure("net_round_trip_" + name + "_p99_us", spread.P99, 1);
        Figure("net_efficiency_" + std::to_string(PacedRate) + "_" + name + "_percent", fastest[r],
               2);
        Figure("net_efficiency_" + std::to_string(PacedRate) + "_" + name + "_median_block_percent",
               fastestMedianBlock[r], 2);
    }
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"A block's round trip through ser2net on 127.0.0.1 (rfc2217:// and socket://)\n"
                 "against the simulated device on a pseudo-terminal, and the same device reached\n"
                 "directly. Prints one \"name: value\" line per figure.",
                 "kivo-net-bench"};
    TSettings s;
    app.add_option("--blocks", s.Blocks, "blocks of each upload")
        ->capture_default_str()
        ->check(CLI::Range(1, 65536));
    app.add_option("--runs", s.Runs, "runs of each upload")
        ->capture_default_str()
        ->check(CLI::Range(1, 100));
    CLI11_PARSE(app, argc, argv);
    try {
        Run(s);
    } catch (const std::exception& e) {
        std::cerr << "kivo-net-bench: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
