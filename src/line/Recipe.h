// A recipe: a run's set-up locked in a JSON file (kivo-flash --recipe FILE): a name, the image
// and its SHA-256, the boards it is for, the line's settings, the ports, the flash record and
// the mode. Its fingerprint, the SHA-256 of its canonical form, is the same whatever the file's
// layout and changes with any value, so that a supervisor can confirm the set-up at a glance and
// the record proves which set-up flashed each board. docs/recipes.md describes the format.
#pragma once

#include "BoardCriteria.h"
#include "Stamps.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The version of the recipe's format, "v" in every recipe.
constexpr int RecipeVersion = 1;

// A recipe as its file says it; a setting it leaves out is none.
struct TRecipe {
    std::string Name{};
    std::string Image{};       // as written: relative to the recipe's folder, or absolute; UTF-8
    std::string ImageSha256{}; // lower-case hexadecimal
    TBoardCriteria Board{};
    std::optional<long> BitsPerSecond{};
    std::optional<int> WaitSeconds{};
    std::optional<int> Retries{}; // failed uploads tried again
    std::optional<bool> Pad{};
    std::optional<std::vector<std::string>> Ports{}; // names or filters, as --port takes them
    std::optional<std::string> Record{};             // the flash record, as written like Image
    std::optional<bool> Station{};                   // "mode": "station", or "one-shot"
    std::vector<TStamp> Stamps{};                    // written into each board's image
    std::optional<TSerialRange> Serials{};           // the boards' serial numbers
    std::optional<std::string> Ledger{};             // their ledger, as written like Image
    bool operator==(const TRecipe&) const = default;
};

// The recipe's settings' ranges, which kivo-flash's options take too.
constexpr long LowestBitsPerSecond = 50;
constexpr long HighestBitsPerSecond = 4000000;
constexpr int ShortestWaitSeconds = 1;
constexpr int LongestWaitSeconds = 3600;
constexpr int MostRetries = 100;

// What is wrong with a recipe, with the place and the parts its words need.
struct TRecipeProblem {
    enum TWhat {
        Unreadable,       // the file cannot be read: Detail
        NotJson,          // not JSON: Detail (the parser's words), at Line and Column (from 1;
                          // 0 where the parser gives no place)
        Missing,          // a required key is missing: Path
        UnknownKey,       // a key the format does not have: Path, in the object at Detail,
                          // whose keys Text lists
        DuplicateKey,     // a key given twice in one object: Path
        WrongType,        // Path's value is not Expected
        UnknownVersion,   // "v" is a version this program does not read: Number
        OutOfRange,       // Path's Number is not from Low to High
        EmptyText,        // Path's text is empty
        ControlCharacter, // Path's text holds a control character (a line end, a tab, ...)
        EmptyList,        // Path's list is empty: a field that takes any value is left out
        NotASha256,       // Path's Text is not 64 hexadecimal digits
        UnknownMode,      // Path's Text is neither "station" nor "one-shot"
        BadCriterion,     // Path's requirement on Field is wrong: Criterion says how
        GivenTwice,       // Path's Text is in its list already
        ImageUnreadable,  // the image (File) cannot be read: Detail
        ImageDiffers,     // the image (File) has Sha256Actual, not the recipe's Sha256Expected
        BadStamp,         // Path's stamp is wrong on its own: Stamp says how
        BadSerials        // Path's serial numbers are wrong: Serials says how
    };
    enum TType { Object, Array, String, WholeNumber, Boolean };

    TWhat What = Unreadable;
    std::string Path{}; // the key's place: "board.hw_version[1]", "ports[0]"; "" for the whole
    int Line = 0;
    int Column = 0;
    std::string Detail{};
    TType Expected = Object;
    std::int64_t Number = 0;
    std::int64_t Low = 0;
    std::int64_t High = 0;
    std::string Text{};
    TBoardField Field = TBoardField::Identifier;
    TCriterionProblem Criterion{};
    std::string File{}; // the image, UTF-8
    std::string Sha256Expected{};
    std::string Sha256Actual{};
    TStampProblem Stamp{};
    TSerialsProblem Serials{};
};

// A recipe that passed ParseRecipe's checks, with its canonical form and fingerprint.
struct TCheckedRecipe {
    TRecipe Recipe;
    // Its JSON with the keys sorted and no whitespace: the same for any layout of the same
    // values.
    std::string Canonical;
    std::string Fingerprint; // the SHA-256 of Canonical, lower-case hexadecimal
};

// The recipe that text holds (UTF-8 JSON), checked: the format's version, every required key,
// no unknown or doubled key, every value of its type and range. Touches no file.
std::variant<TCheckedRecipe, TRecipeProblem> ParseRecipe(std::string_view text);

// The fingerprint as people are shown it: its first 12 hexadecimal digits.
std::string ShortFingerprint(const std::string& fingerprint);

// A recipe read from its file and checked against its image.
struct TRecipeFile {
    TCheckedRecipe Checked;
    std::filesystem::path File;
    std::string Image;                 // resolved from the recipe's folder; UTF-8
    std::optional<std::string> Record; // likewise
    std::optional<std::string> Ledger; // likewise
};

// Reads the recipe in file and checks it: ParseRecipe's checks, then the image: it must be
// readable and have the recipe's SHA-256, which is then the hash a run goes by (the image is
// hashed here, once). Touches no port.
std::variant<TRecipeFile, TRecipeProblem> ReadRecipe(const std::filesystem::path& file);

// The recipe as its file's text: JSON in the format's order, a key a line, two blanks an
// indent, each list on one line, a line end at the end. ParseRecipe gives recipe back from it.
std::string RecipeText(const TRecipe& recipe);

// Why a recipe was not written.
struct TRecipeWriteProblem {
    enum TWhat {
        Exists,     // the file is there already: a recipe is never written over
        CannotLook, // whether it is there cannot be told: Detail
        NotWritten, // it cannot be written (and nothing of it is left)
        ReadBack    // what was written does not read back as a recipe: Problem (and it is gone)
    };
    TWhat What = Exists;
    std::string Detail{};
    TRecipeProblem Problem{};
};

// Writes recipe as the new file at path (RecipeText), then reads it back as ReadRecipe does,
// but for its image, which is not read again: its SHA-256 is the one recipe holds. Never
// writes over a file; leaves none behind when it fails.
std::variant<TRecipeFile, TRecipeWriteProblem> WriteRecipe(const std::filesystem::path& file,
                                                           const TRecipe& recipe);

// The path written in a recipe in the folder recipeFolder for the file at path: relative to
// the folder where it can be, with "/" between its parts; UTF-8.
std::string PathInRecipe(const std::filesystem::path& path,
                         const std::filesystem::path& recipeFolder);

// path in UTF-8, as recipes and messages write it.
std::string Utf8Text(const std::filesystem::path& path);
