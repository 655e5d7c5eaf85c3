// kivo-flash's command line: its options, parsed with CLI11 into TFlashOptions, its help and its
// usage errors.
#pragma once

#include "line/BoardCriteria.h"
#include "line/Candidates.h"
#include "line/Recipe.h"
#include "link/Link.h"
#include "mqtt/MqttUrl.h"
#include "web/ServeAddress.h"

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

struct TFlashOptions {
    // The --port values as given: ports by name, flashed in parallel, or filters (auto, usb:...,
    // by-id:..., glob:...) that take the ports to listen on.
    std::vector<std::string> Ports;
    std::vector<TPortChoice> Choices; // the same, read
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
    // --serve: the station's page and read API over HTTP at this address; none without it.
    std::optional<TServeAddress> Serve;
    int ServeClients = 64;    // clients of the page at once
    int ServeBufferKiB = 256; // how far a client may fall behind the events
    // --mqtt: the broker the station publishes to; with --fleet, the broker the line's page
    // reads. None without either.
    std::optional<TMqttUrl> Mqtt;
    bool Fleet = false;      // --fleet: the line's page, no port
    std::string MqttTopic;   // the station's topic (kivo/HOST), or the fleet's prefix (kivo)
    bool MqttEvents = false; // the events on the broker too
    std::optional<std::string> MqttUser;
    std::optional<std::string> MqttPassword; // from --mqtt-credentials or the environment only
    std::string MqttCa; // --mqtt-ca: the certificates an mqtts:// broker's is checked against
    // The boards that get the image; every one when empty.
    TBoardCriteria Criteria;
    // --recipe: the recipe run, read and checked against its image; its settings are in the
    // options above.
    std::optional<TRecipeFile> Recipe;
    bool Check = false;      // --check: show what the recipe's run would do, and end there
    std::string WriteRecipe; // --write-recipe: the recipe file to write; "" for none
    std::string RecipeName;  // --name: the written recipe's name; "" for its file's
};

// The environment's variable name, or none: the broker's login where no file names it.
using TEnvironment = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> ProcessEnvironment(const char* name);

// The options of a command line (UTF-8, the program's name first), or, when the program has
// nothing more to do, its exit status: 0 after --help or --version (written to out), 2 after a
// usage error or an empty command line (written to err: "kivo-flash: " and what is wrong, or
// the usage, then where to read more), or a recipe (--recipe) that cannot be read, is broken or
// does not match its image (written to err: "kivo-flash: ", the file, the place and what is
// wrong). A recipe's settings are taken into the options; an option that it sets too is a
// usage error. The broker's login comes from --mqtt-credentials' file, else from environment.
std::variant<TFlashOptions, int>
ParseCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                 const TEnvironment& environment = ProcessEnvironment);
