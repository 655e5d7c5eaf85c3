/*
 * Folds the stations' messages from the broker into a panel per station, and gives them out as a
 * JSON snapshot and as numbered event lines. A thread runs Run, which calls Watch for each
 * connection and waits after a failed one. A publish goes through Take into TFleetState::Message
 * and out through Tell, while Route reads the same state through Snapshot. One mutex covers the
 * state, the sequence number and the broker's connection. Start is called once; the destructor
 * stops and joins the thread.
 */
#include "Fleet.h"

#include "FleetFiles.h"
#include "Reconnect.h"

#include "web/Routes.h"

#include "line/Events.h"
#include "text/Text.h"

#include <atomic>
#include <condition_variable>
#include <random>
#include <set>
#include <thread>

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using TClock = std::chrono::steady_clock;

constexpr int FleetVersion = 1; // "v" of /api/fleet and of the fleet's events
constexpr auto ConnectWait = std::chrono::seconds(10);
constexpr std::uint16_t SubscribeId = 1;

// Gives one line, as an event needs. Bytes that are not UTF-8, possible in a name taken from a
// topic, are replaced instead of making dump throw.
std::string Dump(const ordered_json& document) {
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Timestamp(std::chrono::system_clock::time_point when) {
    return UtcTimestamp(when);
}

} // namespace

// Sets one half of a station, status or state, and leaves the other. An entry with both halves
// null is erased, but its name is still returned so that the caller can tell of it.
std::optional<std::string> TFleetState::Message(const std::string& topic,
                                                const std::string& payload, TTime now) {
    // PREFIX/NAME/status or PREFIX/NAME/state, NAME one level: what the fleet subscribes to.
    const bool isStatus = TopicMatches(FPrefix + "/+/status", topic);
    if (!isStatus && !TopicMatches(FPrefix + "/+/state", topic))
        return std::nullopt;
    const std::string part = isStatus ? "status" : "state";
    // With prefix "p", "p/a1/status" has 11 characters: from position 2, 11 - 1 - 2 - 6 = 2 of
    // them are the name "a1".
    const std::string name =
        topic.substr(FPrefix.size() + 1, topic.size() - FPrefix.size() - 2 - part.size());
    if (name.empty())
        return std::nullopt;
    // Without exceptions, bad JSON parses to a discarded value, which is no object and so becomes
    // null like an empty payload.
    json value = payload.empty() ? json(nullptr) : json::parse(payload, nullptr, false);
    if (!value.is_object())
        value = nullptr;
    // Looked up before operator[] below, which would create an entry for a station that has
    // nothing to forget.
    const auto known = FStations.find(name);
    if (value.is_null() && known == FStations.end())
        return std::nullopt;
    TStation& station = FStations[name];
    if (part == "status") {
        // The time is taken only on the step from online to a status that says otherwise: a
        // repeated offline status keeps the first time, and a station first seen offline gets
        // none.
        const bool wasOnline = station.Status.is_object() && station.Status.value("online", false);
        const bool online = value.is_object() && value.value("online", false);
        if (online)
            station.OfflineSeen.reset();
        else if (wasOnline && value.is_object())
            station.OfflineSeen = Timestamp(now);
        station.Status = std::move(value);
    } else {
        station.State = std::move(value);
    }
    if (station.Status.is_null() && station.State.is_null())
        FStations.erase(name);
    return name;
}

std::optional<std::string> TFleetState::RecipeFingerprint(const TStation& station,
                                                          std::string& name) const {
    if (!station.State.is_object())
        return std::nullopt;
    const json& run = station.State.value("run", json::object());
    if (!run.is_object() || !run.contains("recipe") || !run["recipe"].is_object())
        return std::nullopt;
    const json& recipe = run["recipe"];
    if (!recipe.contains("name") || !recipe["name"].is_string() ||
        !recipe.contains("fingerprint") || !recipe["fingerprint"].is_string())
        return std::nullopt;
    name = recipe["name"];
    return recipe["fingerprint"].get<std::string>();
}

ordered_json TFleetState::Conflicts() const {
    std::map<std::string, std::map<std::string, std::set<std::string>>> byRecipe;
    for (const auto& [station, s] : FStations) {
        std::string name;
        if (const auto fingerprint = RecipeFingerprint(s, name))
            byRecipe[name][*fingerprint].insert(station);
    }
    ordered_json conflicts = ordered_json::array();
    for (const auto& [recipe, fingerprints] : byRecipe) {
        // With A and B on fingerprint f1 and C on f2, the recipe has two entries and is listed;
        // with A and B alone it has one and is not.
        if (fingerprints.size() < 2)
            continue;
        ordered_json ways = ordered_json::array();
        for (const auto& [fingerprint, stations] : fingerprints)
            ways.push_back({{"fingerprint", fingerprint}, {"stations", stations}});
        conflicts.push_back({{"recipe", recipe}, {"fingerprints", std::move(ways)}});
    }
    return conflicts;
}

namespace {

// The serial numbers a station's run gives, as its state tells them.
std::optional<TSerialRange> SerialsOf(const json& state) {
    if (!state.is_object())
        return std::nullopt;
    const json& run = state.value("run", json::object());
    const auto serials = run.is_object() ? run.find("serials") : run.end();
    if (!run.is_object() || serials == run.end() || !serials->is_object())
        return std::nullopt;
    TSerialRange range;
    for (auto [key, field] : {std::pair{"first", &range.First}, std::pair{"last", &range.Last},
                              std::pair{"step", &range.Step}}) {
        const auto value = serials->find(key);
        // The parser stores whole numbers from 0 up as unsigned, so a -1, a 1.5 or a text discards
        // the whole range.
        if (value == serials->end() || !value->is_number_unsigned())
            return std::nullopt;
        *field = value->get<std::uint64_t>();
    }
    return range.Step > 0 ? std::optional(range) : std::nullopt;
}

} // namespace

ordered_json TFleetState::Overlaps() const {
    ordered_json overlaps = ordered_json::array();
    // b starts after a, so each pair comes once: A, B, C give AB, AC and BC. A station without a
    // range skips its inner loop.
    for (auto a = FStations.begin(); a != FStations.end(); ++a) {
        const auto first = SerialsOf(a->second.State);
        for (auto b = std::next(a); first && b != FStations.end(); ++b) {
            const auto second = SerialsOf(b->second.State);
            // Both ranges were read, so the const lookups of "run" and "serials" below find their
            // keys; operator[] on a const json must not be given a missing one.
            if (second && SerialRangesShare(*first, *second))
                overlaps.push_back(
                    {{"stations", {a->first, b->first}},
                     {"serials",
                      {a->second.State["run"]["serials"], b->second.State["run"]["serials"]}}});
        }
    }
    return overlaps;
}

ordered_json TFleetState::Station(const std::string& name) const {
    ordered_json panel = {{"station", name}};
    const auto it = FStations.find(name);
    if (it == FStations.end()) {
        // Take asks for a station's panel even when Message has just erased it; this short one
        // tells that it went.
        panel["gone"] = true;
        return panel;
    }
    const TStation& s = it->second;
    const bool online = s.Status.is_object() && s.Status.value("online", false);
    panel["online"] = online;
    // The station's own "since" comes first. The will set by TBrokerPublisher has "last_online"
    // but no "since", so the time the fleet saw it go fills in; without that either, it is null.
    if (s.Status.is_object() && s.Status.contains("since"))
        panel["since"] = s.Status["since"];
    else if (!online && s.OfflineSeen)
        panel["since"] = *s.OfflineSeen;
    else
        panel["since"] = nullptr;
    if (s.Status.is_object() && s.Status.contains("last_online"))
        panel["last_online"] = s.Status["last_online"];
    panel["status"] = s.Status;
    panel["state"] = s.State;
    std::string recipe;
    bool differs = false;
    if (RecipeFingerprint(s, recipe))
        for (const auto& conflict : Conflicts())
            differs = differs || conflict["recipe"] == recipe;
    panel["recipe_differs"] = differs;
    return panel;
}

ordered_json TFleetState::Stations() const {
    ordered_json stations = ordered_json::array();
    for (const auto& [name, s] : FStations)
        stations.push_back(Station(name));
    return {
        {"stations", std::move(stations)}, {"conflicts", Conflicts()}, {"overlaps", Overlaps()}};
}

struct TFleet::TImpl {
    TImpl(TOptions options, TBrokerEvents& events)
        : Options(std::move(options)), Events(events), State(Options.Prefix),
          Client(Options.Url.Tls ? CreateTlsTransport(Options.Tls) : CreateTcpTransport()),
          Retry(std::random_device()()) {
        // A broker drops the older of two connections with one client id, so each fleet draws its
        // own and keeps it across reconnects.
        std::random_device random;
        ClientId = "kivo-fleet-" + std::to_string(random() % 1000000000);
    }

    // Under Mutex: the event line goes with the change, so that a snapshot's seq and the events
    // after it agree.
    void Tell(ordered_json event) {
        event["v"] = FleetVersion;
        event["seq"] = ++Seq;
        event["time"] = Timestamp(std::chrono::system_clock::now());
        if (Lines != nullptr)
            Lines->Line(Seq, Dump(event));
    }
    void SetConnected(bool connected) {
        std::lock_guard lock(Mutex);
        // An empty BrokerSince marks the first call, which must pass although Connected is already
        // false. Later, equal values are dropped, so failed retries do not move the time.
        if (Connected == connected && !BrokerSince.empty())
            return;
        Connected = connected;
        BrokerSince = Timestamp(std::chrono::system_clock::now());
        Tell({{"event", "broker"}, {"connected", connected}, {"since", BrokerSince}});
    }
    void Take(const TMqttPublish& message) {
        // Held from the fold to the event: a Snapshot in between would show the change under the
        // seq before it.
        std::lock_guard lock(Mutex);
        const auto station =
            State.Message(message.Topic, message.Payload, std::chrono::system_clock::now());
        if (!station)
            return;
        // Another station's panel may change with it: a recipe now set up two ways, ranges that
        // now overlap.
        Tell({{"event", "station"},
              {"station", State.Station(*station)},
              {"conflicts", State.Conflicts()},
              {"overlaps", State.Overlaps()}});
    }
    void Watch();
    void Run();

    // Declared ahead of State and Client, which are initialised from it after the constructor's
    // argument was moved away.
    const TOptions Options;
    TEventLines* Lines = nullptr; // set before the thread starts
    TBrokerEvents& Events;
    // Guards Lines, State, Seq, Connected and BrokerSince. Lines->Line runs with it held, so the
    // receiver must not call Snapshot from there.
    mutable std::mutex Mutex;
    TFleetState State;
    std::uint64_t Seq = 0;
    bool Connected = false;
    std::string BrokerSince;
    std::string ClientId;

    TMqttClient Client;
    TReconnect Retry;
    std::atomic<bool> Stopped{false};
    std::mutex WaitMutex;
    std::condition_variable Woken;
    std::thread Thread;
};

// Serves one connection: returns once it sees Stopped, and leaves by EMqtt on a failure, a refused
// subscription included, which Run then retries.
void TFleet::TImpl::Watch() {
    TMqttConnect connect;
    connect.ClientId = ClientId;
    connect.KeepAliveSeconds = Options.KeepAliveSeconds;
    connect.UserName = Options.UserName;
    connect.Password = Options.UserName ? Options.Password : std::nullopt;
    Client.Open(Options.Url.Host, Options.Url.Port, connect, TClock::now() + ConnectWait);
    // The broker answers a new subscription with the retained messages, so the panels fill after
    // each connect without asking the stations.
    Client.Subscribe(SubscribeId,
                     {{Options.Prefix + "/+/status", 0}, {Options.Prefix + "/+/state", 0}});
    const auto outage = Retry.Connected(TClock::now());
    Events.Connected(outage
                         ? std::optional(std::chrono::duration_cast<std::chrono::seconds>(*outage))
                         : std::nullopt);
    Events.ConnectionChanged(true);
    SetConnected(true);
    while (!Stopped) {
        for (const TMqttPacket& packet : Client.Poll(TClock::time_point::max())) {
            if (const auto* message = std::get_if<TMqttPublish>(&packet))
                Take(*message);
            else if (const auto* suback = std::get_if<TMqttSuback>(&packet))
                for (const std::uint8_t code : suback->Codes)
                    if (code == Mqtt::SubackFailure)
                        throw EMqtt(TMqttFailure::Refused, "the broker refused the subscription",
                                    static_cast<std::uint8_t>(TConnackCode::NotAuthorized));
        }
    }
}

void TFleet::TImpl::Run() {
    while (!Stopped) {
        try {
            Watch();
        } catch (const EMqtt& e) {
            Client.Close();
            // A stop ends here, without being reported as an outage.
            if (e.Failure() == TMqttFailure::Aborted || Stopped)
                return;
            const TReconnect::TStep step = Retry.Failed(TClock::now());
            if (step.NewOutage) {
                Events.Lost(e);
                Events.ConnectionChanged(false);
            }
            SetConnected(false);
            std::unique_lock lock(WaitMutex);
            Woken.wait_for(lock, step.Delay, [this] { return Stopped.load(); });
        }
    }
}

TFleet::TFleet(TOptions options, TBrokerEvents& events)
    : FImpl(std::make_unique<TImpl>(std::move(options), events)) {
}

TFleet::~TFleet() {
    {
        // Without the lock, the store and the notify could fall between Run's test of Stopped and
        // its sleep, and join would wait out the delay.
        std::lock_guard lock(FImpl->WaitMutex);
        FImpl->Stopped = true;
    }
    FImpl->Woken.notify_one();
    // For a thread busy with the connection, which notify_one does not reach.
    FImpl->Client.Abort();
    if (FImpl->Thread.joinable())
        FImpl->Thread.join();
}

void TFleet::Start(TEventLines& lines) {
    {
        std::lock_guard lock(FImpl->Mutex);
        FImpl->Lines = &lines;
    }
    // After the block, since SetConnected locks Mutex itself, and before the thread, so that event
    // 1 is the broker's "connected": false.
    FImpl->SetConnected(false);
    // The raw pointer holds because the destructor joins before FImpl goes. A second Start would
    // assign to a joinable thread, which ends the program.
    FImpl->Thread = std::thread([impl = FImpl.get()] { impl->Run(); });
}

ordered_json TFleet::Snapshot() const {
    // One lock for the whole document: with seq 7 it holds the changes up to event 7, and a reader
    // goes on from 8.
    std::lock_guard lock(FImpl->Mutex);
    ordered_json snapshot = {{"v", FleetVersion},
                             {"seq", FImpl->Seq},
                             {"now", Timestamp(std::chrono::system_clock::now())},
                             {"prefix", FImpl->Options.Prefix},
                             {"broker",
                              {{"url", MqttUrlText(FImpl->Options.Url)},
                               {"connected", FImpl->Connected},
                               {"since", FImpl->BrokerSince}}}};
    snapshot.update(FImpl->State.Stations());
    return snapshot;
}

std::optional<TReply> TFleet::Route(const TRequest& request) {
    if (request.Method != "GET" && request.Method != "HEAD")
        return std::nullopt;
    // Without a '?', find gives npos and substr keeps the whole target; "/api/fleet?x=1" becomes
    // "/api/fleet".
    const std::string path = request.Target.substr(0, request.Target.find('?'));
    if (std::optional<TReply> file = FileReply(FleetFiles(), path))
        return file;
    if (path == "/api/fleet") {
        TReply reply;
        reply.ContentType = "application/json";
        reply.Body = Dump(Snapshot()) + "\n";
        reply.Headers.emplace_back("Cache-Control", "no-store");
        return reply;
    }
    // Tested after "/api/fleet", which the prefix would match too. These paths get a 404 here,
    // where nullopt would leave the request to the caller.
    if (path.rfind("/api/", 0) == 0 || path == "/metrics" || path == "/station.js")
        return ErrorReply(404,
                          "the fleet's page serves no station's own: ask the station for " + path);
    return std::nullopt;
}
