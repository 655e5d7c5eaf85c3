// The station on the factory's broker (kivo-flash --mqtt): a front end beside the page that
// draws the run's events and its flash record as MQTT messages under the station's topic:
//   TOPIC/status   retained: {"online":true,...} at every connection; the broker's last will
//                  says {"online":false} when the station dies or its network does
//   TOPIC/state    retained: the page's snapshot (/api/state), when it changes, a few a second
//   TOPIC/records  every record line, QoS 1, in order, each with an id that stays the same
//                  across restarts, so that a consumer recognises a repeat
//   TOPIC/events   (with --mqtt-events) the events of --json, QoS 0
// The record file is the queue: the last line the broker acknowledged is kept beside it
// (RecordCursor.h), and every (re)connection publishes from there, oldest first, with at most
// Window lines unacknowledged. It runs on a thread of its own; the station never waits for it.
#pragma once

#include "mqtt/MqttClient.h"
#include "mqtt/MqttUrl.h"

#include "line/Events.h"
#include "line/FlashRecord.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

// The stations' topics are under this prefix unless told otherwise: a station's is PREFIX/HOST,
// the line's page reads PREFIX/+/...
inline constexpr const char* DefaultTopicPrefix = "kivo";

// Record lines published and not yet acknowledged, at most: a line goes again only within it.
constexpr std::size_t RecordWindow = 16;

struct TPublisherOptions {
    TMqttUrl Url;
    TMqttTlsOptions Tls;
    std::string Topic; // the station's topic: "kivo/bench-3"
    std::optional<std::string> UserName;
    std::optional<std::string> Password;
    bool Events = false; // TOPIC/events too
    // The flash record, the queue; none: the run's lines, kept in memory (the latest
    // MemoryRecords of them).
    std::filesystem::path RecordFile;
    std::size_t MemoryRecords = 100000;
    std::size_t Window = RecordWindow;
    std::uint16_t KeepAliveSeconds = 10; // the broker tells the will within 1.5 times this
    // At most one state this often; when only a board's progress changed, this seldom.
    std::chrono::milliseconds StateEvery{250};
    std::chrono::milliseconds ProgressEvery{1000};
    std::string Loader; // "kivo-flash 2.2", in the status
};

// The station's name on the broker: its topic's last level ("bench-3" of "kivo/bench-3").
std::string StationOfTopic(const std::string& topic);

// What the publisher tells its front end, from its own thread; none of it may throw.
class TBrokerEvents {
public:
    virtual ~TBrokerEvents() = default;
    // Connected, publishing; after an outage of outage (none at the first connection).
    virtual void Connected(std::optional<std::chrono::seconds> /*outage*/) noexcept {}
    // The connection failed or broke: told once an outage, at its first failure.
    virtual void Lost(const EMqtt& /*failure*/) noexcept {}
    // The broker's connection as it is now, after every change.
    virtual void ConnectionChanged(bool /*connected*/) noexcept {}
    // The cursor beside the record cannot be written: told once; lines then go again after a
    // restart.
    virtual void CursorFailed(const std::system_error& /*error*/) noexcept {}
    // Record lines that were held no longer (no record file, more lines than kept) before the
    // broker had them.
    virtual void RecordsMissed(std::uint64_t /*lines*/) noexcept {}
};

class TBrokerPublisher {
public:
    // Reads the cursor beside the record file; connects only once started.
    TBrokerPublisher(TPublisherOptions options, TBrokerEvents& events);
    ~TBrokerPublisher(); // stops at once
    TBrokerPublisher(const TBrokerPublisher&) = delete;
    TBrokerPublisher& operator=(const TBrokerPublisher&) = delete;

    // The sinks of the run's events and of a record without a file; each takes a line and
    // returns at once.
    TEventLines& EventLines();
    TRecordLines& RecordLines();

    // Whether the cursor found counted for another broker or topic, or for a longer record, so
    // that every line goes again.
    bool CursorRestarted() const;

    // Publishes from now on, on a thread of its own.
    void Start();
    // Publishes the last state and the record lines left, waiting at most grace for the broker
    // to take them, says offline and disconnects. Returns the record lines it did not take.
    std::uint64_t Finish(std::chrono::milliseconds grace);

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
