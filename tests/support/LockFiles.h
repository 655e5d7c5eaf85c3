// A port's lock file as the tests see it. Its name is the whole machine's: once the terminal it
// names is closed, the kernel hands the number to the next terminal opened, and another test's
// loader may hold a lock of the same name a moment later. So a test asks whether a lock is its
// own process's, by its content, and never only whether a file of that name is there.
#pragma once

#include "link/PortLock_linux.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unistd.h>

// The lock file of the device at path, in the system's folder of lock files.
inline std::string LockPathOf(const std::string& device) {
    return std::string(PortLockDir) + "/" + PortLockName(device);
}

// The HDB format: the PID in ten characters, right-aligned, and a newline.
inline std::string LockText(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

// What the lock file at path holds, or nullopt when there is none.
inline std::optional<std::string> ReadLock(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether this process holds the lock file at path.
inline bool LockedByThisProcess(const std::string& path) {
    return ReadLock(path) == LockText(getpid());
}
