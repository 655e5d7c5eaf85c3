// kivo-flash's command line: its options, declared once in a table (OptionRows) and parsed with
// CLI11, its help and its usage errors. The stages after the parse (OptionChecks.h,
// RecipeOptions.h, BrokerOptions.h) build on it; OptionsOfCommandLine (Options.h) runs them all.
#pragma once

#include "line/BoardCriteria.h"
#include "line/Candidates.h"
#include "line/Recipe.h"
#include "link/ComPort.h"
#include "link/Link.h"
#include "mqtt/MqttUrl.h"
#include "web/ServeAddress.h"
#include "web/WebServer.h"

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The page's own defaults (--serve-clients, --serve-buffer, --serve-heartbeat), as the page's
// server has them.
inline const TWebOptions PageDefaults{};

struct TFlashOptions {
    // The --port values as given: ports by name, flashed in parallel, or filters (auto, usb:...,
    // by-id:..., glob:...) that take the ports to listen on.
    std::vector<std::string> Ports;
    std::vector<TPortChoice> Choices; // the same, read
    long BitsPerSecond = DefaultBitsPerSecond;
    int WaitSeconds = AnnounceWaitSeconds; // the first wait for "A"
    std::string Image;                     // empty with Info
    bool Pad = false;  // an image that ends inside a block has that block filled with 0xFF
    bool Info = false; // the handshake and the record only
    bool ListPorts = false;
    bool All = false;     // filters: flash every device that announces itself, not only one
    bool Station = false; // flash every device that announces itself, until stopped
    bool Reflash = false; // station: flash a device again though it was confirmed in the run
    // Failed uploads tried again: a station's at the board's next announcements, a one-shot
    // run's at once; none given: a station's 3, a one-shot run's 0.
    std::optional<int> Retries = std::nullopt;
    bool Json = false;      // events for scripts on standard output
    std::string RecordFile; // the flash record to append to; "" for none
    // --serve: the station's page and read API over HTTP at this address; none without it.
    std::optional<TServeAddress> Serve;
    int ServeClients = PageDefaults.MaxClients; // clients of the page at once
    // How far a client may fall behind the events.
    int ServeBufferKiB = static_cast<int>(PageDefaults.ClientBuffer / 1024);
    // How often a quiet page hears from the station.
    std::chrono::milliseconds ServeHeartbeat = PageDefaults.Heartbeat;
    // --mqtt: the broker the station publishes to; with --fleet, the broker the line's page
    // reads. None without either.
    std::optional<TMqttUrl> Mqtt;
    bool Fleet = false;          // --fleet: the line's page, no port
    std::string MqttTopic;       // the station's topic (kivo/HOST), or the fleet's prefix (kivo)
    bool MqttEvents = false;     // the events on the broker too
    std::string MqttCredentials; // --mqtt-credentials: the file of the broker's login
    std::string MqttCa; // --mqtt-ca: the certificates an mqtts:// broker's is checked against
    // The broker's login, from the credentials' file or the environment only.
    std::optional<std::string> MqttUser;
    std::optional<std::string> MqttPassword;
    // The boards that get the image; every one when empty.
    TBoardCriteria Criteria;
    // --stamp, --serials, --ledger (or the recipe's): what is written into each board's image,
    // its serial numbers and their ledger.
    std::vector<TStamp> Stamps;
    std::vector<std::string> StampTexts; // the --stamp values as given; none from a recipe
    std::optional<TSerialRange> Serials;
    std::string LedgerFile; // "" without serial numbers
    // --recipe: the recipe run, read and checked against its image; its settings are in the
    // options above.
    std::optional<TRecipeFile> Recipe;
    bool Check = false;      // --check: show what the recipe's run would do, and end there
    std::string WriteRecipe; // --write-recipe: the recipe file to write; "" for none
    std::string RecipeName;  // --name: the written recipe's name; "" for its file's
};

// The page's server's options as --serve and its kin give them (the line's page's too).
TWebOptions PageOptionsOf(const TFlashOptions& options);

// A command line read: the options it gives (the defaults where it gives none; --port's choices
// and the criteria read), and which ones it gives.
struct TCommandLine {
    TFlashOptions Options;
    std::string RecipeFile; // --recipe, as given
    // The options given, by their long names ("--baud", "IMAGE"), in the table's order.
    std::vector<std::string> Given;

    // Whether option (a long name of OptionRows, or "IMAGE") is given. Throws
    // std::invalid_argument for a name that no option has, so that a misspelt check fails at once.
    bool Gives(std::string_view option) const;
};

// One option of kivo-flash: how it is written, how the help shows it, and how it is read.
struct TOptionRow {
    std::string Names{}; // as CLI11 takes them: "-b,--baud"; "IMAGE" for the image
    std::string Value{}; // its value's name in the help ("RATE"); "" for a flag
    std::string Help{};  // its lines, short enough that the help fits 80 columns
    // A flag: what it sets. An option with a value: Read takes each value's text into the command
    // line, or says what is wrong with it (the words after "--baud: ").
    bool TFlashOptions::*Flag = nullptr;
    std::function<std::optional<std::string>(const std::string& text, TCommandLine& line)> Read{};
    // Several values (--port): each is read. Otherwise a second one is refused as given twice.
    bool Repeats = false;

    // The long name: "--baud"; "IMAGE".
    std::string Name() const;
};

// kivo-flash's options, in the order of its help. To add one, add its row here (CommandLine.cpp)
// and its field to TFlashOptions; a rule on how it combines with others goes to OptionChecks.cpp,
// and a setting that a recipe holds too to RecipeOptions.cpp.
const std::vector<TOptionRow>& OptionRows();

// Why a command line does not run. Text is the whole first line ("kivo-flash: ..."); a usage
// error is followed by where to read more, a recipe's fault is not.
struct TRefusal {
    enum TKind { Usage, Recipe };
    TKind Kind = Usage;
    std::string Text;
};

// A usage error about option: "kivo-flash: --name: " and words.
TRefusal UsageError(const std::string& option, const std::string& words);
// A usage error for what a run needs and was not given: "kivo-flash: --port is required".
TRefusal Required(const std::string& what);

// The command line (UTF-8, the program's name first) read into options: each value read and
// checked on its own, none given twice. When the program has nothing more to do, its exit status
// instead: 0 after --help or --version (written to out), 2 after a usage error or an empty
// command line (written to err: "kivo-flash: " and what is wrong, or the usage, then where to
// read more). Reads no file.
std::variant<TCommandLine, int> ParseCommandLine(int argc, const char* const* argv,
                                                 std::ostream& out, std::ostream& err);

// The environment's variable name, or none: the broker's login where no file names it.
using TEnvironment = std::function<std::optional<std::string>(const char* name)>;
