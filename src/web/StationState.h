// What the station's page shows, folded from the run's events: the run (its image or recipe,
// its start and end), the totals, and one tile per port the station takes, with its state. This
// is the one fold: /api/state is its snapshot, and the page draws the tiles it folded, from a
// snapshot and the changes after it (/api/state/events).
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
    // What changed after the event numbered after, for a client that has the snapshot (or the
    // changes) up to it: "seq", "now"; "run" and "totals" when they changed since; the tiles
    // changed since in "ports"; every port's name in "order" when a tile came or moved since.
    nlohmann::ordered_json Changes(std::uint64_t after,
                                   std::chrono::system_clock::time_point now) const;

private:
    nlohmann::ordered_json& Tile(const std::string& port);
    void FoldPortEvent(const std::string& event, const nlohmann::json& e);
    nlohmann::ordered_json Totals(std::chrono::system_clock::time_point now) const;

    std::uint64_t FSeq = 0;
    nlohmann::ordered_json FRun = nlohmann::ordered_json::object();
    nlohmann::ordered_json FTotals = {{"ports", 0},  {"uploading", 0}, {"confirmed", 0},
                                      {"failed", 0}, {"declined", 0},  {"stopping", false}};
    // The ports named on the command line first, in the order given; then the others in their
    // names' order, numbers by their value (dev2 before dev10), however they came.
    nlohmann::ordered_json FPorts = nlohmann::ordered_json::array();
    std::uint64_t FOrderSeq = 0;  // the event at which a tile last came or moved
    std::uint64_t FRunSeq = 0;    // the event that last changed the run
    std::uint64_t FTotalsSeq = 0; // the last tally
};

// The seconds since the epoch of an event's "time" ("2026-12-15T09:30:00.125Z"); none when the
// text is not such a time.
std::optional<double> EventTimeSeconds(const std::string& time);

// Whether port a's tile goes before port b's when neither was named: by their names, a run of
// digits by its value, so that dev2 comes before dev10.
bool PortNameBefore(const std::string& a, const std::string& b);
