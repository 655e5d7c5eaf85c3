// A symbolic link to a simulated device's port: a stable name for a line whose pseudo-terminal
// number changes from run to run. Made only where nothing is, or over a link that a simulator
// killed before it could remove its own left behind (its terminal is gone); removed while it
// still points at the port, before the line goes down, so that nobody opens through it a
// terminal that the kernel has handed to somebody else meanwhile.
#pragma once

#include <filesystem>

class TSimLink {
public:
    // Makes path a link to port, atomically. Throws std::runtime_error ("PATH: why"), leaving
    // path as it was, when something else is there or the link cannot be made.
    TSimLink(std::filesystem::path path, std::filesystem::path port);
    ~TSimLink(); // removes the link if it still points at the port
    TSimLink(const TSimLink&) = delete;
    TSimLink& operator=(const TSimLink&) = delete;

    const std::filesystem::path& Path() const noexcept { return FPath; }

private:
    std::filesystem::path Directory() const;
    [[noreturn]] void Fail(const std::string& why) const;

    std::filesystem::path FPath;
    std::filesystem::path FPort;
};
