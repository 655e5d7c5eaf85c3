// One page for the whole line (kivo-flash --fleet URL --serve ...): the stations' retained
// status and state, read from the broker under PREFIX/+/status and PREFIX/+/state, folded into
// a panel per station, and served by the station's page's own server: "/" is the fleet's page,
// "/api/fleet" its snapshot, "/events" its changes as Server-Sent Events. It touches no port.
#pragma once

#include "Publisher.h"

#include "web/WebServer.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The stations as the broker's messages tell them: pure, without a clock of its own.
class TFleetState {
public:
    using TTime = std::chrono::system_clock::time_point;

    explicit TFleetState(std::string prefix) : FPrefix(std::move(prefix)) {}

    // A message on topic at now: the name of the station it changed, none when the topic is no
    // station's status or state. An empty payload (a retained message cleared) forgets that
    // part; a payload that is no JSON object is taken as none.
    std::optional<std::string> Message(const std::string& topic, const std::string& payload,
                                       TTime now);
    // One station's panel: "station", "online", "since", "last_online", "status", "state",
    // "recipe_differs".
    nlohmann::ordered_json Station(const std::string& name) const;
    // Recipes that stations run under one name with different fingerprints: [{"recipe",
    // "fingerprints": [{"fingerprint", "stations"}...]}...].
    nlohmann::ordered_json Conflicts() const;
    // Pairs of stations whose serial numbers' ranges share a number, which they would give twice
    // unless they share one ledger: [{"stations": [A, B], "serials": [{first, last, step}...]}].
    nlohmann::ordered_json Overlaps() const;
    // Every station, by name, the conflicts and the overlaps: the fleet's snapshot without its
    // header.
    nlohmann::ordered_json Stations() const;

private:
    struct TStation {
        nlohmann::json Status; // null until one came
        nlohmann::json State;
        std::optional<std::string> OfflineSeen; // when the fleet saw it go offline
    };
    std::optional<std::string> RecipeFingerprint(const TStation& station, std::string& name) const;

    const std::string FPrefix;
    std::map<std::string, TStation> FStations;
};

// The fleet's page, live: a thread on the broker that folds its messages and hands each change
// to the web server as an event line.
class TFleet final : public TMoreRoutes {
public:
    struct TOptions {
        TMqttUrl Url;
        TMqttTlsOptions Tls;
        std::string Prefix = DefaultTopicPrefix; // the stations' topics are PREFIX/NAME/...
        std::optional<std::string> UserName;
        std::optional<std::string> Password;
        std::uint16_t KeepAliveSeconds = 10;
    };
    // events: the broker's connection, for people.
    TFleet(TOptions options, TBrokerEvents& events);
    ~TFleet(); // stops at once
    TFleet(const TFleet&) = delete;
    TFleet& operator=(const TFleet&) = delete;

    // Watches the broker from now on, on a thread of its own, handing each change to lines (the
    // web server's event lines).
    void Start(TEventLines& lines);
    // "/", the fleet's script and style, "/api/fleet"; the station's API is none of its.
    std::optional<TReply> Route(const TRequest& request) override;
    // /api/fleet's document.
    nlohmann::ordered_json Snapshot() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
