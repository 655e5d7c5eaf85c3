// Who else has a serial port open, read from /proc before the port is opened: terminal programs
// such as GNU screen take neither the line's exclusive flag nor a lock file, and would otherwise
// share the line with an upload.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// The device at path when it is a terminal (a character device of the kernel's tty class:
// serial ports, USB adapters, pseudo-terminals); nullopt for anything else, or for a path that
// cannot be examined. Links are followed.
std::optional<struct stat> TerminalDevice(const std::string& path);

// A process other than this one that holds device open, or nullopt. The far end of a
// pseudo-terminal is no holder: a process that holds its master (a simulated device, which keeps
// the slave open too) is passed over with all its descriptors. Only processes whose descriptors
// this user may read are seen: all of them for root.
std::optional<pid_t> FindPortHolder(const struct stat& device);

// Whether device is the slave side of a pseudo-terminal, whose numbers the kernel hands out
// again as soon as one is closed.
bool IsPseudoTerminal(const struct stat& device);

// Whether process pid holds device open (as FindPortHolder tells a holder).
bool HoldsPort(pid_t pid, const struct stat& device);

// FindPortHolder for terminals looked at again and again (a station's ports), without a scan of
// every process each time: the first look at a device scans, and watches its node (inotify) from
// then on; the device is scanned again only once its node was opened or closed by anyone but
// this process's own ports, which say so. One for the process; thread-safe.
class THolderWatch {
public:
    static THolderWatch& Shared();
    THolderWatch();
    ~THolderWatch();
    THolderWatch(const THolderWatch&) = delete;
    THolderWatch& operator=(const THolderWatch&) = delete;

    // The holder of device, whose node is at path, as FindPortHolder tells it.
    std::optional<pid_t> Holder(const std::string& path, const struct stat& device);
    // This process is about to open the device, or to close it: the event of its node that
    // will say so is its own, no other program's. Said before the call, so that no look in
    // between takes the event for another program's; an open that failed tells no event.
    void Opening(const struct stat& device);
    void NotOpened(const struct stat& device);
    void Closing(const struct stat& device);

private:
    struct TState;
    std::unique_ptr<TState> FState;
};

// Names a port's holder for the user: "held by screen, PID 1234", or "held by PID 1234" when its
// name cannot be read.
std::string HeldByText(pid_t pid);
