/*
 * Folds the run's event lines into counters and gauges and writes them out as text on request.
 * Line drops uncounted events by a plain search, parses the rest and updates the maps and sums;
 * Route answers a metrics request with what Text renders from them. Line and Text both hold
 * FMutex, so a scrape does not run in the middle of a fold. The broker's state goes past that
 * lock, as an atomic.
 */
#include "Metrics.h"

#include "StationState.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace {

using nlohmann::json;

// Events that tell nothing the metrics count, passed over without parsing them: a board's
// progress comes several times a second.
bool IsCounted(const std::string& line) {
    // The search expects compact JSON: an event written with a space after the colon would be
    // passed over. A match is only a hint, since Line still takes the event's name from the parsed
    // object.
    for (const char* event :
         {"\"event\":\"outcome\"", "\"event\":\"tally\"", "\"event\":\"run-started\""})
        if (line.find(event) != std::string::npos)
            return true;
    return false;
}

std::string Number(double value) {
    char text[32];
    // 17 significant digits bring a double back exactly, and whole numbers come out bare, so that
    // the bound 600 reads le="600".
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

void Head(std::string& out, const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

} // namespace

std::string PrometheusLabel(const std::string& value) {
    std::string escaped;
    // Without the escapes a quote or a line end in a value would close the label or the line
    // early. A line end becomes two characters, a backslash and the letter n.
    for (const char c : value) {
        if (c == '\\' || c == '"')
            escaped += '\\';
        if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

void TStationMetrics::Line(std::uint64_t /*seq*/, const std::string& line) noexcept {
    if (!IsCounted(line))
        return;
    // An exception leaving a noexcept method would end the program, and two kinds can arise here:
    // value() throws when a key holds another type than its default, and the maps may fail to
    // allocate.
    try {
        // With exceptions off, broken text comes back as a discarded value, which the test for an
        // object turns away.
        const json e = json::parse(line, nullptr, false);
        if (!e.is_object())
            return;
        const std::string event = e.value("event", "");
        std::lock_guard lock(FMutex);
        if (event == "run-started") {
            FStarted = EventTimeSeconds(e.value("time", ""));
            // Cleared so that a run without a recipe does not keep the labels of the run before.
            // The session counters are left as they are and go on counting.
            FInfo.clear();
            FInfo["host"] = e.value("host", "");
            FInfo["image_sha256"] = e.value("image_sha256", "");
            if (const auto recipe = e.find("recipe"); recipe != e.end() && recipe->is_object()) {
                FInfo["recipe"] = recipe->value("name", "");
                FInfo["fingerprint"] = recipe->value("fingerprint", "");
            }
        } else if (event == "tally") {
            // A tally's figures replace the old ones rather than add to them; a field that is
            // absent or no integer keeps its last value.
            for (const char* field : {"ports", "uploading", "confirmed", "failed", "declined"})
                if (const auto it = e.find(field); it != e.end() && it->is_number_integer())
                    FTally[field] = it->get<std::int64_t>();
        } else if (event == "outcome") {
            const std::string outcome = e.value("outcome", "");
            ++FSessions[outcome];
            if (outcome == "declined")
                ++FDeclines[e.value("reason_kind", "")];
            if (outcome == "confirmed") {
                const double seconds = e.value("seconds", 0.0);
                // The buckets are cumulative: a session of 7 s adds one to the bounds 10 to 600
                // and none to 1, 2 and 5. One of 700 s adds to none of them and shows only in
                // FDurationCount, which Text writes as +Inf.
                for (std::size_t i = 0; i < Buckets.size(); ++i)
                    FDurationBuckets[i] += seconds <= Buckets[i] ? 1 : 0;
                ++FDurationCount;
                FDurationSum += seconds;
            }
        }
    } catch (const std::exception&) {
        // An event the metrics cannot read is not counted; the station goes on.
    }
}

std::string TStationMetrics::Text() const {
    std::lock_guard lock(FMutex);
    std::string out;
    Head(out, "kivo_sessions_total", "counter",
         "Device sessions, by how they ended (outcome as in the events).");
    // Gives the series a value before the first confirmation, so that a rate can see the step from
    // 0 to 1. Once the key exists the loop below writes it, and the series is not given twice.
    if (FSessions.count("confirmed") == 0)
        out += "kivo_sessions_total{outcome=\"confirmed\"} 0\n";
    for (const auto& [outcome, count] : FSessions)
        out += "kivo_sessions_total{outcome=\"" + PrometheusLabel(outcome) + "\"} " +
               std::to_string(count) + "\n";
    Head(out, "kivo_declines_total", "counter", "Boards declined, by the reason's kind.");
    for (const auto& [kind, count] : FDeclines)
        out += "kivo_declines_total{reason_kind=\"" + PrometheusLabel(kind) + "\"} " +
               std::to_string(count) + "\n";
    Head(out, "kivo_devices", "gauge",
         "Devices of the run by their last session, as the station's tally counts them.");
    // These names are keys of FTally as well as label values; until a tally has come each gauge
    // reads 0.
    for (const char* result : {"confirmed", "failed", "declined"}) {
        const auto it = FTally.find(result);
        out += std::string("kivo_devices{result=\"") + result + "\"} " +
               std::to_string(it != FTally.end() ? it->second : 0) + "\n";
    }
    for (const auto& [name, help] : {std::pair{"ports", "Ports the station watches."},
                                     std::pair{"uploading", "Uploads under way."}}) {
        const std::string metric = std::string("kivo_") + name;
        Head(out, metric.c_str(), "gauge", help);
        const auto it = FTally.find(name);
        out += metric + " " + std::to_string(it != FTally.end() ? it->second : 0) + "\n";
    }
    Head(out, "kivo_flash_duration_seconds", "histogram",
         "How long a confirmed device's session took, from opening its port.");
    for (std::size_t i = 0; i < Buckets.size(); ++i)
        out += "kivo_flash_duration_seconds_bucket{le=\"" + Number(Buckets[i]) + "\"} " +
               std::to_string(FDurationBuckets[i]) + "\n";
    // The +Inf bucket and the count must be equal in a histogram, so both come from
    // FDurationCount.
    out += "kivo_flash_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(FDurationCount) +
           "\nkivo_flash_duration_seconds_sum " + Number(FDurationSum) +
           "\nkivo_flash_duration_seconds_count " + std::to_string(FDurationCount) + "\n";
    if (FStarted) {
        Head(out, "kivo_station_start_time_seconds", "gauge",
             "When the station started, in seconds since the epoch.");
        out += "kivo_station_start_time_seconds " + Number(*FStarted) + "\n";
    }
    if (!FInfo.empty()) {
        Head(out, "kivo_station_info", "gauge", "The station's host, image and recipe.");
        std::string labels;
        // The gauge's value is a constant 1 and the labels carry the facts, joined by commas in
        // the map's key order.
        for (const auto& [name, value] : FInfo)
            labels += (labels.empty() ? "" : ",") + name + "=\"" + PrometheusLabel(value) + "\"";
        out += "kivo_station_info{" + labels + "} 1\n";
    }
    // Read once into a local, since SetBroker may change it at any moment without the lock.
    if (const TBrokerGauge broker = FBroker; broker != TBrokerGauge::None) {
        Head(out, "kivo_broker_connected", "gauge",
             "Whether the station is connected to its MQTT broker (--mqtt).");
        out +=
            std::string("kivo_broker_connected ") + (broker == TBrokerGauge::Up ? "1" : "0") + "\n";
    }
    return out;
}

std::optional<TReply> TStationMetrics::Route(const TRequest& request) {
    const std::string& target = request.Target;
    // The query is cut off before comparing, so "/metrics?x=1" matches too. No value means that
    // this route does not answer the request.
    if (target.substr(0, target.find('?')) != "/metrics" ||
        (request.Method != "GET" && request.Method != "HEAD"))
        return std::nullopt;
    TReply reply;
    reply.ContentType = "text/plain; version=0.0.4; charset=utf-8";
    reply.Body = Text();
    reply.Headers.emplace_back("Cache-Control", "no-store");
    return reply;
}
