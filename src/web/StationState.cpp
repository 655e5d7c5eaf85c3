/*
 * Folds the run's events, one JSON line at a time, into three documents: the run, the totals and
 * an array of tiles. Fold sorts an event by its name and hands those of a port to FoldPortEvent,
 * which finds or makes the tile and moves it from state to state. Each part is stamped with the
 * number of the event that changed it; Changes compares these stamps with a client's number, while
 * Snapshot gives everything. Nothing here locks, so folding and reading must not run at the same
 * time.
 */
#include "StationState.h"

#include "line/Events.h"
#include "text/Text.h"

#include <algorithm>
#include <set>
#include <string_view>

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A tile's state: what the port is doing, or how its last board ended while it waits for the
// next one.
constexpr const char* Waiting = "waiting";     // taken, not listened on (yet, or any more)
constexpr const char* Listening = "listening"; // open, waiting for a bootloader
constexpr const char* Flashing = "flashing";
constexpr const char* Confirmed = "confirmed";
constexpr const char* Failed = "failed";
constexpr const char* Declined = "declined";
constexpr const char* Held = "held";       // another program has the port
constexpr const char* Missing = "missing"; // not there: waited for until it appears
constexpr const char* SetAside = "set-aside";

// The fields of a tile that describe one board's session, cleared when the next one starts.
const char* const SessionFields[] = {
    "device_id",  "serial",  "outcome",  "exit_status",   "seconds",      "reason_kind",
    "reason",     "message", "hint",     "holder",        "error_kind",   "bytes_sent",
    "image_size", "attempt", "failures", "flash_started", "progress_time"};

// A field the event does not have leaves the target's old value in place; as stores it under
// another name, as "kind" becomes "error_kind".
void Copy(ordered_json& to, const json& from, const char* field, const char* as = nullptr) {
    if (const auto it = from.find(field); it != from.end())
        to[as != nullptr ? as : field] = *it;
}

// Whatever is not named here counts as failed, an empty outcome from an event without the field
// included.
std::string StateOfOutcome(const std::string& outcome) {
    if (outcome == "confirmed" || outcome == "record-only")
        return Confirmed;
    if (outcome == "declined")
        return Declined;
    if (outcome == "set-aside")
        return SetAside;
    return Failed;
}

} // namespace

std::optional<double> EventTimeSeconds(const std::string& time) {
    const auto when = UtcTimeOf(time);
    if (!when)
        return std::nullopt;
    return std::chrono::duration<double>(when->time_since_epoch()).count();
}

// Walks both names in step, characters by their code and runs of digits as whole numbers. "dev2"
// and "dev10" agree up to the digits, then 2 goes before 10, where plain text order would say the
// opposite.
bool PortNameBefore(const std::string& a, const std::string& b) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            // Two numbers: by their value, leading zeros aside, then by how they are written.
            std::size_t endA = i, endB = j;
            while (endA < a.size() && digit(a[endA]))
                ++endA;
            while (endB < b.size() && digit(b[endB]))
                ++endB;
            std::size_t fromA = i, fromB = j;
            // Stops one digit short of the end, so that "000" still compares as "0" and not as
            // nothing.
            while (fromA + 1 < endA && a[fromA] == '0')
                ++fromA;
            while (fromB + 1 < endB && b[fromB] == '0')
                ++fromB;
            const std::string_view numberA(a.data() + fromA, endA - fromA);
            const std::string_view numberB(b.data() + fromB, endB - fromB);
            // Without leading zeros the number with more digits is the greater, and at equal
            // lengths text order is number order. Nothing is converted, so a long run of digits
            // cannot overflow.
            if (numberA.size() != numberB.size())
                return numberA.size() < numberB.size();
            if (numberA != numberB)
                return numberA < numberB;
            i = endA;
            j = endB;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        ++i;
        ++j;
    }
    if ((a.size() - i) != (b.size() - j))
        return a.size() - i < b.size() - j;
    // The names differ in leading zeros at most: "dev02" goes before "dev2". Equal names give
    // false, as a strict order needs.
    return a < b;
}

// Finds the port's tile or makes one at its place in the order. The reference holds until the next
// tile is inserted, which may move the array's elements.
ordered_json& TStationState::Tile(const std::string& port) {
    for (ordered_json& tile : FPorts)
        if (tile["port"] == port)
            return tile;
    // Where the ports were named on the command line, in that order; the rest by name.
    const ordered_json named = FRun.value("ports", ordered_json::array());
    // A port that was not named gets the index past the end, so all such ports tie and come after
    // the named ones: with "ports" b, a, the ranks are b 0, a 1 and any other 2.
    const auto rank = [&named](const std::string& name) {
        const auto at = std::find(named.begin(), named.end(), name);
        return static_cast<std::size_t>(at - named.begin());
    };
    const std::size_t rankOfPort = rank(port);
    auto at = FPorts.begin();
    while (at != FPorts.end()) {
        const std::string other = (*at)["port"];
        const std::size_t rankOfOther = rank(other);
        if (rankOfPort < rankOfOther || (rankOfPort == rankOfOther && PortNameBefore(port, other)))
            break;
        ++at;
    }
    FOrderSeq = FSeq;
    const ordered_json tile = {
        {"port", port}, {"state", Waiting}, {"present", true}, {"listening", false}, {"seq", FSeq}};
    return *FPorts.insert(at, tile);
}

void TStationState::Fold(std::uint64_t seq, const std::string& line) {
    // The number moves on before the line is parsed. A caller that folds until Seq() reaches the
    // feed's last would otherwise meet a bad line for ever, also when a field of an unexpected
    // type throws further down.
    FSeq = std::max(FSeq, seq);
    const json e = json::parse(line, nullptr, false);
    if (!e.is_object() || !e.contains("event") || !e["event"].is_string())
        return;
    const std::string event = e["event"];
    if (event == "run-started") {
        FRunSeq = seq;
        FRun = ordered_json::object();
        FRun["started"] = e.value("time", "");
        for (const char* field : {"mode", "host", "ports", "baud", "image", "image_size",
                                  "image_padding", "image_sha256", "recipe", "serials"})
            Copy(FRun, e, field);
    } else if (event == "tally") {
        FTotalsSeq = seq;
        for (const char* field :
             {"ports", "uploading", "confirmed", "failed", "declined", "stopping"})
            Copy(FTotals, e, field);
    } else if (event == "run-finished") {
        ordered_json finished = {{"time", e.value("time", "")}};
        for (const char* field : {"exit_status", "confirmed", "failed", "declined"})
            Copy(finished, e, field);
        FRun["finished"] = finished;
        FRunSeq = seq;
    } else if (e.contains("port") && e["port"].is_string()) {
        FoldPortEvent(event, e);
    }
}

void TStationState::FoldPortEvent(const std::string& event, const json& e) {
    static const std::set<std::string> Known = {
        "port-watched", "port-gone", "port-waiting", "listening",  "port-opened", "announced",
        "record",       "progress",  "outcome",      "port-error", "port-skipped"};
    // Tested before Tile, which would make a tile for a port that only an unknown event names.
    if (Known.count(event) == 0)
        return;
    // A port left aside (a directory, a file, gone before it was taken) is not the station's.
    if (event == "port-skipped") {
        const std::string kind = e.value("reason_kind", "");
        if (kind != "held" && kind != "refused" && kind != "listening-failed")
            return;
    }
    ordered_json& tile = Tile(e["port"]);
    // A copy of the state from before this event: the branches below test it even after
    // startFlashing has changed the tile.
    const std::string state = tile["state"];
    const std::string time = e.value("time", "");
    // Any event of a session may be the first one seen. It clears what the last board left; those
    // after it find the tile flashing and keep what was gathered, so "record" after "port-opened"
    // erases nothing.
    const auto startFlashing = [&] {
        if (state == Flashing)
            return;
        for (const char* field : SessionFields)
            tile.erase(field);
        tile["state"] = Flashing;
        tile["listening"] = false;
        tile["flash_started"] = time;
        tile["bytes_sent"] = 0;
        if (FRun.contains("image_size"))
            tile["image_size"] = FRun["image_size"];
    };
    if (event == "port-watched") {
        tile["present"] = true;
    } else if (event == "port-gone") {
        // A station that stops lets go of every port: they are still plugged in.
        if (!FTotals["stopping"].get<bool>())
            tile["present"] = false;
        tile["listening"] = false;
        // Confirmed, failed, declined and set-aside are left out: the result stays to be read
        // after the board is unplugged.
        if (state == Listening || state == Flashing || state == Held || state == Missing)
            tile["state"] = Waiting;
    } else if (event == "port-waiting") {
        // What its last board did stays on the tile, marked unplugged; else the tile says the
        // port is not there, which is no more than that.
        tile["listening"] = false;
        if (state == Waiting || state == Listening || state == Held || state == Flashing) {
            tile["state"] = Missing;
            tile["present"] = true;
            Copy(tile, e, "reason");
            Copy(tile, e, "kind", "error_kind");
        } else {
            tile["present"] = false;
        }
    } else if (event == "listening") {
        tile["present"] = true;
        tile["listening"] = true;
        // A tile that shows a board's end keeps it while the port listens for the next: confirmed,
        // with "listening" true, until startFlashing clears it.
        if (state == Waiting || state == Held || state == Missing) {
            tile["state"] = Listening;
            tile.erase("reason");
            tile.erase("holder");
            tile.erase("error_kind");
        }
    } else if (event == "port-opened" || event == "announced") {
        startFlashing();
    } else if (event == "record") {
        startFlashing();
        Copy(tile, e, "id", "device_id");
    } else if (event == "progress") {
        startFlashing();
        Copy(tile, e, "bytes_sent");
        Copy(tile, e, "image_size");
        tile["progress_time"] = time;
    } else if (event == "port-error") {
        // Told before the outcome of its session, which shows it.
        startFlashing();
        Copy(tile, e, "message");
        Copy(tile, e, "hint");
        Copy(tile, e, "holder");
        Copy(tile, e, "kind", "error_kind");
    } else if (event == "outcome") {
        // An outcome with no earlier event of its session still clears the last board's fields
        // before its own are copied.
        startFlashing();
        const std::string outcome = e.value("outcome", "");
        tile["state"] = StateOfOutcome(outcome);
        tile["listening"] = false;
        for (const char* field : {"outcome", "exit_status", "seconds", "bytes_sent", "reason_kind",
                                  "reason", "attempt", "failures"})
            Copy(tile, e, field);
        Copy(tile, e, "device_id");
        Copy(tile, e, "serial");
    } else if (event == "port-skipped") {
        // Returns before the stamp below, so a skip during a session is no change for the clients.
        if (state == Flashing)
            return;
        const bool held = e.value("reason_kind", "") == "held";
        tile["state"] = held ? Held : Waiting;
        tile["listening"] = false;
        Copy(tile, e, "reason");
        Copy(tile, e, "holder");
    }
    tile["changed"] = time;
    tile["seq"] = FSeq;
}

ordered_json TStationState::Totals(std::chrono::system_clock::time_point now) const {
    ordered_json totals = FTotals;
    // Boards an hour: the devices confirmed, over the time the run has run so far, or ran.
    const auto started = EventTimeSeconds(FRun.value("started", ""));
    std::optional<double> end = FRun.contains("finished")
                                    ? EventTimeSeconds(FRun["finished"].value("time", ""))
                                    : std::chrono::duration<double>(now.time_since_epoch()).count();
    // An unreadable time, or an end that lies before the start, counts as no running time.
    const double running = started && end ? std::max(0.0, *end - *started) : 0.0;
    totals["running_seconds"] = RoundedSeconds(running);
    // 30 confirmed in 1800 seconds make 30 * 3600 / 1800 = 60 an hour; no running time gives 0
    // without dividing.
    totals["boards_per_hour"] =
        running > 0 ? RoundedSeconds(totals["confirmed"].get<double>() * 3600 / running) : 0.0;
    return totals;
}

ordered_json TStationState::Snapshot(std::chrono::system_clock::time_point now) const {
    ordered_json snapshot;
    snapshot["v"] = EventsVersion;
    snapshot["seq"] = FSeq;
    snapshot["now"] = UtcTimestamp(now);
    snapshot["run"] = FRun;
    snapshot["totals"] = Totals(now);
    snapshot["ports"] = FPorts;
    return snapshot;
}

ordered_json TStationState::Changes(std::uint64_t after,
                                    std::chrono::system_clock::time_point now) const {
    ordered_json changes;
    changes["seq"] = FSeq;
    changes["now"] = UtcTimestamp(now);
    // A stamp equal to after is something the client already has: at after 7, a tile stamped 8 is
    // sent and one stamped 7 is not.
    if (FRunSeq > after)
        changes["run"] = FRun;
    if (FTotalsSeq > after)
        changes["totals"] = Totals(now);
    ordered_json ports = ordered_json::array();
    for (const ordered_json& tile : FPorts)
        if (tile["seq"].get<std::uint64_t>() > after)
            ports.push_back(tile);
    changes["ports"] = std::move(ports);
    // A tile does not tell its place among the others, so a new one brings the names of all in
    // their order.
    if (FOrderSeq > after) {
        ordered_json order = ordered_json::array();
        for (const ordered_json& tile : FPorts)
            order.push_back(tile["port"]);
        changes["order"] = std::move(order);
    }
    return changes;
}
