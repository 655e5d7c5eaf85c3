// A program run beside a test, holding files as a terminal program holds a serial port: each of
// Opens a path it opened itself, read-write, as the descriptor given; each of Dups a descriptor
// of this process that it has as the descriptor given. Ended with the object. POSIX only.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

class TChild {
public:
    struct TFiles {
        std::vector<std::pair<std::string, int>> Opens;
        std::vector<std::pair<int, int>> Dups;
    };

    // Starts command (found on PATH) and returns once it runs under its own name, with its
    // files in place. Throws std::runtime_error.
    explicit TChild(const std::vector<std::string>& command, const TFiles& files = {});
    ~TChild() { End(); }
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;

    pid_t Pid() const noexcept { return FPid; }
    // Its name as the system shows it (/proc/PID/comm).
    std::string Name() const;
    // Ends the program and reaps it: its PID names no process afterwards.
    void End();

private:
    pid_t FPid = -1;
};

// "sleep 30", holding files.
std::unique_ptr<TChild> Sleeper(const TChild::TFiles& files = {});
