// How far the broker has taken the flash record: the number of the last line it acknowledged,
// kept in a file beside the record (FILE.mqtt-cursor) and replaced atomically, so that a station
// started again, however the last one ended, goes on from there. The cursor names the broker and
// the topic it counts for: another destination starts from the first line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

class TRecordCursor {
public:
    // The cursor of record for destination ("mqtt://broker:1883 kivo/bench-3"), read from its
    // file: 0 when there is none, it is unreadable, or it counts for another destination.
    TRecordCursor(const std::filesystem::path& record, std::string destination);

    static std::filesystem::path PathFor(const std::filesystem::path& record);

    std::uint64_t Acknowledged() const { return FAcknowledged; }
    // Whether the file held a cursor for another destination, or one that could not be read.
    bool Restarted() const { return FRestarted; }
    // Keeps line as the last acknowledged. Throws std::system_error; the old cursor then stays.
    void Store(std::uint64_t line);

private:
    std::filesystem::path FPath;
    std::string FDestination;
    std::uint64_t FAcknowledged = 0;
    bool FRestarted = false;
};
