// The bootloader link: the byte-level exchange with the device's bootloader and the upload that
// drives it. The routines reach the port, the log, the event hand-over and the clock through a
// TLink that the caller passes in: the window binds it to its own port and log, the command
// line to one port per device. SendFile reports how an upload ended as a TUploadResult, beside
// the log lines it writes, and each step as it happens to a TUploadObserver; the waits report by
// return values. A refused port operation throws EComPort out of every routine.
#pragma once

#include "ComPort.h"
#include "Protocol.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The log: a list of lines with the three operations the link uses.
class TLinkLog {
public:
    virtual ~TLinkLog() = default;
    virtual void Clear() = 0;
    // Adds a line at the end; an empty text is a line of its own.
    virtual void Append(const std::string& line) = 0;
    // Replaces the last line; on an empty log (a user may clear it meanwhile), appends it.
    virtual void ReplaceLast(const std::string& line) = 0;
};

// A log held in memory.
class TStringsLog : public TLinkLog {
public:
    void Clear() override { Lines.clear(); }
    void Append(const std::string& line) override { Lines.push_back(line); }
    void ReplaceLast(const std::string& line) override;

    std::vector<std::string> Lines;
};

// A clock in whole seconds, which the reply deadlines are counted in.
class TLinkClock {
public:
    virtual ~TLinkClock() = default;
    virtual std::int64_t Seconds() = 0;
};

// The system's monotonic clock: a step of the calendar clock (NTP, a user setting the time)
// neither stretches nor cuts a wait.
class TMonotonicClock final : public TLinkClock {
public:
    std::int64_t Seconds() override {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

// Seconds the upload waits for the bootloader's announcement ("A").
constexpr int AnnounceWaitSeconds = 5;
// Seconds it waits for every other reply ("K", "F"), and the limit of every single read.
constexpr int ReplyWaitSeconds = 1;

// The device information record, decoded from its first eight bytes.
struct TDeviceInfo {
    std::uint32_t Id = 0;
    std::uint8_t HardwareVersion = 0;
    std::uint8_t BootVersion = 0;
    std::uint8_t MapSensor = 0;
    std::uint8_t Options = 0;
};

constexpr int DeviceInfoSize = 8; // bytes of the record that carry a meaning

// The record as it came off the line.
struct TDeviceRecord {
    // The length byte as received; 0 when none came.
    std::uint8_t Length = 0;
    // The record bytes that came, at most Length of them; bytes past the 64-byte block buffer
    // included.
    std::vector<std::uint8_t> Bytes;
    // The length byte and all the bytes it announced came.
    bool Whole = false;
    // The first eight bytes of the block buffer decoded: what the log shows (missing bytes as 0).
    TDeviceInfo Info;
};

// Hears each step of an upload as it happens, on the uploading thread. Every call is made right
// after the log lines of its step; none may throw.
class TUploadObserver {
public:
    virtual ~TUploadObserver() = default;
    // The port is open: "Port opened".
    virtual void PortOpened() noexcept {}
    // The bootloader announced itself ("A").
    virtual void Announced() noexcept {}
    // The record was read and shown.
    virtual void RecordRead(const TDeviceRecord& /*record*/) noexcept {}
    // The image is open: its size, of which the whole 64-byte blocks will be sent.
    virtual void ImageOpened(std::uint64_t /*imageSize*/) noexcept {}
    // A block went out: bytesSent of imageSize so far (a multiple of 64). Made before the log's
    // progress line is replaced.
    virtual void Progress(std::uint64_t /*bytesSent*/, std::uint64_t /*imageSize*/) noexcept {}
};

// What the routines work with. Port and Log must be set; ProcessMessages may be empty.
struct TLink {
    TComPort* ComPort = nullptr;
    TLinkLog* Log = nullptr;
    // Serves the caller's pending events; called before every read of a reply wait. It may
    // throw to abandon the upload: SendFile releases the port and the image on the way out.
    std::function<void()> ProcessMessages;
    // The clock of the reply deadlines; the system's monotonic clock when null.
    TLinkClock* Clock = nullptr;
    // Seconds SendFile's first wait for "A" lasts: longer for a bootloader started by hand.
    int AnnounceWait = AnnounceWaitSeconds;
    // Hears the upload's steps; none when null.
    TUploadObserver* Observer = nullptr;
    // The caller has heard the bootloader announce itself ("A") on the port, which it keeps open
    // for SendFile: the first wait is over at once.
    bool Announced = false;
    // Asked once the record is read, before the image is opened: false leaves the device without
    // the image (one that was flashed already). Every device gets it when empty.
    std::function<bool(const TDeviceRecord&)> WantsImage = {};
    // An image whose end falls inside a block has that block filled up with PadByte and sent,
    // rather than left out; its size counts the filling.
    bool PadLastBlock = false;
    // Makes the image this device receives: called once the image is read whole (its filling
    // included) and before the second "Q", it writes the device's own data (a serial number,
    // its identifier, ...) into image, whose blocks and their checksums are then sent as it
    // leaves them. False leaves the device without the image, as WantsImage does. It may throw
    // to abandon the upload, as ProcessMessages may. When empty, the file is sent as it is read.
    std::function<bool(const TDeviceRecord& record, std::span<std::uint8_t> image)> StampImage = {};
};

constexpr std::uint8_t PadByte = 0xFF; // what erased flash reads as: filling that writes nothing

// Sum of the first length bytes modulo 256; 0 for an empty range. The length is a signed 8-bit
// count, so a block never holds more than 127 bytes.
std::uint8_t BlockChecksum(const std::uint8_t* data, std::int8_t length);
static_assert(Protocol::BlockSize <= INT8_MAX, "BlockChecksum counts a block in a signed byte");

// Reads one byte, waiting at most seconds. Returns 0 when nothing came (a received 0 looks the
// same). Leaves the port's read limit at seconds * 1000 ms.
std::uint8_t ReadByte(TLink& link, int seconds);

// Discards unread input, then sends the low 8 bits of value.
void SendByte(TLink& link, int value);

// Waits for the byte expected: true when it came in time. "E" ends the wait with false and logs
// "Writing error"; "R" logs "Retrying" and an empty line and moves the deadline seconds later;
// other bytes are dropped. At least one read is made; the deadline is tested after each.
bool WaitForReply(TLink& link, char expected, int seconds);

TDeviceInfo DecodeDeviceInfo(const std::uint8_t* record);
// The MAP sensor's code as the record's display shows it: "Not installed", "115 kPa", ...
std::string MapSensorText(std::uint8_t code);
// The identifier as the record's display shows it: eight upper-case hexadecimal digits.
std::string DeviceIdText(std::uint32_t id);
// The five text lines of the record's display, without the empty line that ends it.
std::vector<std::string> DeviceInfoLines(const TDeviceInfo& info);

// Clears the log and shows the record (the first eight bytes of buffer) as five lines and an
// empty line.
void ShowDeviceInfo(TLinkLog& log, const std::uint8_t* buffer);

// An image opened for sending, or the reason it cannot be.
struct TImageFile {
    std::ifstream Stream; // open at its start when Problem is empty
    std::uint64_t Size = 0;
    std::string Problem; // why it cannot be sent ("it is a directory", ...); "" when open

    bool IsOpen() const noexcept { return Problem.empty(); }
};

// The path of a file name in UTF-8, the encoding SendFile takes its FileName in on every
// platform (a narrow path on Windows would be in the ANSI code page). A name that is not UTF-8
// is taken in the system's own 8-bit encoding.
std::filesystem::path Utf8Path(const std::string& name);

// Opens the image at path for reading and takes its size. Only regular files are taken: a FIFO
// or a device would block the open or never end.
TImageFile OpenImage(const std::filesystem::path& path);

// The whole 64-byte blocks of an image of size bytes: what an upload sends of it.
constexpr std::uint64_t BlocksOf(std::uint64_t size) {
    return size / Protocol::BlockSize;
}

// The size of an image of size bytes once its last block is filled up (TLink::PadLastBlock).
constexpr std::uint64_t PaddedSize(std::uint64_t size) {
    return (size + Protocol::BlockSize - 1) / Protocol::BlockSize * Protocol::BlockSize;
}

// How an upload ended.
enum class TUploadEnd {
    PortFailed,      // a port operation was refused: TUploadResult::PortError says which
    Confirmed,       // the device took the whole image and said so ("F"): "SUCCESS!"
    RecordOnly,      // no image was named: the handshake and the record only
    NoAnnouncement,  // no "A" in time
    NoReady,         // no "K" in time: after the first "Q", or before a block
    WritingError,    // the device answered "E"
    NoConfirmation,  // no "F" after the last block
    ImageUnreadable, // the image could not be opened; nothing of it was sent
    Declined,        // the caller wanted no image sent to this device (TLink::WantsImage or
                     // StampImage)
};

// When each phase of an upload ended, counted from the call of SendFile.
struct TUploadTimes {
    using TDuration = std::chrono::steady_clock::duration;
    TDuration Handshake{}; // the port opened, "A", "Q" and "K" (or the failed wait)
    TDuration Record{};    // the record read
    TDuration Transfer{};  // the blocks sent and the "F" awaited
    TDuration Total{};     // the port closed
};

// What one upload did: how it ended, what the device told of itself, what was sent.
struct TUploadResult {
    TUploadEnd End = TUploadEnd::PortFailed; // set by every step that ends the upload
    // The refused port operation that ended the upload (End is PortFailed), with everything
    // counted until then.
    std::optional<EComPort> PortError;
    bool RecordShown = false;    // the handshake got as far as the record, which was shown
    bool RecordReceived = false; // its length byte came
    TDeviceRecord Record;
    bool ImageOpened = false;
    std::uint64_t ImageSize = 0; // as sent: with the filling of TLink::PadLastBlock
    std::string ImageProblem;    // why the image could not be opened, with ImageUnreadable
    std::uint64_t BlocksSent = 0;
    std::uint64_t BytesSent = 0; // 64 bytes a block, checksums not counted
    TUploadTimes Times;
};

// One whole upload of the image FileName, in UTF-8 (or, for an empty name, only the handshake
// and the record). Opens and closes the port; returns when the upload is over, with how it ended.
// A refused port operation ends it as PortFailed, with the error in PortError and what was done
// until then, after releasing the port and the image file (a port whose opening failed only at
// reading its modem lines stays open, as TComPort::Open leaves it). A line that hangs up once
// the device has confirmed (it resets into its application) is only released. Throws only what
// the link's ProcessMessages throws.
TUploadResult TryUpload(TLink& link, const std::string& FileName);

// TryUpload, with a refused port operation thrown as EComPort.
TUploadResult SendFile(TLink& link, const std::string& FileName);

// Sets the control lines an upload holds while the port is open: DTR off, RTS on. Reaches the
// line at once when the port is open. Throws EComPort.
void SetUploadControlLines(TComPort& port);

// "Completed: " percentage of bytesSent in fileSize, truncated; fileSize must not be 0.
std::uint64_t ProgressPercent(std::uint64_t bytesSent, std::uint64_t fileSize);
