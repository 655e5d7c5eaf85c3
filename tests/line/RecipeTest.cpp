// Recipes: the fingerprint over the canonical form (the same for any layout, another for any
// value), a recipe written out and read back, where a text that is not JSON goes wrong, which
// fault of several is named, a recipe file read beside its image, and one written. The words of
// every fault are kivo-flash's, tested with its command line (tests/cli/RecipeCommandLineTest.cpp).
#include "line/Recipe.h"
#include "line/Sha256.h"

#include "NamedRow.h"
#include "TestFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

namespace {

using kivo_test::PrintTo;
using nlohmann::json;

// A well-formed digest for the tests that parse text alone: they pass with no image on disk, so
// nothing has to hash to it. Tests that go through ReadRecipe with an image put the hash of the
// bytes they wrote in its place.
const std::string ImageSha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Returns a fresh value on each call, so a test may change its copy freely. The literal is cut in
// two to splice ImageSha in. The library keeps an object's keys sorted, so a dump of this does not
// show the order written here.
json Example() {
    return json::parse(R"({
        "v": 1,
        "name": "ECU-7 rev 03",
        "image": "images/ecu7-r03.kbf",
        "image_sha256": ")" +
                       ImageSha + R"(",
        "board": {"hw_version": ["03"], "boot_version": ["21-2F"],
                  "options": {"set": "02", "clear": "01"}},
        "mode": "station",
        "ports": ["usb:0403:6001"],
        "baud": 57600,
        "wait": 5,
        "pad": false,
        "record": "flash.log"
    })");
}

// ADD_FAILURE records the problem without leaving the function, as an ASSERT could not be used
// where a value is returned. The caller goes on with an empty recipe, so one bad text may be
// followed by further failures that come from the first.
TCheckedRecipe Checked(std::string_view text) {
    auto parsed = ParseRecipe(text);
    if (const auto* problem = std::get_if<TRecipeProblem>(&parsed))
        ADD_FAILURE() << "problem " << problem->What << " at " << problem->Path << ": "
                      << problem->Detail << " in " << text;
    return std::holds_alternative<TCheckedRecipe>(parsed) ? std::get<TCheckedRecipe>(parsed)
                                                          : TCheckedRecipe{};
}

// The mirror of Checked: a text that parses is the failure here, and the caller then gets a
// default problem rather than an exception from std::get on the wrong alternative.
TRecipeProblem Problem(std::string_view text) {
    auto parsed = ParseRecipe(text);
    EXPECT_TRUE(std::holds_alternative<TRecipeProblem>(parsed)) << text;
    return std::holds_alternative<TRecipeProblem>(parsed) ? std::get<TRecipeProblem>(parsed)
                                                          : TRecipeProblem{};
}

TEST(RecipeFingerprintTest, IsTheSameWhateverTheLayout) {
    // The base is dumped with an indent of four, so it differs in its blanks from each of the
    // layouts below.
    const TCheckedRecipe base = Checked(Example().dump(4));
    EXPECT_EQ(base.Fingerprint.size(), 64u);
    // The hash is over the canonical form, not over the text of the file; that is what makes it
    // independent of layout. In hexadecimal a SHA-256 has 64 digits, and the short form is the
    // first 12 of them.
    EXPECT_EQ(base.Fingerprint, Sha256OfText(base.Canonical));
    EXPECT_EQ(ShortFingerprint(base.Fingerprint), base.Fingerprint.substr(0, 12));
    const std::string layouts[] = {
        Example().dump(), Example().dump(1, '\t'),
        // Keys in another order, blanks and line ends of Windows, an escaped letter.
        "\r\n{ \"record\" : \"flash.log\", \"pad\":false,\"wait\":5,\"baud\":57600,\r\n"
        "\"ports\":[ \"usb:0403:6001\" ],\"mode\":\"station\",\"board\":{\"options\":{\"clear\":"
        "\"01\",\"set\":\"02\"},\"boot_version\":[\"21-2F\"],\"hw_version\":[\"03\"]},"
        "\"image_sha256\":\"" +
            ImageSha +
            "\",\"image\":\"images/ecu7-r03.kbf\",\"name\":\"\\u0045CU-7 rev 03\",\"v\":1}\r\n"};
    for (const std::string& layout : layouts) {
        const TCheckedRecipe other = Checked(layout);
        EXPECT_EQ(other.Fingerprint, base.Fingerprint) << layout;
        // Compared beside the fingerprint because two unequal hashes tell nothing, while two
        // unequal canonical texts show where the layouts parted.
        EXPECT_EQ(other.Canonical, base.Canonical) << layout;
    }
}

TEST(RecipeFingerprintTest, ChangesWithAnyValue) {
    // Each row is one place, as a JSON pointer, and the value put there. A row must leave a recipe
    // that still parses, since Checked fails the test otherwise. Device_id, stamps and serials are
    // not in the example: those rows add a key instead of changing one.
    const std::pair<json::json_pointer, json> changes[] = {
        {json::json_pointer("/name"), "ECU-7 rev 04"},
        {json::json_pointer("/image"), "images/ecu7-r04.kbf"},
        {json::json_pointer("/image_sha256"), std::string(63, '0') + "1"},
        {json::json_pointer("/board/hw_version/0"), "04"},
        {json::json_pointer("/board/boot_version/0"), "21-2E"},
        {json::json_pointer("/board/options/set"), "06"},
        {json::json_pointer("/board/options/clear"), "08"},
        {json::json_pointer("/board/device_id"), json::array({"12345678"})},
        {json::json_pointer("/mode"), "one-shot"},
        {json::json_pointer("/ports/0"), "auto"},
        {json::json_pointer("/baud"), 115200},
        {json::json_pointer("/wait"), 6},
        {json::json_pointer("/pad"), true},
        {json::json_pointer("/record"), "flash-2.log"},
        // The same value written otherwise is another recipe's text: it is not taken apart.
        {json::json_pointer("/board/hw_version/0"), "3"},
        // The stamps and serial numbers are the image each board receives.
        {json::json_pointer("/stamps"),
         json::parse(R"([{"source": "device_id", "offset": 0, "size": 4, "encoding": "le"}])")},
        {json::json_pointer("/stamps"),
         json::parse(R"([{"source": "device_id", "offset": 4, "size": 4, "encoding": "le"}])")},
        {json::json_pointer("/stamps"),
         json::parse(R"([{"source": "device_id", "offset": 0, "size": 4, "encoding": "be"}])")},
        {json::json_pointer("/serials"),
         json::parse(R"({"first": 1, "last": 9, "ledger": "serials.jsonl"})")},
        {json::json_pointer("/serials"),
         json::parse(R"({"first": 1, "last": 9, "step": 2, "ledger": "serials.jsonl"})")},
    };
    // Seeded with the unchanged recipe, so a row is held against the example and against the rows
    // before it. The three rows for stamps, for instance, must differ from each other and not just
    // from a recipe without stamps.
    std::set<std::string> fingerprints{Checked(Example().dump()).Fingerprint};
    for (const auto& [pointer, value] : changes) {
        // A new copy for each row keeps the changes from adding up; otherwise a value that does
        // not count would hide behind the change made before it.
        json changed = Example();
        // On a value that is not const, indexing by pointer creates what is missing, which is how
        // /stamps comes into being. The 0 in /ports/0 is an index into the array.
        changed[pointer] = value;
        // The insert gives false in second when the fingerprint is in the set already, that is,
        // when the change did not count.
        EXPECT_TRUE(fingerprints.insert(Checked(changed.dump()).Fingerprint).second)
            << pointer.to_string();
    }
}

// The canonical form, written out by hand: keys sorted, no whitespace, strings as UTF-8 however
// the file escaped them. The fingerprint is its SHA-256.
struct TCanonicalCase {
    const char* Name;
    // Strings rather than character pointers, as the rows are put together at run time with
    // ImageSha in the middle.
    std::string Text;
    std::string Canonical;
};

class RecipeCanonicalTest : public testing::TestWithParam<TCanonicalCase> {};

TEST_P(RecipeCanonicalTest, IsSortedAndUnescaped) {
    const TCanonicalCase& c = GetParam();
    const TCheckedRecipe checked = Checked(c.Text);
    EXPECT_EQ(checked.Canonical, c.Canonical);
    // Hashes the text written by hand, not the one the parser returned, so the fingerprint is
    // checked even where the canonical form is wrong.
    EXPECT_EQ(checked.Fingerprint, Sha256OfText(c.Canonical));
}

// A recipe's text with name and image as given, and its canonical form.
TCanonicalCase CanonicalRow(const char* rowName, const std::string& name, const std::string& image,
                            const std::string& canonicalName, const std::string& canonicalImage) {
    // The text has its keys out of order on purpose, with image last. Sorted, image comes first,
    // before image_sha256 of which it is the beginning, then name and v. The arguments are pasted
    // between quotes as they are, so a caller must pass them already escaped for JSON.
    return {rowName,
            "{\n  \"v\": 1,\n  \"name\": \"" + name + "\",\n  \"image_sha256\": \"" + ImageSha +
                "\",\n  \"image\": \"" + image + "\"\n}\n",
            "{\"image\":\"" + canonicalImage + "\",\"image_sha256\":\"" + ImageSha +
                "\",\"name\":\"" + canonicalName + "\",\"v\":1}"};
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RecipeCanonicalTest,
    testing::Values(
        CanonicalRow("KeysSortedWithoutBlanks", "ECU-7", "fw.kbf", "ECU-7", "fw.kbf"),
        CanonicalRow("EscapedLetterAsItself", "\\u0045CU-7", "fw.kbf", "ECU-7", "fw.kbf"),
        // A fingerprint must not change with the file's escapes, nor with the program's.
        CanonicalRow("NonAsciiAsUtf8",
                     "Pr\xC3\xBC"
                     "fstand",
                     "fw.kbf",
                     "Pr\xC3\xBC"
                     "fstand",
                     "fw.kbf"),
        CanonicalRow("EscapedNonAsciiAsUtf8", "Pr\\u00fcfstand", "fw.kbf",
                     "Pr\xC3\xBC"
                     "fstand",
                     "fw.kbf"),
        CanonicalRow("BeyondTheFirstPlaneAsUtf8", "ECU \\ud83d\\ude97", "fw.kbf",
                     "ECU \xF0\x9F\x9A\x97", "fw.kbf"),
        CanonicalRow("BackslashStaysEscaped", "ECU-7", "images\\\\fw.kbf", "ECU-7",
                     "images\\\\fw.kbf")),
    kivo_test::RowName());

TEST(RecipeTextTest, WrittenRecipeReadsBackAsItWas) {
    // Fields that a row leaves out keep their defaults, so reading back must arrive at the same
    // defaults. The example takes the usual way in, through the parser; the others are built as
    // values and meet the parser for the first time as written text. The two checks end before
    // their own stamp: the sum at 48 runs from 0 to 47, the CRC at 32764 from 0 to 32763.
    const TRecipe recipes[] = {
        Checked(Example().dump()).Recipe,
        // Only what is required, and every field of the board.
        TRecipe{.Name = "Prüfstand",
                .Image = "../fw.kbf",
                .ImageSha256 = ImageSha,
                .Board = {.HardwareVersions = {{3, 3}, {5, 7}},
                          .BootVersions = {{0x21, 0x2F}},
                          .Identifiers = {{0x12340000, 0x1234FFFF}},
                          .MapSensors = {{0, 0}},
                          .Options = {.Clear = 0x01}}},
        // Stamps of every source, and serial numbers with their ledger.
        TRecipe{.Name = "per unit",
                .Image = "fw.kbf",
                .ImageSha256 = ImageSha,
                .Stamps = {{TStampSource::Serial, 32760, 4, TStampEncoding::LittleEndian},
                           {TStampSource::DeviceId, 16, 8, TStampEncoding::Hexadecimal},
                           {TStampSource::FlashTime, 32, 10, TStampEncoding::Decimal},
                           {TStampSource::Sum16, 48, 2, TStampEncoding::BigEndian, 0, 47},
                           {TStampSource::Crc32, 32764, 4, TStampEncoding::LittleEndian, 0, 32763}},
                .Serials = TSerialRange{1000, 1999, 2},
                .Ledger = "../logs/serials.jsonl"},
    };
    for (const TRecipe& recipe : recipes) {
        const std::string text = RecipeText(recipe);
        EXPECT_EQ(text.back(), '\n');
        // Compares the recipes and not the texts: writing may choose its own layout, but no field
        // may be lost or altered on the way.
        EXPECT_EQ(Checked(text).Recipe, recipe) << text;
    }
}

TEST(RecipeTextTest, FormatsOwnOrderWithTheBoardAsTheRecordShowsIt) {
    TRecipe recipe = Checked(Example().dump()).Recipe;
    // A range with equal ends is written as one value and others with a dash, so {3, 3} gives "03"
    // and {5, 7} gives "05-07". The identifier 0xABC is filled up to eight digits, "00000ABC".
    recipe.Board.HardwareVersions = {{3, 3}, {5, 7}};
    recipe.Board.Identifiers = {{0xABC, 0xABC}};
    const std::string text = RecipeText(recipe);
    // This order is for people and is not the canonical one, where sorting puts v last and board
    // ahead of image_sha256.
    EXPECT_LT(text.find("\"v\": 1"), text.find("\"name\""));
    EXPECT_LT(text.find("\"image_sha256\""), text.find("\"board\""));
    // A list on one line, a key a line in the objects.
    EXPECT_NE(text.find("\n  \"board\": {\n    \"hw_version\": [\"03\", \"05-07\"],\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"device_id\": [\"00000ABC\"]"), std::string::npos) << text;
    EXPECT_NE(text.find("\"boot_version\": [\"21-2F\"]"), std::string::npos) << text;
}

// The place of a fault in a text that is not JSON, as the parser's own message gives it.
struct TPlaceCase {
    const char* Name;
    const char* Text;
    int Line;
    int Column;
};

class NotJsonTest : public testing::TestWithParam<TPlaceCase> {};

// Holds the place against the table and then against the library's own exception for the same
// text, so that the two cannot drift apart unnoticed.
TEST_P(NotJsonTest, NamesTheLineAndColumnOfTheFault) {
    const TPlaceCase& c = GetParam();
    const TRecipeProblem problem = Problem(c.Text);
    EXPECT_EQ(problem.What, TRecipeProblem::NotJson);
    EXPECT_EQ(problem.Line, c.Line);
    EXPECT_EQ(problem.Column, c.Column);
    try {
        const json parsed = json::parse(c.Text);
        // Reached if the library accepts the text. FAIL leaves the test here, so a row that is
        // valid JSON cannot pass by skipping the catch.
        FAIL() << "the parser took " << parsed.dump();
    } catch (const json::parse_error& e) {
        // The library words its message as a place followed by a reason. Finding the place joined
        // to Detail shows that Detail is the reason alone, without the place repeated in it.
        const std::string place = "at line " + std::to_string(c.Line) + ", column " +
                                  std::to_string(c.Column) + ": " + problem.Detail;
        EXPECT_NE(std::string(e.what()).find(place), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, NotJsonTest,
    testing::Values(TPlaceCase{"Empty", "", 1, 1}, TPlaceCase{"Unclosed", "{\n  \"v\": 1,\n", 3, 1},
                    TPlaceCase{"TrailingComma", "{\n  \"v\": 1,\n  \"name\": \"a\",\n}", 4, 1},
                    TPlaceCase{"BadLiteral", "{\"v\": 1,\n \"pad\": ture}", 2, 10},
                    TPlaceCase{"SingleQuotes", "{'v': 1}", 1, 2},
                    TPlaceCase{"AfterTheEnd", "{\"v\": 1}\n{}", 2, 1}),
    kivo_test::RowName());

// A stamp or the serial numbers wrong in a recipe, placed by their keys.
struct TStampPlaceCase {
    const char* Name;
    const char* Json; // the recipe's "stamps" and "serials"
    TRecipeProblem::TWhat What;
    // Keys are joined by dots and list items counted from 0 in brackets, so the misspelt key of
    // the first stamp is stamps[0].ofset.
    const char* Path;
};

class RecipeStampProblemTest : public testing::TestWithParam<TStampPlaceCase> {};

TEST_P(RecipeStampProblemTest, IsPlacedAtItsKey) {
    json recipe = Example();
    // The update replaces or adds top-level keys and leaves the rest of the example valid, so a
    // problem found can only come from the row.
    recipe.update(json::parse(GetParam().Json));
    const TRecipeProblem problem = Problem(recipe.dump());
    EXPECT_EQ(problem.What, GetParam().What);
    EXPECT_EQ(problem.Path, GetParam().Path);
}

// Some rows hold more than one fault and so fix which is named. TypoInAStamp also lacks its
// encoding, yet the unknown key is reported; TooNarrow has a second stamp that is too small as
// well, and the first is reported. A check without its range is placed at the stamp itself. The
// last row gives 9007199254740992, two to the power of 53, which is already out of range.
INSTANTIATE_TEST_SUITE_P(
    Stamps, RecipeStampProblemTest,
    testing::Values(
        TStampPlaceCase{"TypoInAStamp",
                        R"({"stamps": [{"source": "serial", "ofset": 0, "size": 4}]})",
                        TRecipeProblem::UnknownKey, "stamps[0].ofset"},
        TStampPlaceCase{"MissingEncoding",
                        R"({"stamps": [{"source": "serial", "offset": 0, "size": 4}]})",
                        TRecipeProblem::Missing, "stamps[0].encoding"},
        TStampPlaceCase{"UnknownSource",
                        R"({"stamps": [{"source": "mac", "offset": 0, "size": 6,
                            "encoding": "le"}]})",
                        TRecipeProblem::BadStamp, "stamps[0].source"},
        TStampPlaceCase{"UnknownEncoding",
                        R"({"stamps": [{"source": "serial", "offset": 0, "size": 4,
                            "encoding": "little"}]})",
                        TRecipeProblem::BadStamp, "stamps[0].encoding"},
        TStampPlaceCase{"TooNarrow",
                        R"({"stamps": [{"source": "device_id", "offset": 0, "size": 2,
                            "encoding": "le"}, {"source": "crc32", "offset": 4, "size": 3,
                            "encoding": "le", "from": 8, "to": 16}]})",
                        TRecipeProblem::BadStamp, "stamps[0].size"},
        TStampPlaceCase{"CheckWithoutItsRange",
                        R"({"stamps": [{"source": "crc32", "offset": 4, "size": 4,
                            "encoding": "le"}]})",
                        TRecipeProblem::BadStamp, "stamps[0]"},
        TStampPlaceCase{"RangeBackwards",
                        R"({"stamps": [{"source": "sum16", "offset": 0, "size": 2,
                            "encoding": "le", "from": 9, "to": 4}]})",
                        TRecipeProblem::BadStamp, "stamps[0].from"},
        TStampPlaceCase{"RangeOnASerial",
                        R"({"stamps": [{"source": "serial", "offset": 0, "size": 4,
                            "encoding": "le", "to": 4}]})",
                        TRecipeProblem::BadStamp, "stamps[0].to"},
        TStampPlaceCase{"NegativeOffset",
                        R"({"stamps": [{"source": "serial", "offset": -1, "size": 4,
                            "encoding": "le"}]})",
                        TRecipeProblem::OutOfRange, "stamps[0].offset"},
        TStampPlaceCase{"NoStamps", R"({"stamps": []})", TRecipeProblem::EmptyList, "stamps"},
        TStampPlaceCase{"SerialsWithoutLedger", R"({"serials": {"first": 1, "last": 9}})",
                        TRecipeProblem::Missing, "serials.ledger"},
        TStampPlaceCase{"SerialsBackwards",
                        R"({"serials": {"first": 9, "last": 1, "ledger": "l.jsonl"}})",
                        TRecipeProblem::BadSerials, "serials.last"},
        TStampPlaceCase{"SerialsStepZero",
                        R"({"serials": {"first": 1, "last": 9, "step": 0, "ledger": "l"}})",
                        TRecipeProblem::BadSerials, "serials.step"},
        TStampPlaceCase{"SerialAboveTheLargest",
                        R"({"serials": {"first": 1, "last": 9007199254740992, "ledger": "l"}})",
                        TRecipeProblem::OutOfRange, "serials.last"}),
    kivo_test::RowName());

TEST(RecipeProblemTest, LaterVersionIsNamedBeforeItsKeys) {
    // This text also has an unknown key and lacks required ones. The version must win: the keys of
    // a later version cannot be judged by the list of this one. Number carries the version found.
    const TRecipeProblem problem = Problem(R"({"v": 2, "name": "x", "new_key": 1})");
    EXPECT_EQ(problem.What, TRecipeProblem::UnknownVersion);
    EXPECT_EQ(problem.Number, 2);
}

TEST(RecipeProblemTest, TypoIsNamedBeforeTheKeyItMisses) {
    json text = Example();
    // Renaming the key makes two faults at once, an unknown key and a missing one. The unknown one
    // is more use to the reader, as it shows the slip itself.
    text["imgae"] = text["image"];
    text.erase("image");
    const TRecipeProblem problem = Problem(text.dump());
    EXPECT_EQ(problem.What, TRecipeProblem::UnknownKey);
    EXPECT_EQ(problem.Path, "imgae");
    // Text lists the keys that are known at this level, in a fixed order that is not alphabetical.
    // A new top-level key has to be added here too.
    EXPECT_EQ(problem.Text, "v, name, image, image_sha256, board, mode, ports, baud, wait, "
                            "retries, pad, record, stamps, serials");
}

// The texts are written out because a json value holds a key once and could not express the fault.
// The same value twice is refused as well. The duplicate is named before other faults: these texts
// lack required keys, and x is not a known one. In the last, x[3] is the fourth item, after 1, [2]
// and {"a": 1}.
TEST(RecipeProblemTest, KeyGivenTwiceAnywhereIsNamedWithItsPlace) {
    const std::pair<const char*, const char*> texts[] = {
        {R"({"v": 1, "v": 1})", "v"},
        {R"({"v": 1, "board": {"hw_version": ["03"], "hw_version": ["04"]}})", "board.hw_version"},
        {R"({"v": 1, "x": [1, [2], {"a": 1}, {"b": 1, "b": 2}]})", "x[3].b"},
    };
    for (const auto& [text, path] : texts) {
        const TRecipeProblem problem = Problem(text);
        EXPECT_EQ(problem.What, TRecipeProblem::DuplicateKey) << text;
        EXPECT_EQ(problem.Path, path) << text;
    }
}

// The example recipe in a folder of the test's own, beside its image under images/.
class RecipeFileTest : public testing::Test {
protected:
    // The recipe gets the hash of these very bytes, so it reads without a problem until a test
    // changes the image. Returns the path of the recipe, not of the image.
    std::filesystem::path WriteExample(const std::string& imageBytes) const {
        Folder.Write("images/ecu7-r03.kbf", imageBytes);
        json recipe = Example();
        recipe["image_sha256"] = Sha256OfText(imageBytes);
        return Folder.Write("ecu7.json", recipe.dump(2));
    }

    // GoogleTest makes a new fixture for each test, so tests do not see each other's files.
    TTestFolder Folder;
};

TEST_F(RecipeFileTest, ImageAndRecordAreFoundFromTheRecipesFolder) {
    // Sixty-four letters will do as an image, since reading the recipe holds it against the hash
    // alone.
    const auto read = ReadRecipe(WriteExample(std::string(64, 'x')));
    ASSERT_TRUE(std::holds_alternative<TRecipeFile>(read));
    const TRecipeFile& file = std::get<TRecipeFile>(read);
    EXPECT_EQ(std::filesystem::path(file.Image), Folder.Path() / "images" / "ecu7-r03.kbf");
    // Nothing has written flash.log: the record's path is worked out from the recipe's folder
    // without the file being there.
    EXPECT_EQ(std::filesystem::path(file.Record.value()), Folder / "flash.log");
    EXPECT_EQ(file.Checked.Recipe.Name, "ECU-7 rev 03");
}

TEST_F(RecipeFileTest, PathsOutOfItsFolderAreGivenWithoutTheDetour) {
    Folder.Write("images/ecu7-r03.kbf", std::string(64, 'x'));
    json text = Example();
    text["image"] = "../images/ecu7-r03.kbf";
    text["record"] = "../logs/flash.log";
    text["image_sha256"] = Sha256OfText(std::string(64, 'x'));
    // The recipe lies one folder down, so its "../images" leads to the folder beside recipes. The
    // logs folder does not exist, which shows that the detour is removed from the path without
    // asking the disk for it.
    const auto read = ReadRecipe(Folder.Write("recipes/ecu7.json", text.dump()));
    ASSERT_TRUE(std::holds_alternative<TRecipeFile>(read));
    const TRecipeFile& file = std::get<TRecipeFile>(read);
    // Compared part by part: "recipes/../images" is not "images".
    EXPECT_EQ(std::filesystem::path(file.Image), Folder.Path() / "images" / "ecu7-r03.kbf");
    EXPECT_EQ(std::filesystem::path(file.Record.value()), Folder.Path() / "logs" / "flash.log");
}

// The image's SHA-256 as the recipe writes it, held against the image beside it.
struct THashCase {
    const char* Name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    std::string (*Written)(const std::string& sha256); // the recipe's image_sha256
    bool Taken;
};

class RecipeImageHashTest : public RecipeFileTest, public testing::WithParamInterface<THashCase> {};

TEST_P(RecipeImageHashTest, TakesAnyCaseOfDigits) {
    const THashCase& c = GetParam();
    const std::string image(64, 'x');
    Folder.Write("images/ecu7-r03.kbf", image);
    json recipe = Example();
    recipe["image_sha256"] = c.Written(Sha256OfText(image));
    const auto read = ReadRecipe(Folder.Write("ecu7.json", recipe.dump(2)));
    // The refused row ends here, before the std::get of a recipe file below, which would throw on
    // a problem.
    if (!c.Taken) {
        ASSERT_TRUE(std::holds_alternative<TRecipeProblem>(read));
        EXPECT_EQ(std::get<TRecipeProblem>(read).What, TRecipeProblem::ImageDiffers);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<TRecipeFile>(read))
        << "refused: " << std::get<TRecipeProblem>(read).What;
    // The recipe keeps the hash in the form Sha256OfText gives, whichever case the file used. Code
    // after this may compare the two as plain strings.
    EXPECT_EQ(std::get<TRecipeFile>(read).Checked.Recipe.ImageSha256, Sha256OfText(image));
}

std::string Upper(std::string text) {
    // The cast to unsigned char comes first because toupper is undefined for negative values, and
    // a plain char may be negative. Decimal digits pass through unchanged.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// MixedCase raises the first 32 digits and leaves the last 32. AnotherImage reverses the hash: it
// is still 64 hexadecimal digits, so it is well formed and fails in the comparison with the image,
// not before.
INSTANTIATE_TEST_SUITE_P(
    Hashes, RecipeImageHashTest,
    testing::Values(
        THashCase{"LowerCase", [](const std::string& sha) { return sha; }, true},
        THashCase{"UpperCase", [](const std::string& sha) { return Upper(sha); }, true},
        THashCase{"MixedCase",
                  [](const std::string& sha) { return Upper(sha.substr(0, 32)) + sha.substr(32); },
                  true},
        THashCase{"AnotherImage",
                  [](const std::string& sha) { return std::string(sha.rbegin(), sha.rend()); },
                  false}),
    kivo_test::RowName());

TEST_F(RecipeFileTest, ImageThatChangedShowsBothHashes) {
    const std::filesystem::path recipe = WriteExample(std::string(64, 'x'));
    // The image is replaced after the recipe was written, so the recipe still holds the hash of
    // the x bytes. Expected is what the recipe says, Actual what the disk has, and File names the
    // image rather than the recipe.
    Folder.Write("images/ecu7-r03.kbf", std::string(64, 'y'));
    const auto read = ReadRecipe(recipe);
    ASSERT_TRUE(std::holds_alternative<TRecipeProblem>(read));
    const TRecipeProblem& problem = std::get<TRecipeProblem>(read);
    EXPECT_EQ(problem.What, TRecipeProblem::ImageDiffers);
    EXPECT_EQ(problem.Sha256Expected, Sha256OfText(std::string(64, 'x')));
    EXPECT_EQ(problem.Sha256Actual, Sha256OfText(std::string(64, 'y')));
    EXPECT_EQ(std::filesystem::path(problem.File), Folder.Path() / "images" / "ecu7-r03.kbf");
}

TEST_F(RecipeFileTest, ImageThatCannotBeReadIsNamed) {
    const std::filesystem::path recipe = WriteExample(std::string(64, 'x'));
    std::filesystem::remove(Folder.Path() / "images" / "ecu7-r03.kbf");
    // A directory under the image's name cannot be read as a file by any user. Taking away the
    // read permission would not stop a test that runs as root.
    std::filesystem::create_directory(Folder.Path() / "images" / "ecu7-r03.kbf");
    const auto read = ReadRecipe(recipe);
    ASSERT_TRUE(std::holds_alternative<TRecipeProblem>(read));
    EXPECT_EQ(std::get<TRecipeProblem>(read).What, TRecipeProblem::ImageUnreadable);
    EXPECT_EQ(std::get<TRecipeProblem>(read).Detail, "it is a directory");
}

TEST_F(RecipeFileTest, RecipeThatCannotBeReadIsNamed) {
    // Written for the sake of its folder: images is the second path below, a directory given in
    // place of a recipe.
    Folder.Write("images/fw.kbf", "");
    for (const std::filesystem::path& path : {Folder / "missing.json", Folder / "images"}) {
        const auto read = ReadRecipe(path);
        ASSERT_TRUE(std::holds_alternative<TRecipeProblem>(read)) << path;
        EXPECT_EQ(std::get<TRecipeProblem>(read).What, TRecipeProblem::Unreadable) << path;
    }
}

TEST_F(RecipeFileTest, PathsAreWrittenFromTheRecipesFolder) {
    // The second argument is the folder the path is to start from, not the recipe file. The result
    // has forward slashes, climbs with ".." where it must, and drops a detour such as images/.. on
    // the way. The test writes none of these files.
    EXPECT_EQ(PathInRecipe(Folder / "images" / "fw.kbf", Folder.Path()), "images/fw.kbf");
    EXPECT_EQ(PathInRecipe(Folder / "fw.kbf", Folder / "images"), "../fw.kbf");
    EXPECT_EQ(PathInRecipe(Folder / "images" / ".." / "fw.kbf", Folder.Path()), "fw.kbf");
}

// ---- A recipe written -----------------------------------------------------------------------

struct TWriteRow {
    const char* Name;
    const char* File; // in the test's folder
    bool There;       // the file is there already
    const char* RecipeName;
    // When set, the row expects this refusal and also that the disk is left as it was before the
    // call.
    std::optional<TRecipeWriteProblem::TWhat> Problem; // none: written
};

class RecipeWriteTest : public testing::TestWithParam<TWriteRow> {};

TEST_P(RecipeWriteTest, WritesOnlyANewFile) {
    const TWriteRow& row = GetParam();
    const TTestFolder folder;
    const std::filesystem::path file = folder / row.File;
    // The file itself does not matter; writing it creates the recipes folder for the row that goes
    // there. The folder "missing" is left out, which is what makes IntoNoFolder fail.
    folder.Write("recipes/.keep", "");
    if (row.There)
        folder.Write(row.File, "{}");
    // An image that is not there: writing reads no image.
    const TRecipe recipe{.Name = row.RecipeName,
                         .Image = "../images/none.kbf",
                         .ImageSha256 = ImageSha,
                         .Board = {.HardwareVersions = {{3, 3}}},
                         .BitsPerSecond = 57600,
                         .Station = true};
    // WriteRecipe reads its own file back before it reports success, so the result is a
    // TRecipeFile just as from ReadRecipe, or a problem that says at which stage it stopped.
    const auto written = WriteRecipe(file, recipe);
    if (row.Problem) {
        ASSERT_TRUE(std::holds_alternative<TRecipeWriteProblem>(written));
        EXPECT_EQ(std::get<TRecipeWriteProblem>(written).What, *row.Problem);
        // A refusal must not touch what was there, so the old "{}" is still the whole content.
        // Where there was no file, there is none afterwards either, not even half of one.
        if (row.There) {
            std::ifstream kept(file);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{}");
        } else {
            EXPECT_FALSE(std::filesystem::exists(file)) << "left behind";
        }
        return;
    }
    ASSERT_TRUE(std::holds_alternative<TRecipeFile>(written));
    const TRecipeFile& read = std::get<TRecipeFile>(written);
    EXPECT_EQ(read.Checked.Recipe, recipe);
    EXPECT_EQ(read.File, file);
    // Holds for a file one folder below the test's folder, as recipes/new.json is. A new row that
    // expects success must lie at the same depth.
    EXPECT_EQ(std::filesystem::path(read.Image), folder.Path() / "images" / "none.kbf");
    // Read in binary so that the bytes are compared as they lie on the disk, line ends included.
    std::ifstream text(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(text), {}), RecipeText(recipe));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RecipeWriteTest,
    testing::Values(
        TWriteRow{"New", "recipes/new.json", false, "ECU-7", std::nullopt},
        TWriteRow{"NeverOverAnother", "taken.json", true, "ECU-7", TRecipeWriteProblem::Exists},
        TWriteRow{"IntoNoFolder", "missing/r.json", false, "ECU-7",
                  TRecipeWriteProblem::NotWritten},
        // A name that no recipe may have: what was written is taken away again.
        TWriteRow{"ThatDoesNotReadBack", "r.json", false, "a\nb", TRecipeWriteProblem::ReadBack}),
    kivo_test::RowName());

// Despite the shared name this is a plain test: it does not use the class above and takes no row,
// so it makes its own folder.
TEST(RecipeWriteTest, SaysWhyItDoesNotReadBack) {
    const TTestFolder folder;
    const auto written = WriteRecipe(
        folder / "r.json", TRecipe{.Name = "a\tb", .Image = "fw.kbf", .ImageSha256 = ImageSha});
    ASSERT_TRUE(std::holds_alternative<TRecipeWriteProblem>(written));
    // The write problem carries the parser's problem inside it. The tab is reported as a control
    // character at name, not as bad JSON, so the text was written as valid JSON and refused for
    // its value.
    const TRecipeProblem& problem = std::get<TRecipeWriteProblem>(written).Problem;
    EXPECT_EQ(problem.What, TRecipeProblem::ControlCharacter);
    EXPECT_EQ(problem.Path, "name");
}

} // namespace
