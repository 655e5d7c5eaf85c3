/*
 * Keeps one line number in a small JSON file that is read once, at construction, and rewritten
 * whole at each Store. A missing file leaves 0 and is no restart; a file that is there but does
 * not fit sets FRestarted as well.
 */
#include "RecordCursor.h"

#include "AtomicFile.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

namespace {

constexpr int CursorVersion = 1; // "v" of the cursor's file

} // namespace

std::filesystem::path TRecordCursor::PathFor(const std::filesystem::path& record) {
    return record.string() + ".mqtt-cursor";
}

TRecordCursor::TRecordCursor(const std::filesystem::path& record, std::string destination)
    : FPath(PathFor(record)), FDestination(std::move(destination)) {
    std::ifstream file(FPath, std::ios::binary);
    if (!file)
        return;
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    // With exceptions off, torn or empty text parses to a discarded value, which is no object, so
    // it ends in the restart branch.
    const nlohmann::json cursor = nlohmann::json::parse(text, nullptr, false);
    const bool readable = cursor.is_object() && cursor.value("v", 0) == CursorVersion &&
                          cursor.contains("acknowledged") &&
                          cursor["acknowledged"].is_number_unsigned();
    if (readable && cursor.value("destination", "") == FDestination)
        FAcknowledged = cursor["acknowledged"].get<std::uint64_t>();
    else
        FRestarted = true;
}

void TRecordCursor::Store(std::uint64_t line) {
    const nlohmann::ordered_json cursor = {
        {"v", CursorVersion}, {"destination", FDestination}, {"acknowledged", line}};
    ReplaceFileAtomically(FPath, cursor.dump() + "\n");
    // Only after the replacement: if that throws, memory still agrees with the old file.
    FAcknowledged = line;
}
