// kivo-flash on POSIX systems: terminal queries through ioctl, stop requests through sigwait.
#include "Platform.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int InterruptedStatus = 130;
// Sent by the destructor to end the waiting thread; blocked like the stop requests.
constexpr int WakeSignal = SIGUSR2;

sigset_t WaitedSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, WakeSignal})
        sigaddset(&set, sig);
    return set;
}

} // namespace

std::vector<std::string> Utf8CommandLine(int argc, char** argv) {
    return {argv, argv + argc};
}

TUtf8Console::TUtf8Console() = default;
TUtf8Console::~TUtf8Console() = default;

bool StdoutIsTerminal() {
    if (isatty(STDOUT_FILENO) == 0)
        return false;
    const char* term = std::getenv("TERM");
    return term == nullptr || std::strcmp(term, "dumb") != 0;
}

int TerminalColumns(TStdStream stream) {
    const int fd = stream == TStdStream::Output ? STDOUT_FILENO : STDERR_FILENO;
    if (isatty(fd) == 0)
        return 0;
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) < 0 || size.ws_col == 0)
        return 80;
    return size.ws_col;
}

std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) < 0)
        return {};
    return name;
}

struct TStopSignals::TImpl {
    std::thread Waiter;
    std::atomic<bool> Ending{false};
};

TStopSignals::TStopSignals(std::function<void()> onStop, int heardRequests)
    : FImpl(std::make_unique<TImpl>()) {
    // A write to a closed pipe fails with EPIPE instead: the upload goes on and releases the port.
    std::signal(SIGPIPE, SIG_IGN);
    // A flash record past the file size limit fails its append with EFBIG instead: the run goes
    // on, and ends saying that the record lost a line.
    std::signal(SIGXFSZ, SIG_IGN);
    const sigset_t set = WaitedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    FImpl->Waiter =
        std::thread([impl = FImpl.get(), set, heardRequests, onStop = std::move(onStop)] {
            int requests = 0;
            for (;;) {
                int sig = 0;
                if (sigwait(&set, &sig) != 0)
                    continue;
                if (sig == WakeSignal) {
                    if (impl->Ending)
                        return;
                    continue;
                }
                if (++requests > heardRequests)
                    std::_Exit(InterruptedStatus);
                onStop();
            }
        });
}

TStopSignals::~TStopSignals() {
    FImpl->Ending = true;
    pthread_kill(FImpl->Waiter.native_handle(), WakeSignal);
    FImpl->Waiter.join();
    // The stop requests stay blocked: one that comes now finds the work done and is dropped.
}
