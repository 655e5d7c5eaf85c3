#include "Ser2net.h"

#include "ListeningPorts.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef KIVO_SER2NET_PATH
#error "KIVO_SER2NET_PATH names the ser2net program"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int StartAttempts = 5; // free ports picked again when another program took one
constexpr auto StartLimit = 10s; // for ser2net to listen on every port
constexpr int RecheckMs = 10;    // how often the listening sockets are looked for
const char* const BindFailure = "Unable to startup network port";

} // namespace

TSer2net::TSer2net(const std::vector<TSer2netPort>& ports) : FPorts(ports) {
    for (int attempt = 0; attempt < StartAttempts; ++attempt)
        if (Start(ports))
            return;
    throw std::runtime_error("ser2net found no free port in " + std::to_string(StartAttempts) +
                             " tries:\n" + FOutputText);
}

TSer2net::~TSer2net() {
    Stop();
}

std::string TSer2net::Name(std::size_t i) const {
    return std::string(FPorts.at(i).Rfc2217 ? "rfc2217" : "socket") +
           "://127.0.0.1:" + std::to_string(Port(i));
}

bool TSer2net::Start(const std::vector<TSer2netPort>& ports) {
    Stop();
    FTcpPorts.clear();
    FOutputText.clear();
    std::vector<int> held;
    std::ostringstream config;
    config << "%YAML 1.1\n---\n";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        std::uint16_t port = 0;
        held.push_back(HoldFreePort(port));
        FTcpPorts.push_back(port);
        config << "connection: &port" << i << "\n"
               << "  accepter: " << (ports[i].Rfc2217 ? "telnet(rfc2217)," : "")
               << (ports[i].NoDelay ? "tcp(nodelay)" : "tcp") << ",127.0.0.1," << port << "\n"
               << "  connector: serialdev," << ports[i].Device << "," << ports[i].BitsPerSecond
               << "n81,local\n"
               << "  options:\n"
               << "    chardelay: " << (ports[i].CharDelay ? "true" : "false") << "\n";
    }
    // The ports are let go just before ser2net takes them: another program may take one in
    // between, which ser2net then reports and the next try avoids.
    for (const int fd : held)
        close(fd);

    // The configuration waits in its pipe for ser2net to read it (far less than a pipe holds).
    int output[2], input[2];
    if (pipe2(output, O_CLOEXEC) < 0 || pipe2(input, O_CLOEXEC) < 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    const std::string text = config.str();
    [[maybe_unused]] const ssize_t written = write(input[1], text.data(), text.size());
    close(input[1]);
    const pid_t parent = getpid();
    const char* const program = KIVO_SER2NET_PATH;
    FPid = fork();
    if (FPid == 0) {
        // Killed when the process that started it ends, however it ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        dup2(input[0], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        dup2(output[1], STDERR_FILENO);
        // Nothing of the test's (a terminal's master side, a client's socket) may live on in it.
        close_range(3, ~0U, 0);
        // Foreground (-n), its log on standard output (-d), no UUCP lock files (-u), the
        // configuration from standard input (-c -).
        execl(program, "ser2net", "-n", "-d", "-u", "-c", "-", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(input[0]);
    close(output[1]);
    FOutput = output[0];
    if (FPid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));

    // ser2net says when it cannot listen, but not when it does: its listening sockets are looked
    // for in /proc, each time its output comes or RecheckMs have passed.
    const auto deadline = Clock::now() + StartLimit;
    while (Clock::now() < deadline) {
        pollfd p{FOutput, POLLIN, 0};
        if (poll(&p, 1, RecheckMs) > 0) {
            char chunk[512];
            const ssize_t n = read(FOutput, chunk, sizeof chunk);
            if (n > 0)
                FOutputText.append(chunk, static_cast<std::size_t>(n));
        }
        if (FOutputText.find(BindFailure) != std::string::npos)
            return false;
        if (ListensOnEveryPort())
            return true;
        int status = 0;
        if (waitpid(FPid, &status, WNOHANG) == FPid) {
            FPid = -1;
            throw std::runtime_error("ser2net ended at start:\n" + FOutputText);
        }
    }
    throw std::runtime_error("ser2net did not listen within 10 s:\n" + FOutputText);
}

bool TSer2net::ListensOnEveryPort() const {
    return std::all_of(FTcpPorts.begin(), FTcpPorts.end(),
                       [this](std::uint16_t port) { return ListensOn(FPid, port); });
}

void TSer2net::Stop() noexcept {
    if (FPid > 0) {
        kill(FPid, SIGKILL);
        int status = 0;
        waitpid(FPid, &status, 0);
    }
    FPid = -1;
    if (FOutput >= 0)
        close(FOutput);
    FOutput = -1;
}
