// kivo-flash: uploads an image into one or several devices through SendFile, from a shell.
#pragma once

#include "DeviceLog.h"
#include "Events.h"
#include "FlashRecord.h"
#include "Output.h"
#include "Session.h"

#include "link/ComPort.h"
#include "link/Link.h"
#include "link/PortList.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

struct TFlashOptions {
    // Ports by name, flashed in parallel, or filters (auto, usb:..., by-id:..., glob:...) that
    // take the ports to listen on.
    std::vector<std::string> Ports;
    long BitsPerSecond = 57600;
    int WaitSeconds = AnnounceWaitSeconds; // the first wait for "A"
    std::string Image;                     // empty with Info
    bool Pad = false;  // an image that ends inside a block has that block filled with 0xFF
    bool Info = false; // the handshake and the record only
    bool ListPorts = false;
    bool All = false;       // filters: flash every device that announces itself, not only one
    bool Station = false;   // flash every device that announces itself, until stopped
    bool Reflash = false;   // station: flash a device again though it was confirmed in the run
    bool Json = false;      // events for scripts on standard output
    std::string RecordFile; // the flash record to append to; "" for none
};

// The options of a command line (UTF-8, the program's name first), or, when the program has
// nothing more to do, its exit status: 0 after --help or --version (written to out), 2 after a
// usage error or an empty command line (written to err: "kivo-flash: " and what is wrong, or
// the usage, then where to read more).
std::variant<TFlashOptions, int> ParseCommandLine(int argc, const char* const* argv,
                                                  std::ostream& out, std::ostream& err);

// The message for a refused operation on port: "kivo-flash: PORT: " and the failure as the
// platform words it, then a line "hint: ..." where the user can do something about it.
std::string PortErrorMessage(const std::string& port, const TPortErrorText& error);
std::string PortErrorMessage(const std::string& port, const EComPort& error);

// What to check when a bootloader did not announce itself within waitSeconds, for ports (one
// or several): power, cable, starting the bootloader, a longer --wait.
std::string NoAnnouncementHint(const std::vector<std::string>& ports, int waitSeconds);

// Why the image at path, of size bytes, cannot be flashed whole as it is (only whole 64-byte
// blocks are sent), with a hint on --pad; "" when it can. pad: --pad was given.
std::string ImageSizeProblem(const std::string& path, std::uint64_t size, bool pad);
// What --pad does to the image at path, of size bytes, or "" when it needs no filling.
std::string ImagePaddingNote(const std::string& path, std::uint64_t size);

// Writes the serial ports of this machine, one a line (PortListLines), or as JSON objects on out
// with json. Returns the exit status.
int ListPorts(TOutput& output, bool json, std::ostream& out);

// One line a port, for people: name, VID:PID, description, serial number, USB interface and
// by-id path in aligned columns, a blank where a port has no value, no column that all lack.
std::vector<std::string> PortListLines(const std::vector<TPortInfo>& ports);

class TAnnounceListener;
class TStation;

// One run of kivo-flash: the image and record checks, then an upload into every port named,
// into the devices that announce themselves on the ports the filters take, or, as a station,
// into every device that announces itself until the run is stopped.
class TFlashRun {
public:
    // People's output goes to output, the events for scripts to events.
    TFlashRun(TFlashOptions options, TOutput& output, TRunEvents& events = NoRunEvents());
    ~TFlashRun();
    TFlashRun(const TFlashRun&) = delete;
    TFlashRun& operator=(const TFlashRun&) = delete;

    // Runs every upload to its end; with several devices, then writes the summary. Returns the
    // exit status.
    int Run();
    // Ends every upload under way at once, releasing its port and image; each says it was
    // interrupted. A station stops listening at the first request and aborts its uploads at
    // the second. Thread-safe; may come before or during Run.
    void RequestStop() noexcept;

    const std::vector<TDeviceResult>& Results() const noexcept { return FResults; }

private:
    struct TAnnounced;
    struct TListening;
    int RunNamed();
    int RunFiltered();
    int RunStation();
    // Listens on candidates until one announces itself (and a second for others), --wait has
    // passed, or the run is stopped.
    TListening ListenForAnnouncements(const std::vector<std::string>& candidates);
    // Flashes the devices on ports in parallel; an open port is one its device announced on.
    int FlashPorts(std::vector<TAnnounced> ports);
    void PrintSummary(const std::vector<std::string>& ports);
    void Note(const std::string& port, const TPortSkip& skip);

    TFlashOptions FOptions;
    TOutput& FOutput;
    TRunEvents& FEvents;
    std::unique_ptr<TFlashRecord> FRecord;
    TRunShared FShared;
    std::vector<TDeviceResult> FResults;
    std::atomic<bool> FStop{false};
    std::mutex FMutex; // guards what RequestStop reaches: the sessions, listeners and station
    std::vector<TDeviceSession*> FSessions;
    std::vector<TAnnounceListener*> FListeners;
    TStation* FStation = nullptr;
};

// The summary table of several uploads: port, result, bytes sent, seconds.
std::vector<std::string> SummaryLines(const std::vector<std::string>& ports,
                                      const std::vector<TDeviceResult>& results);
