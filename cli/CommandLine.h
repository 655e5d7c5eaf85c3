// kivo-flash's command line: its options, parsed with CLI11 into TFlashOptions, its help and its
// usage errors.
#pragma once

#include "line/BoardCriteria.h"
#include "line/Candidates.h"
#include "line/Recipe.h"
#include "link/Link.h"
#include "web/ServeAddress.h"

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

// The options of a command line (UTF-8, the program's name first), or, when the program has
// nothing more to do, its exit status: 0 after --help or --version (written to out), 2 after a
// usage error or an empty command line (written to err: "kivo-flash: " and what is wrong, or
// the usage, then where to read more), or a recipe (--recipe) that cannot be read, is broken or
// does not match its image (written to err: "kivo-flash: ", the file, the place and what is
// wrong). A recipe's settings are taken into the options; an option that it sets too is a
// usage error.
std::variant<TFlashOptions, int> ParseCommandLine(int argc, const char* const* argv,
                                                  std::ostream& out, std::ostream& err);
