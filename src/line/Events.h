// What kivo-flash tells scripts (--json): one JSON object a line on standard output, each with
// the format's version "v", the "event" and its "time" in UTC. The README lists the events and
// their fields; a field is only ever added, never changed, within one version.
#pragma once

#include "Outcome.h"

#include "link/ComPort.h"
#include "link/Link.h"
#include "link/PortList.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// The version of the events' format, "v" in every object. 2: the record's versions are text,
// as in the flash record.
constexpr int EventsVersion = 2;

// A port that a run left aside.
struct TPortSkip {
    std::string Reason;                 // for people: "not a serial line", "held by ..."
    std::optional<TPortErrorKind> Kind; // when opening it was refused
    std::string Holder;                 // who holds it, when known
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

// Receives the events of a run from every device's thread; the default does nothing, for runs
// without --json. None of the calls may throw.
class TRunEvents {
public:
    virtual ~TRunEvents() = default;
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
    // A port left aside, and why: held by another program, not a serial line, ...
    virtual void PortSkipped(const std::string& /*port*/, const TPortSkip& /*skip*/) noexcept {}
    // The whole run is over: its exit status, how many devices were confirmed or failed, and
    // why nothing was flashed when that is so.
    virtual void RunFinished(int /*exitStatus*/, int /*confirmed*/, int /*failed*/,
                             const TNothingFlashed& /*why*/ = {}) noexcept {}
};

// Events that go nowhere, for a run without --json.
TRunEvents& NoRunEvents();

// The events as JSON Lines on out; thread-safe, each line written and flushed whole.
class TJsonEvents final : public TRunEvents {
public:
    using TClock = std::chrono::steady_clock;
    // now tells the time that progress events are spaced out by: the steady clock, or a test's.
    explicit TJsonEvents(
        std::ostream& out, std::function<TClock::time_point()> now = [] { return TClock::now(); });

    void PortOpened(const std::string& port) noexcept override;
    void Announced(const std::string& port) noexcept override;
    void Record(const std::string& port, const TDeviceRecord& record) noexcept override;
    void Progress(const std::string& port, std::uint64_t bytesSent,
                  std::uint64_t imageSize) noexcept override;
    void Outcome(const TSessionResult& session) noexcept override;
    void PortError(const std::string& port, const EComPort& error,
                   const TPortErrorText& text) noexcept override;
    void PortSkipped(const std::string& port, const TPortSkip& skip) noexcept override;
    void RunFinished(int exitStatus, int confirmed, int failed,
                     const TNothingFlashed& why = {}) noexcept override;

private:
    class TObject;
    void Write(const TObject& object) noexcept;

    std::mutex FMutex;
    std::ostream& FOut;
    const std::function<TClock::time_point()> FNow;
    std::map<std::string, TClock::time_point> FLastProgress; // by port
};

// One port of the machine as a JSON object on one line ("event": "port"), with every field the
// system tells of it; a field it does not tell is null.
std::string PortInfoJson(const TPortInfo& port);

// Seconds to the millisecond, as the events and the record give them.
double RoundedSeconds(double seconds);

// The bytes as upper-case hexadecimal digits, two a byte.
std::string HexText(const std::vector<std::uint8_t>& bytes);

// The current time in UTC as ISO 8601 with milliseconds: "2026-12-15T09:30:00.125Z".
std::string UtcTimestamp(std::chrono::system_clock::time_point when);
