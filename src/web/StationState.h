// What the station's page shows, folded from the run's events: the run (its image or recipe,
// its start and end), the totals, and one tile per port the station takes, with its state.
// /api/state is this fold's snapshot; the page (page/station.js) goes on from a snapshot with the
// events that follow it, folded by the same rules.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

class TStationState {
public:
    // Folds in the event numbered seq, given as its JSON line. A line that is not an event, or
    // an event that tells nothing for the page, changes nothing but the number.
    void Fold(std::uint64_t seq, const std::string& json);

    // The number of the last event folded in; 0 before the first.
    std::uint64_t Seq() const { return FSeq; }

    // The snapshot as /api/state gives it, at now: "seq", "now", "run", "totals", "ports".
    nlohmann::ordered_json Snapshot(std::chrono::system_clock::time_point now) const;

private:
    nlohmann::ordered_json& Tile(const std::string& port);
    void FoldPortEvent(const std::string& event, const nlohmann::json& e);

    std::uint64_t FSeq = 0;
    nlohmann::ordered_json FRun = nlohmann::ordered_json::object();
    nlohmann::ordered_json FTotals = {{"ports", 0},  {"uploading", 0}, {"confirmed", 0},
                                      {"failed", 0}, {"declined", 0},  {"stopping", false}};
    nlohmann::ordered_json FPorts = nlohmann::ordered_json::array(); // in the order they came
};

// The seconds since the epoch of an event's "time" ("2026-12-15T09:30:00.125Z"); none when the
// text is not such a time.
std::optional<double> EventTimeSeconds(const std::string& time);
