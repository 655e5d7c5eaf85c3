// Appending on POSIX: O_APPEND makes each write land whole at the end of the file, whoever else
// appends at the same time; fdatasync takes it to the disk.
#include "FlashRecord.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

struct TAppendFile::TImpl {
    int Fd = -1;
};

TAppendFile::TAppendFile(const std::filesystem::path& path) : FImpl(std::make_unique<TImpl>()) {
    FImpl->Fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (FImpl->Fd < 0)
        throw std::system_error(errno, std::generic_category(), path.string());
    // Some files take an open for writing but no write (/proc/version): a write of nothing finds
    // them out now, before any device is flashed, rather than at the first line.
    if (::write(FImpl->Fd, "", 0) < 0) {
        const int error = errno;
        ::close(FImpl->Fd);
        throw std::system_error(error, std::generic_category(), path.string());
    }
}

TAppendFile::~TAppendFile() {
    ::close(FImpl->Fd);
}

void TAppendFile::Append(const std::string& text) {
    ssize_t written;
    while ((written = ::write(FImpl->Fd, text.data(), text.size())) < 0 && errno == EINTR) {
    }
    if (written < 0)
        throw std::system_error(errno, std::generic_category(), "write");
    // A regular file takes a short write only when the disk is full; what went in stays torn.
    if (static_cast<std::size_t>(written) != text.size())
        throw std::system_error(ENOSPC, std::generic_category(), "write");
    if (::fdatasync(FImpl->Fd) < 0 && errno != EINVAL) // EINVAL: a pipe or a terminal
        throw std::system_error(errno, std::generic_category(), "fdatasync");
}
