// kivo-sim: a simulated device with the bootloader, on a pseudo-terminal.
#include "SimCommandLine.h"
#include "SimDevice.h"

#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

// Ends the thread that waits for the stop signals once the device has ended on its own.
constexpr int WakeSignal = SIGUSR2;

// Says what a session took, and writes the image it took to outputPath ("" for nowhere).
void ReportSession(int number, const TSimSession& session, const std::string& outputPath) {
    std::cout << "session " << number << ": " << session.Blocks << " blocks ("
              << session.Image.size() << " bytes), " << session.ChecksumErrors
              << " checksum errors, " << (session.Finished ? "finished" : "not finished")
              << std::endl;
    if (outputPath.empty())
        return;
    std::ofstream out(outputPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(session.Image.data()),
              static_cast<std::streamsize>(session.Image.size()));
    if (!out)
        std::cerr << "kivo-sim: cannot write " << outputPath << std::endl;
}

// Runs the device until a stop signal or, with --once, the first session's end; says what each
// session took. Returns the exit status: 1 when the device cannot be set up.
int Run(const TSimRun& run) {
    // Signals are taken by one thread, which stops the device; the rest never see them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, WakeSignal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        TSimDevice device(run.Device);
        if (!run.LinkPath.empty()) {
            try {
                device.LinkAs(run.LinkPath);
            } catch (const std::runtime_error& e) {
                throw std::runtime_error(std::string("--link ") + e.what());
            }
        }
        int count = 0;
        device.OnSessionEnd = [&](const TSimSession& session) {
            ReportSession(++count, session, run.OutputPath);
        };
        std::cout << device.PortPath() << std::endl;

        // Joined before the device goes: a stop that came as the device ended on its own (--once)
        // must not reach a device that is gone.
        std::atomic<bool> ending{false};
        std::thread stopper([&device, &ending, signals] {
            for (;;) {
                int received = 0;
                if (sigwait(&signals, &received) != 0)
                    continue;
                if (received != WakeSignal) {
                    device.Stop();
                    return;
                }
                if (ending)
                    return;
            }
        });
        device.Run(run.Once);
        ending = true;
        pthread_kill(stopper.native_handle(), WakeSignal);
        stopper.join();
    } catch (const std::exception& e) {
        std::cerr << "kivo-sim: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const auto parsed = ParseSimCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (const auto* shown = std::get_if<TSimExit>(&parsed)) {
        std::cout << shown->Out << std::flush;
        std::cerr << shown->Err;
        return shown->Status;
    }
    return Run(std::get<TSimRun>(parsed));
}
