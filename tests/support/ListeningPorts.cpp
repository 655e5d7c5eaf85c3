/*
 * Picks a free loopback port, starts a server as a child process, and tells from /proc whether
 * that child listens yet. The check joins two views: the inodes of listening sockets in
 * /proc/net/tcp and the socket links among the process's own descriptors, so another process on
 * the same port does not count. Starting returns right after the fork, so readiness has to be
 * asked for separately.
 */
#include "ListeningPorts.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The inodes of the sockets that listen on 127.0.0.1:port.
std::vector<std::string> ListeningInodes(std::uint16_t port) {
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::vector<std::string> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (address == local && state == "0A") // TCP_LISTEN
            inodes.push_back(inode);
    }
    return inodes;
}

} // namespace

int HoldFreePort(std::uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port is still zero here, so bind lets the kernel choose one, and getsockname reads back
    // which.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) < 0)
        throw std::runtime_error(std::string("free port: ") + std::strerror(errno));
    port = ntohs(address.sin_port);
    return fd;
}

bool ListensOn(pid_t pid, std::uint16_t port) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<std::string> own;
    std::error_code ec;
    // A process that is gone leaves the loop empty, and the answer is false; a descriptor closed
    // meanwhile yields an empty link that matches no socket.
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
        std::error_code linkError;
        own.push_back(std::filesystem::read_symlink(entry.path(), linkError).string());
    }
    for (const std::string& inode : ListeningInodes(port))
        if (std::find(own.begin(), own.end(), "socket:[" + inode + "]") != own.end())
            return true;
    return false;
}

pid_t StartServer(const std::string& program, const std::vector<std::string>& args,
                  const std::filesystem::path& log) {
    // Built before the fork, so the child need not allocate; the pointers borrow from args.
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Killed when the process that started it ends, however it ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no signal would ever come, so the child
        // leaves by itself.
        if (getppid() != parent)
            _exit(127);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        // Nothing of the test's (a terminal's master side, a client's socket) may live on in it.
        close_range(3, ~0U, 0);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails: the caller already has the pid, and sees this as exit
        // status 127.
        _exit(127);
    }
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    return pid;
}
