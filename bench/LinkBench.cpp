// kivo-bench: how close an upload comes to what the line allows, measured against the simulated
// device on a pseudo-terminal with the real serial layer. Prints its figures as "name: value".
#include "AllocationCount.h"
#include "Bench.h"
#include "SimFixture.h"
#include "TimedBackend.h"

#include "DeviceLog.h"
#include "Output.h"

#include "link/ComPortBackend.h"
#include "link/Link.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <pty.h>
#include <set>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

constexpr int BlockBytes = 64;

struct TSettings {
    std::string Flash; // the kivo-flash program
    std::string Time;  // GNU time, for the peak memory of a child
    int OverheadBlocks = 4096;
    int PacedBlocks = 1024;
    int MemoryBlocks = 16384;
    std::vector<long> Rates{57600, 115200, 256000};
    int Runs = 3; // of each paced upload; the fastest counts
    std::set<std::string> Groups{"overhead", "efficiency", "wait", "memory"};
};

std::string WriteImage(const TTestFolder& dir, int blocks, const std::string& name) {
    const auto path = dir / name;
    WriteFile(path, ImageBytes(static_cast<std::size_t>(blocks) * BlockBytes));
    return path.string();
}

void Check(bool ok, const std::string& what) {
    if (!ok)
        throw std::runtime_error(what);
}

// ---- The pseudo-terminal alone ------------------------------------------------------------

// A raw pseudo-terminal pair, closed with the object.
struct TRawPair {
    TRawPair() {
        Check(openpty(&Master, &Slave, nullptr, nullptr, nullptr) == 0, "openpty");
        termios tio{};
        tcgetattr(Slave, &tio);
        cfmakeraw(&tio);
        tcsetattr(Slave, TCSANOW, &tio);
    }
    ~TRawPair() {
        close(Slave);
        close(Master);
    }
    TRawPair(const TRawPair&) = delete;
    TRawPair& operator=(const TRawPair&) = delete;
    int Master = -1;
    int Slave = -1;
};

// Reads and drops count bytes from fd; false after a second without any.
bool DropBytes(int fd, int count) {
    std::uint8_t buffer[128];
    for (int got = 0; got < count;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0)
            return false;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        got += static_cast<int>(n);
    }
    return true;
}

// The kernel's round trip on a pseudo-terminal with no loader and no device: one side writes
// "K", the other waits for it in poll() and answers with 65 bytes, as a host answers with a
// block. Every write reaches the reader through a kernel worker thread. With pause, the "K"
// side sleeps that long first, as a device does while a block is on the line: both sides then
// wake from idle, which on a virtual machine costs far more than the exchange itself.
TSpread PseudoTerminalRoundTrip(int rounds, std::chrono::microseconds pause) {
    TRawPair pty;
    std::thread host([&] {
        const std::uint8_t block[BlockBytes + 1] = {};
        for (int i = 0; i < rounds; ++i)
            if (!DropBytes(pty.Slave, 1) || write(pty.Slave, block, sizeof block) != sizeof block)
                return;
    });
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i) {
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
        const auto start = TClock::now();
        if (write(pty.Master, "K", 1) != 1 || !DropBytes(pty.Master, BlockBytes + 1))
            break;
        samples.push_back(std::chrono::duration<double, std::micro>(TClock::now() - start).count());
    }
    host.join();
    Check(static_cast<int>(samples.size()) == rounds, "the pseudo-terminal round trip broke off");
    return Spread(std::move(samples));
}

// The system calls the loader makes for each block after its "K" (discard both queues, write
// the block, discard the input, write the checksum), made bare on a pseudo-terminal whose other
// side only drains: the least the loader's overhead per block can be here.
TSpread BareBlockCalls(int rounds) {
    TRawPair pty;
    std::atomic<bool> done{false};
    std::thread drain([&] {
        std::uint8_t buffer[4096];
        while (!done) {
            pollfd p{pty.Master, POLLIN, 0};
            if (poll(&p, 1, 100) > 0 && read(pty.Master, buffer, sizeof buffer) < 0)
                return;
        }
    });
    const std::uint8_t block[BlockBytes + 1] = {};
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i) {
        const auto start = TClock::now();
        const bool ok = ioctl(pty.Slave, TCFLSH, TCIOFLUSH) == 0 &&
                        write(pty.Slave, block, BlockBytes) == BlockBytes &&
                        ioctl(pty.Slave, TCFLSH, TCIFLUSH) == 0 &&
                        write(pty.Slave, block + BlockBytes, 1) == 1;
        if (!ok)
            break;
        samples.push_back(std::chrono::duration<double, std::micro>(TClock::now() - start).count());
        // Room for the drain to keep up, as the device's answer gives it.
        std::this_thread::sleep_for(20us);
    }
    done = true;
    drain.join();
    Check(static_cast<int>(samples.size()) == rounds, "the bare block calls failed");
    return Spread(std::move(samples));
}

// ---- A bare host: the least a host can do ---------------------------------------------------

// Reads single bytes until value comes; false after a second of silence.
bool ReadUntil(int fd, std::uint8_t value) {
    for (;;) {
        std::uint8_t byte = 0;
        const ssize_t n = read(fd, &byte, 1);
        if (n == 1 && byte == value)
            return true;
        if (n == 1)
            continue;
        if (n == 0 || errno != EAGAIN)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0)
            return false;
    }
}

// Uploads blocks blocks of zeros into a device with no loader at all: a raw descriptor, one write
// of block and checksum per "K", no purges, no log. The transfer time of this host is what the
// pseudo-terminal and the simulated device allow; the loader cannot do better.
TSimSession BareHostUpload(int blocks, long pace) {
    TSimDevice device(DeviceOptions(blocks, pace));
    device.Start();
    const int fd = open(device.PortPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    Check(fd >= 0, "cannot open " + device.PortPath());
    const std::uint8_t query = 'Q';
    bool ok = ReadUntil(fd, 'A') && write(fd, &query, 1) == 1 && ReadUntil(fd, 'K');
    std::uint8_t length = 0, record = 0; // the record's length, then its bytes, unread
    for (int i = 0; ok && i <= length; ++i) {
        pollfd p{fd, POLLIN, 0};
        ok = poll(&p, 1, 1000) == 1 && read(fd, i == 0 ? &length : &record, 1) == 1;
    }
    const std::uint8_t start = 'Q';
    ok = ok && write(fd, &start, 1) == 1;
    const std::uint8_t block[BlockBytes + 1] = {}; // zeros, and their checksum 0
    for (int i = 0; ok && i < blocks; ++i)
        ok = ReadUntil(fd, 'K') && write(fd, block, sizeof block) == sizeof block;
    ok = ok && ReadUntil(fd, 'F');
    close(fd);
    Check(ok, "the bare host's upload failed");
    return FinishedSession(device, 5s);
}

// ---- The loader in this process, timed from inside ------------------------------------------

struct TOverheadRun {
    std::vector<double> Overhead; // microseconds per block
    double BlocksPerSecond = 0;   // on the device's clock
    std::uint64_t Allocations = 0;
};

// Uploads an image of blocks blocks through SendFile into a device that answers at once, with
// kivo-flash's log (its plain output, into nothing) and its event hand-over.
TOverheadRun LoaderOverhead(const TTestFolder& dir, int blocks) {
    const std::string image = WriteImage(dir, blocks, "overhead.kbf");
    TSimDevice device(DeviceOptions(blocks));
    device.Start();

    auto timed = std::make_unique<TTimedBackend>(CreatePlatformComPortBackend());
    TTimedBackend& backend = *timed;
    TNullBuffer nothing;
    std::ostream out(&nothing);
    TPlainOutput output(out, out, 1);
    TDeviceLog log(output, 0, "");
    TPortLink wired(device.PortPath(), &log, std::move(timed));
    wired.Link.Observer = &log;
    // kivo-flash's event hand-over only looks at its stop flag: the same work here.
    std::atomic<bool> stop{false};
    wired.Link.ProcessMessages = [&stop] {
        if (stop)
            throw std::runtime_error("stopped");
    };
    const TUploadResult result = SendFile(wired.Link, image);
    log.End();
    Check(result.End == TUploadEnd::Confirmed, "the upload was not confirmed");

    TOverheadRun run;
    run.Overhead = backend.OverheadMicroseconds();
    Check(static_cast<int>(run.Overhead.size()) == blocks, "blocks went untimed");
    run.BlocksPerSecond = blocks / TransferSeconds(FinishedSession(device, 5s));
    run.Allocations = backend.TransferAllocations();
    return run;
}

// ---- kivo-flash ---------------------------------------------------------------------------

// The device's account of kivo-flash's upload of an image of blocks blocks on a line imitated at
// pace bit/s.
TSimSession FlashUpload(const TTestFolder& dir, int blocks, long pace) {
    const std::string image = WriteImage(dir, blocks, "paced.kbf");
    TSimDevice device(DeviceOptions(blocks, pace));
    device.Start();
    return FlashInProcess(device, image, pace);
}

// kivo-flash against a device that never answers: its whole run and the processor time it took.
TChildRun FlashSilentDevice(const TSettings& s, const TTestFolder& dir) {
    const std::string image = WriteImage(dir, 4, "silent.kbf");
    TSimOptions options;
    options.SilentAt = TSimStage{TSimStage::Announce, 0};
    TSimDevice device(options);
    device.Start();
    const TChildRun run = RunChild(s.Flash, {"--port", device.PortPath(), image});
    Check(run.ExitStatus == 1,
          "kivo-flash did not time out: status " + std::to_string(run.ExitStatus));
    return run;
}

// The highest resident set size of kivo-flash during an upload of blocks blocks, in KiB, as GNU
// time reports it. A child started by posix_spawn would report this program's size instead when
// that is larger: a child inherits the peak of the memory it started in.
long FlashPeakMemoryKiB(const TSettings& s, const TTestFolder& dir, int blocks) {
    const std::string image = WriteImage(dir, blocks, "memory.kbf");
    const std::string report = (dir / "time.txt").string();
    TSimDevice device(DeviceOptions(blocks));
    device.Start();
    const TChildRun run =
        RunChild(s.Time, {"-f", "%M", "-o", report, s.Flash, "--port", device.PortPath(), image});
    Check(run.ExitStatus == 0, "kivo-flash failed with status " + std::to_string(run.ExitStatus));
    FinishedSession(device, 5s);
    long kib = 0;
    std::ifstream in(report);
    in >> kib;
    Check(kib > 0, "GNU time reported no peak memory");
    return kib;
}

// What the device saw of paced uploads, from every block's times.
struct TPacedFigures {
    double Efficiency = 0; // the wire limit / the fastest transfer, in percent
    // The wire limit of one block / the median time from one "K" to the next, in percent: a
    // busy machine holds up some blocks by milliseconds, which the median leaves out.
    double MedianBlockEfficiency = 0;
    double IdleMicroseconds = 0; // median from a "K" to its block's first byte
    // Median of how much later than the line allows the device sent each "K": its own delay.
    double LateMicroseconds = 0;
};

TPacedFigures PacedFigures(const std::vector<TSimSession>& sessions, long pace) {
    using TMicroseconds = std::chrono::duration<double, std::micro>;
    const int blocks = static_cast<int>(sessions.front().BlockTimes.size());
    const double blockUs = WireLimitSeconds(1, pace) * 1e6;
    double fastest = 1e300;
    std::vector<double> periods, idle, late;
    for (const TSimSession& session : sessions) {
        fastest = std::min(fastest, TransferSeconds(session));
        const auto& t = session.BlockTimes;
        for (std::size_t i = 0; i < t.size(); ++i) {
            const auto next = i + 1 < t.size() ? t[i + 1].Asked : *session.FinalSent;
            periods.push_back(TMicroseconds(next - t[i].Asked).count());
            idle.push_back(TMicroseconds(t[i].Answered - t[i].Asked).count());
            // The block out and the "K" back take one block's wire time after the first byte.
            late.push_back(TMicroseconds(next - t[i].Answered).count() - blockUs);
        }
    }
    TPacedFigures f;
    f.Efficiency = 100 * WireLimitSeconds(blocks, pace) / fastest;
    f.MedianBlockEfficiency = 100 * blockUs / Median(periods);
    f.IdleMicroseconds = Median(idle);
    f.LateMicroseconds = Median(late);
    return f;
}

// The processor time of the calling thread, in seconds.
double ThreadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// SendFile against a device that never answers, on this thread: the wait's wall and processor
// time, without a program's start-up.
std::pair<double, double> LinkSilentWait(const TTestFolder& dir) {
    TSimOptions options;
    options.SilentAt = TSimStage{TSimStage::Announce, 0};
    TSimDevice device(options);
    device.Start();
    TPortLink wired(device.PortPath());
    const double cpu = ThreadCpuSeconds();
    const auto start = TClock::now();
    SendFile(wired.Link, WriteImage(dir, 4, "silent-link.kbf"));
    return {std::chrono::duration<double>(TClock::now() - start).count(), ThreadCpuSeconds() - cpu};
}

void Run(const TSettings& s) {
    TTestFolder dir;
    Figure("machine_cores", std::thread::hardware_concurrency(), 0);

    if (s.Groups.count("overhead") > 0) {
        // 1. The loader's own work per block, with a device that answers at once.
        const TOverheadRun overhead = LoaderOverhead(dir, s.OverheadBlocks);
        const TSpread spread = Spread(overhead.Overhead);
        Figure("host_overhead_median_us", spread.Median, 1);
        Figure("host_overhead_p99_us", spread.P99, 1);
        Figure("blocks_per_second", overhead.BlocksPerSecond, 0);
        Figure("allocations_per_block",
               static_cast<double>(overhead.Allocations) / s.OverheadBlocks, 3);
        const TSpread bare = BareBlockCalls(s.OverheadBlocks);
        Figure("bare_block_calls_median_us", bare.Median, 1);
        Figure("bare_block_calls_p99_us", bare.P99, 1);
        const TSpread pty = PseudoTerminalRoundTrip(s.OverheadBlocks, 0us);
        Figure("pty_round_trip_median_us", pty.Median, 1);
        Figure("pty_round_trip_p99_us", pty.P99, 1);
        // A block's time at 256000 bit/s: the pause of a paced line.
        const TSpread idle = PseudoTerminalRoundTrip(s.OverheadBlocks / 4, 2578us);
        Figure("pty_round_trip_after_idle_median_us", idle.Median, 1);
        Figure("pty_round_trip_after_idle_p99_us", idle.P99, 1);
    }

    if (s.Groups.count("efficiency") > 0) {
        // 2. Efficiency at imitated line speeds: kivo-flash, and a bare host in turn with it, so
        // that both meet the same load of the machine.
        for (const long rate : s.Rates) {
            std::vector<TSimSession> flash, bare;
            for (int i = 0; i < s.Runs; ++i) {
                flash.push_back(FlashUpload(dir, s.PacedBlocks, rate));
                bare.push_back(BareHostUpload(s.PacedBlocks, rate));
            }
            const std::string name = "efficiency_" + std::to_string(rate);
            const TPacedFigures f = PacedFigures(flash, rate), b = PacedFigures(bare, rate);
            Figure(name + "_percent", f.Efficiency, 2);
            Figure(name + "_median_block_percent", f.MedianBlockEfficiency, 2);
            Figure(name + "_bare_host_percent", b.Efficiency, 2);
            Figure(name + "_bare_host_median_block_percent", b.MedianBlockEfficiency, 2);
            Figure("line_idle_" + std::to_string(rate) + "_median_us", f.IdleMicroseconds, 1);
            Figure("line_idle_" + std::to_string(rate) + "_bare_host_median_us", b.IdleMicroseconds,
                   1);
            Figure("device_late_" + std::to_string(rate) + "_median_us", f.LateMicroseconds, 1);
        }
    }

    if (s.Groups.count("wait") > 0) {
        // 3. Waiting for a device that never answers.
        const TChildRun silent = FlashSilentDevice(s, dir);
        Figure("silent_wait_seconds", silent.Seconds, 2);
        Figure("silent_wait_cpu_ms", silent.CpuSeconds * 1000, 1);
        Figure("silent_wait_cpu_percent", 100 * silent.CpuSeconds / silent.Seconds, 3);
        const auto [linkSeconds, linkCpu] = LinkSilentWait(dir);
        Figure("silent_wait_link_thread_cpu_percent", 100 * linkCpu / linkSeconds, 3);
    }

    if (s.Groups.count("memory") > 0) {
        // 4. kivo-flash's peak memory during a 1 MiB upload.
        Figure("kivo_flash_peak_memory_mib", FlashPeakMemoryKiB(s, dir, s.MemoryBlocks) / 1024.0,
               2);
    }
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Upload speed, processor time and memory of the loader, against the simulated\n"
                 "device on a pseudo-terminal. Prints one \"name: value\" line per figure.",
                 "kivo-bench"};
    TSettings s;
    app.add_option("--flash", s.Flash, "the kivo-flash program")->required();
    app.add_option("--time", s.Time, "GNU time")->default_val("/usr/bin/time");
    app.add_option("--overhead-blocks", s.OverheadBlocks, "blocks of the instant upload")
        ->capture_default_str()
        ->check(CLI::Range(1, 65536));
    app.add_option("--paced-blocks", s.PacedBlocks, "blocks of each paced upload")
        ->capture_default_str()
        ->check(CLI::Range(1, 65536));
    app.add_option("--rates", s.Rates, "imitated line speeds, bit/s")->capture_default_str();
    app.add_option("--runs", s.Runs, "runs of each paced upload; the fastest counts")
        ->capture_default_str()
        ->check(CLI::Range(1, 100));
    app.add_option("--figures", s.Groups, "which figures: overhead, efficiency, wait, memory")
        ->capture_default_str()
        ->check(CLI::IsMember({"overhead", "efficiency", "wait", "memory"}));
    CLI11_PARSE(app, argc, argv);
    try {
        Run(s);
    } catch (const std::exception& e) {
        std::cerr << "kivo-bench: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
