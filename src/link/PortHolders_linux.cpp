#include "PortHolders_linux.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <linux/major.h>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <sys/inotify.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr unsigned PtmxMinor = 2; // /dev/ptmx is (TTYAUX_MAJOR, 2)

struct TDirCloser {
    void operator()(DIR* dir) const noexcept { closedir(dir); }
};
using TDir = std::unique_ptr<DIR, TDirCloser>;

// devpts numbers every slave under one major, with its index as the minor.
bool IsPtySlave(dev_t rdev) {
    return major(rdev) == UNIX98_PTY_SLAVE_MAJOR;
}

// A decimal number that is the whole of text, or -1.
long WholeNumber(std::string_view text) {
    if (text.empty() || text.size() > 9)
        return -1;
    long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The pseudo-terminal whose master the descriptor fd of process pid is, from the "tty-index:"
// line that the kernel gives in the descriptor's fdinfo; -1 when there is none.
long PtyIndexOfMaster(const std::string& pidDir, std::string_view fd) {
    std::ifstream info(pidDir + "/fdinfo/" + std::string(fd));
    constexpr std::string_view Key = "tty-index:";
    for (std::string line; std::getline(info, line);) {
        if (line.compare(0, Key.size(), Key) != 0)
            continue;
        const auto digits = line.find_first_not_of(" \t", Key.size());
        return digits == std::string::npos ? -1 : WholeNumber(line.substr(digits));
    }
    return -1;
}

// What one process holds of the device.
enum class THold { Nothing, Device, FarEnd };

THold HoldOf(const std::string& pidDir, const struct stat& device) {
    const std::string fdDir = pidDir + "/fd";
    const TDir dir(opendir(fdDir.c_str()));
    if (!dir) // another user's process, or one that has just ended
        return THold::Nothing;
    const bool pty = IsPtySlave(device.st_rdev);
    const long ptyIndex = static_cast<long>(minor(device.st_rdev));
    THold hold = THold::Nothing;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view fd = entry->d_name;
        if (WholeNumber(fd) < 0)
            continue;
        const std::string link = fdDir + "/" + std::string(fd);
        char target[PATH_MAX];
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        const std::string_view name(target, static_cast<std::size_t>(n));
        // Only device nodes are looked at: stat() of a file on a network or FUSE mount that no
        // longer answers would block. A node that is gone belongs to a line that is gone.
        constexpr std::string_view Deleted = " (deleted)";
        if (name.compare(0, 5, "/dev/") != 0 ||
            (name.size() > Deleted.size() &&
             name.compare(name.size() - Deleted.size(), Deleted.size(), Deleted) == 0))
            continue;
        struct stat st {};
        if (stat(link.c_str(), &st) < 0 || !S_ISCHR(st.st_mode))
            continue;
        // Another mount of devpts (a container's) numbers its own slaves from 0 again.
        if (st.st_rdev == device.st_rdev && (!pty || st.st_dev == device.st_dev))
            hold = THold::Device;
        else if (pty && st.st_rdev == makedev(TTYAUX_MAJOR, PtmxMinor) &&
                 PtyIndexOfMaster(pidDir, fd) == ptyIndex)
            return THold::FarEnd;
    }
    return hold;
}

} // namespace

std::optional<struct stat> TerminalDevice(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) < 0 || !S_ISCHR(st.st_mode))
        return std::nullopt;
    if (IsPtySlave(st.st_rdev))
        return st; // devpts' slaves have no entry in sysfs
    // Not every character device is a terminal: /dev/null is one that many programs hold.
    const std::string subsystem = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                                  std::to_string(minor(st.st_rdev)) + "/subsystem";
    char resolved[PATH_MAX];
    if (realpath(subsystem.c_str(), resolved) == nullptr)
        return std::nullopt;
    const std::string_view name(resolved);
    return name.substr(name.rfind('/') + 1) == "tty" ? std::optional(st) : std::nullopt;
}

bool IsPseudoTerminal(const struct stat& device) {
    return IsPtySlave(device.st_rdev);
}

bool HoldsPort(pid_t pid, const struct stat& device) {
    return HoldOf("/proc/" + std::to_string(pid), device) == THold::Device;
}

std::optional<pid_t> FindPortHolder(const struct stat& device) {
    const TDir proc(opendir("/proc"));
    if (!proc)
        return std::nullopt;
    const pid_t self = getpid();
    while (const dirent* entry = readdir(proc.get())) {
        const long pid = WholeNumber(entry->d_name);
        if (pid <= 0 || pid == self)
            continue;
        if (HoldOf("/proc/" + std::string(entry->d_name), device) == THold::Device)
            return static_cast<pid_t>(pid);
    }
    return std::nullopt;
}

std::string HeldByText(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    const std::string number = "PID " + std::to_string(pid);
    return "held by " + (name.empty() ? number : name + ", " + number);
}

namespace {

// What is known of one watched node: who holds it, and how many of the opens and closes that its
// watch will report are this process's own.
struct TWatched {
    int Watch = -1;                  // the inotify watch of the node
    std::optional<pid_t> Holder;     // as the last scan found it
    bool Known = false;              // a scan found Holder, and nothing has changed since
    int OwnOpens = 0, OwnCloses = 0; // reported by this process's ports, not yet seen
};

// A node, by the file system's identity: every path to it (a link, a by-id name) is one node.
using TNode = std::pair<dev_t, ino_t>;

TNode NodeOf(const struct stat& device) {
    return {device.st_dev, device.st_ino};
}

} // namespace

struct THolderWatch::TState {
    std::mutex Mutex;
    int Fd = -1; // inotify; -1 where none could be had: every look scans
    std::map<TNode, TWatched> Nodes;

    // Takes the events that came: an open or close that this process did not report makes its
    // node's holder unknown, and a node that is gone is forgotten.
    void Drain() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(Fd, buffer, sizeof buffer);
            if (n <= 0)
                return;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW) {
                    for (auto& [node, watched] : Nodes)
                        watched.Known = false;
                    continue;
                }
                const auto it = std::find_if(Nodes.begin(), Nodes.end(), [&](const auto& entry) {
                    return entry.second.Watch == event->wd;
                });
                if (it == Nodes.end())
                    continue;
                TWatched& watched = it->second;
                if (event->mask & IN_IGNORED) {
                    Nodes.erase(it);
                    continue;
                }
                if (event->mask & IN_OPEN) {
                    if (watched.OwnOpens > 0)
                        --watched.OwnOpens;
                    else
                        watched.Known = false;
                }
                if (event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
                    if (watched.OwnCloses > 0)
                        --watched.OwnCloses;
                    else
                        watched.Known = false;
                }
            }
        }
    }
};

THolderWatch& THolderWatch::Shared() {
    static THolderWatch watch;
    return watch;
}

THolderWatch::THolderWatch() : FState(std::make_unique<TState>()) {
    FState->Fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

THolderWatch::~THolderWatch() {
    if (FState->Fd >= 0)
        ::close(FState->Fd);
}

std::optional<pid_t> THolderWatch::Holder(const std::string& path, const struct stat& device) {
    std::lock_guard lock(FState->Mutex);
    if (FState->Fd < 0)
        return FindPortHolder(device);
    FState->Drain();
    auto it = FState->Nodes.find(NodeOf(device));
    if (it == FState->Nodes.end()) {
        // Watched before the scan: an open that comes while it runs is seen at the next look.
        const int watch =
            inotify_add_watch(FState->Fd, path.c_str(), IN_OPEN | IN_CLOSE | IN_DELETE_SELF);
        if (watch < 0)
            return FindPortHolder(device);
        TWatched fresh;
        fresh.Watch = watch;
        it = FState->Nodes.emplace(NodeOf(device), fresh).first;
    }
    TWatched& watched = it->second;
    if (!watched.Known) {
        watched.Holder = FindPortHolder(device);
        watched.Known = true;
    }
    return watched.Holder;
}

void THolderWatch::Opening(const struct stat& device) {
    std::lock_guard lock(FState->Mutex);
    if (const auto it = FState->Nodes.find(NodeOf(device)); it != FState->Nodes.end())
        ++it->second.OwnOpens;
}

void THolderWatch::NotOpened(const struct stat& device) {
    std::lock_guard lock(FState->Mutex);
    const auto it = FState->Nodes.find(NodeOf(device));
    if (it == FState->Nodes.end())
        return;
    // None left: an open of somebody else's came meanwhile and was taken for this one.
    if (it->second.OwnOpens > 0)
        --it->second.OwnOpens;
    else
        it->second.Known = false;
}

void THolderWatch::Closing(const struct stat& device) {
    std::lock_guard lock(FState->Mutex);
    if (const auto it = FState->Nodes.find(NodeOf(device)); it != FState->Nodes.end())
        ++it->second.OwnCloses;
}
