// The ledger of serial numbers: a JSON Lines file, only ever appended to, that says which number
// went to which board. A number is drawn under a lock that every process and thread on the file
// shares, and its line is on the disk before the board receives its first block: a crash at any
// moment never lets a number be given again, and a number drawn for a board that never got its
// image stays spent (its "drawn" line has no "ended" line with "confirmed" after it). A board
// found in the ledger by its identifier keeps its number. The rules are pure (TLedgerState,
// DrawSerial); TLedger is the thin I/O around them, its platform calls in LedgerFile_*.cpp.
#pragma once

#include "Outcome.h"
#include "SerialRange.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The version of a ledger line's format, "v" in every line.
constexpr int LedgerVersion = 1;

// One line of the ledger.
struct TLedgerEntry {
    enum TEvent {
        Drawn, // Serial was given to the board DeviceId, before its first block
        Ended  // the board's session with Serial ended as Outcome says
    };
    TEvent Event = Drawn;
    std::uint64_t Serial = 0;
    std::uint32_t DeviceId = 0;
    std::chrono::system_clock::time_point Time;
    std::string Host{};    // Drawn: the station's machine
    std::string Port{};    // Drawn: the board's port
    std::string Outcome{}; // Ended: "confirmed", "no-confirmation", ...
    bool operator==(const TLedgerEntry&) const = default;
};

// The line for entry, without its line end.
std::string LedgerLine(const TLedgerEntry& entry);

// What is wrong with a line of a ledger.
struct TLedgerProblem {
    enum TWhat {
        NotJson,    // Detail: the parser's words
        NotAnEntry, // Detail: the field that is missing or wrong
        GivenTwice, // Serial was drawn for two boards, on line Line and on line Other
        Unreadable  // the file cannot be read or written: Detail
    };
    TWhat What = NotJson;
    std::uint64_t Line = 0; // from 1; 0 for the whole file
    std::uint64_t Other = 0;
    std::uint64_t Serial = 0;
    std::string Detail{};
    bool operator==(const TLedgerProblem&) const = default;
};

// The entry that line holds, or what is wrong with it (its Line left 0).
std::variant<TLedgerEntry, TLedgerProblem> ParseLedgerLine(std::string_view line);

// What is wrong with the ledger file, in words: "serials.jsonl:17: not a ledger line: ...".
std::string LedgerProblemText(const std::string& file, const TLedgerProblem& problem);

// What the ledger's lines say, folded: every number drawn, for whom, and how its sessions ended.
class TLedgerState {
public:
    // Folds in the entry of line number line (from 1). A number drawn for another board than
    // the one it was drawn for before is a problem, and changes nothing.
    std::optional<TLedgerProblem> Add(const TLedgerEntry& entry, std::uint64_t line);
    // Folds in text, whole lines each with its line end, which start at line number firstLine.
    // Stops at the first problem, which it returns with its line.
    std::optional<TLedgerProblem> AddLines(std::string_view text, std::uint64_t firstLine);

    // The number drawn last for the board id within range; none when it has none there.
    std::optional<std::uint64_t> NumberOf(std::uint32_t id, const TSerialRange& range) const;
    // The highest number drawn within range; none when none is.
    std::optional<std::uint64_t> HighestIn(const TSerialRange& range) const;
    // The numbers of range drawn, and of those the ones whose board confirmed its image.
    std::uint64_t DrawnIn(const TSerialRange& range) const;
    std::uint64_t ConfirmedIn(const TSerialRange& range) const;

private:
    struct TNumber {
        std::uint32_t DeviceId = 0;
        std::uint64_t Line = 0;
        bool Confirmed = false;
    };
    std::map<std::uint64_t, TNumber> FNumbers;            // by serial
    std::multimap<std::uint32_t, std::uint64_t> FByBoard; // id -> serials, in order
};

// How a board's number comes out of the ledger.
struct TSerialDraw {
    enum TKind {
        Kept,  // the board has Serial already: it keeps it
        New,   // Serial is the next number, drawn for it now
        UsedUp // every number of the range is given
    };
    TKind Kind = New;
    std::uint64_t Serial = 0;
    bool operator==(const TSerialDraw&) const = default;
};

// The rule: a board that the ledger gives a number of range keeps it; any other takes the first
// number of range above every number of range drawn so far (gaps are never filled in: a number
// is spent once drawn), or finds range used up.
TSerialDraw DrawSerial(const TLedgerState& state, const TSerialRange& range, std::uint32_t id);

// The number the next new board would take, or none when range is used up.
std::optional<std::uint64_t> NextSerial(const TLedgerState& state, const TSerialRange& range);

// The ledger's file: read and appended under a lock on the file that every process and every
// handle shares (flock on POSIX, LockFileEx on Windows), each line synced to the disk as it is
// written. One implementation per platform (LedgerFile_posix.cpp, LedgerFile_win32.cpp).
class TLedgerFile {
public:
    // Opens path for reading and appending, creating it when create says so. Throws
    // std::system_error.
    TLedgerFile(const std::filesystem::path& path, bool create);
    ~TLedgerFile();
    TLedgerFile(const TLedgerFile&) = delete;
    TLedgerFile& operator=(const TLedgerFile&) = delete;

    // Blocks until this handle holds the lock, and releases it. Throw std::system_error.
    void Lock();
    void Unlock() noexcept;
    // The bytes from offset to the end. Throws std::system_error.
    std::string ReadFrom(std::uint64_t offset);
    // Cuts the file to size bytes. Throws std::system_error.
    void Truncate(std::uint64_t size);
    // Writes text at the end in one write, then syncs it to the disk. Throws std::system_error;
    // a write cut short counts as failed.
    void Append(const std::string& text);

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

// A run's ledger, shared by its sessions' threads and by any other process on the same file.
class TLedger {
public:
    // Opens the ledger at path (created when it is not there) and reads it, under its lock:
    // the ledger, or what is wrong with it (a line that is no ledger line, a number given twice,
    // a file that cannot be read).
    static std::variant<std::unique_ptr<TLedger>, TLedgerProblem>
    Open(const std::filesystem::path& path);
    // Reads the ledger at path without creating it or taking its lock (--check): a missing
    // file is an empty ledger.
    static std::variant<TLedgerState, TLedgerProblem> Read(const std::filesystem::path& path);

    // Draws the number of the board id from range: under the lock, reads what others appended
    // since, applies DrawSerial, and for a new number appends its line, synced, before it
    // returns; or what is wrong with a line that another process appended. Thread-safe. Throws
    // std::system_error (the file).
    std::variant<TSerialDraw, TLedgerProblem> Draw(const TSerialRange& range, std::uint32_t id,
                                                   const std::string& host, const std::string& port,
                                                   std::chrono::system_clock::time_point time);
    // Appends that the session of board id with serial ended with outcome. Thread-safe. Throws
    // std::system_error.
    void Ended(std::uint64_t serial, std::uint32_t id, TOutcome outcome,
               std::chrono::system_clock::time_point time);

    // What the ledger said when it was last read.
    TLedgerState State() const;

    explicit TLedger(std::unique_ptr<TLedgerFile> file);

private:
    // Reads the lines others appended since the last read, under the lock; an unended last line
    // (a write cut off by a power cut) is cut away, since no board got a block with its number.
    std::optional<TLedgerProblem> CatchUp();

    mutable std::mutex FMutex; // this process's threads, one at a time
    std::unique_ptr<TLedgerFile> FFile;
    std::uint64_t FRead = 0;     // bytes of the file folded in
    std::uint64_t FNextLine = 1; // the number of the next line to fold in
    TLedgerState FState;
};
