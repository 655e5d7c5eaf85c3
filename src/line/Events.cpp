#include "Events.h"

#include "BoardCriteria.h"

#include "text/Text.h"

#include <nlohmann/json.hpp>

namespace {

// A progress event at most this often per port, besides the first and the last.
constexpr auto ProgressSpacing = std::chrono::milliseconds(250);

} // namespace

// One event under construction: the fields every event has, then its own.
class TJsonEvents::TObject {
public:
    TObject(const char* event, const std::string& port) {
        Json["v"] = EventsVersion;
        Json["seq"] = 0; // numbered as it is written
        Json["event"] = event;
        Json["time"] = UtcTimestamp(std::chrono::system_clock::now());
        if (!port.empty())
            Json["port"] = port;
    }
    nlohmann::ordered_json Json;
};

TRunEvents& NoRunEvents() {
    static TRunEvents none;
    return none;
}

void TStreamEventLines::Line(std::uint64_t /*seq*/, const std::string& json) noexcept {
    try {
        FOut << json << '\n' << std::flush;
    } catch (const std::exception&) {
        // A stream that throws: the event is lost, the run goes on.
    }
}

TJsonEvents::TJsonEvents(std::vector<TEventLines*> sinks, std::function<TClock::time_point()> now)
    : FSinks(std::move(sinks)), FNow(std::move(now)) {
}

TJsonEvents::TJsonEvents(std::ostream& out, std::function<TClock::time_point()> now)
    : FStream(std::make_unique<TStreamEventLines>(out)), FSinks{FStream.get()},
      FNow(std::move(now)) {
}

void TJsonEvents::Write(TObject& object) noexcept {
    try {
        // Numbered under the lock, so that the sinks get the events in the order of their
        // numbers.
        std::lock_guard lock(FMutex);
        object.Json["seq"] = FSeq + 1;
        // Text that is not UTF-8 (a file name in another encoding) is replaced, not refused.
        const std::string line =
            object.Json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        ++FSeq;
        for (TEventLines* sink : FSinks)
            sink->Line(FSeq, line);
    } catch (const std::exception&) {
        // Out of memory: the event is lost, the upload goes on.
    }
}

namespace {

template <class T> nlohmann::json OrNull(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// The image's fields, as the outcome and the run's start give them.
void AddImage(nlohmann::ordered_json& j, const std::optional<TImageSummary>& image) {
    if (!image)
        return;
    j["image"] = image->Name;
    j["image_size"] = image->Size;
    j["image_padding"] = image->Padding;
    j["image_sha256"] = image->Sha256;
}

} // namespace

void AddDecline(nlohmann::ordered_json& j, const TDecline& decline) {
    j["reason_kind"] = DeclineKindName(decline.Kind);
    if (decline.Kind == TDecline::SetAside) {
        j["failures"] = decline.Failures;
        j["reason"] = SetAsideReasonText(decline.Failures);
    }
    if (decline.Serials)
        j["reason"] = SerialsUsedUpText(*decline.Serials);
    if (!decline.Mismatch)
        return;
    const TFieldMismatch& mismatch = *decline.Mismatch;
    j["field"] = BoardFieldName(mismatch.Field);
    j["value"] = mismatch.Value ? nlohmann::json(BoardValueText(mismatch.Field, *mismatch.Value))
                                : nlohmann::json(nullptr);
    j["required"] = RequiredText(mismatch);
    j["reason"] = MismatchReasonText(mismatch);
}

nlohmann::json SentText(const TDeviceRecord& record, TBoardField field) {
    const auto value = SentValue(record, field);
    return value ? nlohmann::json(BoardValueText(field, *value)) : nlohmann::json(nullptr);
}

void TJsonEvents::RunStarted(const TRunStart& start) noexcept {
    try {
        TObject object("run-started", "");
        auto& j = object.Json;
        j["mode"] = start.Mode == TRunStart::Station ? "station" : "one-shot";
        j["ports"] = start.Ports;
        j["baud"] = start.BitsPerSecond;
        j["wait"] = start.WaitSeconds;
        j["host"] = start.Host;
        j["info"] = !start.Image;
        AddImage(j, start.Image);
        if (start.Recipe)
            j["recipe"] = {{"name", start.Recipe->Name},
                           {"fingerprint", start.Recipe->Fingerprint}};
        if (start.Serials)
            j["serials"] = {{"first", start.Serials->First},
                            {"last", start.Serials->Last},
                            {"step", start.Serials->Step}};
        Write(object);
    } catch (const std::exception&) {
    }
}

void TJsonEvents::PortWatched(const std::string& port) noexcept {
    TObject object("port-watched", port);
    Write(object);
}

void TJsonEvents::PortGone(const std::string& port) noexcept {
    TObject object("port-gone", port);
    Write(object);
}

void TJsonEvents::PortWaiting(const std::string& port, const EComPort& error) noexcept {
    try {
        TObject object("port-waiting", port);
        object.Json["kind"] = PortErrorKindName(error.Kind());
        object.Json["reason"] = DescribePortError(error, port).Failure;
        Write(object);
    } catch (const std::exception&) {
    }
}

void TJsonEvents::Listening(const std::string& port) noexcept {
    TObject object("listening", port);
    Write(object);
}

void TJsonEvents::PortOpened(const std::string& port) noexcept {
    TObject object("port-opened", port);
    Write(object);
}

void TJsonEvents::Announced(const std::string& port) noexcept {
    TObject object("announced", port);
    Write(object);
}

void TJsonEvents::Record(const std::string& port, const TDeviceRecord& record) noexcept {
    TObject object("record", port);
    auto& j = object.Json;
    j["id"] = SentText(record, TBoardField::Identifier);
    j["boot_version"] = SentText(record, TBoardField::BootVersion);
    j["hw_version"] = SentText(record, TBoardField::HardwareVersion);
    const auto map = SentValue(record, TBoardField::MapSensor);
    j["map_sensor"] = OrNull(map);
    j["map_sensor_text"] = map ? nlohmann::json(MapSensorText(static_cast<std::uint8_t>(*map)))
                               : nlohmann::json(nullptr);
    j["options"] = OrNull(SentValue(record, TBoardField::Options));
    j["length"] = record.Length;
    j["raw"] = HexText(record.Bytes);
    j["whole"] = record.Whole;
    Write(object);
}

void TJsonEvents::Progress(const std::string& port, std::uint64_t bytesSent,
                           std::uint64_t imageSize) noexcept {
    const auto now = FNow();
    const bool last = bytesSent >= BlocksOf(imageSize) * Protocol::BlockSize;
    {
        std::lock_guard lock(FMutex);
        auto [at, first] = FLastProgress.try_emplace(port, now);
        if (!first && !last && now - at->second < ProgressSpacing)
            return;
        at->second = now;
    }
    TObject object("progress", port);
    object.Json["bytes_sent"] = bytesSent;
    object.Json["image_size"] = imageSize;
    Write(object);
}

void TJsonEvents::Outcome(const TSessionResult& session) noexcept {
    {
        std::lock_guard lock(FMutex);
        FLastProgress.erase(session.Port);
    }
    TObject object("outcome", session.Port);
    object.Json["outcome"] = OutcomeName(session.Outcome());
    object.Json["exit_status"] = session.ExitStatus();
    object.Json["bytes_sent"] = session.Upload.BytesSent;
    object.Json["seconds"] = RoundedSeconds(session.Seconds);
    object.Json["attempt"] = session.Attempt;
    AddImage(object.Json, session.Image);
    if (session.Unit) {
        if (session.Unit->Serial)
            object.Json["serial"] = *session.Unit->Serial;
        object.Json["unit_sha256"] = session.Unit->Sha256;
    }
    if (const TDeviceRecord* record = session.Record())
        object.Json["device_id"] = SentText(*record, TBoardField::Identifier);
    if (session.Decline)
        AddDecline(object.Json, *session.Decline);
    Write(object);
}

void TJsonEvents::PortError(const std::string& port, const EComPort& error,
                            const TPortErrorText& text) noexcept {
    TObject object("port-error", port);
    object.Json["operation"] = error.Text();
    object.Json["code"] = error.Code();
    object.Json["kind"] = PortErrorKindName(error.Kind());
    object.Json["message"] = text.Failure;
    if (!text.Hint.empty())
        object.Json["hint"] = text.Hint;
    if (!text.Holder.empty())
        object.Json["holder"] = text.Holder;
    Write(object);
}

void TJsonEvents::PortSkipped(const TPortNote& note) noexcept {
    try {
        TObject object("port-skipped", note.Port);
        object.Json["reason"] = NoteReasonText(note);
        object.Json["reason_kind"] = PortNoteKindName(note.Kind);
        if (note.Error)
            object.Json["kind"] = PortErrorKindName(note.Error->Kind());
        if (const std::string holder = note.Holder(); !holder.empty())
            object.Json["holder"] = holder;
        Write(object);
    } catch (const std::exception&) {
    }
}

void TJsonEvents::Tally(const TStationTally& tally) noexcept {
    TObject object("tally", "");
    object.Json["ports"] = tally.Ports;
    object.Json["uploading"] = tally.Uploading;
    object.Json["confirmed"] = tally.Totals.Confirmed;
    object.Json["failed"] = tally.Totals.Failed;
    object.Json["declined"] = tally.Totals.Declined;
    object.Json["stopping"] = tally.Stopping;
    Write(object);
}

void TJsonEvents::RunFinished(const TRunTotals& totals, const TNothingFlashed& why) noexcept {
    TObject object("run-finished", "");
    object.Json["exit_status"] = totals.ExitStatus;
    object.Json["confirmed"] = totals.Confirmed;
    object.Json["failed"] = totals.Failed;
    object.Json["declined"] = totals.Declined;
    if (why.Reason != TNothingFlashed::None) {
        object.Json["nothing_flashed"] = NothingFlashedName(why.Reason);
        object.Json["announced"] = why.Announced;
    }
    Write(object);
}

std::string SerialsUsedUpText(const TSerialRange& range) {
    return "serial numbers used up: every one of " + std::to_string(range.First) + " to " +
           std::to_string(range.Last) + " is given";
}

std::string NoteReasonText(const TPortNote& note) {
    const auto failure = [&] {
        return note.Error ? PortFailureText(note.Error->Operation(), note.Error->Code(), note.Port)
                          : std::string();
    };
    switch (note.Kind) {
    case TPortNoteKind::Gone:
        return "it is gone";
    case TPortNoteKind::Directory:
        return "a directory, not a serial line";
    case TPortNoteKind::NotASerialLine:
        return "not a serial line (not a character device)";
    case TPortNoteKind::Held: {
        const std::string holder = note.Holder();
        return holder.empty() ? "held by another program" : holder;
    }
    case TPortNoteKind::Refused:
        return note.Error ? DescribePortError(*note.Error, note.Port).Failure : std::string();
    case TPortNoteKind::ListeningFailed:
        return "listening failed: " + failure();
    case TPortNoteKind::PortListUnreadable:
        return "the port list cannot be read: " + failure();
    }
    return {};
}

const char* NothingFlashedName(TNothingFlashed::TReason reason) {
    switch (reason) {
    case TNothingFlashed::None:
        return "none";
    case TNothingFlashed::NoPort:
        return "no-port";
    case TNothingFlashed::NoPortFree:
        return "no-port-free";
    case TNothingFlashed::NoAnnouncement:
        return "no-announcement";
    case TNothingFlashed::SeveralAnnounced:
        return "several-announced";
    case TNothingFlashed::Interrupted:
        return "interrupted";
    }
    return "";
}

std::string PortInfoJson(const TPortInfo& port) {
    nlohmann::ordered_json j;
    j["v"] = EventsVersion;
    j["event"] = "port";
    j["time"] = UtcTimestamp(std::chrono::system_clock::now());
    j["name"] = port.Name;
    j["path"] = port.Path;
    j["kind"] = PortKindName(port.Kind);
    j["description"] = port.Description;
    j["vid"] = port.VendorId ? nlohmann::json(UsbIdText(*port.VendorId)) : nlohmann::json(nullptr);
    j["pid"] =
        port.ProductId ? nlohmann::json(UsbIdText(*port.ProductId)) : nlohmann::json(nullptr);
    j["manufacturer"] = OrNull(port.Manufacturer);
    j["product"] = OrNull(port.Product);
    j["serial_number"] = OrNull(port.SerialNumber);
    j["interface"] = OrNull(port.InterfaceNumber);
    j["by_id"] = OrNull(port.ById);
    j["driver"] = OrNull(port.Driver);
    j["link_target"] = OrNull(port.LinkTarget);
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
