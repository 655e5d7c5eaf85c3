// CheckCommandLine and CheckSetUp: how options go together, judged on the command line as parsed
// (and, where a row says so, with what a recipe put in). In-process, on every platform.
#include "OptionChecks.h"

#include "CommandLines.h"
#include "NamedRow.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

using kivo_test::PrintTo;
using TLines = std::vector<std::string>;

// The checks take a parsed command line, so each row must get through the parser first. A row that
// does not is a mistake in the table: the exception fails the test with the parser's message, and
// is not taken for a refusal by the checks under test.
TCommandLine Parsed(const TLines& args) {
    auto parsed = kivo_test::ParsedBy(ParseCommandLine, args);
    if (!std::holds_alternative<TCommandLine>(parsed.Result))
        throw std::runtime_error("the row's command line does not parse: " + parsed.Err);
    // The result is a local that is not needed any more, so the command line is moved out of the
    // variant instead of copied.
    return std::get<TCommandLine>(std::move(parsed.Result));
}

// Which check is to refuse a row: CheckCommandLine, which runs first, or CheckSetUp, which runs
// after the recipe's settings are in. The enum is unscoped so that the rows can use the bare
// names.
enum TStage { Accepted, ByCommandLine, BySetUp };

// One row of the table below. It is filled by position and its last fields have defaults, so an
// accepted row can end after its stage; one with a Recipe must write an Error too, to reach the
// field after it.
struct TCheckRow {
    const char* Name;
    TLines Args;
    TStage RefusedBy;
    const char* Error = ""; // the refusal's line, after "kivo-flash: "
    // What a recipe put into the options (TakeRecipe) before CheckSetUp; none without one.
    std::function<void(TCommandLine&)> Recipe = {};
};

class OptionChecksTest : public testing::TestWithParam<TCheckRow> {};

// Runs the two checks in order, with the row's recipe between them, and compares what comes out
// with the stage the row names. A BySetUp row thereby also shows that CheckCommandLine let the
// line through: had that refused, late would be empty and the test would fail.
TEST_P(OptionChecksTest, RefuseWhatCannotRun) {
    const TCheckRow& row = GetParam();
    TCommandLine line = Parsed(row.Args);
    const std::optional<TRefusal> early = CheckCommandLine(line);
    std::optional<TRefusal> late;
    // An early refusal ends the sequence: neither the recipe nor CheckSetUp sees such a line, and
    // late stays empty.
    if (!early) {
        // A row without a recipe holds an empty std::function, which tests false; calling it would
        // throw std::bad_function_call.
        if (row.Recipe)
            row.Recipe(line);
        late = CheckSetUp(line);
    }
    // For a refused row, the result of the stage it names. Accepted rows do not use it, since both
    // results must be empty there.
    const std::optional<TRefusal>& refusal = row.RefusedBy == ByCommandLine ? early : late;
    if (row.RefusedBy == Accepted) {
        // The text streamed after a gtest check is evaluated only when the check fails, so
        // early->Text is read only when there is a refusal to read.
        EXPECT_FALSE(early) << early->Text;
        EXPECT_FALSE(late) << late->Text;
        return;
    }
    // ASSERT rather than EXPECT, because the lines below look into the optional.
    ASSERT_TRUE(refusal) << "not refused by the stage the row names";
    EXPECT_EQ(refusal->Kind, TRefusal::Usage);
    // Compared whole, not by a part: the program's name stands in front once, and no newline ends
    // the text. The row NoPort, for one, expects "kivo-flash: --port is required".
    EXPECT_EQ(refusal->Text, "kivo-flash: " + std::string(row.Error));
}

// A recipe's image and its station mode, as TakeRecipe takes them.
void RecipeStation(TCommandLine& line) {
    // The ports are left alone. NoPortFromTheRecipe and NoPortToCheck rest on this: with the same
    // recipe and no --port, the first is refused and the second accepted, because of --check.
    line.Options.Image = "fw.kbf";
    line.Options.Station = true;
}

// Some rows break more than one rule and so fix which one is reported. ServeBufferInARecipe and
// ServeHeartbeatInARecipe have no --serve either, yet the error is about the recipe, so that rule
// has to be judged before "goes with --serve". WriteFromARecipe has neither port nor image, but is
// refused before CheckSetUp could ask for them. In BitsBothSetAndClear the error names the overlap
// only: 03 and 01 share the bit 01.
INSTANTIATE_TEST_SUITE_P(
    Rows, OptionChecksTest,
    testing::Values(
        TCheckRow{"Upload", {"-p", "a", "fw.kbf"}, Accepted},
        TCheckRow{"Info", {"-p", "a", "--info"}, Accepted},
        TCheckRow{"ListPortsAsJson", {"--list-ports", "--json"}, Accepted},
        // A station with everything it may have.
        TCheckRow{"Station",
                  {"-p", "auto", "--station", "--reflash", "--serve", "0", "--serve-clients", "2",
                   "--serve-buffer", "32", "--hw", "03", "--record", "r.log", "fw.kbf"},
                  Accepted},
        TCheckRow{"AllWithAFilter", {"-p", "usb:0403", "--all", "fw.kbf"}, Accepted},
        TCheckRow{
            "WriteWithoutPort", {"--write-recipe", "w.json", "--name", "n", "fw.kbf"}, Accepted},

        // ---- Before any file is read
        TCheckRow{"ListPortsWithABoard",
                  {"--list-ports", "--json", "--hw", "03"},
                  ByCommandLine,
                  "--list-ports: takes no --hw"},
        TCheckRow{"ListPortsWithAnImage",
                  {"--list-ports", "fw.kbf"},
                  ByCommandLine,
                  "--list-ports: takes no IMAGE"},
        TCheckRow{"ListPortsWithARecipe",
                  {"-l", "--recipe", "r.json"},
                  ByCommandLine,
                  "--list-ports: takes no --recipe"},
        TCheckRow{"WriteToNoFile",
                  {"-p", "a", "--write-recipe", "", "fw.kbf"},
                  ByCommandLine,
                  "--write-recipe: needs a file to write"},
        TCheckRow{"WriteFromARecipe",
                  {"--recipe", "r.json", "--write-recipe", "w.json"},
                  ByCommandLine,
                  "--write-recipe: writes a command line's set-up, not a recipe's"},
        TCheckRow{"CheckWithoutARecipe",
                  {"-p", "a", "--check", "fw.kbf"},
                  ByCommandLine,
                  "--check: goes with --recipe"},

        // ---- The set-up, a recipe's settings in it
        TCheckRow{"NameWithoutWriting",
                  {"-p", "a", "--name", "n", "fw.kbf"},
                  BySetUp,
                  "--name: goes with --write-recipe"},
        TCheckRow{"EmptyName",
                  {"-p", "a", "--write-recipe", "w.json", "--name", "", "fw.kbf"},
                  BySetUp,
                  "--name: cannot be empty"},
        TCheckRow{"ReflashInARecipe",
                  {"-p", "a", "--station", "--reflash", "--write-recipe", "w.json", "fw.kbf"},
                  BySetUp,
                  "--reflash: a recipe does not hold it: give it beside --recipe when it runs"},
        TCheckRow{
            "ServeBufferInARecipe",
            {"-p", "a", "--station", "--serve-buffer", "64", "--write-recipe", "w.json", "fw.kbf"},
            BySetUp,
            "--serve-buffer: a recipe does not hold it: give it beside --recipe when it "
            "runs"},
        TCheckRow{"ServeHeartbeatInARecipe",
                  {"-p", "a", "--station", "--serve-heartbeat", "1", "--write-recipe", "w.json",
                   "fw.kbf"},
                  BySetUp,
                  "--serve-heartbeat: a recipe does not hold it: give it beside --recipe when it "
                  "runs"},
        TCheckRow{"BitsBothSetAndClear",
                  {"-p", "a", "--options-set", "03", "--options-clear", "01", "fw.kbf"},
                  BySetUp,
                  "--options-clear: bits 01 cannot be both set and clear"},
        // The option given is named, not the recipe's key.
        TCheckRow{"BitsSetAgainstTheRecipesClear",
                  {"--recipe", "r.json", "--options-set", "03"},
                  BySetUp,
                  "--options-set: bits 01 cannot be both set and clear",
                  [](TCommandLine& line) {
                      // Gives the line its image, so that a missing one is no second ground for a
                      // refusal.
                      RecipeStation(line);
                      // RecipeStation sets no port and the row's arguments have none. Without this
                      // the line would also break the rule that --port is required, and the row
                      // would depend on which rule is judged first.
                      line.Options.Ports = {"a"};
                      // Overlaps with --options-set 03 in the bit 01, the one the error names. The
                      // clear bits come from the recipe here, while in BitsBothSetAndClear both
                      // options are given and --options-clear is the one named.
                      line.Options.Criteria.Options.Clear = 0x01;
                  }},
        TCheckRow{"NoPort", {"fw.kbf"}, BySetUp, "--port is required"},
        // A recipe that leaves the ports to each station's command line.
        TCheckRow{"NoPortToCheck", {"--recipe", "r.json", "--check"}, Accepted, "", RecipeStation},
        TCheckRow{"NoPortFromTheRecipe",
                  {"--recipe", "r.json"},
                  BySetUp,
                  "--port is required",
                  RecipeStation},
        TCheckRow{
            "InfoWithAnImage", {"-p", "a", "--info", "fw.kbf"}, BySetUp, "--info: takes no IMAGE"},
        TCheckRow{"PadWithInfo",
                  {"-p", "a", "--info", "--pad"},
                  BySetUp,
                  "--pad: goes with an IMAGE, not --info"},
        TCheckRow{"NoImage", {"-p", "a"}, BySetUp, "IMAGE (or --info) is required"},
        TCheckRow{"EmptyImage", {"-p", "a", ""}, BySetUp, "IMAGE (or --info) is required"},
        TCheckRow{"StationWithInfo",
                  {"-p", "a", "--station", "--info"},
                  BySetUp,
                  "--station: takes an IMAGE, not --info"},
        TCheckRow{"AllWithoutAFilter",
                  {"-p", "ttyUSB0", "--all", "fw.kbf"},
                  BySetUp,
                  "--all: goes with a filter (auto, usb:, by-id:, glob:), and not with --station"},
        TCheckRow{"AllWithTheRecipesStation",
                  {"--recipe", "r.json", "-p", "auto", "--all"},
                  BySetUp,
                  "--all: goes with a filter (auto, usb:, by-id:, glob:), and not with --station",
                  RecipeStation},
        TCheckRow{"ReflashWithoutStation",
                  {"-p", "a", "--reflash", "fw.kbf"},
                  BySetUp,
                  "--reflash: goes with --station"},
        TCheckRow{"ReflashWithTheRecipesStation",
                  {"--recipe", "r.json", "-p", "auto", "--reflash"},
                  Accepted,
                  "",
                  RecipeStation},
        TCheckRow{"ServeWithoutStation",
                  {"-p", "a", "--serve", "8080", "fw.kbf"},
                  BySetUp,
                  "--serve: goes with --station"},
        TCheckRow{"ServeClientsWithoutServe",
                  {"-p", "a", "--station", "--serve-clients", "8", "fw.kbf"},
                  BySetUp,
                  "--serve-clients: goes with --serve"},
        TCheckRow{"ServeBufferWithoutServe",
                  {"-p", "a", "--station", "--serve-buffer", "64", "fw.kbf"},
                  BySetUp,
                  "--serve-buffer: goes with --serve"},
        TCheckRow{"ServeHeartbeatWithoutServe",
                  {"-p", "a", "--station", "--serve-heartbeat", "1", "fw.kbf"},
                  BySetUp,
                  "--serve-heartbeat: goes with --serve"},
        TCheckRow{"BoardWithInfo",
                  {"-p", "a", "--info", "--options-clear", "01"},
                  BySetUp,
                  "--options-clear: goes with an IMAGE, not --info"},
        TCheckRow{"WriteWithInfo",
                  {"-p", "a", "--info", "--write-recipe", "w.json"},
                  BySetUp,
                  "--write-recipe: takes an IMAGE, not --info"}),
    kivo_test::RowName());

} // namespace
