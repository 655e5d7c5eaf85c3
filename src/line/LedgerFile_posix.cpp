// The ledger's file on POSIX: flock() locks the open file, so that every process and every
// descriptor of this one waits for it; fdatasync() takes each line to the disk.
#include "Ledger.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

[[noreturn]] void Fail(const char* operation) {
    throw std::system_error(errno, std::generic_category(), operation);
}

} // namespace

struct TLedgerFile::TImpl {
    int Fd = -1;
};

TLedgerFile::TLedgerFile(const std::filesystem::path& path, bool create)
    : FImpl(std::make_unique<TImpl>()) {
    FImpl->Fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (FImpl->Fd < 0)
        throw std::system_error(errno, std::generic_category(), path.string());
    struct stat status {};
    if (::fstat(FImpl->Fd, &status) == 0 && !S_ISREG(status.st_mode)) {
        ::close(FImpl->Fd);
        throw std::system_error(EINVAL, std::generic_category(), path.string());
    }
}

TLedgerFile::~TLedgerFile() {
    ::close(FImpl->Fd);
}

void TLedgerFile::Lock() {
    while (::flock(FImpl->Fd, LOCK_EX) < 0)
        if (errno != EINTR)
            Fail("flock");
}

void TLedgerFile::Unlock() noexcept {
    ::flock(FImpl->Fd, LOCK_UN);
}

std::string TLedgerFile::ReadFrom(std::uint64_t offset) {
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got =
            ::pread(FImpl->Fd, buffer, sizeof buffer, static_cast<off_t>(offset + text.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            Fail("pread");
        if (got == 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

void TLedgerFile::Truncate(std::uint64_t size) {
    if (::ftruncate(FImpl->Fd, static_cast<off_t>(size)) < 0)
        Fail("ftruncate");
}

void TLedgerFile::Append(const std::string& text) {
    ssize_t written;
    while ((written = ::write(FImpl->Fd, text.data(), text.size())) < 0 && errno == EINTR) {
    }
    if (written < 0)
        Fail("write");
    // A regular file takes a short write only when the disk is full.
    if (static_cast<std::size_t>(written) != text.size()) {
        errno = ENOSPC;
        Fail("write");
    }
    if (::fdatasync(FImpl->Fd) < 0)
        Fail("fdatasync");
}
