/*
 * Writes the text to a sibling file, syncs it, renames it over path and syncs the folder; a
 * failure in any step but the last is thrown.
 */
#include "AtomicFile.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace {

[[noreturn]] void Throw(const char* what) {
    // errno is read before unwinding runs TFd's close, which could change it.
    throw std::system_error(errno, std::generic_category(), what);
}

class TFd {
public:
    explicit TFd(int fd) : FFd(fd) {}
    ~TFd() {
        if (FFd >= 0)
            ::close(FFd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return FFd; }

private:
    int FFd;
};

} // namespace

void ReplaceFileAtomically(const std::filesystem::path& path, const std::string& text) {
    // In the same folder, since rename cannot cross file systems.
    const std::filesystem::path next = path.string() + ".new";
    {
        const TFd fd(::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd.Get() < 0)
            Throw("open");
        std::size_t done = 0;
        // A write may take only a part: if 4 of 10 bytes went, the next starts at offset 4 with 6
        // left.
        while (done < text.size()) {
            const ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                Throw("write");
            done += static_cast<std::size_t>(n);
        }
        // Before the rename, or a crash could leave path naming a file whose data never reached
        // the disk.
        if (::fdatasync(fd.Get()) < 0)
            Throw("fdatasync");
    }
    if (::rename(next.c_str(), path.c_str()) < 0)
        Throw("rename");
    // The rename itself reaches the disk with the folder's entry.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    const TFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() >= 0)
        ::fsync(dir.Get());
}
