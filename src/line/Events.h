// What a run tells scripts (kivo-flash --json, the station's page): one JSON object a line, each
// with the format's version "v", its number "seq" in the run, the "event" and its "time" in UTC.
// docs/production-line.md lists the events and their fields; a field is only ever added, never
// changed, within one version.
#pragma once

#include "Outcome.h"
#include "PortNote.h"
#include "SerialRange.h"

#include "link/ComPort.h"
#include "link/Link.h"
#include "link/PortList.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// The version of the events' format, "v" in every object. 3: every event is numbered ("seq"),
// a run tells how it starts, a station its ports and tally, and a note or a decline its kind.
constexpr int EventsVersion = 3;

// How a run starts.
struct TRunStart {
    enum TMode { OneShot, Station };
    TMode Mode = OneShot;
    std::vector<std::string> Ports; // the ports and filters as given
    long BitsPerSecond = DefaultBitsPerSecond;
    int WaitSeconds = 0;
    std::optional<TImageSummary> Image; // none with --info: the record only
    std::string Host;                   // this machine
    // The recipe that set it up, when one did.
    std::optional<TRecipeSummary> Recipe;
    // The serial numbers it gives boards, when it gives any.
    std::optional<TSerialRange> Serials;
};

// A station's counts. A device counts by its last session in the run.
struct TStationTally {
    int Ports = 0;     // watched now
    int Uploading = 0; // sessions under way
    TRunTotals Totals;
    bool Stopping = false; // it was asked to stop, and waits for its uploads
    bool operator==(const TStationTally&) const = default;
};

// Why a run flashed nothing, when it did not get as far as any device.
struct TNothingFlashed {
    enum TReason {
        None,             // it got as far as its devices
        NoPort,           // no port is taken by the filters
        NoPortFree,       // every port taken was refused: held by others, not found, ...
        NoAnnouncement,   // no bootloader announced itself in time
        SeveralAnnounced, // more than one did, and --all was not given
        Interrupted       // stopped while listening
    };
    TReason Reason = None;
    std::vector<std::string> Announced; // the ports where a bootloader announced itself
};

// A short lower-case name of the reason, for machine-readable output: "no-port", ...
const char* NothingFlashedName(TNothingFlashed::TReason reason);

// The "reason" of a port-skipped event: what the note's kind means for its port, in the
// platform's words for a port error ("held by screen, PID 7", "a directory, not a serial line").
std::string NoteReasonText(const TPortNote& note);

// The "reason" of a board declined because range is used up: "serial numbers used up: every
// one of 1000 to 1999 is given".
std::string SerialsUsedUpText(const TSerialRange& range);

// Receives the events of a run from every device's thread; the default does nothing, for runs
// without --json. None of the calls may throw.
class TRunEvents {
public:
    virtual ~TRunEvents() = default;
    virtual void RunStarted(const TRunStart& /*start*/) noexcept {}
    // A station takes port and watches it; it no longer does (gone, or no longer taken).
    virtual void PortWatched(const std::string& /*port*/) noexcept {}
    virtual void PortGone(const std::string& /*port*/) noexcept {}
    // A station's port is not there (error says how): it is waited for.
    virtual void PortWaiting(const std::string& /*port*/, const EComPort& /*error*/) noexcept {}
    // The port is open and listened on for a bootloader's announcement.
    virtual void Listening(const std::string& /*port*/) noexcept {}
    virtual void PortOpened(const std::string& /*port*/) noexcept {}
    virtual void Announced(const std::string& /*port*/) noexcept {}
    virtual void Record(const std::string& /*port*/, const TDeviceRecord& /*record*/) noexcept {}
    // bytesSent of imageSize went; may be dropped when they come faster than a few a second.
    virtual void Progress(const std::string& /*port*/, std::uint64_t /*bytesSent*/,
                          std::uint64_t /*imageSize*/) noexcept {}
    // The device's session is over.
    virtual void Outcome(const TSessionResult& /*session*/) noexcept {}
    // A refused port operation, in the words people get on standard error.
    virtual void PortError(const std::string& /*port*/, const EComPort& /*error*/,
                           const TPortErrorText& /*text*/) noexcept {}
    // A port left alone or aside, and why: held by another program, not a serial line, ...
    virtual void PortSkipped(const TPortNote& /*note*/) noexcept {}
    // A station's counts changed.
    virtual void Tally(const TStationTally& /*tally*/) noexcept {}
    // The whole run is over: its totals and exit status, and why nothing was flashed when that
    // is so.
    virtual void RunFinished(const TRunTotals& /*totals*/,
                             const TNothingFlashed& /*why*/ = {}) noexcept {}
};

// Where the events' JSON lines go: standard output, the station's page, ...
class TEventLines {
public:
    virtual ~TEventLines() = default;
    // One event, numbered seq (1, 2, ... in the run), as one line of JSON without its end.
    // Called in the order of seq, one call at a time.
    virtual void Line(std::uint64_t seq, const std::string& json) noexcept = 0;
};

// Lines written and flushed whole to a stream.
class TStreamEventLines final : public TEventLines {
public:
    explicit TStreamEventLines(std::ostream& out) : FOut(out) {}
    void Line(std::uint64_t seq, const std::string& json) noexcept override;

private:
    std::ostream& FOut;
};

// Events that go nowhere, for a run without --json.
TRunEvents& NoRunEvents();

// The events as JSON Lines, numbered, to every one of its sinks; thread-safe.
class TJsonEvents final : public TRunEvents {
public:
    using TClock = std::chrono::steady_clock;
    // now tells the time that progress events are spaced out by: the steady clock, or a test's.
    explicit TJsonEvents(
        std::vector<TEventLines*> sinks,
        std::function<TClock::time_point()> now = [] { return TClock::now(); });
    // To one stream.
    explicit TJsonEvents(
        std::ostream& out, std::function<TClock::time_point()> now = [] { return TClock::now(); });

    void RunStarted(const TRunStart& start) noexcept override;
    void PortWatched(const std::string& port) noexcept override;
    void PortGone(const std::string& port) noexcept override;
    void PortWaiting(const std::string& port, const EComPort& error) noexcept override;
    void Listening(const std::string& port) noexcept override;

    void PortOpened(const std::string& port) noexcept override;
    void Announced(const std::string& port) noexcept override;
    void Record(const std::string& port, const TDeviceRecord& record) noexcept override;
    void Progress(const std::string& port, std::uint64_t bytesSent,
                  std::uint64_t imageSize) noexcept override;
    void Outcome(const TSessionResult& session) noexcept override;
    void PortError(const std::string& port, const EComPort& error,
                   const TPortErrorText& text) noexcept override;
    void PortSkipped(const TPortNote& note) noexcept override;
    void Tally(const TStationTally& tally) noexcept override;
    void RunFinished(const TRunTotals& totals, const TNothingFlashed& why = {}) noexcept override;

private:
    class TObject;
    void Write(TObject& object) noexcept;

    std::mutex FMutex;
    std::unique_ptr<TStreamEventLines> FStream; // the one stream's sink, when given a stream
    std::vector<TEventLines*> FSinks;
    std::uint64_t FSeq = 0;
    const std::function<TClock::time_point()> FNow;
    std::map<std::string, TClock::time_point> FLastProgress; // by port
};

// The decline's fields, as the outcome event and the flash record give them: "reason_kind"; for
// a board that the criteria do not take, "field", "value" (null where its record does not reach
// the field), "required" and "reason" too; for a used-up range, "reason".
void AddDecline(nlohmann::ordered_json& json, const TDecline& decline);
// field of record as text ("03", "12345678"), or null where the record does not reach it: the
// events and the flash record never show a byte the board did not send.
nlohmann::json SentText(const TDeviceRecord& record, TBoardField field);

// One port of the machine as a JSON object on one line ("event": "port"), with every field the
// system tells of it; a field it does not tell is null.
std::string PortInfoJson(const TPortInfo& port);
