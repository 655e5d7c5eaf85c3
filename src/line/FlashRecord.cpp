#include "FlashRecord.h"

#include "Events.h"

#include "link/Version.h"
#include "text/Text.h"

#include <nlohmann/json.hpp>

TFlashRecordEntry FlashRecordEntryOf(const TSessionResult& session, const std::string& host,
                                     std::chrono::system_clock::time_point time) {
    TFlashRecordEntry entry;
    entry.Time = time;
    entry.Host = host;
    entry.Port = session.Port;
    if (const TDeviceRecord* record = session.Record())
        entry.Record = *record;
    entry.Image = session.Image;
    entry.Unit = session.Unit;
    entry.Outcome = session.Outcome();
    entry.Decline = session.Decline;
    entry.BytesSent = session.Upload.BytesSent;
    entry.Seconds = session.Seconds;
    entry.Attempt = session.Attempt;
    return entry;
}

std::string FlashRecordLine(const TFlashRecordEntry& entry) {
    nlohmann::ordered_json j;
    j["v"] = FlashRecordVersion;
    j["time"] = UtcTimestamp(entry.Time);
    j["host"] = entry.Host;
    j["port"] = entry.Port;
    if (entry.Record) {
        j["device_id"] = SentText(*entry.Record, TBoardField::Identifier);
        j["boot_version"] = SentText(*entry.Record, TBoardField::BootVersion);
        j["hw_version"] = SentText(*entry.Record, TBoardField::HardwareVersion);
    } else {
        j["device_id"] = nullptr;
        j["boot_version"] = nullptr;
        j["hw_version"] = nullptr;
    }
    if (entry.Image) {
        j["image"] = entry.Image->Name;
        j["image_size"] = entry.Image->Size;
        j["image_padding"] = entry.Image->Padding;
        j["image_sha256"] = entry.Image->Sha256;
    } else {
        j["image"] = nullptr;
        j["image_size"] = nullptr;
        j["image_padding"] = nullptr;
        j["image_sha256"] = nullptr;
    }
    // The board's own image, beside the file's: its serial number and its SHA-256 as sent.
    const TUnitImage* unit = entry.Unit ? &*entry.Unit : nullptr;
    j["serial"] = unit != nullptr && unit->Serial ? nlohmann::json(*unit->Serial) : nullptr;
    j["unit_sha256"] = unit != nullptr ? nlohmann::json(unit->Sha256) : nullptr;
    j["outcome"] = OutcomeName(entry.Outcome);
    if (entry.Decline)
        AddDecline(j, *entry.Decline);
    j["exit_status"] = ExitStatusOf(entry.Outcome, entry.Decline);
    j["bytes_sent"] = entry.BytesSent;
    j["seconds"] = RoundedSeconds(entry.Seconds);
    j["attempt"] = entry.Attempt;
    j["loader"] = std::string("kivo-flash ") + KivoVersion;
    if (entry.Recipe) {
        j["recipe"] = entry.Recipe->Name;
        j["recipe_fingerprint"] = entry.Recipe->Fingerprint;
    } else {
        j["recipe"] = nullptr;
        j["recipe_fingerprint"] = nullptr;
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TFlashRecord::TFlashRecord(const std::filesystem::path& path)
    : FFile(std::make_unique<TAppendFile>(path)) {
}

TFlashRecord::TFlashRecord(TRecordLines& lines) : FLines(&lines) {
}

void TFlashRecord::Append(const TFlashRecordEntry& entry) {
    std::string line = FlashRecordLine(entry);
    std::lock_guard lock(FMutex);
    if (!FFile) {
        FLines->Line(line);
        return;
    }
    line += '\n';
    FFile->Append(line);
}
