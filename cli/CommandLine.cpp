#include "CommandLine.h"

#include "Messages.h"

#include "broker/Publisher.h"
#include "line/OneShot.h"
#include "line/Outcome.h"
#include "line/PortRules.h"
#include "link/Version.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace {

const char* const Usage = "Usage: kivo-flash --port PORT [OPTIONS] IMAGE\n"
                          "  or:  kivo-flash --port PORT [OPTIONS] --info\n"
                          "  or:  kivo-flash --port FILTER --station [OPTIONS] IMAGE\n"
                          "  or:  kivo-flash --recipe FILE [--check] [OPTIONS]\n"
                          "  or:  kivo-flash [OPTIONS] --write-recipe FILE IMAGE\n"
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
  5    a board was declined: it is not one the image is for (--hw, ...), or
       no serial number is left for it (--serials)
  130  interrupted (Ctrl-C or SIGTERM); the port and the image are released
With several devices, the worst (highest) status of all.

Boards (--hw, --boot, --id, --map): values and ranges in hexadecimal, as the
device's record shows them, joined by commas: --hw 03,04 --boot 21-2F. A board
that the image is not for is read and declined: it gets no image.

Stamps (--stamp SOURCE@OFFSET:ENCODING) write each board's own data into its
image as it is sent: its serial number (from --serials, kept in the --ledger),
its identifier, the flash time, and check values recomputed after them:
  --stamp serial@0x7FF8:le4 --stamp 'crc32(0-0x7FFB)@0x7FFC:le4'
  --serials 1000-1999 --ledger serials.jsonl
Sources: serial, device_id, time, crc32(FROM-TO), sum16(FROM-TO); encodings:
leN, beN (N bytes), decN, hexN (N ASCII digits). A number is never given twice.

Recipes: --recipe FILE runs the set-up that FILE locks (JSON: the image and its
SHA-256, the boards, the line, the ports, the record, the mode), and shows its
fingerprint; with --check it only shows what it would do. --write-recipe FILE
writes a command line's set-up as a recipe, with the image's SHA-256. An
option that the recipe sets cannot be given beside it.

Ports on serial device servers (ser2net, ...), named as serial libraries do:
  rfc2217://HOST:PORT  RFC 2217: the server's line is set as --baud says
  socket://HOST:PORT   raw TCP: the server's own line settings rule
--list-ports shows local ports only; give network ports by name.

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
  kivo-flash --port rfc2217://10.0.0.5:4001 firmware.kbf
  kivo-flash --port usb:0403:6001 --station --record flash.log firmware.kbf
  kivo-flash --port auto --station --serve 0.0.0.0:8080 firmware.kbf
  kivo-flash --port auto --station --record flash.log --mqtt mqtt://mq fw.kbf
  kivo-flash --fleet mqtt://mq --serve 0.0.0.0:8080
  kivo-flash --port auto --json firmware.kbf > events.jsonl
  kivo-flash --port auto --station --hw 03 --write-recipe r03.json fw.kbf
  kivo-flash --recipe r03.json --check)";

// The page's limits: clients at once, and KiB a client may fall behind by.
constexpr int FewestServeClients = 1, MostServeClients = 1024;
constexpr int SmallestServeBufferKiB = 16, LargestServeBufferKiB = 65536;
// How often a quiet page hears from the station, in seconds: often enough for a test's stall,
// and not so seldom that a stall goes unsaid for minutes.
constexpr double FewestHeartbeatSeconds = 0.1, MostHeartbeatSeconds = 60;

// The help's usage lines are the ones an empty command line shows, after the description.
class TFormatter final : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App* /*app*/, std::string /*name*/) const override {
        return std::string("\n") + Usage;
    }
};

using TRead = decltype(TOptionRow::Read);

// "low to high (default)", as the help shows an option's range and default.
std::string RangeText(long low, long high, long byDefault, const char* unit = "") {
    return std::to_string(low) + " to " + std::to_string(high) + unit + " (" +
           std::to_string(byDefault) + ")";
}

// A whole number from low to high into field. CLI11's own checks call a word "not in range", and
// read "010" as octal; this one says what is wrong and reads decimal.
template <typename TNumber> TRead WholeNumber(TNumber TFlashOptions::*field, long low, long high) {
    return [=](const std::string& text, TCommandLine& line) -> std::optional<std::string> {
        long value = 0;
        const char* end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), end, value);
        if (text.empty() || error == std::errc::invalid_argument || stop != end)
            return "\"" + text + "\" is not a number";
        if (error == std::errc::result_out_of_range || value < low || value > high)
            return text + " is out of range: from " + std::to_string(low) + " to " +
                   std::to_string(high);
        line.Options.*field = static_cast<TNumber>(value);
        return std::nullopt;
    };
}

// A number as the help writes it: 0.1, 60, 5.
std::string DecimalText(double value) {
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : std::to_string(value);
}

// Seconds from low to high, with a decimal point when needed ("0.5"), into field.
TRead Seconds(std::chrono::milliseconds TFlashOptions::*field, double low, double high) {
    return [=](const std::string& text, TCommandLine& line) -> std::optional<std::string> {
        double value = 0;
        const char* end = text.data() + text.size();
        const auto [stop, error] =
            std::from_chars(text.data(), end, value, std::chars_format::fixed);
        if (text.empty() || error == std::errc::invalid_argument || stop != end)
            return "\"" + text + "\" is not a number of seconds";
        if (error == std::errc::result_out_of_range || value < low || value > high)
            return text + " is out of range: from " + DecimalText(low) + " to " + DecimalText(high);
        line.Options.*field =
            std::chrono::round<std::chrono::milliseconds>(std::chrono::duration<double>(value));
        return std::nullopt;
    };
}

// A text as it stands into field.
template <typename TOwner> TRead Text(std::string TOwner::*field) {
    return [=](const std::string& text, TCommandLine& line) -> std::optional<std::string> {
        if constexpr (std::is_same_v<TOwner, TFlashOptions>)
            line.Options.*field = text;
        else
            line.*field = text;
        return std::nullopt;
    };
}

// A --port value: a port's name or a filter, each once.
std::optional<std::string> ReadPort(const std::string& text, TCommandLine& line) {
    TFlashOptions& o = line.Options;
    if (std::find(o.Ports.begin(), o.Ports.end(), text) != o.Ports.end())
        return text + " is given twice";
    auto choice = ParsePortChoice(text);
    if (const auto* problem = std::get_if<TPortChoiceProblem>(&choice))
        return PortChoiceProblemText(text, *problem);
    o.Ports.push_back(text);
    o.Choices.push_back(std::get<TPortChoice>(std::move(choice)));
    return std::nullopt;
}

std::optional<std::string> ReadServeAddress(const std::string& text, TCommandLine& line) {
    const TServeAddressParse address = ParseServeAddress(text);
    if (!address.Address)
        return address.Problem;
    line.Options.Serve = address.Address;
    return std::nullopt;
}

// A broker's URL, for --mqtt or (fleet) --fleet.
TRead ReadBrokerUrl(bool fleet) {
    return [=](const std::string& text, TCommandLine& line) -> std::optional<std::string> {
        auto url = ParseMqttUrl(text);
        if (const auto* problem = std::get_if<TMqttUrlProblem>(&url))
            return MqttUrlProblemText(text, *problem);
        if (std::get<TMqttUrl>(url).Tls && TlsLibrary().empty())
            return "mqtts:// needs TLS, which this build does not have: use mqtt:// where the "
                   "network is trusted";
        line.Options.Mqtt = std::get<TMqttUrl>(std::move(url));
        line.Options.Fleet = fleet;
        return std::nullopt;
    };
}

std::optional<std::string> ReadTopic(const std::string& text, TCommandLine& line) {
    if (const std::string problem = MqttTopicProblem(text); !problem.empty())
        return problem;
    line.Options.MqttTopic = text;
    return std::nullopt;
}

// The values and ranges that a board's field must be among.
TRead Criterion(TBoardField field) {
    return [=](const std::string& text, TCommandLine& line) -> std::optional<std::string> {
        auto ranges = ParseValueRanges(field, text);
        if (const auto* problem = std::get_if<TCriterionProblem>(&ranges))
            return CriterionProblemText(field, *problem);
        RangesOf(line.Options.Criteria, field) = std::get<TValueRanges>(std::move(ranges));
        return std::nullopt;
    };
}

// The bits of the options byte that must be set, or clear; whether both can hold is checked once
// a recipe's are there too (CheckSetUp).
TRead OptionBits(std::uint8_t TOptionBits::*bits) {
    return [=](const std::string& text, TCommandLine& line) -> std::optional<std::string> {
        const auto parsed = ParseOptionBits(text);
        if (const auto* problem = std::get_if<TCriterionProblem>(&parsed))
            return CriterionProblemText(TBoardField::Options, *problem);
        line.Options.Criteria.Options.*bits = std::get<std::uint8_t>(parsed);
        return std::nullopt;
    };
}

// A --stamp value: a stamp read and checked on its own; its place in the image is checked with
// the image (CheckImage).
std::optional<std::string> ReadStamp(const std::string& text, TCommandLine& line) {
    auto stamp = ParseStamp(text);
    if (const auto* problem = std::get_if<TStampProblem>(&stamp))
        return "\"" + text + "\": " + StampProblemText(*problem);
    line.Options.Stamps.push_back(std::get<TStamp>(stamp));
    line.Options.StampTexts.push_back(text);
    return std::nullopt;
}

std::optional<std::string> ReadSerials(const std::string& text, TCommandLine& line) {
    auto range = ParseSerialRange(text);
    if (const auto* problem = std::get_if<TSerialsProblem>(&range))
        return "\"" + text + "\": " + SerialsProblemText(*problem);
    line.Options.Serials = std::get<TSerialRange>(range);
    return std::nullopt;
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

std::string TOptionRow::Name() const {
    return Names.substr(Names.rfind(',') + 1);
}

// How to add an option: its field in TFlashOptions, and a row below where its help should show
// it. A flag names its field (Flag); an option with a value reads its text with Read: WholeNumber
// with named limits, Text, or a function of its own that says what is wrong with a value in words
// that follow "--name: ". A value given twice is refused unless Repeats says otherwise. Each value
// is read on its own here; a rule on how it goes with other options is a few lines in CheckSetUp
// (OptionChecks.cpp), with a row in OptionChecksTest. A setting that a recipe holds too is also
// refused beside it and taken from it in TakeRecipe (RecipeOptions.cpp), and written by
// RecipeOfOptions (RecipeCommands.cpp). ParseRefusalTest holds every new single-valued option to
// "given twice" by itself.
const std::vector<TOptionRow>& OptionRows() {
    static const std::vector<TOptionRow> rows{
        {.Names = "-p,--port",
         .Value = "PORT",
         .Help = "the device's serial port: a name under /dev (ttyUSB0), a\n"
                 "path, COM3 on Windows, or a port on a serial device\n"
                 "server (below); or a FILTER (below); several --port\n"
                 "options flash several devices in parallel",
         .Read = ReadPort,
         .Repeats = true},
        {.Names = "-b,--baud",
         .Value = "RATE",
         .Help = "bit rate of the line, " +
                 RangeText(LowestBitsPerSecond, HighestBitsPerSecond, DefaultBitsPerSecond),
         .Read =
             WholeNumber(&TFlashOptions::BitsPerSecond, LowestBitsPerSecond, HighestBitsPerSecond)},
        {.Names = "-w,--wait",
         .Value = "SECONDS",
         .Help = "how long to wait for the bootloader to announce itself,\n" +
                 RangeText(ShortestWaitSeconds, LongestWaitSeconds, AnnounceWaitSeconds) +
                 "; longer for one that is started by hand",
         .Read = WholeNumber(&TFlashOptions::WaitSeconds, ShortestWaitSeconds, LongestWaitSeconds)},
        {.Names = "-i,--info",
         .Help = "only shake hands and show the device information record",
         .Flag = &TFlashOptions::Info},
        {.Names = "--pad",
         .Help = "fill the image's last block with 0xFF (erased flash)\n"
                 "when its size is not a multiple of 64; without it, such\n"
                 "an image is refused",
         .Flag = &TFlashOptions::Pad},
        {.Names = "-a,--all",
         .Help = "with a filter: flash every device that announces itself,\n"
                 "not only one",
         .Flag = &TFlashOptions::All},
        {.Names = "-s,--station",
         .Help = "a flashing station until Ctrl-C: flash each device that\n"
                 "announces itself on the ports --port takes, once",
         .Flag = &TFlashOptions::Station},
        {.Names = "--reflash",
         .Help = "with --station: flash a device again though it was\n"
                 "confirmed earlier in the run",
         .Flag = &TFlashOptions::Reflash},
        {.Names = "--retries",
         .Value = "N",
         .Help = "try a failed upload again N times, 0 to " + std::to_string(MostRetries) +
                 ": a station\nat the board's next announcements, then sets it aside\n(" +
                 std::to_string(TPortRulesOptions{}.Retries) + "); a one-shot run at once (" +
                 std::to_string(TOneShotOptions{}.Retries) + ")",
         .Read = WholeNumber(&TFlashOptions::Retries, 0, MostRetries)},
        {.Names = "-j,--json",
         .Help = "events for scripts on standard output, one JSON object a\n"
                 "line; people's output goes to standard error",
         .Flag = &TFlashOptions::Json},
        {.Names = "-r,--record",
         .Value = "FILE",
         .Help = "append a JSON line per device to FILE: when, which host\n"
                 "and port, device, image and SHA-256, how it ended",
         .Read = Text(&TFlashOptions::RecordFile)},
        {.Names = "--serve",
         .Value = "[ADDR:]PORT",
         .Help = "with --station: serve the station's page and a read API\n"
                 "over HTTP on PORT of " +
                 TServeAddress{}.Host + ", or of the address ADDR",
         .Read = ReadServeAddress},
        {.Names = "--serve-clients",
         .Value = "N",
         .Help = "with --serve: clients at once, " +
                 RangeText(FewestServeClients, MostServeClients, TFlashOptions{}.ServeClients),
         .Read = WholeNumber(&TFlashOptions::ServeClients, FewestServeClients, MostServeClients)},
        {.Names = "--serve-buffer",
         .Value = "KIB",
         .Help = "with --serve: how far behind the events a client may\n"
                 "fall before it is dropped, " +
                 RangeText(SmallestServeBufferKiB, LargestServeBufferKiB,
                           TFlashOptions{}.ServeBufferKiB, " KiB"),
         .Read = WholeNumber(&TFlashOptions::ServeBufferKiB, SmallestServeBufferKiB,
                             LargestServeBufferKiB)},
        {.Names = "--serve-heartbeat",
         .Value = "SECONDS",
         .Help =
             "with --serve: how often a quiet page hears from the\n"
             "station, " +
             DecimalText(FewestHeartbeatSeconds) + " to " + DecimalText(MostHeartbeatSeconds) +
             " seconds (" +
             DecimalText(std::chrono::duration<double>(TFlashOptions{}.ServeHeartbeat).count()) +
             "); the page says it is\nnot answering after three missed",
         .Read =
             Seconds(&TFlashOptions::ServeHeartbeat, FewestHeartbeatSeconds, MostHeartbeatSeconds)},
        {.Names = "--mqtt",
         .Value = "URL",
         .Help = "with --station: publish its status, state and record\n"
                 "lines to the broker URL: mqtt://HOST[:PORT], mqtts://...",
         .Read = ReadBrokerUrl(false)},
        {.Names = "--fleet",
         .Value = "URL",
         .Help = "with --serve: a page of every station on the broker\n"
                 "URL, instead of a station; touches no port",
         .Read = ReadBrokerUrl(true)},
        {.Names = "--mqtt-topic",
         .Value = "TOPIC",
         .Help = "the station's topic (" + std::string(DefaultTopicPrefix) +
                 "/HOST); with --fleet, the\nstations' prefix (" + DefaultTopicPrefix + ")",
         .Read = ReadTopic},
        {.Names = "--mqtt-events",
         .Help = "with --mqtt: the --json events on TOPIC/events",
         .Flag = &TFlashOptions::MqttEvents},
        {.Names = "--mqtt-credentials",
         .Value = "FILE",
         .Help = "the broker's login: FILE's first line is\nUSER:PASSWORD (else " +
                 std::string(MqttUserVariable) + ", " + MqttPasswordVariable + ")",
         .Read = Text(&TFlashOptions::MqttCredentials)},
        {.Names = "--mqtt-ca",
         .Value = "FILE",
         .Help = "with mqtts://: the certificates (PEM) the broker's is\n"
                 "checked against; the system's without it",
         .Read = Text(&TFlashOptions::MqttCa)},
        {.Names = "--hw",
         .Value = "LIST",
         .Help = "flash only boards of these hardware versions: values\n"
                 "and ranges in hexadecimal, as --hw 03,04; any other\n"
                 "board is read and declined",
         .Read = Criterion(TBoardField::HardwareVersion)},
        {.Names = "--boot",
         .Value = "LIST",
         .Help = "likewise, boot versions: --boot 21-2F",
         .Read = Criterion(TBoardField::BootVersion)},
        {.Names = "--id",
         .Value = "LIST",
         .Help = "likewise, identifiers: --id 12340000-1234FFFF",
         .Read = Criterion(TBoardField::Identifier)},
        {.Names = "--map",
         .Value = "LIST",
         .Help = "likewise, MAP sensors' codes: --map 01,02",
         .Read = Criterion(TBoardField::MapSensor)},
        {.Names = "--options-set",
         .Value = "BITS",
         .Help = "flash only boards whose options byte has these bits\n"
                 "set, in hexadecimal: --options-set 02",
         .Read = OptionBits(&TOptionBits::Set)},
        {.Names = "--options-clear",
         .Value = "BITS",
         .Help = "likewise, bits clear: --options-clear 01",
         .Read = OptionBits(&TOptionBits::Clear)},
        {.Names = "--stamp",
         .Value = "STAMP",
         .Help = "write SOURCE into each board's image at OFFSET as\n"
                 "ENCODING (below); several --stamp options write several",
         .Read = ReadStamp,
         .Repeats = true},
        {.Names = "--serials",
         .Value = "RANGE",
         .Help = "the serial numbers of --stamp serial: FIRST-LAST[/STEP]",
         .Read = ReadSerials},
        {.Names = "--ledger",
         .Value = "FILE",
         .Help = "with --serials: the ledger FILE that keeps every number\n"
                 "given (JSON Lines), created when missing",
         .Read = Text(&TFlashOptions::LedgerFile)},
        {.Names = "--recipe",
         .Value = "FILE",
         .Help = "run the set-up that the recipe FILE locks (below)",
         .Read = Text(&TCommandLine::RecipeFile)},
        {.Names = "--check",
         .Help = "with --recipe: check it and its image, show its\n"
                 "fingerprint and what it would do, touch no port",
         .Flag = &TFlashOptions::Check},
        {.Names = "--write-recipe",
         .Value = "FILE",
         .Help = "write this command line's set-up into the recipe\n"
                 "FILE, with the image's SHA-256; touch no port",
         .Read = Text(&TFlashOptions::WriteRecipe)},
        {.Names = "--name",
         .Value = "NAME",
         .Help = "with --write-recipe: the recipe's name (FILE's own)",
         .Read = Text(&TFlashOptions::RecipeName)},
        {.Names = "-l,--list-ports",
         .Help = "list this machine's serial ports",
         .Flag = &TFlashOptions::ListPorts},
        {.Names = "IMAGE",
         .Help = "the firmware image (*.kbf) to upload",
         .Read = Text(&TFlashOptions::Image)},
    };
    return rows;
}

TWebOptions PageOptionsOf(const TFlashOptions& options) {
    TWebOptions web;
    web.Address = *options.Serve;
    web.MaxClients = options.ServeClients;
    web.ClientBuffer = static_cast<std::size_t>(options.ServeBufferKiB) * 1024;
    web.EventBytes = std::max(web.EventBytes, 2 * web.ClientBuffer);
    web.Heartbeat = options.ServeHeartbeat;
    return web;
}

bool TCommandLine::Gives(std::string_view option) const {
    const std::vector<TOptionRow>& rows = OptionRows();
    if (std::none_of(rows.begin(), rows.end(),
                     [&](const TOptionRow& row) { return row.Name() == option; }))
        throw std::invalid_argument("no option is named " + std::string(option));
    return std::find(Given.begin(), Given.end(), option) != Given.end();
}

TRefusal UsageError(const std::string& option, const std::string& words) {
    return {TRefusal::Usage, std::string(Program) + ": " + option + ": " + words};
}

TRefusal Required(const std::string& what) {
    return {TRefusal::Usage, std::string(Program) + ": " + what + " is required"};
}

std::variant<TCommandLine, int> ParseCommandLine(int argc, const char* const* argv,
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

    TCommandLine line;
    std::vector<std::pair<const TOptionRow*, CLI::Option*>> declared;
    for (const TOptionRow& row : OptionRows()) {
        CLI::Option* option = nullptr;
        if (row.Flag != nullptr) {
            option = app.add_flag(row.Names, line.Options.*row.Flag, row.Help);
        } else {
            // CLI11 hands every value over at once, after the whole line is parsed; each is read
            // in the table's order, and the first fault is the one told.
            const std::string name = row.Name();
            option = app.add_option(
                row.Names,
                [&row, &line, name](const CLI::results_t& values) {
                    if (values.size() > 1 && !row.Repeats)
                        throw CLI::ValidationError(
                            name, "given twice: the second would replace the first");
                    for (const std::string& value : values)
                        if (const std::optional<std::string> problem = row.Read(value, line))
                            throw CLI::ValidationError(name, *problem);
                    return true;
                },
                row.Help);
            if (row.Value.empty()) {
                option->option_text(" "); // the image: its help needs no value's name
            } else {
                option->type_name(row.Value)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
                if (row.Repeats)
                    option->expected(1, -1)->allow_extra_args(false); // one value per --port
            }
        }
        declared.emplace_back(&row, option);
    }

    if (argc <= 1) {
        err << Usage << MoreHelp << "\n";
        return ExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version are a success; every parse error is a usage error.
        return app.exit(e, out, err) == 0 ? ExitConfirmed : ExitUsage;
    }
    for (const auto& [row, option] : declared)
        if (option->count() > 0)
            line.Given.push_back(row->Name());
    return line;
}
