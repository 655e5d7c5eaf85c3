#include "SimLink.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// An exclusive lock on a directory while it lives. Simulators linking into the same directory
// take turns with it, so that two never both take one stale link for their own.
class TDirectoryLock {
public:
    explicit TDirectoryLock(const fs::path& dir)
        : FFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (FFd >= 0 && flock(FFd, LOCK_EX) < 0) {
            const int error = errno;
            close(FFd);
            FFd = -1;
            errno = error;
        }
        FError = FFd < 0 ? errno : 0;
    }
    ~TDirectoryLock() {
        if (FFd >= 0)
            close(FFd);
    }
    TDirectoryLock(const TDirectoryLock&) = delete;
    TDirectoryLock& operator=(const TDirectoryLock&) = delete;

    // The error number of the failed open or lock, 0 when the lock is held.
    int Error() const noexcept { return FError; }

private:
    int FFd;
    int FError = 0;
};

// The target of the symbolic link at path; nullopt with errno set when there is none.
std::optional<fs::path> LinkTarget(const fs::path& path) {
    std::string target(4096, '\0');
    const ssize_t length = readlink(path.c_str(), target.data(), target.size());
    if (length < 0)
        return std::nullopt;
    if (static_cast<std::size_t>(length) >= target.size()) {
        errno = ENAMETOOLONG;
        return std::nullopt;
    }
    target.resize(static_cast<std::size_t>(length));
    return fs::path(target);
}

// Why a link to target must stay, or "" when no simulated device serves it any more: it points
// to a pseudo-terminal (a number in port's directory, /dev/pts) that is gone, as a simulator
// that was killed leaves it. A terminal's number is free again once its holder closed it, so a
// link to the very terminal this device was given is stale too.
std::string WhyLinkStays(const fs::path& target, const fs::path& port) {
    if (target == port)
        return {};
    const std::string number = target.filename().string();
    if (!target.is_absolute() || target.parent_path() != port.parent_path() || number.empty() ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "it points to " + target.string() + ", which is not a pseudo-terminal";
    struct stat status {};
    if (lstat(target.c_str(), &status) < 0 && errno == ENOENT)
        return {};
    return "it points to " + target.string() + ", a pseudo-terminal in use";
}

} // namespace

TSimLink::TSimLink(fs::path path, fs::path port) : FPath(std::move(path)), FPort(std::move(port)) {
    const TDirectoryLock lock(Directory());
    if (lock.Error() != 0)
        Fail(Directory().string() + ": " + std::system_category().message(lock.Error()));
    if (symlink(FPort.c_str(), FPath.c_str()) == 0)
        return;
    if (errno != EEXIST)
        Fail(std::system_category().message(errno));
    const auto target = LinkTarget(FPath);
    if (!target && errno == EINVAL)
        Fail("something other than a symbolic link is there; left as it is");
    if (!target)
        Fail(std::system_category().message(errno));
    if (const std::string why = WhyLinkStays(*target, FPort); !why.empty())
        Fail(why + "; left as it is");
    // A new link under a name of this process's own, renamed over the stale one: the path never
    // holds anything but one link or the other. The name is put together by appending: GCC 12
    // warns a false -Wrestrict at -O3 on "text" + std::string&&, whose insert it misjudges.
    std::string name = ".";
    name += FPath.filename().string();
    name += ".kivo-sim-";
    name += std::to_string(getpid());
    const fs::path temporary = Directory() / name;
    if (symlink(FPort.c_str(), temporary.c_str()) < 0)
        Fail(temporary.string() + ": " + std::system_category().message(errno));
    if (rename(temporary.c_str(), FPath.c_str()) < 0) {
        const int error = errno;
        unlink(temporary.c_str());
        Fail(std::system_category().message(error));
    }
}

TSimLink::~TSimLink() {
    // What someone put at the path meanwhile is theirs and stays.
    const TDirectoryLock lock(Directory());
    if (LinkTarget(FPath) == FPort)
        unlink(FPath.c_str());
}

fs::path TSimLink::Directory() const {
    return FPath.has_parent_path() ? FPath.parent_path() : fs::path(".");
}

void TSimLink::Fail(const std::string& why) const {
    throw std::runtime_error(FPath.string() + ": " + why);
}
