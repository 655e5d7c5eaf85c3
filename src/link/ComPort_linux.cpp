// The Linux serial layer: a tty opened non-blocking, with poll() for the read limit, an eventfd
// to wake it, and the line set through termios2 (SerialLine_linux.cpp). A port that another
// program has is refused before it is opened (PortLock_linux.cpp, PortHolders_linux.cpp, whose
// watch scans the machine's processes for a port only when somebody else opened or closed it).
#include "ComPortBackend.h"
#include "PortHolders_linux.h"
#include "PortLock_linux.h"
#include "SerialLine_linux.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// The operation refused with the system's error number err, and what more is known of it.
EComPort Refused(TComOperation operation, int err, std::string detail = {}) {
    return EComPort(operation, err, PortErrorKindOf(operation, err), std::move(detail));
}

// Modem-line calls on a pseudo-terminal answer "not supported": it has no modem lines.
bool NoModemLines(int err) {
    return err == ENOTTY || err == EINVAL;
}

class TLinuxComPort final : public TComPortBackend {
public:
    TLinuxComPort() : FAbortEvent(CreateAbortEvent()) {}
    ~TLinuxComPort() override {
        Release();
        if (FAbortEvent >= 0)
            ::close(FAbortEvent);
    }

    void Open(const std::string& name, const TLineSettings& line, int readTotalMs) override {
        // A bare name is a device under /dev ("ttyUSB0"); a path is taken as it stands.
        const std::string path = name.find('/') == std::string::npos ? "/dev/" + name : name;
        // Without its event, Abort() could not wake a write that the line holds up: a port that
        // cannot have one is not opened (the process has run out of descriptors).
        if (FAbortEvent < 0 && (FAbortEvent = CreateAbortEvent()) < 0)
            throw Refused(TComOperation::Open, errno);
        DrainAbortEvent();
        FAborted = false;
        try {
            Claim(path);
            if (FDevice)
                THolderWatch::Shared().Opening(*FDevice);
            FFd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (FFd < 0) {
                const int err = errno;
                if (FDevice)
                    THolderWatch::Shared().NotOpened(*FDevice);
                FDevice.reset();
                throw Refused(TComOperation::Open, err);
            }
            // The path led elsewhere meanwhile (a link pointed at another line): the claimed
            // node saw no open of this port's.
            struct stat opened {};
            if (FDevice && (fstat(FFd, &opened) < 0 || opened.st_dev != FDevice->st_dev ||
                            opened.st_ino != FDevice->st_ino)) {
                THolderWatch::Shared().NotOpened(*FDevice);
                FDevice.reset();
            }
            // The lock keeps out root and a second opener in this process, which TIOCEXCL lets
            // through; it is taken first, so that only its holder ever sets or clears the flag.
            if (flock(FFd, LOCK_EX | LOCK_NB) < 0)
                throw Refused(TComOperation::Open, errno == EWOULDBLOCK ? EBUSY : errno);
            FLocked = true;
            // TIOCEXCL keeps out other processes that take no lock (but not root).
            if (ioctl(FFd, TIOCEXCL) < 0 && errno != ENOTTY)
                throw Refused(TComOperation::Open, errno);
            // The driver's queues are fixed on POSIX: nothing to ask for the queue sizes.
            SetLineSettings(line);
            SetReadTimeout(readTotalMs);
        } catch (...) {
            Release();
            throw;
        }
        // Only a shorter wait for every reply is at stake: a tty without the setting (a
        // pseudo-terminal) or a driver that refuses it is used as it is.
        FLowLatencySet = RequestLowLatency(FFd).Changed;
        int lines = 0;
        if (ioctl(FFd, TIOCMGET, &lines) < 0 && !NoModemLines(errno))
            throw Refused(TComOperation::GetCommModemStatus, errno);
    }

    void Close() override {
        const int err = Flush(TCIOFLUSH) < 0 ? errno : 0;
        Release();
        if (err != 0)
            throw Refused(TComOperation::PurgeComm, err);
    }

    void SetLineSettings(const TLineSettings& line) override {
        if (const int err = SetRawSerialLine(FFd, line.BitsPerSecond); err != 0)
            throw Refused(TComOperation::SetCommState, err);
        SetModemLine(TIOCM_DTR, line.ControlDTR == dtrEnable);
        SetModemLine(TIOCM_RTS, line.ControlRTS == rtsEnable);
    }

    void SetReadTimeout(int readTotalMs) override { FReadTotalMs = readTotalMs; }

    int Read(void* buffer, int count) override {
        if (FFd < 0)
            throw Refused(TComOperation::ReadFile, EBADF);
        if (FAborted)
            throw Refused(TComOperation::ReadFile, ECANCELED);
        const auto deadline = Clock::now() + std::chrono::milliseconds(FReadTotalMs);
        bool lineDown = false;
        for (;;) {
            const ssize_t n = ::read(FFd, buffer, static_cast<size_t>(count));
            if (n > 0)
                return static_cast<int>(n);
            // VMIN is 1: no data reads as EAGAIN, so 0 bytes means the line hung up. Nor may
            // a line that poll() reports down be polled again: that would spin.
            if (n == 0 || (lineDown && errno == EAGAIN))
                throw Refused(TComOperation::ReadFile, EIO);
            if (errno != EAGAIN && errno != EINTR)
                throw Refused(TComOperation::ReadFile, errno);
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero())
                return 0;
            // Round up, so that the read never ends before its limit.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            pollfd p[2] = {{FFd, POLLIN, 0}, {FAbortEvent, POLLIN, 0}};
            Waiting(TComOperation::ReadFile, static_cast<int>(ms));
            if (poll(p, 2, static_cast<int>(ms)) < 0 && errno != EINTR)
                throw Refused(TComOperation::ReadFile, errno);
            if (FAborted)
                throw Refused(TComOperation::ReadFile, ECANCELED);
            lineDown = (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        }
    }

    int Write(const void* buffer, int count) override {
        if (FFd < 0)
            throw Refused(TComOperation::WriteFile, EBADF);
        if (FAborted)
            throw Refused(TComOperation::WriteFile, ECANCELED);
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
                throw Refused(TComOperation::WriteFile, errno);
            pollfd out[2] = {{FFd, POLLOUT, 0}, {FAbortEvent, POLLIN, 0}};
            Waiting(TComOperation::WriteFile, -1);
            if (poll(out, 2, -1) < 0 && errno != EINTR)
                throw Refused(TComOperation::WriteFile, errno);
            if (FAborted)
                throw Refused(TComOperation::WriteFile, ECANCELED);
            if (out[0].revents & (POLLERR | POLLHUP | POLLNVAL))
                throw Refused(TComOperation::WriteFile, EIO);
        }
        return count;
    }

    void Purge(bool input, bool output) override {
        if (!input && !output)
            return;
        const int which = input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH;
        if (Flush(which) < 0)
            throw Refused(TComOperation::PurgeComm, errno);
    }

    void Abort() noexcept override {
        FAborted = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(FAbortEvent, &one, sizeof one);
    }

private:
    static int CreateAbortEvent() noexcept { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

    // Keeps out of a terminal that another program has: one that took the lock file (minicom),
    // or one that merely has it open (screen). Done before the device is opened, since opening
    // raises DTR and RTS, which resets many devices under the program that has them. A path that
    // is no terminal is left to open() and the line settings to refuse.
    void Claim(const std::string& path) {
        const auto device = TerminalDevice(path);
        if (!device)
            return;
        FDevice = device;
        // A pseudo-terminal's number comes back as soon as its last one is closed, while the
        // program that had it may still be winding up with its lock: such a lock names a
        // process that no longer holds the device, and is left from the earlier terminal.
        std::function<bool(pid_t)> stillHolds;
        if (IsPseudoTerminal(*device))
            stillHolds = [&device](pid_t pid) { return HoldsPort(pid, *device); };
        if (std::string holder = FLockFile.Take(path, PortLockDir, stillHolds); !holder.empty())
            throw Refused(TComOperation::Open, EBUSY, std::move(holder));
        if (const auto pid = THolderWatch::Shared().Holder(path, *device))
            throw Refused(TComOperation::Open, EBUSY, HeldByText(*pid));
    }

    void DrainAbortEvent() noexcept {
        std::uint64_t count;
        [[maybe_unused]] const ssize_t n = ::read(FAbortEvent, &count, sizeof count);
    }

    int Flush(int which) {
        if (FFd < 0) {
            errno = EBADF;
            return -1;
        }
        return ioctl(FFd, TCFLSH, which);
    }

    void SetModemLine(int bit, bool on) {
        if (ioctl(FFd, on ? TIOCMBIS : TIOCMBIC, &bit) < 0 && !NoModemLines(errno))
            throw Refused(TComOperation::SetCommState, errno);
    }

    void Release() noexcept {
        if (FFd >= 0) {
            // The driver keeps the flag after the port closes (an FTDI adapter its 1 ms timer),
            // and this program keeps no settings of its own. A line that has hung up refuses;
            // its driver is gone with the device anyway.
            if (FLowLatencySet)
                ClearLowLatency(FFd);
            FLowLatencySet = false;
            // The exclusive flag belongs to the tty, not to this descriptor: a program that
            // keeps the line open (a simulated device) would otherwise keep everyone else out.
            // Only the holder of the lock clears it; a refused opener must leave the holder's
            // flag alone.
            if (FLocked)
                ioctl(FFd, TIOCNXCL);
            if (FDevice)
                THolderWatch::Shared().Closing(*FDevice);
            ::close(FFd);
            FFd = -1;
            FLocked = false;
        }
        FDevice.reset();
        // Last, so that a program that waits for the lock file finds the line free.
        FLockFile.Release();
    }

    TPortLock FLockFile; // the lock file, from before the open to after the close
    // The terminal claimed, whose node's opens and closes by this port are told to the
    // holders' watch; none for a path that is no terminal.
    std::optional<struct stat> FDevice;
    int FFd = -1;
    bool FLocked = false;        // this descriptor holds the line's lock
    bool FLowLatencySet = false; // Open set ASYNC_LOW_LATENCY, which Release clears
    int FReadTotalMs = 0;
    // Readable once Abort() is called: wakes a poll under way. Atomic because Abort() may come
    // from another thread while Open() replaces an event that could not be made before.
    std::atomic<int> FAbortEvent;
    std::atomic<bool> FAborted{false};
};

} // namespace

std::unique_ptr<TComPortBackend> CreatePlatformComPortBackend() {
    return std::make_unique<TLinuxComPort>();
}
