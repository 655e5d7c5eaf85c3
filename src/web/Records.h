// The flash record's lines as the station's page serves them (/api/records): numbered from 1 in
// the order they were written, read from the record file when there is one (so that a restarted
// station serves what it wrote before), else kept as the run hands them over.
#pragma once

#include "line/FlashRecord.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <iosfwd>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// One page of lines.
struct TRecordPage {
    std::vector<std::pair<std::uint64_t, std::string>> Lines; // each line's number, its text
    std::uint64_t First = 0;  // the number of the first line there is; 0 when there is none
    std::uint64_t Last = 0;   // the number of the last line there is
    std::uint64_t Missed = 0; // lines after the number asked for that are held no longer
};

class TRecordSource {
public:
    virtual ~TRecordSource() = default;
    // The lines after number after: at most limit of them, and no more once maxBytes are
    // reached (one line at least). Thread-safe.
    virtual TRecordPage After(std::uint64_t after, std::size_t limit, std::size_t maxBytes) = 0;
};

// The lines of a record without a file, the latest maxLines of them.
class TMemoryRecords final : public TRecordSource, public TRecordLines {
public:
    explicit TMemoryRecords(std::size_t maxLines) : FMaxLines(maxLines) {}
    void Line(const std::string& line) noexcept override;
    TRecordPage After(std::uint64_t after, std::size_t limit, std::size_t maxBytes) override;

private:
    const std::size_t FMaxLines;
    std::mutex FMutex;
    std::deque<std::string> FLines;
    std::uint64_t FFirst = 1; // the number of FLines' first line
};

// The lines of a record file, whoever appended them; the file is read as far as it has grown at
// each request, whole lines only. A file that shrank (replaced) is read again from its start.
class TFileRecords final : public TRecordSource {
public:
    explicit TFileRecords(std::filesystem::path path) : FPath(std::move(path)) {}
    TRecordPage After(std::uint64_t after, std::size_t limit, std::size_t maxBytes) override;

    // A line longer than this is served as no record: no flash record line comes near it.
    static constexpr std::uint64_t MaxLineBytes = 1 << 20;

private:
    void Index(std::ifstream& file);

    const std::filesystem::path FPath;
    std::mutex FMutex;
    std::vector<std::uint64_t> FStarts; // where each whole line begins
    std::uint64_t FEnd = 0;             // where the last whole line ends
};
