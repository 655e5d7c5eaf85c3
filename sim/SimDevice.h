// A simulated device with the bootloader, on the master side of a pseudo-terminal. The loader
// opens the slave side (PortPath) as it would open a real serial port. Written from the device's
// side: it shares only the protocol's byte constants with the loader.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A point in the bootloader's session where a fault can be injected.
struct TSimStage {
    enum TKind {
        Announce,   // while the host waits for "A"
        FirstReady, // the "K" that answers the first "Q"
        Record,     // the record: silence sends no length byte, a hang-up comes half-way
        Block,      // the "K" that asks for block Number (1-based)
        Final       // the "F" after the last block
    };
    TKind Kind = Announce;
    int Number = 0;

    bool operator==(const TSimStage&) const = default;
    // "announce", "first-k", "record", "final" or a block number; nullopt if malformed.
    static std::optional<TSimStage> Parse(const std::string& text);
    std::string Name() const;
};

struct TSimOptions {
    // The information record the device sends; its size is the length byte (0 to 255).
    std::vector<std::uint8_t> Record{0x78, 0x56, 0x34, 0x12, 0x03, 0x21, 0x01, 0x03};
    // Record bytes really sent after the length byte; all of them when unset.
    std::optional<int> RecordCut;
    // "F" after this many blocks. Unset: the device takes the host's silence after a "K" as the
    // end of the image and sends "F" then.
    std::optional<int> Blocks;
    // "E" instead of the reply at this stage (at the record: instead of its length byte, and
    // nothing more, as after an "E" at the announcement).
    std::optional<TSimStage> ErrorAt;
    std::optional<TSimStage> HangupAt; // the line goes down at this stage
    // The line goes down as soon as the host has read the "F", as when a device starts its
    // firmware and leaves the USB bus: the hang-up races the host's close of the port.
    bool HangupAfterFinal = false;
    std::optional<TSimStage> SilentAt; // the device stops answering at this stage
    // "R", or two stray bytes, before the reply (at the record: its length byte) at this stage.
    std::optional<TSimStage> RetryAt;
    std::optional<TSimStage> StrayAt;
    std::optional<int> FinalAtBlock; // "F" instead of the "K" that asks for this block
    bool RetryBeforeReady = false;   // "R" before every "K"
    bool StrayBeforeReady = false;   // two stray bytes before every "K"
    long PaceBitsPerSecond = 0;      // imitate a line of this rate (10 bits a byte); 0: instant
    // Silence before each session's announcement: a board plugged in or swapped a while later.
    std::chrono::milliseconds AnnounceAfter{0};
    // After this many sessions the device runs its application: it stays on the line but never
    // announces again. Unset: sessions without end, each announced at once after the last (a
    // bootloader that starts again).
    std::optional<int> Sessions;
    // What the application prints, a line every 200 ms with a pause of over a second after
    // every fifth, as a running board does; none: it says nothing.
    std::optional<std::string> AppText;
    // Added to the record's identifier (its first four bytes, least significant first) for each
    // session after the first: another board behind the same line each time.
    std::uint32_t IdStep = 0;
    // The faults that fail an upload (ErrorAt, HangupAt, SilentAt, FinalAtBlock) hit only this
    // many sessions first: a flaky board that takes the image at a later try. Unset: every one.
    std::optional<int> FaultySessions;
};

// When the device asked for a block and when the block began to come, on its steady clock.
struct TSimBlockTimes {
    std::chrono::steady_clock::time_point Asked;    // the "K" was written
    std::chrono::steady_clock::time_point Answered; // the block's first byte was read
};

// What the device saw of one finished session.
struct TSimSession {
    std::vector<std::uint8_t> Record; // the information record the device sent (all of it)
    std::vector<std::uint8_t> Image;  // the blocks taken, in order, checksum errors left out
    int Blocks = 0;
    int ChecksumErrors = 0;
    bool Finished = false;      // "F" was sent
    long LineBitsPerSecond = 0; // the rate the loader had set when its first "Q" came
    // Each block's times, and when the "F" after the last block went out (unset if it did not),
    // so that a transfer is timed where the line is.
    std::vector<TSimBlockTimes> BlockTimes;
    std::optional<std::chrono::steady_clock::time_point> FinalSent;
    // Every byte the host sent in the session, in order, those dropped included: a test sees
    // what a host that stops after the record sent.
    std::vector<std::uint8_t> Received;
};

class TSimLink;

class TSimDevice {
public:
    // Opens the pseudo-terminal and sets its line raw; throws std::runtime_error on failure.
    explicit TSimDevice(TSimOptions options);
    ~TSimDevice(); // stops the device and closes the pseudo-terminal
    TSimDevice(const TSimDevice&) = delete;
    TSimDevice& operator=(const TSimDevice&) = delete;

    // The path a loader opens, e.g. "/dev/pts/3".
    const std::string& PortPath() const noexcept { return FPortPath; }
    // Also makes the port reachable as a symbolic link at path (TSimLink's rules), which goes
    // before the line does: at a hang-up, or with the device. Call it before Start() or Run().
    // Throws std::runtime_error when the link cannot be made.
    void LinkAs(const std::filesystem::path& path);

    // Plays the bootloader on a thread of its own until Stop().
    void Start();
    // Plays the bootloader on the calling thread until Stop() or, with once, the first session's
    // end (finished, hung up or abandoned by the host).
    void Run(bool once = false);
    void Stop();

    // Waits until count sessions have ended, or the timeout has passed; false on time-out.
    bool WaitForSessions(int count, std::chrono::milliseconds timeout);
    std::vector<TSimSession> Sessions() const;
    // Bytes of the host's blocks taken so far in the session under way or the last one.
    std::size_t BytesReceived() const;
    // What the application has printed (lines of AppText), and what it has received.
    int AppLines() const;
    std::vector<std::uint8_t> AppReceived() const;

    // Called on the device's thread when a session ends; set it before Start() or Run().
    std::function<void(const TSimSession&)> OnSessionEnd;
    // With HangupAfterFinal: called on the device's thread once the host has read the "F",
    // before the line goes down, so that a test can hold the hang-up until the host has closed.
    std::function<void()> BeforeFinalHangUp;

private:
    class TSession;
    void EndSession(TSimSession session);
    // Answers nothing and drops what comes until Stop().
    void Idle();
    // Waits, a few seconds at most, until the loader has read what the device sent and closed
    // the line: a hang-up before that would drop the last reply and fail the loader's close.
    void AwaitLoaderDone();
    void HangUp();

    TSimOptions FOptions;
    std::string FPortPath;
    std::unique_ptr<TSimLink> FLink;
    int FMaster = -1;
    int FSlave = -1; // held open so that the line never hangs up between loaders
    int FWake = -1;  // eventfd that ends a wait when Stop() is called
    std::atomic<bool> FStopping{false};
    std::atomic<std::size_t> FBytesReceived{0};
    std::thread FThread;
    mutable std::mutex FMutex;
    std::condition_variable FChanged;
    std::vector<TSimSession> FSessions;
    int FAppLines = 0;
    std::vector<std::uint8_t> FAppReceived;
};
