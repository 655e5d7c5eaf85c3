#include "Flash.h"

#include "Candidates.h"
#include "Listen.h"
#include "Platform.h"
#include "Station.h"

#include "link/PortList.h"
#include "link/Protocol.h"
#include "link/Version.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <set>
#include <thread>

namespace {

constexpr const char* Program = "kivo-flash";
constexpr const char* MoreHelp = "Run 'kivo-flash --help' for more.";
const char* const Usage = "Usage: kivo-flash --port PORT [OPTIONS] IMAGE\n"
                          "  or:  kivo-flash --port PORT [OPTIONS] --info\n"
                          "  or:  kivo-flash --port FILTER --station [OPTIONS] IMAGE\n"
                          "  or:  kivo-flash --list-ports [--json]\n";

const char* const Footer = R"(Exit status:
  0    every device confirmed the upload ("SUCCESS!"), or showed its record
  1    an upload failed: no answer in time, "Writing error", or no confirmation
  2    a usage error, an image that cannot be read or would not arrive whole
       (see --pad), a record that cannot be opened, or several devices
       announcing themselves without --all
  3    a port error: the port cannot be opened or fails during the upload, no
       port is taken by a filter, or every port it takes is held by others
  4    a line of the flash record (--record) could not be written
  130  interrupted (Ctrl-C or SIGTERM); the port and the image are released
With several devices, the worst status of all.

Filters (--port FILTER) take the ports to listen on for a bootloader:
  auto            every USB serial port (never the machine's built-in UARTs)
  usb:VID[:PID]   USB ports of a vendor and product, in hex: usb:0403:6001
  by-id:PATTERN   USB ports whose /dev/serial/by-id name matches the pattern
  glob:PATTERN    the paths that match (under /dev without a "/"): glob:ttyACM*
Nothing is sent before a device announces itself, but opening a port raises
its DTR and RTS lines, and many boards reset on DTR: a filter takes only what
it names, and a port that another program holds is left alone. With more than
one device announcing, the run flashes none unless --all is given; --station
flashes every one, for as long as it runs.

Examples:
  kivo-flash --port ttyUSB0 firmware.kbf
  kivo-flash --port ttyUSB0 --port ttyUSB1 --port ttyUSB2 firmware.kbf
  kivo-flash --port /dev/ttyACM0 --wait 30 --info
  kivo-flash --port auto --wait 30 firmware.kbf
  kivo-flash --port usb:0403:6001 --station --record flash.log firmware.kbf
  kivo-flash --port auto --json firmware.kbf > events.jsonl)";

std::string Pad(std::string text, std::size_t width) {
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

// The help's usage lines are the ones an empty command line shows, after the description.
class TFormatter final : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App* /*app*/, std::string /*name*/) const override {
        return std::string("\n") + Usage;
    }
};

// A whole number from low to high. CLI11's own checks call a word "not in range", and read
// "010" as octal; this one says what is wrong and passes the number on in decimal.
CLI::Validator WholeNumber(long low, long high) {
    return CLI::Validator(
        [low, high](std::string& text) -> std::string {
            long value = 0;
            const char* end = text.data() + text.size();
            const auto [stop, error] = std::from_chars(text.data(), end, value);
            if (text.empty() || error == std::errc::invalid_argument || stop != end)
                return "\"" + text + "\" is not a number";
            if (error == std::errc::result_out_of_range || value < low || value > high)
                return text + " is out of range: from " + std::to_string(low) + " to " +
                       std::to_string(high);
            text = std::to_string(value);
            return {};
        },
        "");
}

// A usage error in the words of kivo-flash's own messages. CLI11 words a few of its errors in its
// own way ("The following argument was not expected: ..."); those are said again here.
std::string UsageErrorText(const CLI::App& app, const CLI::Error& e) {
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        std::string text;
        for (const std::string& extra : app.remaining()) {
            text += text.empty() ? "" : "; ";
            text += extra.size() > 1 && extra[0] == '-'
                        ? "there is no option " + extra
                        : "one IMAGE only, so " + extra + " is one too many";
        }
        if (!text.empty())
            return text;
    }
    const std::string what = e.what();
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
        // "--port: 1 required PORT missing"
        const std::size_t colon = what.find(": ");
        if (colon != std::string::npos && what.compare(0, 1, "-") == 0)
            return what.substr(0, colon) + " needs a value";
    }
    return what;
}

} // namespace

std::string PortErrorMessage(const std::string& port, const TPortErrorText& error) {
    std::string text = std::string(Program) + ": " + port + ": " + error.Failure;
    if (!error.Hint.empty())
        text += "\nhint: " + error.Hint;
    return text;
}

std::string PortErrorMessage(const std::string& port, const EComPort& error) {
    return PortErrorMessage(port, DescribePortError(error, port));
}

std::string NoAnnouncementHint(const std::vector<std::string>& ports, int waitSeconds) {
    std::string names;
    for (const std::string& port : ports)
        names += (names.empty() ? "" : ", ") + port;
    return "hint: no bootloader announced itself on " + names + " within " +
           std::to_string(waitSeconds) +
           " s. Check the device's power and cable, start its bootloader (reset the device), or "
           "give it longer with --wait.";
}

std::variant<TFlashOptions, int> ParseCommandLine(int argc, const char* const* argv,
                                                  std::ostream& out, std::ostream& err) {
    CLI::App app{"Uploads a firmware image into a device through the device's serial bootloader,\n"
                 "or into several devices at once.",
                 Program};
    app.formatter(std::make_shared<TFormatter>());
    app.get_formatter()->column_width(24);
    app.failure_message([](const CLI::App* parsed, const CLI::Error& e) {
        return std::string(Program) + ": " + UsageErrorText(*parsed, e) + "\n" + MoreHelp + "\n";
    });
    // A path from the drive's root ("/fw.kbf") is an image, not a Windows-style option.
    app.allow_windows_style_options(false);
    app.footer(Footer);
    app.set_help_flag("-h,--help", "show this help and exit");
    app.set_version_flag("-V,--version", std::string(Program) + " " + KivoVersion,
                         "show the version and exit");

    TFlashOptions o;
    auto* port = app.add_option("-p,--port", o.Ports,
                                "the device's serial port: a name under /dev (ttyUSB0), a\n"
                                "path, or COM3 on Windows; or a FILTER (below); several\n"
                                "--port options flash several devices in parallel")
                     ->type_name("PORT")
                     ->allow_extra_args(false);
    auto* baud =
        app.add_option("-b,--baud", o.BitsPerSecond, "bit rate of the line, 50 to 4000000 (57600)")
            ->type_name("RATE")
            ->transform(WholeNumber(50, 4000000));
    auto* wait = app.add_option("-w,--wait", o.WaitSeconds,
                                "how long to wait for the bootloader to announce itself,\n"
                                "1 to 3600 (5); longer for one that is started by hand")
                     ->type_name("SECONDS")
                     ->transform(WholeNumber(1, 3600));
    auto* info = app.add_flag("-i,--info", o.Info,
                              "only shake hands and show the device information record");
    auto* pad = app.add_flag("--pad", o.Pad,
                             "fill the image's last block with 0xFF (erased flash)\n"
                             "when its size is not a multiple of 64; without it, such\n"
                             "an image is refused");
    auto* all = app.add_flag("-a,--all", o.All,
                             "with a filter: flash every device that announces itself,\n"
                             "not only one");
    auto* station = app.add_flag("-s,--station", o.Station,
                                 "a flashing station until Ctrl-C: flash each device that\n"
                                 "announces itself on the ports --port takes, once");
    auto* reflash = app.add_flag("--reflash", o.Reflash,
                                 "with --station: flash a device again though it was\n"
                                 "confirmed earlier in the run");
    app.add_flag("-j,--json", o.Json,
                 "events for scripts on standard output, one JSON object a\n"
                 "line; people's output goes to standard error");
    auto* record = app.add_option("-r,--record", o.RecordFile,
                                  "append a JSON line per device to FILE: when, which host\n"
                                  "and port, device, image and SHA-256, how it ended")
                       ->type_name("FILE");
    app.add_flag("-l,--list-ports", o.ListPorts, "list this machine's serial ports");
    app.add_option("IMAGE", o.Image, "the firmware image (*.kbf) to upload")->option_text(" ");

    if (argc <= 1) {
        err << Usage << MoreHelp << "\n";
        return ExitUsage;
    }
    try {
        app.parse(argc, argv);
        if (o.ListPorts) {
            for (const CLI::Option* other :
                 {port, baud, wait, info, pad, all, station, reflash, record})
                if (other->count() > 0)
                    throw CLI::ValidationError("--list-ports", "takes no " + other->get_name());
            if (!o.Image.empty())
                throw CLI::ValidationError("--list-ports", "takes no IMAGE");
        } else {
            if (o.Ports.empty())
                throw CLI::RequiredError("--port");
            if (o.Info && !o.Image.empty())
                throw CLI::ValidationError("--info", "takes no IMAGE");
            if (o.Info && o.Pad)
                throw CLI::ValidationError("--pad", "goes with an IMAGE, not --info");
            if (!o.Info && o.Image.empty())
                throw CLI::RequiredError("IMAGE (or --info)");
            std::set<std::string> seen;
            bool filtered = false;
            for (const std::string& name : o.Ports) {
                if (!seen.insert(name).second)
                    throw CLI::ValidationError("--port", name + " is given twice");
                std::string problem;
                const auto choice = ParsePortChoice(name, problem);
                if (!choice)
                    throw CLI::ValidationError("--port", problem);
                filtered = filtered || choice->IsFilter();
            }
            if (o.Station && o.Info)
                throw CLI::ValidationError("--station", "takes an IMAGE, not --info");
            if (o.All && (o.Station || !filtered))
                throw CLI::ValidationError("--all", "goes with a filter (auto, usb:, by-id:, "
                                                    "glob:), and not with --station");
            if (o.Reflash && !o.Station)
                throw CLI::ValidationError("--reflash", "goes with --station");
        }
    } catch (const CLI::ParseError& e) {
        // Help and version are a success; every parse error is a usage error.
        return app.exit(e, out, err) == 0 ? ExitConfirmed : ExitUsage;
    }
    return o;
}

std::string ImageSizeProblem(const std::string& path, std::uint64_t size, bool pad) {
    const std::string start = std::string(Program) + ": \"" + path + "\" is ";
    const auto block = static_cast<std::uint64_t>(Protocol::BlockSize);
    if (size == 0)
        return start + "empty: there is nothing to flash";
    if (pad || size % block == 0)
        return {};
    const std::uint64_t blocks = BlocksOf(PaddedSize(size));
    const std::string hint = "\nhint: --pad fills its last block with 0xFF (erased flash) and "
                             "sends all " +
                             std::to_string(size) + " bytes, as " + std::to_string(blocks) +
                             (blocks == 1 ? " block of " : " blocks of ") + std::to_string(block) +
                             ".";
    if (BlocksOf(size) == 0)
        return start + std::to_string(size) + " bytes, less than one " + std::to_string(block) +
               "-byte block: none of it would be sent" + hint;
    return start + std::to_string(size) + " bytes, not a multiple of " + std::to_string(block) +
           ": its last " + std::to_string(size % block) + " bytes would not be sent" + hint;
}

std::string ImagePaddingNote(const std::string& path, std::uint64_t size) {
    const std::uint64_t padding = PaddedSize(size) - size;
    if (padding == 0)
        return {};
    return std::string(Program) + ": \"" + path + "\" is " + std::to_string(size) +
           " bytes: its last block is filled with " + std::to_string(padding) +
           " bytes of 0xFF (--pad), and " + std::to_string(PaddedSize(size)) + " bytes are sent";
}

namespace {

// A column of --list-ports stops widening here, so that one long text (a USB device's name)
// does not push every other line past 80 columns; a longer text only moves the rest of its line.
constexpr std::size_t WidestPortColumn = 32;

// The columns of a port's line: name, VID:PID, what it is (with its driver where it is not a USB
// device, whose numbers say more), serial number, USB interface, by-id path; "" where the port
// has no value.
std::vector<std::string> PortColumns(const TPortInfo& port) {
    std::string description = port.Description;
    if (!port.VendorId && port.Driver)
        description += (description.empty() ? "" : " ") + ("(" + *port.Driver + ")");
    std::string interface;
    if (port.InterfaceNumber) {
        constexpr const char* Digits = "0123456789abcdef";
        const int number = *port.InterfaceNumber;
        interface = {'i', 'f', Digits[(number >> 4) & 0xF], Digits[number & 0xF]};
    }
    const std::string serial = port.SerialNumber ? "serial " + *port.SerialNumber : "";
    return {port.Name, VidPidText(port), description, serial, interface, port.ById.value_or("")};
}

} // namespace

std::vector<std::string> PortListLines(const std::vector<TPortInfo>& ports) {
    std::vector<std::vector<std::string>> rows;
    for (const TPortInfo& port : ports)
        rows.push_back(PortColumns(port));
    // A column that is blank on every line is left out, so that a machine with only built-in
    // ports gets short lines.
    std::vector<std::size_t> widths;
    std::vector<std::size_t> shown;
    for (std::size_t column = 0; !rows.empty() && column < rows.front().size(); ++column) {
        std::size_t width = 0;
        for (const auto& row : rows)
            width = std::max(width, row[column].size());
        widths.push_back(std::min(width, WidestPortColumn));
        if (width > 0)
            shown.push_back(column);
    }
    std::vector<std::string> lines;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const std::size_t column = shown[i];
            line += i + 1 < shown.size() ? Pad(row[column], widths[column]) + "  " : row[column];
        }
        line.erase(line.find_last_not_of(' ') + 1);
        lines.push_back(std::move(line));
    }
    return lines;
}

int ListPorts(TOutput& output, bool json, std::ostream& out) {
    std::vector<TPortInfo> ports;
    try {
        ports = EnumComPorts();
    } catch (const EComPort& e) {
        output.Message(std::string(Program) + ": " +
                       PortFailureText(e.Operation(), e.Code(), std::string()));
        return ExitPortError;
    }
    if (json) {
        for (const TPortInfo& port : ports)
            out << PortInfoJson(port) << '\n';
        out << std::flush;
        return ExitConfirmed;
    }
    if (ports.empty()) {
        output.Message(std::string(Program) + ": this machine reports no serial ports");
        return ExitConfirmed;
    }
    for (const std::string& line : PortListLines(ports))
        output.Print(line);
    return ExitConfirmed;
}

// A port to flash: open when its device has announced itself on it already.
struct TFlashRun::TAnnounced {
    std::string Port;
    std::unique_ptr<TComPort> Open;
};

// What listening on a filter's ports came to.
struct TFlashRun::TListening {
    std::vector<TAnnounced> Announced;                     // the device announced itself
    std::vector<std::string> Listened;                     // the ports that could be opened
    std::vector<std::pair<std::string, EComPort>> Refused; // those that could not, and why
};

TFlashRun::TFlashRun(TFlashOptions options, TOutput& output, TRunEvents& events)
    : FOptions(std::move(options)), FOutput(output), FEvents(events) {
    FShared.BitsPerSecond = FOptions.BitsPerSecond;
    FShared.WaitSeconds = FOptions.WaitSeconds;
    FShared.Image = FOptions.Info ? std::string() : FOptions.Image;
    FShared.Pad = FOptions.Pad;
    FShared.Output = &FOutput;
    FShared.Events = &FEvents;
}

TFlashRun::~TFlashRun() = default;

void TFlashRun::RequestStop() noexcept {
    std::lock_guard lock(FMutex);
    if (FStation != nullptr) {
        FStation->RequestStop();
        return;
    }
    FStop = true;
    // A port that opens after this is abandoned at its first wait, which looks at FStop.
    for (TDeviceSession* session : FSessions)
        session->Abort();
    for (TAnnounceListener* listener : FListeners)
        listener->Abort();
}

int TFlashRun::Run() {
    if (!FOptions.Info) {
        // The same check as the upload's own, before any port is touched; the upload opens the
        // image again for itself.
        const TImageFile image = OpenImage(Utf8Path(FOptions.Image));
        if (!image.IsOpen()) {
            FOutput.Message(std::string(Program) + ": cannot read the image \"" + FOptions.Image +
                            "\": " + image.Problem);
            return ExitUsage;
        }
        // An upload that cannot put the whole image into the device is refused: scripts and
        // stations take a confirmed device for a flashed one.
        if (const std::string problem = ImageSizeProblem(FOptions.Image, image.Size, FOptions.Pad);
            !problem.empty()) {
            FOutput.Message(problem);
            return ExitUsage;
        }
        if (FOptions.Pad)
            if (const std::string note = ImagePaddingNote(FOptions.Image, image.Size);
                !note.empty())
                FOutput.Message(note);
        try {
            const std::uint64_t sent = FOptions.Pad ? PaddedSize(image.Size) : image.Size;
            FShared.ImageSummary = TImageSummary{FOptions.Image, sent, sent - image.Size,
                                                 Sha256OfFile(Utf8Path(FOptions.Image))};
        } catch (const std::system_error& e) {
            FOutput.Message(std::string(Program) + ": cannot read the image \"" + FOptions.Image +
                            "\": " + e.code().message());
            return ExitUsage;
        }
    }
    if (!FOptions.RecordFile.empty()) {
        // Refused before any port is touched: a run whose record cannot be kept is not started.
        try {
            FRecord = std::make_unique<TFlashRecord>(Utf8Path(FOptions.RecordFile));
        } catch (const std::system_error& e) {
            FOutput.Message(std::string(Program) + ": cannot append to the flash record \"" +
                            FOptions.RecordFile + "\": " + e.code().message());
            return ExitUsage;
        }
        FShared.Record = FRecord.get();
        FShared.Host = HostName();
    }

    int status = ExitConfirmed;
    if (FOptions.Station)
        status = RunStation();
    else if (std::any_of(FOptions.Ports.begin(), FOptions.Ports.end(),
                         [](const std::string& port) { return IsPortFilter(port); }))
        status = RunFiltered();
    else
        status = RunNamed();
    if (FShared.RecordFailed)
        status = std::max<int>(status, ExitRecordMissing);
    return status;
}

int TFlashRun::RunNamed() {
    std::vector<TAnnounced> ports;
    for (const std::string& port : FOptions.Ports)
        ports.push_back({port, nullptr});
    return FlashPorts(std::move(ports));
}

int TFlashRun::RunFiltered() {
    const std::vector<TPortChoice> choices = ParsePortChoices(FOptions.Ports);
    std::vector<TPortInfo> machine;
    try {
        machine = EnumComPorts();
    } catch (const EComPort& e) {
        FOutput.Message(std::string(Program) + ": " +
                        PortFailureText(e.Operation(), e.Code(), std::string()));
    }
    const TCandidates candidates = FindListeningPorts(choices, machine, SystemPathSearch());
    for (const auto& [path, why] : candidates.Skipped)
        Note(path, {"left aside: " + why, std::nullopt, {}});
    if (candidates.Ports.empty()) {
        std::string filters;
        for (const std::string& text : FOptions.Ports)
            filters += (filters.empty() ? "" : ", ") + text;
        FOutput.Message(std::string(Program) + ": no serial port is taken by " + filters +
                        "\nhint: kivo-flash --list-ports shows the serial ports of this machine.");
        FEvents.RunFinished(ExitPortError, 0, 0, {TNothingFlashed::NoPort, {}});
        return ExitPortError;
    }

    TListening listening = ListenForAnnouncements(candidates.Ports);
    std::vector<TAnnounced>& announced = listening.Announced;
    if (FStop) {
        FEvents.RunFinished(ExitInterrupted, 0, 0, {TNothingFlashed::Interrupted, {}});
        return ExitInterrupted;
    }
    if (listening.Listened.empty()) {
        // Not one port could be listened on: as with a port named, that is a port error, and
        // each says why (who holds it).
        for (const auto& [port, error] : listening.Refused) {
            const TPortErrorText text = DescribePortError(error, port);
            FOutput.Message(PortErrorMessage(port, text));
            FEvents.PortError(port, error, text);
        }
        FEvents.RunFinished(ExitPortError, 0, 0, {TNothingFlashed::NoPortFree, {}});
        return ExitPortError;
    }
    std::vector<std::string> announcedPorts;
    for (const TAnnounced& port : announced)
        announcedPorts.push_back(port.Port);
    if (announced.empty()) {
        FOutput.Message(std::string(Program) + ": no device announced itself");
        FOutput.Message(NoAnnouncementHint(listening.Listened, FOptions.WaitSeconds));
        FEvents.RunFinished(ExitFailed, 0, 0, {TNothingFlashed::NoAnnouncement, {}});
        return ExitFailed;
    }
    if (announced.size() > 1 && !FOptions.All) {
        std::string names;
        for (const std::string& port : announcedPorts)
            names += (names.empty() ? "" : ", ") + port;
        FOutput.Message(std::string(Program) + ": " + std::to_string(announced.size()) +
                        " devices announced themselves, on " + names +
                        "; none was flashed.\nhint: name the one to flash with --port, or give "
                        "--all to flash every one.");
        FEvents.RunFinished(ExitUsage, 0, 0, {TNothingFlashed::SeveralAnnounced, announcedPorts});
        return ExitUsage;
    }
    for (const TAnnounced& port : announced)
        FOutput.Message(std::string(Program) + ": " + port.Port +
                        ": a bootloader announced itself");
    return FlashPorts(std::move(announced));
}

TFlashRun::TListening
TFlashRun::ListenForAnnouncements(const std::vector<std::string>& candidates) {
    using TClock = TAnnounceListener::TClock;
    // After the first announcement, the others have this long to be heard: the bootloaders of
    // boards powered up together announce within moments of each other.
    constexpr auto Gathering = std::chrono::seconds(ReplyWaitSeconds);

    std::vector<std::unique_ptr<TAnnounceListener>> listeners;
    for (const std::string& port : candidates)
        listeners.push_back(std::make_unique<TAnnounceListener>(port, FOptions.BitsPerSecond));
    {
        std::lock_guard lock(FMutex);
        for (const auto& listener : listeners)
            FListeners.push_back(listener.get());
    }

    // Every port is opened first, so that the run knows whether it can listen at all.
    TListening result;
    std::vector<std::optional<EComPort>> refused(listeners.size());
    {
        std::vector<std::thread> opening;
        for (std::size_t i = 0; i < listeners.size(); ++i)
            opening.emplace_back([&, i] {
                try {
                    listeners[i]->Open();
                } catch (const EComPort& e) {
                    refused[i] = e;
                }
            });
        for (std::thread& thread : opening)
            thread.join();
    }
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        if (refused[i])
            result.Refused.emplace_back(listeners[i]->Port(), *refused[i]);
        else
            result.Listened.push_back(listeners[i]->Port());
    }
    const std::size_t opened = result.Listened.size();
    if (opened > 0) {
        for (const auto& [port, error] : result.Refused) {
            const TPortErrorText text = DescribePortError(error, port);
            const bool busy = error.Kind() == TPortErrorKind::Busy;
            Note(port, {busy ? "left alone: " +
                                   (text.Holder.empty() ? "another program holds it" : text.Holder)
                             : "left aside: " + text.Failure,
                        error.Kind(), text.Holder});
        }
    }
    if (opened == 0 || FStop) {
        std::lock_guard lock(FMutex);
        FListeners.clear();
        return result;
    }
    FOutput.Message(std::string(Program) + ": listening for a bootloader on " +
                    std::to_string(opened) + (opened == 1 ? " port" : " ports") + " for " +
                    std::to_string(FOptions.WaitSeconds) + " s");

    std::mutex mutex;
    std::condition_variable heard;
    std::vector<bool> announced(listeners.size(), false);
    std::optional<TClock::time_point> first;
    std::atomic<bool> enough{false};
    const auto until = TClock::now() + std::chrono::seconds(FOptions.WaitSeconds);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        if (refused[i])
            continue;
        threads.emplace_back([&, i] {
            TAnnounceListener& listener = *listeners[i];
            bool came = false;
            try {
                came = listener.Listen(until, enough);
            } catch (const EComPort& e) {
                if (!FStop)
                    Note(listener.Port(),
                         {"left aside: " + DescribePortError(e, listener.Port()).Failure,
                          e.Kind(),
                          {}});
            }
            std::lock_guard lock(mutex);
            announced[i] = came;
            if (came && !first)
                first = TClock::now();
            heard.notify_all();
        });
    }
    {
        std::unique_lock lock(mutex);
        while (!FStop && TClock::now() < until && !(first && TClock::now() >= *first + Gathering))
            heard.wait_for(lock, std::chrono::milliseconds(50));
    }
    enough = true;
    for (std::thread& thread : threads)
        thread.join();
    {
        std::lock_guard lock(FMutex);
        FListeners.clear();
    }
    for (std::size_t i = 0; i < listeners.size(); ++i)
        if (announced[i])
            result.Announced.push_back({listeners[i]->Port(), listeners[i]->TakePort()});
    return result;
}

int TFlashRun::FlashPorts(std::vector<TAnnounced> ports) {
    std::size_t width = 0;
    for (const TAnnounced& port : ports)
        width = std::max(width, port.Port.size());
    const bool prefixed = ports.size() > 1;
    std::vector<std::unique_ptr<TDeviceSession>> sessions;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const std::string& name = ports[i].Port;
        const std::string prefix = prefixed ? Pad("[" + name + "]", width + 3) : std::string();
        sessions.push_back(
            std::make_unique<TDeviceSession>(FShared, name, static_cast<int>(i), prefix));
        names.push_back(name);
    }
    {
        std::lock_guard lock(FMutex);
        for (const auto& session : sessions)
            FSessions.push_back(session.get());
    }
    FResults.assign(ports.size(), TDeviceResult{});
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ports.size(); ++i)
        threads.emplace_back([this, i, &sessions, &ports] {
            FResults[i] = sessions[i]->Run(std::move(ports[i].Open), {}, FStop);
        });
    for (std::thread& thread : threads)
        thread.join();
    {
        std::lock_guard lock(FMutex);
        FSessions.clear();
    }

    int status = ExitConfirmed, confirmed = 0;
    for (const TDeviceResult& result : FResults) {
        status = std::max(status, result.Status);
        confirmed += result.Status == ExitConfirmed;
    }
    if (FResults.size() > 1)
        PrintSummary(names);
    else if (FResults.size() == 1 && FResults[0].Status == ExitFailed)
        FOutput.Message(std::string(Program) + ": " +
                        (FOptions.Info ? "no device information" : "the upload failed") + " (" +
                        FResults[0].Text + ")");
    std::vector<std::string> unannounced;
    for (std::size_t i = 0; i < FResults.size(); ++i)
        if (FResults[i].End == TUploadEnd::NoAnnouncement)
            unannounced.push_back(names[i]);
    if (!unannounced.empty())
        FOutput.Message(NoAnnouncementHint(unannounced, FOptions.WaitSeconds));
    FEvents.RunFinished(status, confirmed, static_cast<int>(FResults.size()) - confirmed);
    return status;
}

int TFlashRun::RunStation() {
    TStationOptions options;
    options.Choices = ParsePortChoices(FOptions.Ports);
    options.BitsPerSecond = FOptions.BitsPerSecond;
    options.Reflash = FOptions.Reflash;
    // The devices' logs are not shown, their results are: one line each.
    TMessagesOutput quiet(FOutput);
    FShared.Output = &quiet;
    const auto runSession = [this](TAnnounceListener& listener,
                                   const std::function<bool(const TDeviceRecord&)>& wantsImage,
                                   const std::atomic<bool>& abort) {
        TDeviceSession session(FShared, listener.Port(), 0, "");
        const TDeviceResult result = session.Run(listener.TakePort(), wantsImage, abort);
        return TStationResult{result.Status, result.Outcome, result.End, result.Device,
                              result.Seconds};
    };
    TStation station(options, FOutput, FEvents, runSession, EnumComPorts, SystemPathSearch());
    {
        std::lock_guard lock(FMutex);
        FStation = &station;
    }
    std::string taken;
    for (const std::string& text : FOptions.Ports)
        taken += (taken.empty() ? "" : ", ") + text;
    FOutput.Message(std::string(Program) +
                    ": station: flashing every device that announces itself on the ports of " +
                    taken + "; Ctrl-C stops");
    const int status = station.Run();
    std::lock_guard lock(FMutex);
    FStation = nullptr;
    return status;
}

void TFlashRun::Note(const std::string& port, const TPortSkip& skip) {
    FOutput.Message(std::string(Program) + ": " + port + ": " + skip.Reason);
    FEvents.PortSkipped(port, skip);
}

void TFlashRun::PrintSummary(const std::vector<std::string>& ports) {
    FOutput.Print("");
    for (const std::string& line : SummaryLines(ports, FResults))
        FOutput.Print(line);
}

std::vector<std::string> SummaryLines(const std::vector<std::string>& ports,
                                      const std::vector<TDeviceResult>& results) {
    const std::string portTitle = "Port", resultTitle = "Result";
    std::size_t portWidth = portTitle.size(), resultWidth = resultTitle.size();
    for (std::size_t i = 0; i < ports.size() && i < results.size(); ++i) {
        portWidth = std::max(portWidth, ports[i].size());
        resultWidth = std::max(resultWidth, results[i].Text.size());
    }
    std::vector<std::string> lines{Pad(portTitle, portWidth + 2) +
                                   Pad(resultTitle, resultWidth + 2) + "     Bytes  Seconds"};
    for (std::size_t i = 0; i < ports.size() && i < results.size(); ++i) {
        char numbers[64];
        std::snprintf(numbers, sizeof numbers, "%10llu %8.1f",
                      static_cast<unsigned long long>(results[i].BytesSent), results[i].Seconds);
        lines.push_back(Pad(ports[i], portWidth + 2) + Pad(results[i].Text, resultWidth + 2) +
                        numbers);
    }
    return lines;
}
