#include "Process.h"

#include "TextLines.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

void Fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

TProcess::TProcess(const std::string& program, const std::vector<std::string>& args,
                   std::optional<int> stdoutFd, const std::vector<std::string>& environment,
                   std::optional<int> stderrFd) {
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if ((!stdoutFd && pipe2(out, O_CLOEXEC) < 0) || (!stderrFd && pipe2(err, O_CLOEXEC) < 0))
        Fail("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd ? *stdoutFd : out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, stderrFd ? *stderrFd : err[1], STDERR_FILENO);
    // The child starts with the signals' usual actions, whatever the test runner set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& variable : environment)
        envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    const int rc = posix_spawn(&FPid, program.c_str(), &actions, &attr, argv.data(),
                               environment.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (const int fd : {out[1], err[1]})
        if (fd >= 0)
            close(fd);
    FOutFd = out[0];
    FErrFd = err[0];
    if (rc != 0) {
        errno = rc;
        Fail(program.c_str());
    }
}

TProcess::~TProcess() {
    if (!FStatus && FPid > 0) {
        kill(FPid, SIGKILL);
        waitpid(FPid, nullptr, 0);
    }
    for (const int fd : {FOutFd, FErrFd})
        if (fd >= 0)
            close(fd);
}

bool TProcess::Collect(int ms) {
    pollfd p[2] = {{FOutFd, POLLIN, 0}, {FErrFd, POLLIN, 0}};
    if (FOutFd < 0 && FErrFd < 0)
        return false;
    if (poll(p, 2, ms) <= 0)
        return true;
    for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0)
            continue;
        char chunk[4096];
        const ssize_t n = read(p[i].fd, chunk, sizeof chunk);
        if (n > 0) {
            (i == 0 ? FOut : FErr).append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(p[i].fd);
            (i == 0 ? FOutFd : FErrFd) = -1;
        }
    }
    return true;
}

bool TProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    return WaitFor([&] { return FOut.find(text) != std::string::npos; }, timeout);
}

bool TProcess::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Looked at again at least every 100 ms: done may hold by what others do, without output.
    while (!done()) {
        if (Clock::now() >= deadline || !Collect(std::min(RemainingMs(deadline), 100)))
            return done();
    }
    return true;
}

std::optional<int> TProcess::Wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!FStatus) {
        int status = 0;
        const pid_t done = waitpid(FPid, &status, WNOHANG);
        if (done == FPid)
            FStatus = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
        else if (Clock::now() >= deadline)
            break;
        else if (!Collect(std::min(RemainingMs(deadline), 20)))
            usleep(5000); // both outputs ended, the process not yet
    }
    if (!FStatus)
        return std::nullopt;
    // The pipes end with the process; read what is still in them.
    const auto drainUntil = Clock::now() + std::chrono::seconds(2);
    while ((FOutFd >= 0 || FErrFd >= 0) && Clock::now() < drainUntil)
        Collect(100);
    return FStatus;
}

void TProcess::Signal(int sig) {
    if (!FStatus && FPid > 0)
        kill(FPid, sig);
}

std::vector<std::string> TProcess::OutLines() const {
    return kivo_test::LinesOf(FOut);
}
