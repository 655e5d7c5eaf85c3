#include "Bench.h"

#include "Output.h"
#include "Run.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int BlockBytes = 64;
constexpr int BytesPerBlockOnTheWire = BlockBytes + 1 + 1; // block, checksum, "K" back
constexpr int BitsPerByte = 10;                            // start bit, 8 data bits, stop bit

double Seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

} // namespace

void Figure(const std::string& name, double value, int decimals) {
    std::printf("%s: %.*f\n", name.c_str(), decimals, value);
    std::fflush(stdout);
}

void Figure(const std::string& name, const std::string& value) {
    std::printf("%s: %s\n", name.c_str(), value.c_str());
    std::fflush(stdout);
}

TSpread Spread(std::vector<double> samples) {
    if (samples.empty())
        return {};
    std::sort(samples.begin(), samples.end());
    const auto rank = [&](double fraction) {
        const auto i = static_cast<std::size_t>(std::ceil(fraction * samples.size()));
        return samples[std::clamp<std::size_t>(i, 1, samples.size()) - 1];
    };
    return {rank(0.5), rank(0.99)};
}

double Median(std::vector<double> samples) {
    return Spread(std::move(samples)).Median;
}

double WireLimitSeconds(int blocks, long bitsPerSecond) {
    return static_cast<double>(blocks) * BytesPerBlockOnTheWire * BitsPerByte /
           static_cast<double>(bitsPerSecond);
}

double TransferSeconds(const TSimSession& session) {
    if (session.BlockTimes.empty() || !session.FinalSent)
        throw std::runtime_error("the device saw no whole transfer");
    return std::chrono::duration<double>(*session.FinalSent - session.BlockTimes.front().Asked)
        .count();
}

double MedianBlockSeconds(const TSimSession& session) {
    const auto& t = session.BlockTimes;
    std::vector<double> periods;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const auto next = i + 1 < t.size() ? t[i + 1].Asked : session.FinalSent.value();
        periods.push_back(std::chrono::duration<double>(next - t[i].Asked).count());
    }
    return Median(std::move(periods));
}

void AddRoundTrips(const TSimSession& session, std::vector<double>& samples) {
    for (const TSimBlockTimes& t : session.BlockTimes)
        samples.push_back(std::chrono::duration<double, std::micro>(t.Answered - t.Asked).count());
}

TSimSession FinishedSession(TSimDevice& device, std::chrono::milliseconds timeout) {
    if (!device.WaitForSessions(1, timeout))
        throw std::runtime_error("the device saw no session end");
    const TSimSession session = device.Sessions().front();
    if (!session.Finished || session.ChecksumErrors != 0)
        throw std::runtime_error(
            "the upload did not finish cleanly: " + std::to_string(session.Blocks) + " blocks, " +
            std::to_string(session.ChecksumErrors) + " checksum errors");
    return session;
}

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

TChildRun RunChild(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int err = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(err));

    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR)
            throw std::runtime_error(std::string("wait4: ") + std::strerror(errno));
    TChildRun run;
    run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.CpuSeconds = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    run.PeakResidentKiB = usage.ru_maxrss; // kilobytes on Linux
    return run;
}

TFlashOptions InProcessOptions(const TSimDevice& device, const std::string& image,
                               long bitsPerSecond) {
    TFlashOptions options;
    options.Ports = {device.PortPath()};
    options.Choices = {std::get<TPortChoice>(ParsePortChoice(device.PortPath()))};
    options.BitsPerSecond = bitsPerSecond;
    options.Image = image;
    return options;
}

TSimSession FlashInProcess(TSimDevice& device, const std::string& image, long bitsPerSecond) {
    return FlashInProcess(device, InProcessOptions(device, image, bitsPerSecond));
}

TSimSession FlashInProcess(TSimDevice& device, const TFlashOptions& options) {
    TNullBuffer nothing;
    std::ostream out(&nothing);
    TPlainOutput output(out, out, 1);
    TFlashRun run(options, output);
    if (const int status = run.Run(); status != ExitConfirmed)
        throw std::runtime_error("kivo-flash's upload failed with status " +
                                 std::to_string(status));
    return FinishedSession(device, std::chrono::seconds(5));
}

TSimOptions DeviceOptions(int blocks, long pace) {
    TSimOptions options;
    options.Blocks = blocks;
    options.PaceBitsPerSecond = pace;
    return options;
}
