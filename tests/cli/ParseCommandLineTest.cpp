// ParseCommandLine: arguments into options, each value read on its own and none given twice; no
// file read, no combination judged (OptionChecksTest). In-process, on every platform.
#include "CommandLine.h"

#include "CommandLines.h"
#include "NamedRow.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace {

using kivo_test::OptionsText;
using kivo_test::PrintTo;
using TLines = std::vector<std::string>;

// The second and last line of every refusal tested here.
const std::string MoreHelp = "Run 'kivo-flash --help' for more.\n";

// Result holds either the parsed TCommandLine or, when the arguments are refused, an int with the
// exit status; Out and Err hold what was written meanwhile.
auto Parse(const TLines& args) {
    return kivo_test::ParsedBy(ParseCommandLine, args);
}

// One command line that must be accepted, with the options it should lead to.
struct TParseRow {
    const char* Name;
    // The arguments alone, without the name of the program.
    TLines Args;
    // The options expected: the defaults, changed by this; and the options given.
    std::function<void(TFlashOptions&)> Expected;
    // Long names, also where the short form was used, with IMAGE for the file. A repeated option
    // is listed once, and the order counts in the comparison.
    TLines Given;
};

class ParseCommandLineTest : public testing::TestWithParam<TParseRow> {};

// The expected options start as a default TFlashOptions and the row changes only what its
// arguments set, so a parse that touches another field fails as well. Only fields that OptionsText
// writes are compared: a new option has to be added there to be held here.
TEST_P(ParseCommandLineTest, ReadsEachValueIntoItsField) {
    const TParseRow& row = GetParam();
    const auto parsed = Parse(row.Args);
    // Stops the test with the error text; std::get below would otherwise throw on a refusal.
    ASSERT_TRUE(std::holds_alternative<TCommandLine>(parsed.Result)) << parsed.Err;
    const TCommandLine& line = std::get<TCommandLine>(parsed.Result);
    TFlashOptions expected;
    row.Expected(expected);
    EXPECT_EQ(OptionsText(line.Options), OptionsText(expected));
    EXPECT_EQ(line.Given, row.Given);
    EXPECT_EQ(parsed.Err, "");
}

// Each row gives the arguments, the changes to the defaults, and the names given. Short and long
// forms are mixed, as are "--baud 115200" and "--baud=09600".
INSTANTIATE_TEST_SUITE_P(
    Rows, ParseCommandLineTest,
    testing::Values(
        // The defaults that the help and the manual page promise.
        TParseRow{"Defaults",
                  {"-p", "ttyUSB0", "fw.kbf"},
                  [](TFlashOptions& o) {
                      // Both sides of the comparison start from the same defaults, so a changed
                      // default would go unnoticed there. These checks, made before the row
                      // changes anything, hold the numbers themselves.
                      EXPECT_EQ(o.BitsPerSecond, 57600);
                      EXPECT_EQ(o.WaitSeconds, 5);
                      EXPECT_EQ(o.ServeClients, 64);
                      EXPECT_EQ(o.ServeBufferKiB, 256);
                      o.Ports = {"ttyUSB0"};
                      // A port is kept twice: as its text in Ports and as the parsed choice in
                      // Choices, in the same order.
                      o.Choices = {std::get<TPortChoice>(ParsePortChoice("ttyUSB0"))};
                      o.Image = "fw.kbf";
                  },
                  {"--port", "IMAGE"}},
        TParseRow{"EveryValue",
                  {"--port",
                   "auto",
                   "-p",
                   "ttyUSB1",
                   "--baud",
                   "115200",
                   "--wait",
                   "30",
                   "--record",
                   "flash.log",
                   "--serve",
                   "0.0.0.0:8080",
                   "--serve-clients",
                   "8",
                   "--serve-buffer",
                   "16",
                   "--write-recipe",
                   "w.json",
                   "--name",
                   "ECU-7",
                   "fw.kbf"},
                  [](TFlashOptions& o) {
                      // Both ports are kept in the order given, while "--port" appears once among
                      // the names.
                      o.Ports = {"auto", "ttyUSB1"};
                      o.Choices = {std::get<TPortChoice>(ParsePortChoice("auto")),
                                   std::get<TPortChoice>(ParsePortChoice("ttyUSB1"))};
                      o.BitsPerSecond = 115200;
                      o.WaitSeconds = 30;
                      o.RecordFile = "flash.log";
                      // The expected address comes from the parser of addresses itself, so this
                      // row holds that the value reaches its field, not how an address is read.
                      o.Serve = ParseServeAddress("0.0.0.0:8080").Address;
                      o.ServeClients = 8;
                      o.ServeBufferKiB = 16;
                      o.WriteRecipe = "w.json";
                      o.RecipeName = "ECU-7";
                      o.Image = "fw.kbf";
                  },
                  {"--port", "--baud", "--wait", "--record", "--serve", "--serve-clients",
                   "--serve-buffer", "--write-recipe", "--name", "IMAGE"}},
        // Whether they go together is not the parse's to say.
        TParseRow{"EveryFlag",
                  {"-i", "--pad", "-a", "-s", "--reflash", "-j", "--check", "-l"},
                  [](TFlashOptions& o) {
                      // "--check" and "--list-ports" stand here beside flags of quite other runs,
                      // and the parse still takes them all.
                      o.Info = o.Pad = o.All = o.Station = o.Reflash = o.Json = o.Check =
                          o.ListPorts = true;
                  },
                  {"--info", "--pad", "--all", "--station", "--reflash", "--json", "--check",
                   "--list-ports"}},
        // A flag says the same the second time.
        TParseRow{"FlagTwice",
                  {"--station", "--station", "--json", "-j"},
                  [](TFlashOptions& o) { o.Station = o.Json = true; },
                  {"--station", "--json"}},
        TParseRow{"Boards",
                  {"--hw", "03,04", "--boot", "21-2f", "--id", "12340000-1234FFFF", "--map", "1",
                   "--options-set", "02", "--options-clear", "01"},
                  [](TFlashOptions& o) {
                      // The values are hexadecimal in either case, and each becomes a range with
                      // both ends included: "03,04" gives two ranges of one value each, not one
                      // from 3 to 4, and "21-2f" gives 0x21 to 0x2F.
                      o.Criteria = {.HardwareVersions = {{3, 3}, {4, 4}},
                                    .BootVersions = {{0x21, 0x2F}},
                                    .Identifiers = {{0x12340000, 0x1234FFFF}},
                                    .MapSensors = {{1, 1}},
                                    .Options = {.Set = 0x02, .Clear = 0x01}};
                  },
                  {"--hw", "--boot", "--id", "--map", "--options-set", "--options-clear"}},
        // Set and clear at once is a combination, judged with a recipe's bits (CheckSetUp).
        TParseRow{"BitsBothSetAndClear",
                  {"--options-set", "03", "--options-clear", "01"},
                  [](TFlashOptions& o) { o.Criteria.Options = {.Set = 0x03, .Clear = 0x01}; },
                  {"--options-set", "--options-clear"}},
        // The recipe is only named here: nothing is read.
        TParseRow{"RecipeNotRead",
                  {"--recipe", "no-such-folder/r.json", "--check"},
                  [](TFlashOptions& o) { o.Check = true; },
                  {"--recipe", "--check"}},
        TParseRow{"LeadingZerosAreDecimal",
                  {"--baud=09600", "-w", "010"},
                  [](TFlashOptions& o) {
                      // A reading that took a leading zero for octal would make 8 of "010" and
                      // fail on the 9 of "09600".
                      o.BitsPerSecond = 9600;
                      o.WaitSeconds = 10;
                  },
                  {"--baud", "--wait"}},
        TParseRow{"LimitsTaken",
                  {"-b", "50", "-w", "3600", "--serve-clients", "1024", "--serve-buffer", "65536"},
                  [](TFlashOptions& o) {
                      // The limits themselves are allowed: 50 is the lowest baud rate, 3600 the
                      // longest wait and 65536 the largest buffer, as the messages of the refusals
                      // below state them.
                      o.BitsPerSecond = 50;
                      o.WaitSeconds = 3600;
                      o.ServeClients = 1024;
                      o.ServeBufferKiB = 65536;
                  },
                  {"--baud", "--wait", "--serve-clients", "--serve-buffer"}}),
    kivo_test::RowName());

// The path is a field of TCommandLine and not of its options, so the comparison by OptionsText
// cannot show it. The space in the name must come through unchanged.
TEST(ParseCommandLineTest, RecipeFileIsKeptAsGiven) {
    const auto parsed = Parse({"--recipe", "recipes/r 03.json"});
    ASSERT_TRUE(std::holds_alternative<TCommandLine>(parsed.Result)) << parsed.Err;
    EXPECT_EQ(std::get<TCommandLine>(parsed.Result).RecipeFile, "recipes/r 03.json");
}

// Gives takes the name as the table has it, so "--baud" is true although "-b" was typed. A known
// name that was not given is false, IMAGE included; a short form or a misspelt name throws, so
// that a slip in the calling code is not taken for "not given".
TEST(ParseCommandLineTest, GivesKnowsOnlyTheTablesNames) {
    const auto parsed = Parse({"-b", "9600"});
    // Refers into parsed, which has to stay alive as long as line is used.
    const TCommandLine& line = std::get<TCommandLine>(parsed.Result);
    EXPECT_TRUE(line.Gives("--baud"));
    EXPECT_FALSE(line.Gives("--wait"));
    EXPECT_FALSE(line.Gives("IMAGE"));
    EXPECT_THROW(line.Gives("-b"), std::invalid_argument);
    EXPECT_THROW(line.Gives("--bauds"), std::invalid_argument);
}

// ---- Usage errors of the parse --------------------------------------------------------------

struct TRefusedRow {
    // Becomes the name of the test, so it must differ from row to row.
    const char* Name;
    TLines Args;
    const char* Error; // the first line, whole
};

// A suite apart from the accepted rows, since its rows hold an error instead of options.
class ParseRefusalTest : public testing::TestWithParam<TRefusedRow> {};

// A refusal gives exit status 2, writes nothing to the output, and puts exactly two lines on the
// error stream: the one of the row and the pointer to the help. As the text is compared whole, a
// second error reported for the same arguments would fail too.
TEST_P(ParseRefusalTest, IsAUsageErrorNamingTheOption) {
    const TRefusedRow& row = GetParam();
    const auto parsed = Parse(row.Args);
    ASSERT_TRUE(std::holds_alternative<int>(parsed.Result));
    EXPECT_EQ(std::get<int>(parsed.Result), 2);
    EXPECT_EQ(parsed.Out, "");
    EXPECT_EQ(parsed.Err, std::string(row.Error) + "\n" + MoreHelp);
}

// The short and the long form count as one option, and a second value is refused even when it
// equals the first. A port may be repeated, but not the same one: "a", "b", "a" fails on the
// second "a". Values just past a limit are tried, 15 below 16 and 4000001 above 4000000. Twenty
// nines exceed 64 bits and must still be called out of range, not "not a number".
INSTANTIATE_TEST_SUITE_P(
    Rows, ParseRefusalTest,
    testing::Values(
        TRefusedRow{"HwTwice",
                    {"--hw", "03", "--hw", "04"},
                    "kivo-flash: --hw: given twice: the second would replace the first"},
        TRefusedRow{"BaudTwiceAlike",
                    {"-b", "9600", "--baud=9600"},
                    "kivo-flash: --baud: given twice: the second would replace the first"},
        // Given twice comes before what is wrong with either value.
        TRefusedRow{"WaitTwiceOneOutOfRange",
                    {"-w", "0", "-w", "5"},
                    "kivo-flash: --wait: given twice: the second would replace the first"},
        TRefusedRow{
            "PortTwice", {"-p", "a", "-p", "b", "-p", "a"}, "kivo-flash: --port: a is given twice"},
        TRefusedRow{"ValueMissing", {"--record"}, "kivo-flash: --record needs a value"},
        TRefusedRow{"NotANumber",
                    {"--serve-clients", "many"},
                    "kivo-flash: --serve-clients: \"many\" is not a number"},
        TRefusedRow{"OutOfRange",
                    {"--serve-buffer", "15"},
                    "kivo-flash: --serve-buffer: 15 is out of range: from 16 to 65536"},
        TRefusedRow{"BaudAboveTheLimit",
                    {"-b", "4000001"},
                    "kivo-flash: --baud: 4000001 is out of range: from 50 to 4000000"},
        TRefusedRow{"NumberTooLargeForAnything",
                    {"-w", "99999999999999999999"},
                    "kivo-flash: --wait: 99999999999999999999 is out of range: from 1 to 3600"},
        TRefusedRow{"BoardValue",
                    {"--id", "1,,2"},
                    "kivo-flash: --id: a value is missing: give them in hexadecimal, as "
                    "12345678 or 12340000-1234FFFF"},
        TRefusedRow{"ServeAddress",
                    {"--serve", "bench-3:8080"},
                    "kivo-flash: --serve: \"bench-3\" is not an IP address; it takes PORT or "
                    "ADDR:PORT, with ADDR an IP address (an IPv6 one in brackets: [::1]:8080) "
                    "and PORT from 0 to 65535"},
        TRefusedRow{"PortOfNoKind",
                    {"-p", "glob:"},
                    "kivo-flash: --port: \"glob:\": a pattern must follow"},
        TRefusedRow{"SecondImage",
                    {"a.kbf", "b.kbf"},
                    "kivo-flash: one IMAGE only, so b.kbf is one too many"},
        TRefusedRow{"UnknownOption", {"--force"}, "kivo-flash: there is no option --force"}),
    kivo_test::RowName());

// Every option that takes one value, from the table itself: an option added later is held too.
TEST(ParseRefusalTest, EverySingleValuedOptionGivenTwiceIsNamed) {
    // Collects the names the loop really tried, for the check at the end.
    std::set<std::string> tested;
    for (const TOptionRow& row : OptionRows()) {
        // Flags may be repeated, options such as "--port" add up, and rows without a value have
        // nothing to replace, so the rule does not apply to them.
        if (row.Flag != nullptr || row.Repeats || row.Value.empty())
            continue;
        const std::string name = row.Name();
        // Tries both ways of writing a value, once with two different values and once with the
        // same. "x" is no number and no address, so the test also holds that the repetition is
        // reported before either value is read.
        for (const TLines& args :
             {TLines{name, "x", name, "y"}, TLines{name + "=x", name + "=x"}}) {
            const auto parsed = Parse(args);
            ASSERT_TRUE(std::holds_alternative<int>(parsed.Result)) << name;
            EXPECT_EQ(std::get<int>(parsed.Result), 2) << name;
            EXPECT_EQ(parsed.Err, "kivo-flash: " + name +
                                      ": given twice: the second would replace the first\n" +
                                      MoreHelp);
        }
        tested.insert(name);
    }
    // Without this list a table that came back empty, or a row wrongly skipped above, would let
    // the loop pass without testing anything. The names are written out by hand so that they do
    // not depend on the table; further options in it are allowed.
    for (const char* name : {"--hw", "--boot", "--id", "--map", "--options-set", "--options-clear",
                             "--baud", "--wait", "--record", "--serve", "--serve-clients",
                             "--serve-buffer", "--recipe", "--write-recipe", "--name"})
        EXPECT_EQ(tested.count(name), 1u) << name;
}

} // namespace
