// kivo-flash --station: a flashing station that runs until it is told to stop. It watches the
// ports its filters take (ports plugged in are found by hot-plug events and rescans), listens on
// each for a bootloader's announcement, and flashes every device that announces itself, several
// at once. A device confirmed once in the run is not flashed again unless asked (--reflash).
#pragma once

#include "Candidates.h"
#include "Events.h"
#include "Listen.h"
#include "Output.h"

#include "link/Link.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

// How one device's session went, as the station counts it.
struct TStationResult {
    int Status = 1;                    // the exit status it gives
    std::string Outcome;               // "confirmed", "no-ready", "port-error", "declined", ...
    std::optional<TUploadEnd> End;     // how the upload ended; none after a port error or a stop
    std::optional<TDeviceInfo> Device; // from its record, when it got that far
    double Seconds = 0;
};

struct TStationOptions {
    std::vector<TPortChoice> Choices; // the filters and names that take ports
    long BitsPerSecond = 57600;
    bool Reflash = false; // flash a device again though it was confirmed in this run
    // How often the ports are looked for again without a hot-plug event.
    std::chrono::milliseconds Rescan{1000};
    // After a device is done with, the line must say nothing this long before an announcement
    // counts again: a flashed board that runs its application, or one being swapped.
    std::chrono::milliseconds QuietBetweenDevices{1000};
};

class TStation {
public:
    // Runs one device's upload on the listener's open port, after its announcement; wantsImage
    // tells whether the device gets the image once its record is read. Called on the port's
    // own thread; abort ends the upload under way when set (it is checked at every wait).
    using TRunSession = std::function<TStationResult(
        TAnnounceListener& listener, const std::function<bool(const TDeviceRecord&)>& wantsImage,
        const std::atomic<bool>& abort)>;
    // The machine's serial ports now; may throw EComPort.
    using TListPorts = std::function<std::vector<TPortInfo>()>;

    TStation(TStationOptions options, TOutput& output, TRunEvents& events, TRunSession runSession,
             TListPorts listPorts, const TPathSearch& paths);
    ~TStation();
    TStation(const TStation&) = delete;
    TStation& operator=(const TStation&) = delete;

    // Watches and flashes until RequestStop; returns the exit status: 0 when every device was
    // confirmed, else the worst of the devices' statuses.
    int Run();
    // The first request stops listening and lets the uploads under way finish; the second
    // aborts them. Thread-safe.
    void RequestStop() noexcept;

    int Flashed() const noexcept { return FFlashed; }
    int Failed() const noexcept { return FFailed; }

private:
    struct TWorker;
    void Rescan();
    void Watch(TWorker& worker);
    void Flash(TWorker& worker);
    bool WantsImage(const TDeviceRecord& record);
    void Report(const std::string& port, const TStationResult& result);
    void ShowStatus();
    void Note(const std::string& port, const TPortSkip& skip);

    const TStationOptions FOptions;
    TOutput& FOutput;
    TRunEvents& FEvents;
    const TRunSession FRunSession;
    const TListPorts FListPorts;
    const TPathSearch& FPaths;

    std::atomic<int> FStopRequests{0};
    std::function<void()> FWakeWatch; // ends the wait for a hot-plug event while Run runs
    std::atomic<bool> FAbort{false};
    std::mutex FMutex;
    std::condition_variable FWake;
    std::map<std::string, std::unique_ptr<TWorker>> FWorkers; // by port
    std::set<std::uint32_t> FConfirmed;                       // device identifiers
    std::set<std::string> FNoted;                             // notes given once
    std::atomic<int> FFlashed{0}, FFailed{0};
    int FWorst = 0;
    int FUploading = 0;
};
