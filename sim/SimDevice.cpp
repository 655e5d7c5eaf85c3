#include "SimDevice.h"
#include "LineRate_linux.h"
#include "SimLink.h"

#include "link/Protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto AnnounceInterval = 100ms;  // "A" repeated until the host's first "Q"
constexpr auto HostIdleLimit = 2s;        // a host silent this long has given up the session
constexpr auto AppLineInterval = 200ms;   // the application prints a line this often
constexpr int AppLinesBetweenPauses = 5;  // and after so many lines
constexpr auto AppPause = 1200ms;         // pauses this long, longer than a second
constexpr auto EndOfImageSilence = 250ms; // without a block count: no block after "K" ends it
constexpr auto CloseWatch = 5ms;          // after the "F", how long the device spins on the line
constexpr auto UnseenFinalWait = 20ms;    // by then a host without an exclusive hold has the "F"
constexpr std::uint8_t StrayBytes[] = {0x78, 0x79};
constexpr int BitsPerByte = 10;             // start bit, 8 data bits, stop bit
constexpr auto WatchBeforeDeadline = 100us; // a paced byte's last stretch is not slept

std::runtime_error SystemError(const char* what) {
    return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Adds step to the identifier in the record's first four bytes (least significant first); a
// shorter record holds only the low bytes of it.
void StepId(std::vector<std::uint8_t>& record, std::uint32_t step) {
    std::uint32_t id = 0;
    for (std::size_t i = 0; i < 4 && i < record.size(); ++i)
        id |= static_cast<std::uint32_t>(record[i]) << (8 * i);
    id += step;
    for (std::size_t i = 0; i < 4 && i < record.size(); ++i)
        record[i] = static_cast<std::uint8_t>(id >> (8 * i));
}

// Thrown inside a session to end it.
struct TSessionEnded {}; // the host gave up, or the device is stopped
struct THungUp {};

// Sleeps until shortly before when, then watches the clock: a sleep ends tens of microseconds
// late on a busy machine, and the imitated line would count that against the host on every
// block (at 256000 bit/s, 1 % of a block is 26 us).
void SleepUntil(Clock::time_point when) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        (when - WatchBeforeDeadline).time_since_epoch());
    timespec ts{static_cast<time_t>(ns.count() / 1000000000),
                static_cast<long>(ns.count() % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    while (Clock::now() < when) {
    }
}

} // namespace

std::optional<TSimStage> TSimStage::Parse(const std::string& text) {
    if (text == "announce")
        return TSimStage{Announce, 0};
    if (text == "first-k")
        return TSimStage{FirstReady, 0};
    if (text == "record")
        return TSimStage{Record, 0};
    if (text == "final")
        return TSimStage{Final, 0};
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const int number = std::stoi(text);
    if (number < 1)
        return std::nullopt;
    return TSimStage{Block, number};
}

std::string TSimStage::Name() const {
    switch (Kind) {
    case Announce:
        return "announce";
    case FirstReady:
        return "first-k";
    case Record:
        return "record";
    case Final:
        return "final";
    case Block:
        break;
    }
    return std::to_string(Number);
}

// One session of the bootloader, from its announcement to its end.
class TSimDevice::TSession {
public:
    // The session's number counts from 0.
    TSession(TSimDevice& device, int number) : FDevice(device), FOptions(device.FOptions) {
        if (FOptions.PaceBitsPerSecond > 0)
            FByteTime =
                std::chrono::nanoseconds(1000000000LL * BitsPerByte / FOptions.PaceBitsPerSecond);
        Result.Record = FOptions.Record;
        StepId(Result.Record, FOptions.IdStep * static_cast<std::uint32_t>(number));
        if (FOptions.FaultySessions && number >= *FOptions.FaultySessions) {
            FOptions.ErrorAt.reset();
            FOptions.HangupAt.reset();
            FOptions.SilentAt.reset();
            FOptions.FinalAtBlock.reset();
        }
    }

    // Plays the session; the device's view of it is in Result.
    void Play() {
        Announce();
        if (!Reply({TSimStage::FirstReady, 0}, Protocol::Ready))
            return;
        SendRecord();
        if (!AwaitQuery())
            return;
        Transfer();
    }

    TSimSession Result;

private:
    void Announce() {
        // A board that is not there yet hears nothing and says nothing.
        const auto quietUntil = Clock::now() + FOptions.AnnounceAfter;
        while (Receive(quietUntil)) {
        }
        const TSimStage stage{TSimStage::Announce, 0};
        CheckSilenceAndHangUp(stage);
        if (FOptions.ErrorAt == stage) {
            Send(&Protocol::Error, 1);
            Silence(); // and nothing more until the host gives up
        }
        SendNoise(stage);
        for (;;) {
            Send(&Protocol::Announce, 1);
            const auto byte = Receive(Clock::now() + AnnounceInterval);
            if (byte == Protocol::Query) {
                Result.LineBitsPerSecond = LineBitsPerSecond(FDevice.FSlave);
                return;
            }
        }
    }

    void SendRecord() {
        const std::vector<std::uint8_t>& record = Result.Record;
        const int length = static_cast<int>(record.size());
        const std::uint8_t lengthByte = static_cast<std::uint8_t>(length);
        int sent = std::clamp(FOptions.RecordCut.value_or(length), 0, length);
        const TSimStage stage{TSimStage::Record, 0};
        if (FOptions.SilentAt == stage)
            Silence(); // not even the length byte
        if (FOptions.ErrorAt == stage) {
            Send(&Protocol::Error, 1);
            Silence();
        }
        SendNoise(stage);
        const bool hangsUp = FOptions.HangupAt == stage;
        if (hangsUp)
            sent = length / 2;
        Send(&lengthByte, 1);
        Send(record.data(), static_cast<std::size_t>(sent));
        if (hangsUp)
            throw THungUp{}; // half-way through the record
    }

    // The second "Q" starts the transfer; a host that sends none has ended the session.
    bool AwaitQuery() {
        for (;;) {
            const auto byte = Receive(Clock::now() + HostIdleLimit);
            if (!byte)
                return false;
            if (*byte == Protocol::Query)
                return true;
        }
    }

    void Transfer() {
        std::uint8_t block[Protocol::BlockSize + 1];
        if (FOptions.Blocks) {
            // Growing them would hold up a reply now and then.
            const auto blocks = static_cast<std::size_t>(*FOptions.Blocks);
            Result.Image.reserve(blocks * Protocol::BlockSize);
            Result.BlockTimes.reserve(blocks);
        }
        for (int number = 1;; ++number) {
            if (FOptions.Blocks && number > *FOptions.Blocks)
                break;
            if (FOptions.FinalAtBlock == number) {
                Send(&Protocol::Finished, 1);
                return;
            }
            // Busy with the last block, the device has heard nothing since: a host that sends
            // before it is asked loses those bytes, as on a real bootloader.
            DropInput();
            if (!Reply({TSimStage::Block, number}, Protocol::Ready))
                return;
            const auto asked = Clock::now();
            const auto first = FOptions.Blocks ? HostIdleLimit : EndOfImageSilence;
            auto byte = Receive(asked + first);
            if (!byte) {
                if (FOptions.Blocks)
                    return;
                break; // the host has no more blocks
            }
            Result.BlockTimes.push_back({asked, Clock::now()});
            block[0] = *byte;
            for (int i = 1; i <= Protocol::BlockSize; ++i) {
                byte = Receive(Clock::now() + HostIdleLimit);
                if (!byte)
                    return;
                block[i] = *byte;
            }
            if (!TakeBlock(block)) {
                Send(&Protocol::Error, 1);
                return;
            }
        }
        if (Reply({TSimStage::Final, 0}, Protocol::Finished)) {
            Result.Finished = true;
            Result.FinalSent = Clock::now();
            if (FOptions.HangupAfterFinal) {
                // At once, not on the way out of the session: the host is closing the port.
                AwaitFinalTaken();
                if (FDevice.BeforeFinalHangUp)
                    FDevice.BeforeFinalHangUp();
                FDevice.HangUp();
                throw THungUp{};
            }
        }
    }

    // Returns once the host has read the "F", or has closed the line. The byte reaches the
    // line's input queue a moment after it is written, so an empty queue means "read" only once
    // it has held the byte. The host's exclusive hold says whether it still has the line open;
    // for a host that takes none, a while without seeing the byte must do.
    void AwaitFinalTaken() {
        const auto start = Clock::now();
        bool seen = false;
        for (;;) {
            int unread = 0;
            int exclusive = 0;
            if (ioctl(FDevice.FSlave, TIOCINQ, &unread) < 0)
                return;
            const bool held = ioctl(FDevice.FSlave, TIOCGEXCL, &exclusive) == 0 && exclusive;
            const auto waited = Clock::now() - start;
            if (unread > 0)
                seen = true;
            else if (seen || (!held && waited >= UnseenFinalWait))
                return;
            if (waited >= HostIdleLimit)
                return;
            // The host reads the byte within microseconds of its arrival: watch closely at
            // first, so that the hang-up comes while the host is closing the port.
            if (waited >= CloseWatch)
                std::this_thread::sleep_for(1ms);
        }
    }

    // Checks the block's checksum the way the device's firmware does, and keeps a good block.
    bool TakeBlock(const std::uint8_t* block) {
        unsigned sum = 0;
        for (int i = 0; i < Protocol::BlockSize; ++i)
            sum += block[i];
        if ((sum & 0xFFu) != block[Protocol::BlockSize]) {
            ++Result.ChecksumErrors;
            return false;
        }
        Result.Image.insert(Result.Image.end(), block, block + Protocol::BlockSize);
        ++Result.Blocks;
        FDevice.FBytesReceived = Result.Image.size();
        return true;
    }

    // Sends reply at stage, or the fault set for it. False when the session ends there.
    bool Reply(const TSimStage& stage, std::uint8_t reply) {
        CheckSilenceAndHangUp(stage);
        if (FOptions.ErrorAt == stage) {
            Send(&Protocol::Error, 1);
            return false;
        }
        if (reply == Protocol::Ready && FOptions.RetryBeforeReady)
            Send(&Protocol::Retry, 1);
        if (reply == Protocol::Ready && FOptions.StrayBeforeReady)
            Send(StrayBytes, sizeof StrayBytes);
        SendNoise(stage);
        Send(&reply, 1);
        return true;
    }

    // The "R" or the stray bytes set for stage, before what the stage sends.
    void SendNoise(const TSimStage& stage) {
        if (FOptions.RetryAt == stage)
            Send(&Protocol::Retry, 1);
        if (FOptions.StrayAt == stage)
            Send(StrayBytes, sizeof StrayBytes);
    }

    void CheckSilenceAndHangUp(const TSimStage& stage) {
        if (FOptions.HangupAt == stage)
            throw THungUp{};
        if (FOptions.SilentAt == stage)
            Silence();
    }

    // Takes whatever the host sends and answers nothing, until it gives up; ends the session.
    [[noreturn]] void Silence() {
        while (Receive(Clock::now() + HostIdleLimit)) {
        }
        throw TSessionEnded{};
    }

    void DropInput() {
        FInput.clear();
        std::uint8_t chunk[256];
        for (ssize_t n; (n = read(FDevice.FMaster, chunk, sizeof chunk)) > 0;)
            Result.Received.insert(Result.Received.end(), chunk, chunk + n);
    }

    // One byte from the host, or nullopt when none came before deadline.
    std::optional<std::uint8_t> Receive(Clock::time_point deadline) {
        while (FInput.empty()) {
            const auto now = Clock::now();
            if (now >= deadline)
                return std::nullopt;
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            pollfd fds[2] = {{FDevice.FMaster, POLLIN, 0}, {FDevice.FWake, POLLIN, 0}};
            if (poll(fds, 2, static_cast<int>(ms)) < 0 && errno != EINTR)
                throw SystemError("poll");
            if (FDevice.FStopping)
                throw TSessionEnded{};
            if (!(fds[0].revents & POLLIN))
                continue;
            std::uint8_t chunk[256];
            const ssize_t n = read(FDevice.FMaster, chunk, sizeof chunk);
            if (n <= 0)
                continue;
            FInput.insert(FInput.end(), chunk, chunk + n);
            Result.Received.insert(Result.Received.end(), chunk, chunk + n);
            // On a real line these bytes come one after the other at the line's rate.
            if (FByteTime.count() > 0)
                FReceivedUntil = std::max(Clock::now(), FReceivedUntil) + n * FByteTime;
        }
        const std::uint8_t byte = FInput.front();
        FInput.pop_front();
        return byte;
    }

    void Send(const std::uint8_t* data, std::size_t count) {
        if (FByteTime.count() == 0) {
            Write(data, count);
            return;
        }
        // A reply goes out once what it answers has fully come in, a byte time per byte.
        auto at = std::max({Clock::now(), FReceivedUntil, FSentUntil});
        for (std::size_t i = 0; i < count; ++i) {
            at += FByteTime;
            SleepUntil(at);
            Write(data + i, 1);
        }
        FSentUntil = at;
    }

    void Write(const std::uint8_t* data, std::size_t count) {
        while (count > 0) {
            const ssize_t n = write(FDevice.FMaster, data, count);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) // EAGAIN: no loader has the line open and its queue is full
                return;
            data += n;
            count -= static_cast<std::size_t>(n);
        }
    }

    TSimDevice& FDevice;
    TSimOptions FOptions; // the device's, with the faults that spare this session taken out
    std::deque<std::uint8_t> FInput;
    std::chrono::nanoseconds FByteTime{0};
    Clock::time_point FReceivedUntil{};
    Clock::time_point FSentUntil{};
};

TSimDevice::TSimDevice(TSimOptions options) : FOptions(std::move(options)) {
    if (FOptions.Record.size() > 255)
        throw std::runtime_error("the record holds at most 255 bytes");
    FMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (FMaster < 0)
        throw SystemError("posix_openpt");
    char name[128];
    if (grantpt(FMaster) < 0 || unlockpt(FMaster) < 0 || ptsname_r(FMaster, name, sizeof name)) {
        const auto error = SystemError("pseudo-terminal");
        close(FMaster);
        throw error;
    }
    FPortPath = name;
    FSlave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    FWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    termios tio{};
    if (FSlave < 0 || FWake < 0 || tcgetattr(FSlave, &tio) < 0) {
        const auto error = SystemError("pseudo-terminal");
        HangUp();
        throw error;
    }
    cfmakeraw(&tio); // no echo, no line editing, every byte passes
    tcsetattr(FSlave, TCSANOW, &tio);
    // Paced replies need sleeps that end when asked, not up to 50 us later.
    prctl(PR_SET_TIMERSLACK, 1UL);
}

TSimDevice::~TSimDevice() {
    Stop();
    HangUp();
    if (FWake >= 0)
        close(FWake);
}

void TSimDevice::Start() {
    FThread = std::thread([this] { Run(false); });
}

void TSimDevice::Run(bool once) {
    for (int number = 0; !FStopping && FMaster >= 0; ++number) {
        if (FOptions.Sessions && number >= *FOptions.Sessions) {
            Idle();
            return;
        }
        TSession session(*this, number);
        try {
            session.Play();
        } catch (const TSessionEnded&) {
        } catch (const THungUp&) {
            HangUp();
        }
        if (FStopping)
            return;
        EndSession(std::move(session.Result));
        if (once) {
            AwaitLoaderDone();
            return;
        }
    }
}

void TSimDevice::Idle() {
    auto nextLine = Clock::now();
    while (!FStopping && FMaster >= 0) {
        int timeout = -1;
        if (FOptions.AppText) {
            if (Clock::now() >= nextLine) {
                const std::string& text = *FOptions.AppText;
                [[maybe_unused]] const ssize_t n = write(FMaster, text.data(), text.size());
                std::lock_guard lock(FMutex);
                ++FAppLines;
                nextLine += FAppLines % AppLinesBetweenPauses == 0 ? AppPause : AppLineInterval;
            }
            timeout = static_cast<int>(std::max<long long>(
                0, std::chrono::ceil<std::chrono::milliseconds>(nextLine - Clock::now()).count()));
        }
        pollfd fds[2] = {{FMaster, POLLIN, 0}, {FWake, POLLIN, 0}};
        if (poll(fds, 2, timeout) < 0 && errno != EINTR)
            return;
        std::uint8_t chunk[256];
        ssize_t n;
        while ((n = read(FMaster, chunk, sizeof chunk)) > 0) {
            std::lock_guard lock(FMutex);
            FAppReceived.insert(FAppReceived.end(), chunk, chunk + n);
        }
    }
}

int TSimDevice::AppLines() const {
    std::lock_guard lock(FMutex);
    return FAppLines;
}

std::vector<std::uint8_t> TSimDevice::AppReceived() const {
    std::lock_guard lock(FMutex);
    return FAppReceived;
}

void TSimDevice::AwaitLoaderDone() {
    constexpr auto Limit = 3s;
    constexpr auto Step = 10ms;
    const auto until = Clock::now() + Limit;
    while (FSlave >= 0 && !FStopping && Clock::now() < until) {
        // The first step also lets the last reply reach the loader's queue.
        std::this_thread::sleep_for(Step);
        // Both the loader's queue and its exclusive hold are seen through the device's own
        // descriptor of the line; a loader that takes no exclusive hold is done once it has
        // read everything.
        int unread = 0;
        int exclusive = 0;
        const bool queued = ioctl(FSlave, TIOCINQ, &unread) == 0 && unread > 0;
        const bool held = ioctl(FSlave, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
        if (!queued && !held)
            return;
    }
}

void TSimDevice::Stop() {
    FStopping = true;
    if (FWake >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = write(FWake, &one, sizeof one);
    }
    if (FThread.joinable())
        FThread.join();
}

void TSimDevice::EndSession(TSimSession session) {
    if (OnSessionEnd)
        OnSessionEnd(session);
    std::lock_guard lock(FMutex);
    FSessions.push_back(std::move(session));
    FChanged.notify_all();
}

void TSimDevice::LinkAs(const std::filesystem::path& path) {
    FLink = std::make_unique<TSimLink>(path, FPortPath);
}

void TSimDevice::HangUp() {
    // The link goes first: once the line is down its number is free for the next terminal, and
    // a link left to it would lead a loader to somebody else's device.
    FLink.reset();
    // Then the device's own hold, so that a loader that sees the line go down finds nobody else
    // holding it. Closing the master takes the line down at once, whoever else holds the slave:
    // the loader's next read, write or purge fails, and the port's node goes.
    if (FSlave >= 0)
        close(FSlave);
    if (FMaster >= 0)
        close(FMaster);
    FSlave = FMaster = -1;
}

bool TSimDevice::WaitForSessions(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(FMutex);
    return FChanged.wait_for(lock, timeout,
                             [&] { return static_cast<int>(FSessions.size()) >= count; });
}

std::vector<TSimSession> TSimDevice::Sessions() const {
    std::lock_guard lock(FMutex);
    return FSessions;
}

std::size_t TSimDevice::BytesReceived() const {
    return FBytesReceived;
}
