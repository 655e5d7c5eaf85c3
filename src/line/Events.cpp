#include "Events.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

namespace {

// A progress event at most this often per port, besides the first and the last.
constexpr auto ProgressSpacing = std::chrono::milliseconds(250);

} // namespace

// One event under construction: the fields every event has, then its own.
class TJsonEvents::TObject {
public:
    TObject(const char* event, const std::string& port) {
        Json["v"] = EventsVersion;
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

TJsonEvents::TJsonEvents(std::ostream& out, std::function<TClock::time_point()> now)
    : FOut(out), FNow(std::move(now)) {
}

void TJsonEvents::Write(const TObject& object) noexcept {
    try {
        // Text that is not UTF-8 (a file name in another encoding) is replaced, not refused.
        const std::string line =
            object.Json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::lock_guard lock(FMutex);
        FOut << line << '\n' << std::flush;
    } catch (const std::exception&) {
        // Out of memory: the event is lost, the upload goes on.
    }
}

void TJsonEvents::PortOpened(const std::string& port) noexcept {
    Write(TObject("port-opened", port));
}

void TJsonEvents::Announced(const std::string& port) noexcept {
    Write(TObject("announced", port));
}

void TJsonEvents::Record(const std::string& port, const TDeviceRecord& record) noexcept {
    TObject object("record", port);
    auto& j = object.Json;
    const TDeviceInfo& info = record.Info;
    j["id"] = DeviceIdText(info.Id);
    j["boot_version"] = HexText({info.BootVersion});
    j["hw_version"] = HexText({info.HardwareVersion});
    j["map_sensor"] = info.MapSensor;
    j["map_sensor_text"] = MapSensorText(info.MapSensor);
    j["options"] = info.Options;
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
    const TOutcome outcome = session.Outcome();
    TObject object("outcome", session.Port);
    object.Json["outcome"] = OutcomeName(outcome);
    object.Json["exit_status"] = ExitStatusOf(outcome);
    object.Json["bytes_sent"] = session.Upload.BytesSent;
    object.Json["seconds"] = RoundedSeconds(session.Seconds);
    if (session.Image) {
        object.Json["image"] = session.Image->Name;
        object.Json["image_size"] = session.Image->Size;
        object.Json["image_padding"] = session.Image->Padding;
        object.Json["image_sha256"] = session.Image->Sha256;
    }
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

void TJsonEvents::PortSkipped(const std::string& port, const TPortSkip& skip) noexcept {
    TObject object("port-skipped", port);
    object.Json["reason"] = skip.Reason;
    if (skip.Kind)
        object.Json["kind"] = PortErrorKindName(*skip.Kind);
    if (!skip.Holder.empty())
        object.Json["holder"] = skip.Holder;
    Write(object);
}

void TJsonEvents::RunFinished(int exitStatus, int confirmed, int failed,
                              const TNothingFlashed& why) noexcept {
    TObject object("run-finished", "");
    object.Json["exit_status"] = exitStatus;
    object.Json["confirmed"] = confirmed;
    object.Json["failed"] = failed;
    if (why.Reason != TNothingFlashed::None) {
        object.Json["nothing_flashed"] = NothingFlashedName(why.Reason);
        object.Json["announced"] = why.Announced;
    }
    Write(object);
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

namespace {

template <class T> nlohmann::json OrNull(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

} // namespace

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

double RoundedSeconds(double seconds) {
    return std::round(seconds * 1000) / 1000;
}

std::string HexText(const std::vector<std::uint8_t>& bytes) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text += Digits[byte >> 4];
        text += Digits[byte & 0x0F];
    }
    return text;
}

std::string UtcTimestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(when);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss time{ms - day};
    char text[32];
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}
