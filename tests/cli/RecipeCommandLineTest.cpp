// kivo-flash's board criteria and recipes on its command line: the criteria options, a broken
// recipe's exit status and words (the file, the place, the fault), a recipe's settings taken and
// never overridden, and --write-recipe and --check, which touch no port. In-process, on every
// platform.
#include "Options.h"
#include "Output.h"
#include "Run.h"

#include "CommandLines.h"
#include "NamedRow.h"
#include "TestFolder.h"

#include "line/Sha256.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using kivo_test::PrintTo;

using TLines = std::vector<std::string>;

// Ends the refusals that concern the command line itself. A fault found inside a recipe is
// expected without it, as one line, so the two kinds of message stay apart although both exit with
// 2.
const std::string MoreHelp = "Run 'kivo-flash --help' for more.\n";
// The length matters beyond this line: --write-recipe refuses an image that is not a multiple of
// 64 bytes, and the plan's Image line is expected to say 128 bytes.
const std::string Image(128, '\x5A'); // two blocks

using TParsed = kivo_test::TParsedLine<std::variant<TFlashOptions, int>>;

// The result holds either the options of an accepted command line or the exit status of a refused
// one, with what was printed in Out and Err. Tests check which of the two it holds before they
// take it, since std::get throws on the wrong one.
TParsed Parse(const TLines& args) {
    return kivo_test::ParsedBy(OptionsOfCommandLine, args);
}

// ---- The criteria options -----------------------------------------------------------------

struct TCriteriaCase {
    const char* Name;
    // Comes after the --port that the test puts first, so a row gives the criteria options and the
    // image, not a whole command line.
    TLines Args;
    // Compared in rows without an Error. Left at {} there, it means that the command line limits
    // no field, as in the row None.
    TBoardCriteria Criteria = {};
    // Left empty, it marks a row whose command line must be accepted: the test branches on its
    // first character.
    const char* Error = ""; // a usage error's first line, whole
};

class CriteriaOptionsTest : public testing::TestWithParam<TCriteriaCase> {};

// One body serves both kinds of row. A row with an Error must end with status 2 and exactly that
// line and the help line; one without must give options whose criteria equal the row's.
TEST_P(CriteriaOptionsTest, GiveTheCriteriaOrAUsageError) {
    const TCriteriaCase& c = GetParam();
    // A run needs a port. Without one here, the rows that should be accepted would be refused with
    // "--port is required" and never show their criteria.
    TLines args{"--port", "ttyUSB0"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const TParsed parsed = Parse(args);
    if (*c.Error != '\0') {
        ASSERT_TRUE(std::holds_alternative<int>(parsed.Result));
        EXPECT_EQ(std::get<int>(parsed.Result), 2);
        // Compares the whole text, so a second complaint or a missing help line fails the row as
        // well as a changed wording.
        EXPECT_EQ(parsed.Err, std::string(c.Error) + "\n" + MoreHelp);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<TFlashOptions>(parsed.Result)) << parsed.Err;
    // The criteria are compared as a whole, not field by field, so an option that lands in the
    // wrong field fails here too.
    EXPECT_EQ(std::get<TFlashOptions>(parsed.Result).Criteria, c.Criteria);
}

// A single value becomes a range with equal ends: "03,04" gives {3, 3} and {4, 4}, while "21-2F"
// gives the one range {0x21, 0x2F}. Digits are hexadecimal without a prefix and in either case, so
// "100" for --map is 256, one above FF. For the bits, set 03 and clear 01 share bit 01, and that
// shared bit is what the message names.
INSTANTIATE_TEST_SUITE_P(
    Options, CriteriaOptionsTest,
    testing::Values(
        TCriteriaCase{"None", {"fw.kbf"}},
        TCriteriaCase{"EveryField",
                      {"--hw", "03,04", "--boot", "21-2F", "--id", "12340000-1234ffff", "--map",
                       "1", "--options-set", "02", "--options-clear", "01", "fw.kbf"},
                      {.HardwareVersions = {{3, 3}, {4, 4}},
                       .BootVersions = {{0x21, 0x2F}},
                       .Identifiers = {{0x12340000, 0x1234FFFF}},
                       .MapSensors = {{1, 1}},
                       .Options = {.Set = 0x02, .Clear = 0x01}}},
        TCriteriaCase{"NotHexadecimal",
                      {"--hw", "3G", "fw.kbf"},
                      {},
                      "kivo-flash: --hw: \"3G\" is no hexadecimal value or range: give them as 03 "
                      "or 21-2F"},
        TCriteriaCase{"Reversed",
                      {"--boot", "2F-21", "fw.kbf"},
                      {},
                      "kivo-flash: --boot: \"2F-21\" runs backwards: its first value is above "
                      "its last"},
        TCriteriaCase{"TooLarge",
                      {"--map", "100", "fw.kbf"},
                      {},
                      "kivo-flash: --map: \"100\" is above FF, the largest MAP Sensor"},
        TCriteriaCase{"EmptyValue",
                      {"--id", "1,,2", "fw.kbf"},
                      {},
                      "kivo-flash: --id: a value is missing: give them in hexadecimal, as "
                      "12345678 or 12340000-1234FFFF"},
        TCriteriaCase{"BitsNotAByte",
                      {"--options-set", "0x02", "fw.kbf"},
                      {},
                      "kivo-flash: --options-set: \"0x02\" is no hexadecimal byte: give it as 02"},
        TCriteriaCase{"BitBothSetAndClear",
                      {"--options-set", "03", "--options-clear", "01", "fw.kbf"},
                      {},
                      "kivo-flash: --options-clear: bits 01 cannot be both set and clear"},
        TCriteriaCase{"WithInfo",
                      {"--info", "--hw", "03"},
                      {},
                      "kivo-flash: --hw: goes with an IMAGE, not --info"}),
    kivo_test::RowName());

// ---- Broken recipes -----------------------------------------------------------------------

// A recipe in a folder of the test's own, beside its image fw.kbf.
class TRecipeBench : public TImageFolder {
public:
    // Image is a global of this file, so a bench belongs in a test's body, where the globals are
    // already built, and not in another global's initialiser.
    TRecipeBench() : TImageFolder({Image.begin(), Image.end()}, "fw.kbf") {}

    // Writes text as the recipe, with {sha} standing for the image's SHA-256.
    std::string Recipe(std::string text, const std::string& name = "r.json") const {
        // The condition sets at before the body uses it, and 5 is the length of "{sha}". The loop
        // ends because the hash that goes in is hexadecimal digits and can't bring in another
        // mark. A text without the mark is written as it stands.
        for (std::size_t at; (at = text.find("{sha}")) != std::string::npos;)
            text.replace(at, 5, Sha256OfText(Image));
        // Gives back the recipe's path in the form that the tests pass after --recipe and expect
        // to find again in the messages.
        return Utf8Text(Write(name, text));
    }
    using TTestFolder::Path;
    // A function named Path here would hide the inherited ones, hence the using-declaration above:
    // tests call both Path() for the folder and Path(name) for a file in it. The file need not be
    // there, and tests use that to name missing ones.
    std::string Path(const std::string& name) const { return Utf8Text(*this / name); }
};

struct TBrokenCase {
    const char* Name;
    // The whole recipe as it goes to the file, broken JSON included. Recipe() fills in {sha}, so a
    // row can carry the image's right hash and be left with the one fault it is about.
    const char* Text;
    // What is said after "kivo-flash: " and the recipe's name; {image} stands for the image's
    // path, {sha} for its SHA-256.
    const char* Said;
    bool SaidStartsWithIt = false; // the rest is the system's or the parser's words
};

class BrokenRecipeTest : public testing::TestWithParam<TBrokenCase> {};

// Gives --recipe alone and expects status 2, nothing on the output and one line of error. No port
// is given, and yet the recipe's fault is what gets reported, not the absent --port.
TEST_P(BrokenRecipeTest, IsRefusedNamingPlaceAndFault) {
    const TBrokenCase& c = GetParam();
    const TRecipeBench bench;
    // Writes the row's text beside a good fw.kbf, so that the image is no fault of its own unless
    // the row names another.
    const std::string recipe = bench.Recipe(c.Text);
    const TParsed parsed = Parse({"--recipe", recipe});
    ASSERT_TRUE(std::holds_alternative<int>(parsed.Result));
    EXPECT_EQ(std::get<int>(parsed.Result), 2);
    EXPECT_EQ(parsed.Out, "");
    // The rows are fixed literals, but the folder's path is known only when the test runs, so the
    // marks are filled in here, in a copy of the row's words.
    std::string said = c.Said;
    for (const auto& [mark, text] :
         {std::pair<std::string, std::string>{"{image}", bench.Path("missing.kbf")},
          {"{sha}", Sha256OfText(Image)}})
        for (std::size_t at; (at = said.find(mark)) != std::string::npos;)
            said.replace(at, mark.size(), text);
    // Nothing is put between the recipe's path and the row's words, so each row brings its own
    // colon. NotJson gives the path and then ":3:1: not JSON...", because its stray brace is the
    // first character of the third line.
    const std::string expected = "kivo-flash: " + recipe + said;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the message begins with the expected words. Whatever follows them is left open.
    if (c.SaidStartsWithIt)
        EXPECT_EQ(parsed.Err.rfind(expected, 0), 0u) << parsed.Err;
    else
        EXPECT_EQ(parsed.Err, expected + "\n");
    // The first line end must also be the last character. This matters most for the rows compared
    // by their beginning, where the open rest could otherwise run over several lines.
    EXPECT_EQ(parsed.Err.find('\n'), parsed.Err.size() - 1) << "one line: " << parsed.Err;
}

// The four keys that a sound recipe gives, without the braces, so a row can add its own key and
// close the object. It is a macro because only literals join at compile time: "{", BASE and ",
// "baud": 10}" become one text.
#define BASE R"("v": 1, "name": "r", "image": "fw.kbf", "image_sha256": "{sha}")"

// Places are written as a path of keys, with list positions counted from 0: ports[1] is the second
// port. Values sit just past a limit where there is one: the ID 100000000 has nine digits, one
// more than FFFFFFFF, and a crc32 stamp of size 2 is short of the 4 bytes it needs. In
// TypoBesideABadRange the range 2F-21 is wrong too, but the misspelt key is what must be named.
INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenRecipeTest,
    testing::Values(
        TBrokenCase{"NotJson", "{\n  \"v\": 1,\n}",
                    ":3:1: not JSON: syntax error while parsing object key - unexpected '}'; "
                    "expected string literal"},
        // The parser gives no place for a number a double cannot hold.
        TBrokenCase{"NumberTooLarge", R"({"v": 1e999})",
                    ": not JSON: number overflow parsing '1e999'"},
        TBrokenCase{"NotAnObject", "[1]", ": a recipe is an object ({...})"},
        TBrokenCase{"NoVersion", R"({"name": "r"})", ": v: missing: every recipe gives it"},
        TBrokenCase{"LaterVersion", R"({"v": 2, "name": "r"})",
                    ": v: version 2 is not one that this kivo-flash reads (1)"},
        TBrokenCase{"NoImageHash", R"({"v": 1, "name": "r", "image": "fw.kbf"})",
                    ": image_sha256: missing: every recipe gives it"},
        TBrokenCase{"Typo", R"({)" BASE R"(, "baud_rate": 9600})",
                    ": baud_rate: no such key: a recipe takes v, name, image, image_sha256, "
                    "board, mode, ports, baud, wait, retries, pad, record, stamps, serials"},
        TBrokenCase{"StampOfNoSource",
                    R"({)" BASE R"(, "stamps": [{"source": "mac", "offset": 0, "size": 6,
                        "encoding": "le"}]})",
                    ": stamps[0].source: \"mac\" is no source: give serial, device_id, time, "
                    "crc32 or sum16"},
        TBrokenCase{"StampTooNarrow",
                    R"({)" BASE R"(, "stamps": [{"source": "crc32", "from": 0, "to": 9,
                        "offset": 16, "size": 2, "encoding": "le"}]})",
                    ": stamps[0].size: too narrow for every value it may take: it needs 4 bytes "
                    "at least"},
        TBrokenCase{"SerialsBackwards",
                    R"({)" BASE R"(, "serials": {"first": 9, "last": 1, "ledger": "l"}})",
                    ": serials.last: the range runs backwards: its first number is above its "
                    "last"},
        TBrokenCase{"TypoInTheBoard", R"({)" BASE R"(, "board": {"hw_verison": ["03"]}})",
                    ": board.hw_verison: no such key: board takes hw_version, boot_version, "
                    "device_id, map_sensor, options"},
        // Every object's keys before any value: a typo is never taken for a bad value's fault.
        TBrokenCase{"TypoBesideAnEmptyName",
                    R"({"v": 1, "name": "", "image": "fw.kbf", "image_sha256": "{sha}",)"
                    R"( "board": {"hw_verison": ["03"]}})",
                    ": board.hw_verison: no such key: board takes hw_version, boot_version, "
                    "device_id, map_sensor, options"},
        TBrokenCase{"TypoBesideABadRange",
                    R"({)" BASE
                    R"(, "board": {"boot_version": ["2F-21"], "options": {"sett": "02"}}})",
                    ": board.options.sett: no such key: board.options takes set, clear"},
        TBrokenCase{"KeyGivenTwice",
                    R"({)" BASE R"(, "board": {"hw_version": ["03"], "hw_version": ["04"]}})",
                    ": board.hw_version: given twice: the second would replace the first"},
        TBrokenCase{"BaudAsText", R"({)" BASE R"(, "baud": "57600"})",
                    ": baud: must be a whole number"},
        TBrokenCase{"WaitWithAFraction", R"({)" BASE R"(, "wait": 5.5})",
                    ": wait: must be a whole number"},
        TBrokenCase{"BaudOutOfRange", R"({)" BASE R"(, "baud": 10})",
                    ": baud: 10 is out of range: from 50 to 4000000"},
        TBrokenCase{"PadAsText", R"({)" BASE R"(, "pad": "yes"})", ": pad: must be true or false"},
        TBrokenCase{"BoardAsList", R"({)" BASE R"(, "board": ["03"]})",
                    ": board: must be an object ({...})"},
        TBrokenCase{"ValuesAsText", R"({)" BASE R"(, "board": {"hw_version": "03"}})",
                    ": board.hw_version: must be a list ([...])"},
        TBrokenCase{"EmptyList", R"({)" BASE R"(, "board": {"hw_version": []}})",
                    ": board.hw_version: an empty list takes nothing: leave the key out to take "
                    "any"},
        TBrokenCase{"ReversedRange",
                    R"({)" BASE R"(, "board": {"boot_version": ["21-2F", "2F-21"]}})",
                    ": board.boot_version[1]: \"2F-21\" runs backwards: its first value is above "
                    "its last"},
        TBrokenCase{"NotHexadecimal", R"({)" BASE R"(, "board": {"hw_version": ["0x03"]}})",
                    ": board.hw_version[0]: \"0x03\" is no hexadecimal value or range: give them "
                    "as 03 or 21-2F"},
        TBrokenCase{"IdTooLarge", R"({)" BASE R"(, "board": {"device_id": ["100000000"]}})",
                    ": board.device_id[0]: \"100000000\" is above FFFFFFFF, the largest ID"},
        TBrokenCase{"BitsBothSetAndClear",
                    R"({)" BASE R"(, "board": {"options": {"set": "03", "clear": "01"}}})",
                    ": board.options: bits 01 cannot be both set and clear"},
        TBrokenCase{"ShortHash",
                    R"({"v": 1, "name": "r", "image": "fw.kbf", "image_sha256": "ab"})",
                    ": image_sha256: \"ab\" is no SHA-256: give its 64 hexadecimal digits"},
        TBrokenCase{"UnknownMode", R"({)" BASE R"(, "mode": "stations"})",
                    ": mode: \"stations\" is no mode: give \"station\" or \"one-shot\""},
        TBrokenCase{"PortGivenTwice", R"({)" BASE R"(, "ports": ["auto", "auto"]})",
                    ": ports[1]: auto is given twice"},
        TBrokenCase{
            "PortOfNoKind", R"({)" BASE R"(, "ports": ["auto", "bogus:x"]})",
            ": ports[1]: \"bogus:x\": \"bogus:\" is no kind of port that kivo-flash knows: ", true},
        TBrokenCase{"EmptyName",
                    R"({"v": 1, "name": "", "image": "fw.kbf", "image_sha256": "{sha}"})",
                    ": name: is empty"},
        TBrokenCase{"NameOfTwoLines",
                    R"({"v": 1, "name": "a\nb", "image": "fw.kbf", "image_sha256": "{sha}"})",
                    ": name: holds a control character (a line end, a tab, ...)"},
        TBrokenCase{"ImageMissing",
                    R"({"v": 1, "name": "r", "image": "missing.kbf", "image_sha256": "{sha}"})",
                    ": cannot read the image \"{image}\": ", true}),
    kivo_test::RowName());

#undef BASE

// The case where the recipe is well formed and only the image differs. Both hashes have to appear
// in full, so that the reader can tell which file was meant.
TEST(BrokenRecipeTest, ImageOfAnotherHashShowsBoth) {
    const TRecipeBench bench;
    // Has the right form, 64 hexadecimal digits, so it gets past the check that refuses "ab" in
    // the row ShortHash and reaches the comparison with the image.
    const std::string zeros(64, '0');
    // Has no {sha} mark, so Recipe() leaves the zeros in place. The raw literal ends just after
    // the quote that opens the hash, and the last piece closes both the quote and the object.
    const std::string recipe = bench.Recipe(
        R"({"v": 1, "name": "r", "image": "fw.kbf", "image_sha256": ")" + zeros + "\"}");
    const TParsed parsed = Parse({"--recipe", recipe});
    // Without an assertion before it, std::get throws if the recipe was accepted, and GoogleTest
    // reports that as a failure of this test.
    EXPECT_EQ(std::get<int>(parsed.Result), 2);
    EXPECT_EQ(parsed.Err, "kivo-flash: " + recipe + ": the image \"" + bench.Path("fw.kbf") +
                              "\" is not the recipe's: its SHA-256 is " + Sha256OfText(Image) +
                              ", the recipe's " + zeros + "\n");
}

// The recipe file itself is missing here, so the message differs in form from a fault inside one:
// the path stands in quotes after "cannot read the recipe". The reason that follows is not fixed,
// so only the beginning is compared.
TEST(BrokenRecipeTest, RecipeThatCannotBeReadIsNamed) {
    const TRecipeBench bench;
    const TParsed parsed = Parse({"--recipe", bench.Path("missing.json")});
    EXPECT_EQ(std::get<int>(parsed.Result), 2);
    EXPECT_EQ(parsed.Err.rfind(
                  "kivo-flash: cannot read the recipe \"" + bench.Path("missing.json") + "\": ", 0),
              0u)
        << parsed.Err;
}

// ---- A recipe's settings ------------------------------------------------------------------

const char* const FullRecipe = R"({
    "v": 1, "name": "ECU-7 rev 03", "image": "fw.kbf", "image_sha256": "{sha}",
    "board": {"hw_version": ["03"], "options": {"set": "02"}},
    "mode": "station", "ports": ["auto", "ttyUSB9"], "baud": 115200, "wait": 30, "pad": true,
    "record": "logs/flash.log"
})";

// Every setting comes from the recipe except --json, which no recipe key stands for and which is
// taken beside it. No --port is needed, since the recipe names its ports.
TEST(RecipeSettingsTest, AreTakenWithItsPathsFromItsFolder) {
    const TRecipeBench bench;
    const std::string recipe = bench.Recipe(FullRecipe);
    const TParsed parsed = Parse({"--recipe", recipe, "--json"});
    ASSERT_TRUE(std::holds_alternative<TFlashOptions>(parsed.Result)) << parsed.Err;
    const TFlashOptions& o = std::get<TFlashOptions>(parsed.Result);
    // A relative path in a recipe counts from the recipe's folder, not from where the program was
    // started. Both sides are compared as paths, not texts, so a slash and a backslash count as
    // the same separator on Windows.
    EXPECT_EQ(std::filesystem::path(o.Image), bench / "fw.kbf");
    EXPECT_EQ(std::filesystem::path(o.RecordFile), bench.Path() / "logs" / "flash.log");
    EXPECT_EQ(o.Ports, (TLines{"auto", "ttyUSB9"}));
    // The recipe lists two ports, "auto" and "ttyUSB9", and two choices come of them.
    EXPECT_EQ(o.Choices.size(), 2u);
    EXPECT_EQ(o.BitsPerSecond, 115200);
    EXPECT_EQ(o.WaitSeconds, 30);
    EXPECT_TRUE(o.Pad);
    EXPECT_TRUE(o.Station);
    EXPECT_TRUE(o.Json);
    // What the recipe leaves out, such as the boot version or the bits to be clear, must stay as
    // in fresh criteria and not pick up a value.
    EXPECT_EQ(o.Criteria, (TBoardCriteria{.HardwareVersions = {{3, 3}}, .Options = {.Set = 0x02}}));
    ASSERT_TRUE(o.Recipe);
    EXPECT_EQ(o.Recipe->Checked.Recipe.Name, "ECU-7 rev 03");
    // Only the length is checked here. That the fingerprint stays the same from writing a recipe
    // to checking it is shown by WrittenRecipeChecksWithTheSameFingerprintAndTouchesNoPort.
    EXPECT_EQ(o.Recipe->Checked.Fingerprint.size(), 64u);
}

struct TBesideCase {
    const char* Name;
    // Never empty: the test looks at the first argument to learn what the refusal has to name.
    TLines Args;
    const char* Key; // what the recipe sets; "" for an option that may be given
    // The recipe's one setting beside what every recipe gives; "": the full recipe. A recipe
    // that sets the key alone shows that the option is held against its own key.
    const char* Only = "";
};

class OptionBesideARecipeTest : public testing::TestWithParam<TBesideCase> {};

// Puts one option beside a recipe and expects either acceptance, for an empty Key, or a refusal
// that names the option, the recipe's path and the key it collides with.
TEST_P(OptionBesideARecipeTest, IsRefusedWhereTheRecipeSetsIt) {
    const TBesideCase& c = GetParam();
    const TRecipeBench bench;
    // For WaitAlone this builds a recipe of the four required keys and "wait": 30, and nothing
    // else that the option could be refused for.
    const std::string recipe =
        bench.Recipe(*c.Only == '\0' ? std::string(FullRecipe)
                                     : R"({"v": 1, "name": "r", "image": "fw.kbf", )"
                                       R"("image_sha256": "{sha}", )" +
                                           std::string(c.Only) + "}");
    TLines args{"--recipe", recipe};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const TParsed parsed = Parse(args);
    // Acceptance is all that is looked at here. These rows run on the full recipe, which brings
    // the image and the ports, so nothing else is lacking.
    if (*c.Key == '\0') {
        EXPECT_TRUE(std::holds_alternative<TFlashOptions>(parsed.Result)) << parsed.Err;
        return;
    }
    ASSERT_TRUE(std::holds_alternative<int>(parsed.Result));
    EXPECT_EQ(std::get<int>(parsed.Result), 2);
    // The refusal names the option as it was typed: {"--port", "ttyUSB0"} gives "--port". An
    // argument without a leading dash, such as other.kbf, is the image and goes by the name IMAGE.
    const std::string option = c.Args[0][0] == '-' ? c.Args[0] : "IMAGE";
    EXPECT_EQ(parsed.Err, "kivo-flash: " + option + ": the recipe " + recipe + " sets \"" + c.Key +
                              "\"; a recipe is not overridden\n" + MoreHelp);
}

// Stamps and serials are stricter than the other options: the full recipe sets neither, and they
// are refused all the same, while --boot, which it also leaves out, is taken.
TEST(OptionBesideARecipeTest, StampsAreTheRecipesAlone) {
    const TRecipeBench bench;
    const std::string recipe = bench.Recipe(FullRecipe);
    for (const TLines& args : {TLines{"--stamp", "device_id@0:le4"},
                               TLines{"--serials", "1-9", "--ledger", "l.jsonl"}}) {
        // Built anew for each set of arguments, so each is tried alone. The message must name the
        // first of them, so for the second set that is --serials and not --ledger.
        TLines all{"--recipe", recipe};
        all.insert(all.end(), args.begin(), args.end());
        const TParsed parsed = Parse(all);
        ASSERT_TRUE(std::holds_alternative<int>(parsed.Result));
        EXPECT_EQ(parsed.Err, "kivo-flash: " + args[0] +
                                  ": the image a recipe's boards receive is the recipe's: write "
                                  "its stamps into the recipe\n" +
                                  MoreHelp);
    }
}

// What counts is that the recipe has the key, not what it says. "pad": false still refuses --pad,
// "mode": "one-shot" still refuses --station, and BaudAlone is refused although both sides say
// 9600. Board criteria are held key by key: with "set" in the recipe, --options-set is refused and
// --options-clear is not.
INSTANTIATE_TEST_SUITE_P(
    Options, OptionBesideARecipeTest,
    testing::Values(
        TBesideCase{"Image", {"other.kbf"}, "image"}, TBesideCase{"Info", {"--info"}, "image"},
        TBesideCase{"Port", {"--port", "ttyUSB0"}, "ports"},
        TBesideCase{"Baud", {"--baud", "57600"}, "baud"},
        TBesideCase{"Wait", {"--wait", "5"}, "wait"}, TBesideCase{"Pad", {"--pad"}, "pad"},
        TBesideCase{"Record", {"--record", "other.log"}, "record"},
        TBesideCase{"Station", {"--station"}, "mode"},
        TBesideCase{"WaitAlone", {"--wait", "5"}, "wait", R"("wait": 30)"},
        TBesideCase{"BaudAlone", {"--baud", "9600"}, "baud", R"("baud": 9600)"},
        TBesideCase{"PadAlone", {"--pad"}, "pad", R"("pad": false)"},
        TBesideCase{"RecordAlone", {"--record", "other.log"}, "record", R"("record": "flash.log")"},
        TBesideCase{"StationAlone", {"--station"}, "mode", R"("mode": "one-shot")"},
        TBesideCase{"PortAlone", {"--port", "ttyUSB0"}, "ports", R"("ports": ["auto"])"},
        TBesideCase{"Hw", {"--hw", "03"}, "board.hw_version"},
        TBesideCase{"OptionsSet", {"--options-set", "02"}, "board.options.set"},
        // What the recipe leaves out may be given.
        TBesideCase{"Boot", {"--boot", "21-2F"}, ""},
        TBesideCase{"OptionsClear", {"--options-clear", "01"}, ""},
        TBesideCase{"Reflash", {"--reflash"}, ""}, TBesideCase{"Serve", {"--serve", "8080"}, ""}),
    kivo_test::RowName());

// The other side of the refusals above: with a recipe of the four required keys alone, the same
// --port, --baud and --hw are accepted, and their values reach the options.
TEST(RecipeSettingsTest, LeftOutOnesComeFromTheCommandLine) {
    const TRecipeBench bench;
    const std::string recipe =
        bench.Recipe(R"({"v": 1, "name": "r", "image": "fw.kbf", "image_sha256": "{sha}"})");
    const TParsed parsed =
        Parse({"--recipe", recipe, "--port", "auto", "--baud", "9600", "--hw", "04", "--all"});
    ASSERT_TRUE(std::holds_alternative<TFlashOptions>(parsed.Result)) << parsed.Err;
    const TFlashOptions& o = std::get<TFlashOptions>(parsed.Result);
    EXPECT_EQ(o.Ports, TLines{"auto"});
    EXPECT_EQ(o.BitsPerSecond, 9600);
    EXPECT_TRUE(o.All);
    EXPECT_EQ(o.Criteria, (TBoardCriteria{.HardwareVersions = {{4, 4}}}));
    // A run needs a port from somewhere.
    const TParsed portless = Parse({"--recipe", recipe});
    // The same recipe without --port is refused as a usage error, help line included, and not as a
    // fault of the recipe.
    EXPECT_EQ(std::get<int>(portless.Result), 2);
    EXPECT_EQ(portless.Err, "kivo-flash: --port is required\n" + MoreHelp);
}

struct TUsageCase {
    const char* Name;
    // The whole command line this time: the test adds nothing, so a row that needs a port brings
    // its own -p.
    TLines Args;
    const char* Error;
};

class RecipeUsageTest : public testing::TestWithParam<TUsageCase> {};

// No folder is set up, so the test writes no r.json or fw.kbf. The refusals have to come from the
// arguments alone: opening the recipe first would bring a message about the file instead of the
// expected one.
TEST_P(RecipeUsageTest, IsAUsageError) {
    const TUsageCase& c = GetParam();
    const TParsed parsed = Parse(c.Args);
    ASSERT_TRUE(std::holds_alternative<int>(parsed.Result));
    EXPECT_EQ(std::get<int>(parsed.Result), 2);
    EXPECT_EQ(parsed.Err, std::string(c.Error) + "\n" + MoreHelp);
}

INSTANTIATE_TEST_SUITE_P(
    Options, RecipeUsageTest,
    testing::Values(
        TUsageCase{"CheckAlone",
                   {"-p", "a", "--check", "fw.kbf"},
                   "kivo-flash: --check: goes with --recipe"},
        TUsageCase{"WriteARecipeFromARecipe",
                   {"--recipe", "r.json", "--write-recipe", "w.json"},
                   "kivo-flash: --write-recipe: writes a command line's set-up, not a recipe's"},
        TUsageCase{"NameWithoutWriting",
                   {"-p", "a", "--name", "n", "fw.kbf"},
                   "kivo-flash: --name: goes with --write-recipe"},
        TUsageCase{"AllInARecipe",
                   {"-p", "auto", "--all", "--write-recipe", "w.json", "fw.kbf"},
                   "kivo-flash: --all: a recipe does not hold it: give it beside --recipe when "
                   "it runs"},
        TUsageCase{
            "ServeInARecipe",
            {"-p", "auto", "--station", "--serve", "8080", "--write-recipe", "w.json", "fw.kbf"},
            "kivo-flash: --serve: a recipe does not hold it: give it beside --recipe when "
            "it runs"},
        TUsageCase{"WriteWithInfo",
                   {"-p", "a", "--info", "--write-recipe", "w.json"},
                   "kivo-flash: --write-recipe: takes an IMAGE, not --info"},
        TUsageCase{"ListPortsWithARecipe",
                   {"--list-ports", "--recipe", "r.json"},
                   "kivo-flash: --list-ports: takes no --recipe"}),
    kivo_test::RowName());

// ---- --write-recipe and --check -----------------------------------------------------------

struct TRun {
    // The exit status, whether the command line was refused while it was parsed or the run came to
    // its end.
    int Status;
    std::string Out, Err;
};

// Takes a command line through parsing and, if it is accepted, through the run, as the program
// would, with the output caught in strings. Used here only with --write-recipe and --check, which
// end by themselves.
TRun RunOf(const TLines& args) {
    // Not const, because the options are moved out of it into the run below.
    TParsed parsed = Parse(args);
    // A refused command line has no options to run with, so its status and texts are handed back
    // in the same form as a run's.
    if (const int* status = std::get_if<int>(&parsed.Result))
        return {*status, parsed.Out, parsed.Err};
    std::ostringstream out, err;
    // The streams are declared before the output and the output before the run, since each is
    // handed to the next and has to outlive it.
    TPlainOutput output(out, err, 1);
    TFlashRun run(std::get<TFlashOptions>(std::move(parsed.Result)), output);
    // The run has to be over before the streams are read, or the texts would lack what it still
    // had to say.
    const int status = run.Run();
    return {status, out.str(), err.str()};
}

// The plan's line that starts with label.
std::string LineOf(const std::string& plan, const std::string& label) {
    // The line end put in front lets the plan's first line be found like the others. Searching for
    // a line end and the label together keeps a label in the middle of a line from matching.
    const std::string text = "\n" + plan;
    const std::size_t at = text.find("\n" + label);
    // at is the line end before the label, so the line starts at at + 1. In "\nBoards  x\nPorts
    // y\n" the label Ports is found at 10 and the next line end at 19: substr(11, 8) gives "Ports
    // y". A last line without a line end is taken to the end of the text, and a label that isn't
    // there gives "".
    return at == std::string::npos ? "" : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// Goes the full way round: a command line is written as a recipe, the recipe is checked, then
// parsed once more to see what it holds. The steps build on each other, so a failed status stops
// the test.
TEST(WriteRecipeTest, WrittenRecipeChecksWithTheSameFingerprintAndTouchesNoPort) {
    const TRecipeBench bench;
    // A file in it makes sure that the folder recipes is there before --write-recipe puts a recipe
    // into it.
    bench.Write("recipes/.keep", "");
    // One folder below the image and the record, so that paths taken from the recipe's folder come
    // out different from the ones given.
    const std::string recipe = bench.Path("recipes/ecu7.json");
    // Ports that are not there: touching one would end the run with a port error.
    const TRun written = RunOf({"--port", "ttyKIVO-NONE", "--port", "COM250", "--station", "--hw",
                                "03,04", "--record", bench.Path("flash.log"), "--write-recipe",
                                recipe, bench.Path("fw.kbf")});
    ASSERT_EQ(written.Status, 0) << written.Err;
    EXPECT_EQ(written.Err, "kivo-flash: the recipe \"" + recipe +
                               "\" is written; it runs with kivo-flash --recipe " + recipe + "\n");
    const TRun checked = RunOf({"--recipe", recipe, "--check"});
    ASSERT_EQ(checked.Status, 0) << checked.Err;
    EXPECT_EQ(checked.Err, "");
    // The recipe written is the recipe checked.
    const std::string fingerprint = LineOf(checked.Out, "Fingerprint");
    // The plan's labels fill a column of 13 characters: "Fingerprint" has 11 and two spaces
    // follow. The fingerprint itself is the remaining 64.
    EXPECT_EQ(fingerprint.size(), 13 + 64u) << checked.Out;
    EXPECT_EQ(fingerprint, LineOf(written.Out, "Fingerprint"));
    // No --name was given, so the name comes from the recipe's file name, ecu7.json without its
    // ending.
    EXPECT_EQ(LineOf(checked.Out, "Recipe"), "Recipe       ecu7 (" + recipe + ")");
    EXPECT_EQ(LineOf(checked.Out, "Boards"), "Boards       HW Version 03 or 04");
    EXPECT_EQ(LineOf(checked.Out, "Ports"), "Ports        ttyKIVO-NONE, COM250");
    // No --baud was given either: 57600 is the rate that applies without one.
    EXPECT_EQ(LineOf(checked.Out, "Line"),
              "Line         57600 bit/s; the bootloader has 5 s to announce itself");
    EXPECT_EQ(LineOf(checked.Out, "Run"),
              "Run          a station until Ctrl-C: every board that announces itself, once");
    EXPECT_EQ(LineOf(checked.Out, "Image"), "Image        " + bench.Path("fw.kbf") + ", 128 bytes");
    EXPECT_EQ(LineOf(checked.Out, "SHA-256"), "SHA-256      " + Sha256OfText(Image));
    // The record named with --record must not come into being, neither by writing the recipe nor
    // by checking it.
    EXPECT_FALSE(std::filesystem::exists(bench / "flash.log"));

    // The image and the record as seen from the recipe's folder.
    const TParsed read = Parse({"--recipe", recipe});
    ASSERT_TRUE(std::holds_alternative<TFlashOptions>(read.Result)) << read.Err;
    // A reference into read, which therefore has to stay alive and unchanged while the lines below
    // use it.
    const TRecipe& pinned = std::get<TFlashOptions>(read.Result).Recipe->Checked.Recipe;
    // Given as a path from the bench's folder, but held relative to the recipe: from recipes one
    // step up and then fw.kbf. This is how Parse finds the image again above.
    EXPECT_EQ(pinned.Image, "../fw.kbf");
    EXPECT_EQ(pinned.Record, "../flash.log");
    EXPECT_EQ(pinned.Name, "ecu7");
    EXPECT_EQ(pinned.BitsPerSecond, 57600);
    EXPECT_EQ(pinned.Station, true);
}

// A recipe without ports is complete as far as --check goes. Run without --check, the same recipe
// is refused for want of a --port, as LeftOutOnesComeFromTheCommandLine shows.
TEST(CheckRecipeTest, RecipeThatLeavesThePortsToTheStationsNeedsNoneToBeChecked) {
    const TRecipeBench bench;
    const std::string recipe =
        bench.Recipe(R"({"v": 1, "name": "r", "image": "fw.kbf", "image_sha256": "{sha}"})");
    const TRun checked = RunOf({"--recipe", recipe, "--check"});
    ASSERT_EQ(checked.Status, 0) << checked.Err;
    EXPECT_EQ(LineOf(checked.Out, "Ports"), "Ports        given with --port when it runs");
    EXPECT_EQ(LineOf(checked.Out, "Boards"), "Boards       every board");
    EXPECT_EQ(LineOf(checked.Out, "Record"), "Record       none");
}

// The text {} is no valid recipe, and that doesn't matter: the file's being there is enough for
// the refusal, whatever it holds.
TEST(WriteRecipeTest, RecipeThatIsThereAlreadyIsNotWrittenOver) {
    const TRecipeBench bench;
    const std::string recipe = bench.Recipe("{}", "taken.json");
    const TRun run =
        RunOf({"--port", "a", "--write-recipe", recipe, "--name", "n", bench.Path("fw.kbf")});
    EXPECT_EQ(run.Status, 2);
    EXPECT_EQ(run.Err, "kivo-flash: the recipe \"" + recipe +
                           "\" exists already: remove it first, or name another\n");
    // The refusal comes before any plan is printed, so nobody reads a plan for a recipe that was
    // not written.
    EXPECT_EQ(run.Out, "");
}

// An image that --write-recipe refuses must leave no recipe file behind either, or a later
// --recipe could pick it up.
TEST(WriteRecipeTest, ImageThatWouldNotArriveWholeIsNotPinned) {
    const TRecipeBench bench;
    // 100 bytes are one block of 64 and 36 bytes over, so the last block is not full.
    bench.Write("short.kbf", std::string(100, 'x'));
    const std::string recipe = bench.Path("short.json");
    const TRun run = RunOf({"--port", "a", "--write-recipe", recipe, bench.Path("short.kbf")});
    EXPECT_EQ(run.Status, 2);
    EXPECT_NE(run.Err.find("not a multiple of 64"), std::string::npos) << run.Err;
    EXPECT_FALSE(std::filesystem::exists(recipe));
}

} // namespace
