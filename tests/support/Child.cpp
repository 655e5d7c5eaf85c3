/*
 * Runs a program as a child process with chosen files on chosen descriptors. The constructor
 * spawns it and waits for /proc to show the new name; End kills and reaps it.
 */
#include "Child.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>

extern char** environ;

TChild::TChild(const std::vector<std::string>& command, const TFiles& files) {
    using namespace std::chrono_literals;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries out these actions in the order added, so a Dups entry can copy a
    // descriptor that an Opens entry has just filled.
    for (const auto& [path, fd] : files.Opens)
        posix_spawn_file_actions_addopen(&actions, fd, path.c_str(), O_RDWR | O_NOCTTY, 0);
    for (const auto& [ours, theirs] : files.Dups)
        posix_spawn_file_actions_adddup2(&actions, ours, theirs);
    std::vector<char*> argv;
    for (const std::string& arg : command)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // The descriptors are in place once posix_spawnp returns, which waits for the exec.
    const int rc = posix_spawnp(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error(command[0] + ": " + std::strerror(rc));
    // The exec gives the process its new name a moment after this process goes on.
    const auto until = std::chrono::steady_clock::now() + 5s;
    // comm holds at most 15 characters: a longer command[0], or one with a path, waits out the
    // five seconds and goes on without an error.
    while (Name() != command[0] && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
}

std::string TChild::Name() const {
    std::ifstream comm("/proc/" + std::to_string(FPid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

void TChild::End() {
    // kill takes 0 and -1 for whole groups of processes, so an ended child must not reach it.
    if (FPid <= 0)
        return;
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
    FPid = -1;
}

std::unique_ptr<TChild> Sleeper(const TChild::TFiles& files) {
    return std::make_unique<TChild>(std::vector<std::string>{"sleep", "30"}, files);
}
