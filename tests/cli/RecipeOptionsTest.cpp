// TakeRecipe: a recipe's settings merged into a command line's options, the command line filling
// in what the recipe leaves out; a refusal says whose fault it is. In-process, on every platform.
// (What a recipe refuses beside it: OptionBesideARecipeTest.)
#include "RecipeOptions.h"

#include "CommandLines.h"
#include "NamedRow.h"
#include "TestFolder.h"

#include "line/Sha256.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using kivo_test::OptionsText;
using kivo_test::PrintTo;
using TLines = std::vector<std::string>;

// Both tests write these bytes to disk and put their digest in the recipe, so the recipe and the
// image agree whatever the bytes are.
const std::string Image(192, '\x3C'); // three blocks

// std::get throws if the text does not parse as a port choice, so a misspelt port in a row fails
// that row's test instead of giving a wrong expectation.
TPortChoice Choice(const std::string& text) {
    return std::get<TPortChoice>(ParsePortChoice(text));
}

struct TMergeRow {
    const char* Name;
    // Starts with a comma because it is pasted straight after the closing quote of image_sha256;
    // an empty string still leaves valid JSON.
    const char* Recipe; // its keys after v, name, image and image_sha256: ", \"baud\": 9600"
    TLines Args;        // beside --recipe
    // The options expected: the defaults, with the recipe's image and name, changed by this.
    std::function<void(TFlashOptions&, const TTestFolder&)> Expected;
};

class RecipeOptionsTest : public testing::TestWithParam<TMergeRow> {};

// Runs the real command-line parser first and then TakeRecipe on its result, so a row covers both
// how an option is noted as given and how it joins the recipe.
TEST_P(RecipeOptionsTest, TakesTheRecipeAndTheRest) {
    const TMergeRow& row = GetParam();
    const TTestFolder folder;
    folder.Write("images/fw.kbf", Image);
    // The image path in the recipe is relative, while the recipe itself is passed by the path that
    // Write returns. The digest must be that of the file just written.
    const std::string recipe =
        Utf8Text(folder.Write("r.json", R"({"v": 1, "name": "r", "image": "images/fw.kbf", )"
                                        R"("image_sha256": ")" +
                                            Sha256OfText(Image) + "\"" + row.Recipe + "}"));
    TLines args{"--recipe", recipe};
    args.insert(args.end(), row.Args.begin(), row.Args.end());
    auto parsed = kivo_test::ParsedBy(ParseCommandLine, args);
    // Has to stop the test here: the std::get below would throw if the parser had given something
    // other than a command line.
    ASSERT_TRUE(std::holds_alternative<TCommandLine>(parsed.Result)) << parsed.Err;
    TCommandLine& line = std::get<TCommandLine>(parsed.Result);

    // TakeRecipe changes the line in place and returns a value only when it refuses, so an empty
    // result means that the options are merged.
    const std::optional<TRefusal> refusal = TakeRecipe(line);
    ASSERT_FALSE(refusal) << refusal->Text;
    ASSERT_TRUE(line.Options.Recipe);
    EXPECT_EQ(line.Options.Recipe->Checked.Recipe.ImageSha256, Sha256OfText(Image));
    TFlashOptions expected;
    // "images/fw.kbf" is expected under the folder that holds the recipe, not under the directory
    // the test runs in.
    expected.Image = Utf8Text(folder / "images" / "fw.kbf");
    // The checked recipe is carried over from the result, since the two checks above deal with it;
    // the comparison below is about the other settings.
    expected.Recipe = line.Options.Recipe;
    // Applied last, on top of the defaults, so a row names only what differs from them. A setting
    // that changes without being named there shows up as a difference.
    row.Expected(expected, folder);
    EXPECT_EQ(OptionsText(line.Options), OptionsText(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RecipeOptionsTest,
    testing::Values(
        TMergeRow{"ImageOnly", "", {}, [](TFlashOptions&, const TTestFolder&) {}},
        TMergeRow{"EverySetting",
                  R"(, "board": {"hw_version": ["03"], "options": {"set": "02"}},)"
                  R"( "mode": "station", "ports": ["auto", "ttyUSB9"], "baud": 115200,)"
                  R"( "wait": 30, "pad": true, "record": "logs/flash.log")",
                  {"--json", "--reflash"},
                  [](TFlashOptions& o, const TTestFolder& folder) {
                      // Ports keeps the texts and Choices their parsed forms, both in the order
                      // the recipe lists them.
                      o.Ports = {"auto", "ttyUSB9"};
                      o.Choices = {Choice("auto"), Choice("ttyUSB9")};
                      o.BitsPerSecond = 115200;
                      o.WaitSeconds = 30;
                      // Pad and Station come from the recipe, Json and Reflash from the two
                      // arguments beside it: one result drawn from both sources.
                      o.Pad = o.Station = o.Json = o.Reflash = true;
                      // A relative record path in a recipe is resolved like its image, against the
                      // recipe's folder.
                      o.RecordFile = Utf8Text(folder / "logs" / "flash.log");
                      // Board values are hexadecimal text: "03" becomes the range from 3 to 3, and
                      // "02" the bits 0x02. Clear stays at its default because the recipe does not
                      // name it.
                      o.Criteria = {.HardwareVersions = {{3, 3}}, .Options = {.Set = 0x02}};
                  }},
        TMergeRow{"LeftOutFromTheCommandLine",
                  "",
                  {"-p", "usb:0403", "-b", "9600", "-w", "9", "--pad", "-r", "x.log", "--station",
                   "--serve", "0"},
                  [](TFlashOptions& o, const TTestFolder&) {
                      o.Ports = {"usb:0403"};
                      o.Choices = {Choice("usb:0403")};
                      o.BitsPerSecond = 9600;
                      o.WaitSeconds = 9;
                      o.Pad = o.Station = true;
                      o.RecordFile = "x.log"; // as given: the command line's paths are its own
                      o.Serve = ParseServeAddress("0").Address;
                  }},
        // A one-shot recipe says so: mode is a setting, not only "station".
        TMergeRow{"OneShotMode",
                  R"(, "mode": "one-shot", "ports": ["ttyUSB0"])",
                  {},
                  [](TFlashOptions& o, const TTestFolder&) {
                      // Station is left alone here: "one-shot" is expected to give the same value
                      // as the default.
                      o.Ports = {"ttyUSB0"};
                      o.Choices = {Choice("ttyUSB0")};
                  }},
        TMergeRow{"BoardFieldsJoin",
                  R"(, "board": {"hw_version": ["03"], "options": {"set": "02"}})",
                  {"--boot", "21-2F", "--map", "01", "--options-clear", "01"},
                  [](TFlashOptions& o, const TTestFolder&) {
                      // The join goes down to the two halves of the options byte: Set comes from
                      // the recipe and Clear from --options-clear. Bits 0x02 and 0x01 do not
                      // overlap, so both can be required together.
                      o.Criteria = {.HardwareVersions = {{3, 3}},
                                    .BootVersions = {{0x21, 0x2F}},
                                    .MapSensors = {{1, 1}},
                                    .Options = {.Set = 0x02, .Clear = 0x01}};
                  }},
        // Bits of 00 require nothing: the option may still be given.
        TMergeRow{"NoBitsInTheRecipe",
                  R"(, "board": {"options": {"set": "00"}})",
                  {"--options-set", "04"},
                  [](TFlashOptions& o, const TTestFolder&) { o.Criteria.Options.Set = 0x04; }}),
    kivo_test::RowName());

struct TRefusedRow {
    const char* Name;
    const char* Recipe; // the whole text; {sha} stands for the image's SHA-256
    TLines Given;       // the options given beside it
    // Usage when the command line repeats something the recipe sets, Recipe when the recipe's own
    // content is at fault. It also chooses the form of the message expected below.
    TRefusal::TKind Kind;
    const char* Said; // after "kivo-flash: " and the recipe's path
};

class RecipeRefusalTest : public testing::TestWithParam<TRefusedRow> {};

// Leaves the parser out and fills in the command line by hand, so only TakeRecipe's own decision
// is under test.
TEST_P(RecipeRefusalTest, SaysWhoseFaultItIs) {
    const TRefusedRow& row = GetParam();
    const TTestFolder folder;
    folder.Write("fw.kbf", Image);
    std::string text = row.Recipe;
    // The 5 is the length of "{sha}". Only the first occurrence is replaced, which is enough as
    // BASE holds it once. With the real digest in place, the row's own fault is the one left to
    // report.
    if (const std::size_t at = text.find("{sha}"); at != std::string::npos)
        text.replace(at, 5, Sha256OfText(Image));
    const std::string recipe = Utf8Text(folder.Write("r.json", text));
    TCommandLine line;
    line.RecipeFile = recipe;
    // Given holds option names without their values. "--wait" alone is enough to clash with a
    // recipe that sets "wait", whatever number came with it.
    line.Given = {"--recipe"};
    line.Given.insert(line.Given.end(), row.Given.begin(), row.Given.end());
    const std::optional<TRefusal> refusal = TakeRecipe(line);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->Kind, row.Kind);
    const std::string start = "kivo-flash: ";
    // A usage message leads with the option at fault, taken as the last one given, so a Usage row
    // needs at least one entry in Given. SetTwice expects "kivo-flash: --wait: the recipe", then
    // the path, then the row's text.
    if (row.Kind == TRefusal::Usage)
        EXPECT_EQ(refusal->Text, start + row.Given.back() + ": the recipe " + recipe + row.Said);
    else
        EXPECT_EQ(refusal->Text, start + recipe + row.Said);
    EXPECT_FALSE(line.Options.Recipe) << "nothing taken from a refused recipe";
}

// The keys without their braces, so that a row can add its own before closing the object. It has
// to be a macro: the compiler joins only adjacent literals, and a constant could not stand between
// them.
#define BASE R"("v": 1, "name": "r", "image": "fw.kbf", "image_sha256": "{sha}")"

INSTANTIATE_TEST_SUITE_P(
    Rows, RecipeRefusalTest,
    testing::Values(TRefusedRow{"SetTwice",
                                R"({)" BASE R"(, "wait": 9})",
                                {"--wait"},
                                TRefusal::Usage,
                                " sets \"wait\"; a recipe is not overridden"},
                    TRefusedRow{"BitsSetTwice",
                                R"({)" BASE R"(, "board": {"options": {"clear": "01"}}})",
                                {"--options-clear"},
                                TRefusal::Usage,
                                " sets \"board.options.clear\"; a recipe is not overridden"},
                    TRefusedRow{"Broken",
                                R"({)" BASE R"(, "wait": 0})",
                                {},
                                TRefusal::Recipe,
                                ": wait: 0 is out of range: from 1 to 3600"},
                    TRefusedRow{
                        "PortOfNoKind",
                        R"({)" BASE R"(, "ports": ["usb:x"]})",
                        {},
                        TRefusal::Recipe,
                        ": ports[0]: \"usb:x\": give the USB vendor, and maybe the product, as "
                        "hexadecimal numbers: usb:0403 or usb:0403:6001"}),
    kivo_test::RowName());

#undef BASE

} // namespace
