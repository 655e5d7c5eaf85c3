// A program run as a child process, with its standard output and error captured, for tests of
// command-line programs.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class TProcess {
public:
    // Starts program with args, and with environment instead of this process's environment
    // when that is given. Standard output goes to stdoutFd when given (e.g. a terminal), else
    // into Out(); standard error likewise to stderrFd, else into Err(). Throws
    // std::runtime_error.
    TProcess(const std::string& program, const std::vector<std::string>& args,
             std::optional<int> stdoutFd = std::nullopt,
             const std::vector<std::string>& environment = {},
             std::optional<int> stderrFd = std::nullopt);
    ~TProcess(); // kills the process if it still runs
    TProcess(const TProcess&) = delete;
    TProcess& operator=(const TProcess&) = delete;

    // Collects output until Out() holds text; false when the time passed or the output ended.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
    // Collects output until done() holds (it looks at Out() and Err()); false when the time
    // passed or both outputs ended first.
    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Waits for the end: the exit status, minus the signal's number if one ended it, or
    // nullopt when the time passed.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    void Signal(int sig);
    // The child's process id.
    int Pid() const noexcept { return FPid; }

    const std::string& Out() const { return FOut; }
    const std::string& Err() const { return FErr; }
    // Out() cut into lines.
    std::vector<std::string> OutLines() const;

private:
    // Reads what is there, waiting at most ms; false when both outputs have ended.
    bool Collect(int ms);

    int FPid = -1;
    int FOutFd = -1;
    int FErrFd = -1;
    std::string FOut;
    std::string FErr;
    std::optional<int> FStatus;
};
