// One device's session in kivo-flash: SendFile on one port, its log on the output, its events
// for scripts and its line in the flash record. Named ports, --port auto and the station all
// run their devices through it.
#pragma once

#include "DeviceLog.h"
#include "Events.h"
#include "FlashRecord.h"
#include "Output.h"

#include "link/ComPort.h"
#include "link/Link.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The program's exit statuses; with several devices, the worst (highest) of theirs.
enum TExitStatus : int {
    ExitConfirmed = 0,     // the device confirmed ("SUCCESS!"), or showed its record (--info)
    ExitFailed = 1,        // no answer, "Writing error", no confirmation
    ExitUsage = 2,         // a usage error, or an image that cannot be read
    ExitPortError = 3,     // the port cannot be opened, or fails during the upload
    ExitRecordMissing = 4, // a line of the flash record (--record) could not be written
    ExitInterrupted = 130, // Ctrl-C, or a request to end
};

// One device's result, for the exit status, the summary, the events and the record.
struct TDeviceResult {
    int Status = ExitFailed;
    std::string Text;    // for people: "SUCCESS", "connection timeout", ...
    std::string Outcome; // for scripts: "confirmed", "no-announcement", ..., "port-error"
    std::uint64_t BytesSent = 0;
    double Seconds = 0;
    std::optional<TUploadEnd> End;     // how the upload ended; none after a port error or a stop
    std::optional<TDeviceInfo> Device; // from its record, when it got that far
};

// The status, text and outcome name of an upload that ended as upload says.
TDeviceResult ResultOf(const TUploadResult& upload);

// What the sessions of one run share; everything but Record must outlive them.
struct TRunShared {
    long BitsPerSecond = 57600;
    int WaitSeconds = AnnounceWaitSeconds;
    std::string Image; // the path as given, UTF-8; empty: the handshake and the record only
    bool Pad = false;  // the image's last block is filled up (TLink::PadLastBlock)
    std::optional<TImageSummary> ImageSummary; // for the events and the flash record
    std::string Host;
    TOutput* Output = nullptr; // the devices' logs, and messages
    TRunEvents* Events = nullptr;
    TFlashRecord* Record = nullptr; // none without --record
    std::atomic<bool> RecordFailed{false};
};

class TDeviceSession {
public:
    // A session on port, logged on row of the output after prefix.
    TDeviceSession(TRunShared& run, std::string port, int row, std::string prefix);
    TDeviceSession(const TDeviceSession&) = delete;
    TDeviceSession& operator=(const TDeviceSession&) = delete;

    const std::string& Port() const noexcept { return FPort; }

    // Runs the upload. announced: the port, open, on which the device has just announced itself
    // (nothing is opened then); null: the session opens the port. wantsImage: see
    // TLink::WantsImage. The upload is abandoned at its next wait once stop is set. Never throws.
    TDeviceResult Run(std::unique_ptr<TComPort> announced,
                      std::function<bool(const TDeviceRecord&)> wantsImage,
                      const std::atomic<bool>& stop);
    // Ends a read or write under way at once (Ctrl-C). Thread-safe.
    void Abort() noexcept;

private:
    class TObserver;
    TDeviceResult Upload(std::unique_ptr<TComPort> announced,
                         std::function<bool(const TDeviceRecord&)> wantsImage,
                         const std::atomic<bool>& stop, TObserver& observer);
    void Remember(const TDeviceResult& result);

    TRunShared& FRun;
    const std::string FPort;
    TDeviceLog FLog;
    std::mutex FPortMutex;
    TComPort* FOpenPort = nullptr; // the port under way, for Abort
};
