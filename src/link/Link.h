// The bootloader link: the byte-level exchange with the device's bootloader and the upload that
// drives it. The routines reach the port, the log, the event hand-over and the clock through a
// TLink that the caller passes in: the window binds it to its own port and log, the command
// line to one port per device. Protocol failures are reported by return values and log lines;
// a refused port operation throws EComPort out of every routine.
#pragma once

#include "ComPort.h"

#include <cstdint>
#include <ctime>
#include <functional>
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

// The calendar clock in whole seconds, which the reply deadlines are counted in.
class TLinkClock {
public:
    virtual ~TLinkClock() = default;
    virtual std::int64_t Seconds() = 0;
};

class TSystemClock final : public TLinkClock {
public:
    std::int64_t Seconds() override { return static_cast<std::int64_t>(std::time(nullptr)); }
};

// Seconds the upload waits for the bootloader's announcement ("A").
constexpr int AnnounceWaitSeconds = 5;
// Seconds it waits for every other reply ("K", "F"), and the limit of every single read.
constexpr int ReplyWaitSeconds = 1;

// What the routines work with. Port and Log must be set; ProcessMessages may be empty.
struct TLink {
    TComPort* ComPort = nullptr;
    TLinkLog* Log = nullptr;
    // Serves the caller's pending events; called before every read of a reply wait. It may
    // throw to abandon the upload: SendFile releases the port and the image on the way out.
    std::function<void()> ProcessMessages;
    // The clock of the reply deadlines; the system's calendar clock when null.
    TLinkClock* Clock = nullptr;
    // Seconds SendFile's first wait for "A" lasts: longer for a bootloader started by hand.
    int AnnounceWait = AnnounceWaitSeconds;
};

// Sum of the first length bytes modulo 256; 0 for an empty range.
std::uint8_t BlockChecksum(const std::uint8_t* data, std::int8_t length);

// Reads one byte, waiting at most seconds. Returns 0 when nothing came (a received 0 looks the
// same). Leaves the port's read limit at seconds * 1000 ms.
std::uint8_t ReadByte(TLink& link, int seconds);

// Discards unread input, then sends the low 8 bits of value.
void SendByte(TLink& link, int value);

// Waits for the byte expected: true when it came in time. "E" ends the wait with false and logs
// "Writing error"; "R" logs "Retrying" and an empty line and moves the deadline seconds later;
// other bytes are dropped. At least one read is made; the deadline is tested after each.
bool WaitForReply(TLink& link, char expected, int seconds);

// The device information record, decoded from its first eight bytes.
struct TDeviceInfo {
    std::uint32_t Id = 0;
    std::uint8_t HardwareVersion = 0;
    std::uint8_t BootVersion = 0;
    std::uint8_t MapSensor = 0;
    std::uint8_t Options = 0;
};

constexpr int DeviceInfoSize = 8; // bytes of the record that carry a meaning

TDeviceInfo DecodeDeviceInfo(const std::uint8_t* record);
// The five text lines of the record's display, without the empty line that ends it.
std::vector<std::string> DeviceInfoLines(const TDeviceInfo& info);

// Clears the log and shows the record (the first eight bytes of buffer) as five lines and an
// empty line.
void ShowDeviceInfo(TLinkLog& log, const std::uint8_t* buffer);

// One whole upload of the image FileName (or, for an empty name, only the handshake and the
// record). Opens and closes the port; returns when the upload is over. Throws EComPort when a
// port operation is refused, after releasing the port and the image file.
void SendFile(TLink& link, const std::string& FileName);

// "Completed: " percentage of bytesSent in fileSize, truncated; fileSize must not be 0.
std::uint64_t ProgressPercent(std::uint64_t bytesSent, std::uint64_t fileSize);
