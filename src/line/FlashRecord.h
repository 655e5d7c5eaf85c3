// The flash record (--record FILE): one JSON line appended per device session, telling what went
// where: when, from which host and port, into which device, which image, and how it ended.
// Several kivo-flash processes may append to the same file at once: each line goes in one
// append write, so none is lost or torn, and it reaches the disk before the process exits.
#pragma once

#include "Outcome.h"
#include "Sha256.h"

#include "link/Link.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The version of a record line's format, "v" in every line.
constexpr int FlashRecordVersion = 1;

// One device session.
struct TFlashRecordEntry {
    std::chrono::system_clock::time_point Time; // when the session ended
    std::string Host;
    std::string Port;
    std::optional<TDeviceInfo> Device;  // from its record, when it got that far
    std::optional<TImageSummary> Image; // none with --info
    std::optional<TUnitImage> Unit;     // what the board received of a stamped image
    TOutcome Outcome = TOutcome::Confirmed;
    std::optional<TDecline> Decline; // why a declined board was
    // The run's recipe, when it has one.
    std::optional<TRecipeSummary> Recipe;
    std::uint64_t BytesSent = 0;
    double Seconds = 0;
    int Attempt = 1; // the board's attempt in a row at taking the image
};

// The entry of session, which ended at time on host.
TFlashRecordEntry FlashRecordEntryOf(const TSessionResult& session, const std::string& host,
                                     std::chrono::system_clock::time_point time);

// The line for entry, without its line end.
std::string FlashRecordLine(const TFlashRecordEntry& entry);

// A file that lines are appended to, each in one write, flushed to the disk at once: one
// implementation per platform (AppendFile_posix.cpp, AppendFile_win32.cpp).
class TAppendFile {
public:
    // Opens path for appending, creating it if need be. Throws std::system_error.
    explicit TAppendFile(const std::filesystem::path& path);
    ~TAppendFile();
    TAppendFile(const TAppendFile&) = delete;
    TAppendFile& operator=(const TAppendFile&) = delete;

    // Appends text whole in one write, then flushes it to the disk. Throws std::system_error
    // (a full disk, an I/O error); a write cut short counts as failed.
    void Append(const std::string& text);

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

// Where a record without a file sends its lines: the station's page keeps them.
class TRecordLines {
public:
    virtual ~TRecordLines() = default;
    // One line, without its end; called one at a time, in the order of the lines.
    virtual void Line(const std::string& line) noexcept = 0;
};

// The flash record of a run, shared by its devices' threads.
class TFlashRecord {
public:
    // Opens path for appending. Throws std::system_error: the caller refuses to start then.
    explicit TFlashRecord(const std::filesystem::path& path);
    // A record without a file: each line goes to lines alone.
    explicit TFlashRecord(TRecordLines& lines);

    // Appends the entry's line. Thread-safe. Throws std::system_error.
    void Append(const TFlashRecordEntry& entry);

private:
    std::mutex FMutex;
    std::unique_ptr<TAppendFile> FFile; // none: the lines go to FLines
    TRecordLines* FLines = nullptr;
};
