/*
 * Gives tests a serial line without hardware: pseudo-terminal pairs, a serial layer that measures
 * waiting by read limits, and a bench that keeps devices, bare lines and an image together. What a
 * test writes to a terminal's master arrives at the slave, which the port opens by path, and the
 * port's answers come back through the master. Two probes look at the system's own state, for
 * descriptors left open and for a line's exclusive flag. The bench owns its devices and lines
 * through pointers, so the references it hands out stay valid while more are added.
 */
#include "SimFixture.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

TPortLink::TPortLink(const std::string& path, TLinkLog* log,
                     std::unique_ptr<TComPortBackend> backend)
    : Port(std::move(backend)) {
    // Link points at members of this same object, so a copy's link would still refer to the
    // original. A log passed in must outlive the link's use of it.
    Port.SetPort(path);
    Link.ComPort = &Port;
    Link.Log = log != nullptr ? log : &Lines;
}

TReadTimedPort::TReadTimedPort(std::unique_ptr<TComPortBackend> inner) : FInner(std::move(inner)) {
}

void TReadTimedPort::Open(const std::string& name, const TLineSettings& line, int readTotalMs) {
    FReadTotalMs = readTotalMs; // also when only the modem lines fail, which leaves it open
    FInner->Open(name, line, readTotalMs);
}

void TReadTimedPort::SetReadTimeout(int readTotalMs) {
    // The inner layer goes first: if it throws, the old limit stays the one that empty reads are
    // counted with.
    FInner->SetReadTimeout(readTotalMs);
    FReadTotalMs = readTotalMs;
}

int TReadTimedPort::Read(void* buffer, int count) {
    const int n = FInner->Read(buffer, count);
    // With a limit of 50 ms, three empty reads add 150 ms, and twenty move the clock on by one
    // second. A read that returns bytes adds nothing, however long it took, and a request for zero
    // bytes is not a wait.
    if (n == 0 && count > 0) {
        ++FEmptyReads;
        FWaitedMs += FReadTotalMs;
    }
    return n;
}

TPseudoTerminal::TPseudoTerminal() {
    // Non-blocking, so that Receive can read until nothing is left; O_NOCTTY keeps the terminal
    // from becoming the test process's controlling one.
    FMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    char name[128];
    if (FMaster < 0 || grantpt(FMaster) < 0 || unlockpt(FMaster) < 0 ||
        ptsname_r(FMaster, name, sizeof name) != 0)
        throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
    FPath = name;
    // Keeping a slave descriptor here means the line survives the port's closing; with no slave
    // open, reads on the master would fail with EIO.
    FSlave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (FSlave < 0 || tcgetattr(FSlave, &tio) < 0)
        throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
    // Without raw mode the terminal would echo sent bytes back to the master and treat some of
    // them as line editing or signals.
    cfmakeraw(&tio);
    tcsetattr(FSlave, TCSANOW, &tio);
}

TPseudoTerminal::~TPseudoTerminal() {
    if (FSlave >= 0)
        close(FSlave);
    if (FMaster >= 0)
        close(FMaster);
}

void TPseudoTerminal::Send(const std::vector<std::uint8_t>& bytes) {
    // The master does not block, so a full queue shows as a short or failed write, which is an
    // error here and not retried.
    if (write(FMaster, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("pseudo-terminal: short write");
}

std::vector<std::uint8_t> TPseudoTerminal::Receive(int timeoutMs) {
    std::vector<std::uint8_t> bytes;
    pollfd p{FMaster, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return bytes;
    std::uint8_t chunk[4096];
    ssize_t n;
    // Ends when the queue is empty and read returns -1. Only what has arrived by then is returned,
    // so a longer message may take several calls.
    while ((n = read(FMaster, chunk, sizeof chunk)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    return bytes;
}

bool TPseudoTerminal::AwaitQueued(int count, int timeoutMs) const {
    // Bytes written to the master reach the slave's queue through the kernel's work queue, a
    // moment later: the queue is watched until they are there.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int queued = 0;
        // TIOCINQ counts the bytes without taking them, leaving them for the port to read. The
        // check comes before the deadline, so a timeout of 0 still looks once.
        if (ioctl(FSlave, TIOCINQ, &queued) == 0 && queued >= count)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int OpenDescriptorsTo(const std::filesystem::path& path) {
    // A descriptor of a file that is gone reads as "PATH (deleted)".
    const std::string name = path.string(), gone = name + " (deleted)";
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        const auto target = std::filesystem::read_symlink(entry.path(), linkError).string();
        // The comparison is of text, so path must be the resolved one: a descriptor on /dev/pts/3
        // is not found through a symbolic link to it. Entries whose link cannot be read are
        // skipped.
        if (!linkError && (target == name || target == gone))
            ++count;
    }
    if (ec)
        throw std::runtime_error("/proc/self/fd: " + ec.message());
    return count;
}

bool LineHeldExclusively(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // The exclusive flag makes an unprivileged open fail with EBUSY; another failure, such as a
    // missing path, counts as not held.
    if (fd < 0)
        return errno == EBUSY;
    int exclusive = 0;
    const bool held = ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    close(fd);
    return held;
}

std::vector<std::uint8_t> ImageBytes(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    // The same seed gives the same bytes, and a shorter image is the start of a longer one. The
    // added 1 keeps seed 0 from starting at zero, a state the shifts below could never leave. Seed
    // 0 starts at 1, the first round makes it 0x42021, and the first byte is 0x21.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

TSimOptions Blocks(int n) {
    TSimOptions o;
    o.Blocks = n;
    return o;
}

TSimOptions BoardWithId(std::uint32_t id, int blocks, std::uint8_t hw) {
    TSimOptions o;
    o.Blocks = blocks;
    // An id of 0x12345678 is stored as 0x78, 0x56, 0x34, 0x12; after hw come three bytes that are
    // the same for every board.
    o.Record = {static_cast<std::uint8_t>(id),
                static_cast<std::uint8_t>(id >> 8),
                static_cast<std::uint8_t>(id >> 16),
                static_cast<std::uint8_t>(id >> 24),
                hw,
                0x21,
                0x01,
                0x03};
    return o;
}

void WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Also catches a failed open, as the stream then stays in its failed state through the write.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

TDeviceBench::TDeviceBench(std::size_t imageSize, std::uint32_t seed, const std::string& name)
    : TImageFolder(ImageBytes(imageSize, seed), name) {
}

TSimDevice& TDeviceBench::Prepare(const TSimOptions& options) {
    Devices.push_back(std::make_unique<TSimDevice>(options));
    return *Devices.back();
}

TSimDevice& TDeviceBench::Add(const TSimOptions& options) {
    TSimDevice& device = Prepare(options);
    device.Start();
    return device;
}

TSimDevice& TDeviceBench::Add(const std::string& name, const TSimOptions& options) {
    TSimDevice& device = Prepare(options);
    // The link is made before the device starts, so it can be reached by name from its first
    // moment.
    device.LinkAs(*this / name);
    device.Start();
    return device;
}

TPseudoTerminal& TDeviceBench::AddLine(const std::string& name) {
    Lines.push_back(std::make_unique<TPseudoTerminal>());
    // Throws if the name is already taken in the folder.
    std::filesystem::create_symlink(Lines.back()->Path(), *this / name);
    return *Lines.back();
}

void TDeviceBench::Remove(const TSimDevice& device) {
    // Matches by address, so a device of another bench removes nothing. The caller's reference is
    // dangling afterwards.
    std::erase_if(Devices, [&](const auto& d) { return d.get() == &device; });
}
