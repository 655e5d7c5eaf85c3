// The POSIX serial layer: a tty opened non-blocking, with poll() for the read limit.
#include "ComPortBackend.h"
#include "SerialLine_linux.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Modem-line calls on a pseudo-terminal answer "not supported": it has no modem lines.
bool NoModemLines(int err) {
    return err == ENOTTY || err == EINVAL;
}

class TPosixComPort final : public TComPortBackend {
public:
    ~TPosixComPort() override { Release(); }

    void Open(const std::string& name, const TLineSettings& line, int readTotalMs) override {
        // A bare name is a device under /dev ("ttyUSB0"); a path is taken as it stands.
        const std::string path = name.find('/') == std::string::npos ? "/dev/" + name : name;
        FFd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (FFd < 0)
            throw EComPort(ComPortText::Open, errno);
        try {
            // TIOCEXCL keeps out other processes (but not root); the lock also keeps out root
            // and a second opener in this process.
            if (ioctl(FFd, TIOCEXCL) < 0 && errno != ENOTTY)
                throw EComPort(ComPortText::Open, errno);
            if (flock(FFd, LOCK_EX | LOCK_NB) < 0)
                throw EComPort(ComPortText::Open, errno == EWOULDBLOCK ? EBUSY : errno);
            // The driver's queues are fixed on POSIX: nothing to ask for the queue sizes.
            SetLineSettings(line);
            SetReadTimeout(readTotalMs);
        } catch (...) {
            Release();
            throw;
        }
        int lines = 0;
        if (ioctl(FFd, TIOCMGET, &lines) < 0 && !NoModemLines(errno))
            throw EComPort(ComPortText::GetCommModemStatus, errno);
    }

    void Close() override {
        const int err = Flush(TCIOFLUSH) < 0 ? errno : 0;
        Release();
        if (err != 0)
            throw EComPort(ComPortText::PurgeComm, err);
    }

    void SetLineSettings(const TLineSettings& line) override {
        if (const int err = SetRawSerialLine(FFd, line.BitsPerSecond); err != 0)
            throw EComPort(ComPortText::SetCommState, err);
        SetModemLine(TIOCM_DTR, line.ControlDTR == dtrEnable);
        SetModemLine(TIOCM_RTS, line.ControlRTS == rtsEnable);
    }

    void SetReadTimeout(int readTotalMs) override { FReadTotalMs = readTotalMs; }

    int Read(void* buffer, int count) override {
        if (FFd < 0)
            throw EComPort(ComPortText::ReadFile, EBADF);
        const auto deadline = Clock::now() + std::chrono::milliseconds(FReadTotalMs);
        bool lineDown = false;
        for (;;) {
            const ssize_t n = ::read(FFd, buffer, static_cast<size_t>(count));
            if (n > 0)
                return static_cast<int>(n);
            // VMIN is 1: no data reads as EAGAIN, so 0 bytes means the line hung up. Nor may
            // a line that poll() reports down be polled again: that would spin.
            if (n == 0 || (lineDown && errno == EAGAIN))
                throw EComPort(ComPortText::ReadFile, EIO);
            if (errno != EAGAIN && errno != EINTR)
                throw EComPort(ComPortText::ReadFile, errno);
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero())
                return 0;
            // Round up, so that the read never ends before its limit.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            pollfd p{FFd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(ms)) < 0 && errno != EINTR)
                throw EComPort(ComPortText::ReadFile, errno);
            lineDown = (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        }
    }

    int Write(const void* buffer, int count) override {
        if (FFd < 0)
            throw EComPort(ComPortText::WriteFile, EBADF);
        const auto* p = static_cast<const unsigned char*>(buffer);
        size_t left = static_cast<size_t>(count);
        while (left > 0) {
            const ssize_t n = ::write(FFd, p, left);
            if (n > 0) {
                p += n;
                left -= static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN)
                throw EComPort(ComPortText::WriteFile, errno);
            pollfd out{FFd, POLLOUT, 0};
            if (poll(&out, 1, -1) < 0 && errno != EINTR)
                throw EComPort(ComPortText::WriteFile, errno);
            if (out.revents & (POLLERR | POLLHUP | POLLNVAL))
                throw EComPort(ComPortText::WriteFile, EIO);
        }
        return count;
    }

    void Purge(bool input, bool output) override {
        if (!input && !output)
            return;
        const int which = input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH;
        if (Flush(which) < 0)
            throw EComPort(ComPortText::PurgeComm, errno);
    }

private:
    int Flush(int which) {
        if (FFd < 0) {
            errno = EBADF;
            return -1;
        }
        return ioctl(FFd, TCFLSH, which);
    }

    void SetModemLine(int bit, bool on) {
        if (ioctl(FFd, on ? TIOCMBIS : TIOCMBIC, &bit) < 0 && !NoModemLines(errno))
            throw EComPort(ComPortText::SetCommState, errno);
    }

    void Release() noexcept {
        if (FFd < 0)
            return;
        // The exclusive flag belongs to the tty, not to this descriptor: a program that keeps
        // the line open (a simulated device) would otherwise keep everyone else out.
        ioctl(FFd, TIOCNXCL);
        ::close(FFd);
        FFd = -1;
    }

    int FFd = -1;
    int FReadTotalMs = 0;
};

} // namespace

std::unique_ptr<TComPortBackend> CreatePlatformComPortBackend() {
    return std::make_unique<TPosixComPort>();
}
