// kivo-station-bench: what a station costs when nothing happens. The real kivo-flash --station
// --json watches 16 boards it flashed that now sit silent, 16 boards that the image is not for
// (their bootloaders announce themselves again every couple of seconds), 2 ports that another
// program holds, 4 named ports that are missing and a network port whose host does not resolve;
// once every board was flashed or declined, its processor time is measured for a while, without
// and with 500 other processes holding 20 open files each (what a scan for a port's holders
// reads). Prints "name: value" lines.
#include "Bench.h"
#include "Child.h"
#include "Process.h"
#include "SimFixture.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

struct TSettings {
    std::string Flash;
    int Seconds = 60; // measured, after every board was flashed or declined
    int Quiet = 16, Declined = 16, Held = 2, Missing = 4;
    int Others = 500; // processes beside it in the second run
    int OthersFiles = 20;
};

// Processor time of process pid so far, user and system, in seconds.
double CpuSecondsOf(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The fields after the command's name, which may hold blanks, in its parentheses.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stoull(field);
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct TQuietRun {
    double CpuPercent = 0; // of one core, while nothing happened
    int Events = 0;        // --json lines meanwhile
};

TQuietRun Station(const TSettings& s, bool others) {
    TTestFolder dir;
    const std::string image = (dir / "image.kbf").string();
    WriteFile(image, ImageBytes(2 * 64));
    std::vector<std::unique_ptr<TChild>> crowd;
    if (others) {
        TChild::TFiles files;
        for (int fd = 3; fd < 3 + s.OthersFiles; ++fd)
            files.Opens.push_back({"/dev/null", fd});
        for (int i = 0; i < s.Others; ++i)
            crowd.push_back(
                std::make_unique<TChild>(std::vector<std::string>{"sleep", "3600"}, files));
    }
    std::vector<std::unique_ptr<TSimDevice>> boards;
    std::vector<TSimDevice*> quiet, declined;
    for (int i = 0; i < s.Quiet + s.Declined; ++i) {
        const bool isQuiet = i < s.Quiet;
        // A flashed board runs its application, which says nothing; one that the image is not
        // for stays in its bootloader.
        TSimOptions board = BoardWithId(0x1000 + i, 2, isQuiet ? 0x03 : 0x04);
        if (isQuiet)
            board.Sessions = 1;
        boards.push_back(std::make_unique<TSimDevice>(board));
        boards.back()->LinkAs(dir / ("dev" + std::to_string(i)));
        (isQuiet ? quiet : declined).push_back(boards.back().get());
    }
    std::vector<std::unique_ptr<TPseudoTerminal>> heldLines;
    std::vector<std::unique_ptr<TChild>> holders;
    for (int i = 0; i < s.Held; ++i) {
        heldLines.push_back(std::make_unique<TPseudoTerminal>());
        std::filesystem::create_symlink(heldLines.back()->Path(),
                                        dir / ("devheld" + std::to_string(i)));
        // Holding it as screen would, for longer than the run.
        holders.push_back(std::make_unique<TChild>(
            std::vector<std::string>{"sleep", "3600"},
            TChild::TFiles{{{heldLines.back()->Path(), STDIN_FILENO}}, {}}));
    }
    std::vector<std::string> args{"--port", "glob:" + (dir / "dev*").string()};
    for (int i = 0; i < s.Missing; ++i)
        args.insert(args.end(), {"--port", (dir / ("missing" + std::to_string(i))).string()});
    args.insert(args.end(), {"--port", "rfc2217://nohost.invalid:4001", "--station", "--json",
                             "--hw", "03", image});
    for (const auto& board : boards)
        board->Start();
    TProcess station(s.Flash, args);
    const auto outcomes = [&](const std::string& outcome) {
        int count = 0;
        for (const std::string& line : station.OutLines())
            if (line.find("\"event\":\"outcome\"") != std::string::npos &&
                line.find("\"outcome\":\"" + outcome + "\"") != std::string::npos)
                ++count;
        return count;
    };
    if (!station.WaitFor(
            [&] { return outcomes("confirmed") >= s.Quiet && outcomes("declined") >= s.Declined; },
            300s))
        throw std::runtime_error("the boards were not all flashed and declined: " + station.Err());
    // What comes right after them (their last tallies) is not the quiet that is measured.
    station.WaitFor([] { return false; }, 3s);
    const std::size_t eventsBefore = station.OutLines().size();
    const double cpuBefore = CpuSecondsOf(station.Pid());
    // The station's output is read meanwhile: one whose events nobody reads would wait.
    station.WaitFor([] { return false; }, std::chrono::seconds(s.Seconds));
    TQuietRun run;
    run.CpuPercent = (CpuSecondsOf(station.Pid()) - cpuBefore) * 100 / s.Seconds;
    run.Events = static_cast<int>(station.OutLines().size() - eventsBefore);
    station.Signal(SIGINT);
    if (!station.Wait(60s))
        throw std::runtime_error("the station did not end: " + station.Err());
    return run;
}

void Run(const TSettings& s) {
    for (const bool others : {false, true}) {
        const TQuietRun run = Station(s, others);
        const std::string name =
            others ? "_" + std::to_string(s.Others) + "_other_processes" : std::string();
        Figure("station_quiet_cpu_percent_of_a_core" + name, run.CpuPercent, 2);
        Figure("station_quiet_events_per_minute" + name, run.Events * 60.0 / s.Seconds);
    }
}

} // namespace

int main(int argc, char** argv) {
    TSettings s;
    CLI::App app{"What a station costs when nothing happens: kivo-flash --station with boards\n"
                 "flashed and silent, boards declined that announce again, ports held by\n"
                 "another program, ports that are missing, a host that does not resolve.",
                 "kivo-station-bench"};
    app.add_option("--flash", s.Flash, "the kivo-flash program")->required();
    app.add_option("--seconds", s.Seconds, "how long the quiet is measured")->capture_default_str();
    app.add_option("--others", s.Others, "processes beside it in the second run")
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    try {
        Run(s);
    } catch (const std::exception& e) {
        std::cerr << "kivo-station-bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
