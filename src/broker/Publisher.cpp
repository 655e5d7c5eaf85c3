#include "Publisher.h"

#include "Reconnect.h"
#include "RecordCursor.h"

#include "web/Records.h"
#include "web/StationState.h"

#include "line/Recipe.h"
#include "line/Sha256.h"
#include "text/Text.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

using TClock = std::chrono::steady_clock;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr auto ConnectWait = std::chrono::seconds(10); // for the TCP, TLS and CONNACK steps
constexpr std::size_t RecordPageBytes = 1 << 20;       // record lines read at a time, at most
constexpr int RecordsQos = 1;
constexpr int StatusQos = 1;
constexpr int StateQos = 0;  // retained, and superseded by the next one anyway
constexpr int EventsQos = 0; // events are a live view: the record is what is kept
constexpr auto CursorEvery = std::chrono::seconds(1); // between the cursor's stores, at most

std::string Dump(const ordered_json& document) {
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Now() {
    return UtcTimestamp(std::chrono::system_clock::now());
}

// A board's progress, which changes the state several times a second while it is flashed.
bool IsProgress(const std::string& line) {
    return line.find("\"event\":\"progress\"") != std::string::npos;
}

} // namespace

std::string StationOfTopic(const std::string& topic) {
    const std::size_t slash = topic.rfind('/');
    return slash == std::string::npos ? topic : topic.substr(slash + 1);
}

struct TBrokerPublisher::TImpl final : public TEventLines, public TRecordLines {
    TImpl(TPublisherOptions options, TBrokerEvents& events)
        : Options(std::move(options)), Events(events), Station(StationOfTopic(Options.Topic)),
          Memory(Options.MemoryRecords),
          Client(Options.Url.Tls ? CreateTlsTransport(Options.Tls) : CreateTcpTransport()),
          Retry(static_cast<std::uint32_t>(std::hash<std::string>{}(Options.Topic))) {
        if (!Options.RecordFile.empty()) {
            File = std::make_unique<TFileRecords>(Options.RecordFile);
            Cursor = std::make_unique<TRecordCursor>(Options.RecordFile, Destination());
            // A record that was replaced by a shorter one: its lines are new to the broker.
            if (Cursor->Acknowledged() > File->After(0, 1, 1).Last)
                Restart = true;
            Acknowledged = Restart ? 0 : Cursor->Acknowledged();
            StoredLine = Acknowledged;
            std::error_code ec;
            const std::filesystem::path absolute =
                std::filesystem::absolute(Options.RecordFile, ec);
            RecordName = Utf8Text(ec ? Options.RecordFile : absolute);
        } else {
            RecordName = "run " + Now();
        }
        ClientId = "kivo-" + Sha256OfText(Options.Topic).substr(0, 16);
    }

    std::string Destination() const { return MqttUrlText(Options.Url) + " " + Options.Topic; }
    TRecordSource& Records() { return File ? static_cast<TRecordSource&>(*File) : Memory; }

    // The run's events: kept for the thread, which is woken for a session's end (its record
    // line) and for the events' topic; other events wait for the state that is due anyway, so
    // that a busy line does not wake the thread for each of its events.
    void Line(std::uint64_t seq, const std::string& line) noexcept override {
        try {
            {
                std::lock_guard lock(Mutex);
                Pending.emplace_back(seq, line);
            }
            const bool progress = IsProgress(line);
            if (Options.Events || !StateScheduled || (!progress && !UrgentScheduled) ||
                line.find("\"event\":\"outcome\"") != std::string::npos) {
                Woken.notify_one();
                Client.Wake();
            }
        } catch (const std::exception&) {
            // Out of memory: the event is not published; the station goes on.
        }
    }
    // A record line without a file.
    void Line(const std::string& line) noexcept override {
        Memory.Line(line);
        Client.Wake();
    }

    void Run();
    void Serve();
    void Connect();
    void TakeEvents();
    void FillWindow();
    void PublishState(TClock::time_point now);
    void Acknowledge(std::uint16_t id);
    // Keeps the acknowledged line on the disk: now, or when the window waits for it or a
    // moment has passed since the last.
    void StoreCursor(bool now);
    void PublishStatus(bool online);
    std::uint16_t NextPacketId();
    std::uint64_t Unsent() { return Records().After(Acknowledged, 1, 1).Last - Acknowledged; }

    const TPublisherOptions Options;
    TBrokerEvents& Events;
    const std::string Station;
    std::string ClientId;
    // The record in the lines' ids: its file's absolute path, or this run's start without one.
    std::string RecordName;
    std::unique_ptr<TFileRecords> File;
    TMemoryRecords Memory;
    std::unique_ptr<TRecordCursor> Cursor;
    bool Restart = false;

    // Shared with the station's threads.
    std::mutex Mutex;
    std::condition_variable Woken;
    std::deque<std::pair<std::uint64_t, std::string>> Pending;
    std::atomic<bool> StateScheduled{false};  // the thread wakes for the state by itself
    std::atomic<bool> UrgentScheduled{false}; // ... at StateEvery, not ProgressEvery
    bool Finishing = false;
    bool TriedAtFinish = false; // a try at once when the stop finds the broker away
    bool Stopped = false;
    TClock::time_point FinishBy;

    // The thread's own.
    TMqttClient Client;
    TReconnect Retry;
    TStationState State;
    std::uint64_t StatePublished = 0; // the seq of the state last published
    bool StateUrgent = false;         // more than a board's progress changed since
    TClock::time_point StateAt;
    std::uint64_t Acknowledged = 0;                  // every line up to this one the broker has
    std::uint64_t NextLine = 1;                      // the next record line to publish
    std::map<std::uint16_t, std::uint64_t> InFlight; // packet id -> record line (0: the status)
    std::set<std::uint64_t> Taken;                   // lines past Acknowledged acknowledged
    std::uint16_t LastPacketId = 0;
    bool CursorBroken = false;
    std::uint64_t StoredLine = 0; // the cursor on the disk
    TClock::time_point StoredAt;
    std::thread Thread;
};

std::uint16_t TBrokerPublisher::TImpl::NextPacketId() {
    do
        LastPacketId = static_cast<std::uint16_t>(LastPacketId == 65535 ? 1 : LastPacketId + 1);
    while (InFlight.count(LastPacketId) > 0);
    return LastPacketId;
}

void TBrokerPublisher::TImpl::TakeEvents() {
    std::deque<std::pair<std::uint64_t, std::string>> events;
    {
        std::lock_guard lock(Mutex);
        events.swap(Pending);
    }
    for (const auto& [seq, line] : events) {
        StateUrgent = StateUrgent || !IsProgress(line);
        try {
            State.Fold(seq, line);
        } catch (const std::exception&) {
            // An event the fold cannot read changes nothing but the number.
        }
    }
    // Folded first: a connection that breaks here loses live events, never the state's.
    if (Options.Events && Client.IsOpen())
        for (const auto& [seq, line] : events)
            Client.Publish({Options.Topic + "/events", line, EventsQos, false, false, 0});
}

void TBrokerPublisher::TImpl::PublishStatus(bool online) {
    ordered_json status = {{"v", 1}, {"online", online}, {"station", Station}};
    if (online) {
        status["since"] = Now();
        status["loader"] = Options.Loader;
        status["topic"] = Options.Topic;
        status["record"] =
            Options.RecordFile.empty() ? json(nullptr) : json(Utf8Text(Options.RecordFile));
        status["events"] = Options.Events;
    } else {
        status["since"] = Now();
        status["stopped"] = true;
    }
    const std::uint16_t id = NextPacketId();
    Client.Publish({Options.Topic + "/status", Dump(status), StatusQos, true, false, id});
    InFlight[id] = 0;
}

void TBrokerPublisher::TImpl::PublishState(TClock::time_point now) {
    ordered_json snapshot = State.Snapshot(std::chrono::system_clock::now());
    snapshot["station"] = Station;
    Client.Publish({Options.Topic + "/state", Dump(snapshot), StateQos, true, false, 0});
    StatePublished = State.Seq();
    StateAt = now;
    StateUrgent = false;
}

void TBrokerPublisher::TImpl::FillWindow() {
    // The window counts the lines past the cursor kept on the disk: those are what a station
    // killed now would publish again.
    while (NextLine - 1 - StoredLine < Options.Window) {
        const TRecordPage page = Records().After(
            NextLine - 1, Options.Window - (NextLine - 1 - StoredLine), RecordPageBytes);
        if (page.Lines.empty())
            return;
        if (page.Missed > 0) {
            // Lines no longer held count as taken: nothing can bring them back.
            Events.RecordsMissed(page.Missed);
            for (std::uint64_t line = NextLine; line < page.Lines.front().first; ++line)
                Taken.insert(line);
            NextLine = page.Lines.front().first;
        }
        for (const auto& [seq, line] : page.Lines) {
            ordered_json message = {{"v", 1}};
            message["id"] = Options.Topic + ":" + RecordName + ":" + std::to_string(seq);
            message["station"] = Station;
            message["seq"] = seq;
            std::string text = Dump(message);
            text.pop_back(); // the record goes in as it was written, without being read again
            text += ",\"record\":" + (json::accept(line) ? line : std::string("null")) + "}";
            const std::uint16_t id = NextPacketId();
            Client.Publish({Options.Topic + "/records", text, RecordsQos, false, false, id});
            InFlight[id] = seq;
            NextLine = seq + 1;
        }
    }
}

void TBrokerPublisher::TImpl::Acknowledge(std::uint16_t id) {
    const auto it = InFlight.find(id);
    if (it == InFlight.end())
        return; // a repeat, or one of an earlier connection
    const std::uint64_t line = it->second;
    InFlight.erase(it);
    if (line == 0)
        return;
    Taken.insert(line);
    while (!Taken.empty() && *Taken.begin() == Acknowledged + 1) {
        Taken.erase(Taken.begin());
        ++Acknowledged;
    }
    // A line below the cursor (repeated within the window after a restart) changes nothing.
    while (!Taken.empty() && *Taken.begin() <= Acknowledged)
        Taken.erase(Taken.begin());
    if (!Cursor)
        StoredLine = Acknowledged; // nothing to keep on a disk
}

void TBrokerPublisher::TImpl::StoreCursor(bool now) {
    if (!Cursor || CursorBroken || Acknowledged == StoredLine)
        return;
    // Each store is two syncs to the disk: a line a moment is kept together with those after it,
    // unless the window waits for it.
    const TClock::time_point at = TClock::now();
    if (!now && NextLine - 1 - StoredLine < Options.Window && at < StoredAt + CursorEvery)
        return;
    try {
        Cursor->Store(Acknowledged);
        StoredLine = Acknowledged;
        StoredAt = at;
    } catch (const std::system_error& e) {
        CursorBroken = true;
        StoredLine = Acknowledged; // the window goes on without it
        Events.CursorFailed(e);
    }
}

void TBrokerPublisher::TImpl::Connect() {
    TMqttConnect connect;
    connect.ClientId = ClientId;
    connect.CleanSession = true; // the queue is the record, not the broker's session
    connect.KeepAliveSeconds = Options.KeepAliveSeconds;
    ordered_json will = {{"v", 1}, {"online", false}, {"station", Station}};
    will["last_online"] = Now();
    connect.Will = TMqttWill{Options.Topic + "/status", Dump(will), StatusQos, true};
    connect.UserName = Options.UserName;
    connect.Password = Options.UserName ? Options.Password : std::nullopt;
    Client.Open(Options.Url.Host, Options.Url.Port, connect, TClock::now() + ConnectWait);
}

void TBrokerPublisher::TImpl::Serve() {
    InFlight.clear();
    Taken.clear();
    NextLine = Acknowledged + 1;
    PublishStatus(true);
    TakeEvents();
    PublishState(TClock::now());
    for (;;) {
        TakeEvents();
        FillWindow();
        const TClock::time_point now = TClock::now();
        std::optional<TClock::time_point> stateDue;
        if (State.Seq() != StatePublished) {
            const auto due = StateAt + (StateUrgent ? Options.StateEvery : Options.ProgressEvery);
            if (now >= due)
                PublishState(now);
            else
                stateDue = due;
        }
        StateScheduled = stateDue.has_value();
        UrgentScheduled = stateDue.has_value() && StateUrgent;
        TClock::time_point until = stateDue.value_or(TClock::time_point::max());
        if (Cursor && Acknowledged != StoredLine && !CursorBroken)
            until = std::min(until, StoredAt + CursorEvery);
        {
            std::lock_guard lock(Mutex);
            if (Stopped)
                return;
            if (Finishing) {
                const bool recordsLeft = !InFlight.empty() || Unsent() > 0;
                if (!recordsLeft && State.Seq() == StatePublished) {
                    // The last state is out; the status says the station stopped, then the
                    // connection ends without the will.
                    StoreCursor(true);
                    PublishStatus(false);
                    InFlight.clear();
                    Client.Disconnect();
                    return;
                }
                if (now >= FinishBy)
                    return;
                until = std::min(until, FinishBy);
            }
        }
        for (const TMqttPacket& packet : Client.Poll(until))
            if (const auto* ack = std::get_if<TMqttAck>(&packet))
                Acknowledge(ack->PacketId);
        StoreCursor(false);
    }
}

void TBrokerPublisher::TImpl::Run() {
    for (;;) {
        try {
            TakeEvents();
            Connect();
            const auto outage = Retry.Connected(TClock::now());
            Events.ConnectionChanged(true);
            Events.Connected(
                outage ? std::optional(std::chrono::duration_cast<std::chrono::seconds>(*outage))
                       : std::nullopt);
            Serve();
            Client.Close();
            return;
        } catch (const EMqtt& e) {
            StoreCursor(true);
            Client.Close();
            StateScheduled = false; // away from the broker, events are folded as they come
            if (e.Failure() == TMqttFailure::Aborted)
                return;
            const TReconnect::TStep step = Retry.Failed(TClock::now());
            if (step.NewOutage) {
                Events.Lost(e);
                Events.ConnectionChanged(false);
            }
            std::unique_lock lock(Mutex);
            if (Finishing && TriedAtFinish)
                return; // the station stops: what is left waits in the record for its next start
            // The events are folded while the broker is away, so that the state is the latest
            // when it is back; the wait ends early for a stop.
            const TClock::time_point until = TClock::now() + step.Delay;
            for (;;) {
                if (Stopped || (Finishing && TClock::now() >= FinishBy))
                    return;
                if (Finishing && !TriedAtFinish) {
                    TriedAtFinish = true;
                    break;
                }
                if (!Pending.empty()) {
                    lock.unlock();
                    TakeEvents();
                    lock.lock();
                    continue;
                }
                const TClock::time_point end = Finishing ? std::min(until, FinishBy) : until;
                if (Woken.wait_until(lock, end) == std::cv_status::timeout && TClock::now() >= end)
                    break;
            }
        } catch (const std::exception& e) {
            // Nothing else is expected; the publisher stops rather than spin.
            Events.Lost(EMqtt(TMqttFailure::Lost, e.what()));
            Events.ConnectionChanged(false);
            return;
        }
    }
}

TBrokerPublisher::TBrokerPublisher(TPublisherOptions options, TBrokerEvents& events)
    : FImpl(std::make_unique<TImpl>(std::move(options), events)) {
}

TBrokerPublisher::~TBrokerPublisher() {
    {
        std::lock_guard lock(FImpl->Mutex);
        FImpl->Stopped = true;
    }
    FImpl->Woken.notify_one();
    FImpl->Client.Abort();
    if (FImpl->Thread.joinable())
        FImpl->Thread.join();
}

TEventLines& TBrokerPublisher::EventLines() {
    return *FImpl;
}

TRecordLines& TBrokerPublisher::RecordLines() {
    return *FImpl;
}

bool TBrokerPublisher::CursorRestarted() const {
    return FImpl->Restart || (FImpl->Cursor && FImpl->Cursor->Restarted());
}

void TBrokerPublisher::Start() {
    FImpl->Thread = std::thread([impl = FImpl.get()] { impl->Run(); });
}

std::uint64_t TBrokerPublisher::Finish(std::chrono::milliseconds grace) {
    if (!FImpl->Thread.joinable())
        return 0;
    {
        std::lock_guard lock(FImpl->Mutex);
        FImpl->Finishing = true;
        FImpl->FinishBy = TClock::now() + grace;
    }
    FImpl->Woken.notify_one();
    FImpl->Client.Wake();
    FImpl->Thread.join();
    FImpl->StoreCursor(true);
    return FImpl->Unsent();
}
