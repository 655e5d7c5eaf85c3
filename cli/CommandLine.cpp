#include "CommandLine.h"

#include "BrokerOptions.h"
#include "Messages.h"

#include "line/Outcome.h"
#include "link/Version.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <set>

namespace {

constexpr const char* MoreHelp = "Run 'kivo-flash --help' for more.";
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
  5    a board was declined: it is not one the image is for (--hw, ...)
  130  interrupted (Ctrl-C or SIGTERM); the port and the image are released
With several devices, the worst (highest) status of all.

Boards (--hw, --boot, --id, --map): values and ranges in hexadecimal, as the
device's record shows them, joined by commas: --hw 03,04 --boot 21-2F. A board
that the image is not for is read and declined: it gets no image.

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
  kivo-flash --fleet mqtt://broker --serve 0.0.0.0:8080
  kivo-flash --port auto --json firmware.kbf > events.jsonl
  kivo-flash --port auto --station --hw 03 --write-recipe r03.json fw.kbf
  kivo-flash --recipe r03.json --check)";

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

// A recipe that cannot be run: its message says everything.
struct TRecipeRefused {
    std::string Message;
};

// A criteria option: the field it requires (the option bits' set or clear ones), and its text.
struct TCriterionOption {
    TBoardField Field = TBoardField::Identifier;
    bool Clear = false; // --options-clear
    std::string Text{};
    CLI::Option* Option = nullptr;
};

std::uint8_t& BitsOf(TBoardCriteria& criteria, const TCriterionOption& option) {
    return option.Clear ? criteria.Options.Clear : criteria.Options.Set;
}

// Whether criteria require what option does.
bool Requires(const TBoardCriteria& criteria, const TCriterionOption& option) {
    if (option.Field == TBoardField::Options)
        return (option.Clear ? criteria.Options.Clear : criteria.Options.Set) != 0;
    return !RangesOf(criteria, option.Field).empty();
}

// The criteria options given, read into criteria beside what a recipe put there.
void ReadCriteria(const std::vector<TCriterionOption>& options, TBoardCriteria& criteria) {
    for (const TCriterionOption& option : options) {
        if (option.Option->count() == 0)
            continue;
        const std::string name = option.Option->get_name();
        const auto refuse = [&](const TCriterionProblem& problem) {
            throw CLI::ValidationError(name, CriterionProblemText(option.Field, problem));
        };
        if (option.Field == TBoardField::Options) {
            const auto bits = ParseOptionBits(option.Text);
            if (const auto* problem = std::get_if<TCriterionProblem>(&bits))
                refuse(*problem);
            BitsOf(criteria, option) = std::get<std::uint8_t>(bits);
            if (const auto problem = OptionBitsProblem(criteria.Options))
                refuse(*problem);
        } else {
            auto ranges = ParseValueRanges(option.Field, option.Text);
            if (const auto* problem = std::get_if<TCriterionProblem>(&ranges))
                refuse(*problem);
            RangesOf(criteria, option.Field) = std::get<TValueRanges>(std::move(ranges));
        }
    }
}

// What --port takes, for a message about a value it does not.
constexpr const char* AcceptedForms =
    "give a port (ttyUSB0, /dev/ttyACM0, COM3, rfc2217://HOST:PORT, socket://HOST:PORT) or a "
    "filter (auto, usb:VID[:PID], by-id:PATTERN, glob:PATTERN)";

// What is wrong with the --port value text, in kivo-flash's words.
std::string PortChoiceProblemText(const std::string& text, const TPortChoiceProblem& problem) {
    const std::string value = "\"" + text + "\": ";
    switch (problem.What) {
    case TPortChoiceProblem::Empty:
        return std::string("a port cannot be empty: ") + AcceptedForms;
    case TPortChoiceProblem::UnknownScheme:
        return value + "\"" + problem.Scheme +
               ":\" is no kind of port that kivo-flash knows: " + AcceptedForms +
               " (a path with a colon in it: ./NAME)";
    case TPortChoiceProblem::BadUsbIds:
        return value + "give the USB vendor, and maybe the product, as hexadecimal numbers: " +
               "usb:0403 or usb:0403:6001";
    case TPortChoiceProblem::EmptyPattern:
        return value + "a pattern must follow";
    case TPortChoiceProblem::MalformedNetworkName:
        return value + problem.NetworkProblem;
    }
    return value + AcceptedForms;
}

} // namespace

std::variant<TFlashOptions, int> ParseCommandLine(int argc, const char* const* argv,
                                                  std::ostream& out, std::ostream& err,
                                                  const TEnvironment& environment) {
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
                                "path, COM3 on Windows, or a port on a serial device\n"
                                "server (below); or a FILTER (below); several --port\n"
                                "options flash several devices in parallel")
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
    std::string serve;
    auto* serveOption = app.add_option("--serve", serve,
                                       "with --station: serve the station's page and a read API\n"
                                       "over HTTP on PORT of 127.0.0.1, or of the address ADDR")
                            ->type_name("[ADDR:]PORT");
    auto* serveClients = app.add_option("--serve-clients", o.ServeClients,
                                        "with --serve: clients at once, 1 to 1024 (64)")
                             ->type_name("N")
                             ->transform(WholeNumber(1, 1024));
    auto* serveBuffer = app.add_option("--serve-buffer", o.ServeBufferKiB,
                                       "with --serve: how far behind the events a client may\n"
                                       "fall before it is dropped, 16 to 65536 KiB (256)")
                            ->type_name("KIB")
                            ->transform(WholeNumber(16, 65536));
    std::string mqtt, fleet, credentials;
    auto* mqttOption = app.add_option("--mqtt", mqtt,
                                      "with --station: publish its status, state and record\n"
                                      "lines to the broker URL: mqtt://HOST[:PORT], mqtts://...")
                           ->type_name("URL");
    auto* fleetOption = app.add_option("--fleet", fleet,
                                       "with --serve: a page of every station on the broker\n"
                                       "URL, instead of a station; touches no port")
                            ->type_name("URL");
    auto* mqttTopic = app.add_option("--mqtt-topic", o.MqttTopic,
                                     "the station's topic (kivo/HOST); with --fleet, the\n"
                                     "stations' prefix (kivo)")
                          ->type_name("TOPIC");
    auto* mqttEvents = app.add_flag("--mqtt-events", o.MqttEvents,
                                    "with --mqtt: the --json events on TOPIC/events");
    auto* mqttCredentials =
        app.add_option("--mqtt-credentials", credentials,
                       "the broker's login: FILE's first line is\n"
                       "USER:PASSWORD (else KIVO_MQTT_USER, KIVO_MQTT_PASSWORD)")
            ->type_name("FILE");
    auto* mqttCa = app.add_option("--mqtt-ca", o.MqttCa,
                                  "with mqtts://: the certificates (PEM) the broker's is\n"
                                  "checked against; the system's without it")
                       ->type_name("FILE");
    const std::vector<CLI::Option*> brokerOptions{mqttOption, fleetOption,     mqttTopic,
                                                  mqttEvents, mqttCredentials, mqttCa};
    // The broker's URL and login, read into the options (--mqtt's, or --fleet's).
    const auto readBroker = [&](const char* option, const std::string& text) {
        auto url = ParseMqttUrl(text);
        if (const auto* problem = std::get_if<TMqttUrlProblem>(&url))
            throw CLI::ValidationError(option, MqttUrlProblemText(text, *problem));
        o.Mqtt = std::get<TMqttUrl>(url);
        if (o.Mqtt->Tls && TlsLibrary().empty())
            throw CLI::ValidationError(option, "mqtts:// needs TLS, which this build does not "
                                               "have: use mqtt:// where the network is trusted");
        auto login = ReadBrokerLogin(o.Mqtt->UserName, credentials, environment);
        if (const auto* problem = std::get_if<std::string>(&login))
            throw CLI::ValidationError("--mqtt-credentials", *problem);
        o.MqttUser = std::get<TBrokerLogin>(login).User;
        o.MqttPassword = std::get<TBrokerLogin>(login).Password;
        if (mqttTopic->count() > 0)
            if (const std::string problem = MqttTopicProblem(o.MqttTopic); !problem.empty())
                throw CLI::ValidationError("--mqtt-topic", problem);
    };
    // Fixed in size before the options take their texts' places.
    std::vector<TCriterionOption> criteria{
        {TBoardField::HardwareVersion}, {TBoardField::BootVersion}, {TBoardField::Identifier},
        {TBoardField::MapSensor},       {TBoardField::Options},     {TBoardField::Options, true}};
    criteria[0].Option = app.add_option("--hw", criteria[0].Text,
                                        "flash only boards of these hardware versions: values\n"
                                        "and ranges in hexadecimal, as --hw 03,04; any other\n"
                                        "board is read and declined")
                             ->type_name("LIST");
    criteria[1].Option =
        app.add_option("--boot", criteria[1].Text, "likewise, boot versions: --boot 21-2F")
            ->type_name("LIST");
    criteria[2].Option =
        app.add_option("--id", criteria[2].Text, "likewise, identifiers: --id 12340000-1234FFFF")
            ->type_name("LIST");
    criteria[3].Option =
        app.add_option("--map", criteria[3].Text, "likewise, MAP sensors' codes: --map 01,02")
            ->type_name("LIST");
    criteria[4].Option = app.add_option("--options-set", criteria[4].Text,
                                        "flash only boards whose options byte has these bits\n"
                                        "set, in hexadecimal: --options-set 02")
                             ->type_name("BITS");
    criteria[5].Option = app.add_option("--options-clear", criteria[5].Text,
                                        "likewise, bits clear: --options-clear 01")
                             ->type_name("BITS");
    std::string recipeFile;
    auto* recipe =
        app.add_option("--recipe", recipeFile, "run the set-up that the recipe FILE locks (below)")
            ->type_name("FILE");
    auto* check = app.add_flag("--check", o.Check,
                               "with --recipe: check it and its image, show its\n"
                               "fingerprint and what it would do, touch no port");
    auto* writeRecipe = app.add_option("--write-recipe", o.WriteRecipe,
                                       "write this command line's set-up into the recipe\n"
                                       "FILE, with the image's SHA-256; touch no port")
                            ->type_name("FILE");
    auto* name = app.add_option("--name", o.RecipeName,
                                "with --write-recipe: the recipe's name (FILE's own)")
                     ->type_name("NAME");
    app.add_flag("-l,--list-ports", o.ListPorts, "list this machine's serial ports");
    auto* image =
        app.add_option("IMAGE", o.Image, "the firmware image (*.kbf) to upload")->option_text(" ");

    if (argc <= 1) {
        err << Usage << MoreHelp << "\n";
        return ExitUsage;
    }
    try {
        app.parse(argc, argv);
        if (o.ListPorts) {
            std::vector<const CLI::Option*> others{
                port,   baud,   wait,  info,        pad,  all,         station,      reflash,
                record, recipe, check, writeRecipe, name, serveOption, serveClients, serveBuffer};
            for (const TCriterionOption& option : criteria)
                others.push_back(option.Option);
            others.insert(others.end(), brokerOptions.begin(), brokerOptions.end());
            for (const CLI::Option* other : others)
                if (other->count() > 0)
                    throw CLI::ValidationError("--list-ports", "takes no " + other->get_name());
            if (!o.Image.empty())
                throw CLI::ValidationError("--list-ports", "takes no IMAGE");
        } else if (fleetOption->count() > 0) {
            // The line's page reads the broker alone.
            std::vector<const CLI::Option*> others{
                port,   baud,   wait,  info,        pad,  all,        station,   reflash,
                record, recipe, check, writeRecipe, name, mqttOption, mqttEvents};
            for (const TCriterionOption& option : criteria)
                others.push_back(option.Option);
            for (const CLI::Option* other : others)
                if (other->count() > 0)
                    throw CLI::ValidationError("--fleet", "takes no " + other->get_name());
            if (!o.Image.empty())
                throw CLI::ValidationError("--fleet", "takes no IMAGE: it flashes nothing");
            if (serveOption->count() == 0)
                throw CLI::ValidationError("--fleet", "goes with --serve [ADDR:]PORT, where the "
                                                      "line's page is served");
            const TServeAddressParse address = ParseServeAddress(serve);
            if (!address.Address)
                throw CLI::ValidationError("--serve", address.Problem);
            o.Serve = address.Address;
            readBroker("--fleet", fleet);
            o.Fleet = true;
            if (o.MqttTopic.empty())
                o.MqttTopic = "kivo";
        } else {
            const bool writing = writeRecipe->count() > 0;
            if (writing && o.WriteRecipe.empty())
                throw CLI::ValidationError("--write-recipe", "needs a file to write");
            if (recipe->count() > 0) {
                if (writing)
                    throw CLI::ValidationError("--write-recipe",
                                               "writes a command line's set-up, not a recipe's");
                auto read = ReadRecipe(Utf8Path(recipeFile));
                if (const auto* problem = std::get_if<TRecipeProblem>(&read))
                    throw TRecipeRefused{RecipeProblemMessage(recipeFile, *problem)};
                TRecipeFile& file = std::get<TRecipeFile>(read);
                const TRecipe& r = file.Checked.Recipe;
                // A recipe is not silently overridden: what it sets is given there only.
                const auto refuse = [&](const CLI::Option* option, bool sets,
                                        const std::string& key) {
                    if (sets && option->count() > 0)
                        throw CLI::ValidationError(option->get_name(),
                                                   "the recipe " + recipeFile + " sets \"" + key +
                                                       "\"; a recipe is not overridden");
                };
                refuse(image, true, "image");
                refuse(info, true, "image");
                refuse(port, r.Ports.has_value(), "ports");
                refuse(baud, r.BitsPerSecond.has_value(), "baud");
                refuse(wait, r.WaitSeconds.has_value(), "wait");
                refuse(pad, r.Pad.has_value(), "pad");
                refuse(record, r.Record.has_value(), "record");
                refuse(station, r.Station.has_value(), "mode");
                for (const TCriterionOption& option : criteria)
                    refuse(option.Option, Requires(r.Board, option),
                           "board." + std::string(BoardFieldName(option.Field)) +
                               (option.Field != TBoardField::Options ? ""
                                : option.Clear                       ? ".clear"
                                                                     : ".set"));
                o.Image = file.Image;
                o.Ports = r.Ports.value_or(o.Ports);
                o.BitsPerSecond = r.BitsPerSecond.value_or(o.BitsPerSecond);
                o.WaitSeconds = r.WaitSeconds.value_or(o.WaitSeconds);
                o.Pad = r.Pad.value_or(o.Pad);
                o.RecordFile = file.Record.value_or(o.RecordFile);
                o.Station = r.Station.value_or(o.Station);
                o.Criteria = r.Board;
                o.Recipe = std::move(file);
            } else if (o.Check) {
                throw CLI::ValidationError("--check", "goes with --recipe");
            }
            if (name->count() > 0 && !writing)
                throw CLI::ValidationError("--name", "goes with --write-recipe");
            if (name->count() > 0 && o.RecipeName.empty())
                throw CLI::ValidationError("--name", "cannot be empty");
            // What a recipe does not hold is not left out of one without a word.
            for (const CLI::Option* unheld :
                 {all, reflash, serveOption, serveClients, serveBuffer, mqttOption, mqttTopic,
                  mqttEvents, mqttCredentials, mqttCa})
                if (writing && unheld->count() > 0)
                    throw CLI::ValidationError(unheld->get_name(),
                                               "a recipe does not hold it: give it beside "
                                               "--recipe when it runs");
            ReadCriteria(criteria, o.Criteria);
            // A recipe may leave its ports to each station's command line; --check shows so.
            if (o.Ports.empty() && !writing && !o.Check)
                throw CLI::RequiredError("--port");
            if (o.Info && !o.Image.empty())
                throw CLI::ValidationError("--info", "takes no IMAGE");
            if (o.Info && o.Pad)
                throw CLI::ValidationError("--pad", "goes with an IMAGE, not --info");
            if (!o.Info && o.Image.empty())
                throw CLI::RequiredError("IMAGE (or --info)");
            // Each value is read once, here: the run takes the choices as they come out.
            std::set<std::string> seen;
            bool filtered = false;
            const bool recipePorts = o.Recipe && o.Recipe->Checked.Recipe.Ports;
            for (const std::string& name : o.Ports) {
                if (!seen.insert(name).second)
                    throw CLI::ValidationError("--port", name + " is given twice");
                auto choice = ParsePortChoice(name);
                if (const auto* problem = std::get_if<TPortChoiceProblem>(&choice)) {
                    const std::string words = PortChoiceProblemText(name, *problem);
                    if (recipePorts)
                        throw TRecipeRefused{std::string(Program) + ": " + recipeFile + ": ports[" +
                                             std::to_string(seen.size() - 1) + "]: " + words};
                    throw CLI::ValidationError("--port", words);
                }
                o.Choices.push_back(std::get<TPortChoice>(std::move(choice)));
                filtered = filtered || o.Choices.back().IsFilter();
            }
            if (o.Station && o.Info)
                throw CLI::ValidationError("--station", "takes an IMAGE, not --info");
            if (o.All && (o.Station || !filtered))
                throw CLI::ValidationError("--all", "goes with a filter (auto, usb:, by-id:, "
                                                    "glob:), and not with --station");
            if (o.Reflash && !o.Station)
                throw CLI::ValidationError("--reflash", "goes with --station");
            if (serveOption->count() > 0) {
                if (!o.Station)
                    throw CLI::ValidationError("--serve", "goes with --station");
                const TServeAddressParse address = ParseServeAddress(serve);
                if (!address.Address)
                    throw CLI::ValidationError("--serve", address.Problem);
                o.Serve = address.Address;
            }
            for (const CLI::Option* option : {serveClients, serveBuffer})
                if (option->count() > 0 && !o.Serve)
                    throw CLI::ValidationError(option->get_name(), "goes with --serve");
            if (mqttOption->count() > 0) {
                if (!o.Station)
                    throw CLI::ValidationError("--mqtt", "goes with --station");
                readBroker("--mqtt", mqtt);
            }
            for (const CLI::Option* option : {mqttTopic, mqttEvents, mqttCredentials, mqttCa})
                if (option->count() > 0 && !o.Mqtt)
                    throw CLI::ValidationError(option->get_name(), "goes with --mqtt or --fleet");
            if (o.Info && !o.Criteria.Empty())
                for (const TCriterionOption& option : criteria)
                    if (option.Option->count() > 0)
                        throw CLI::ValidationError(option.Option->get_name(),
                                                   "goes with an IMAGE, not --info");
            if (writing && o.Info)
                throw CLI::ValidationError("--write-recipe", "takes an IMAGE, not --info");
        }
    } catch (const CLI::ParseError& e) {
        // Help and version are a success; every parse error is a usage error.
        return app.exit(e, out, err) == 0 ? ExitConfirmed : ExitUsage;
    } catch (const TRecipeRefused& refused) {
        err << refused.Message << "\n";
        return ExitUsage;
    }
    return o;
}
