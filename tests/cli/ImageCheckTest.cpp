// CheckImage: the image a run sends, refused before any port is touched unless it arrives whole,
// and hashed once: a recipe's run takes the hash that reading the recipe found. In-process, on
// every platform.
#include "ImageCheck.h"

#include "NamedRow.h"
#include "TestFolder.h"

#include "line/Sha256.h"

#include <gtest/gtest.h>

namespace {

using kivo_test::PrintTo;

enum TFile { Bytes, Missing, Folder };

struct TImageRow {
    const char* Name;
    TFile File;
    std::size_t Size; // of Bytes
    bool Pad;
    std::uint64_t Sent;   // the summary's size; 0: refused
    const char* Messages; // what people are told, the lines joined by "|"; {image} is its path
    bool Starts = false;  // Messages starts it; the rest is the system's words
};

class ImageCheckTest : public testing::TestWithParam<TImageRow> {};

TEST_P(ImageCheckTest, RefusesWhatWouldNotArriveWhole) {
    const TImageRow& row = GetParam();
    const TTestFolder folder;
    const std::string bytes(row.Size, '\xA5');
    if (row.File == Bytes)
        folder.Write("fw.kbf", bytes);
    if (row.File == Folder)
        std::filesystem::create_directory(folder / "fw.kbf");
    TFlashOptions options;
    options.Image = Utf8Text(folder / "fw.kbf");
    options.Pad = row.Pad;

    const TImageCheck check = CheckImage(options);
    std::string told;
    for (const std::string& message : check.Messages)
        told += (told.empty() ? "" : "|") + message;
    std::string expected = row.Messages;
    for (std::size_t at; (at = expected.find("{image}")) != std::string::npos;)
        expected.replace(at, 7, options.Image);
    if (row.Starts)
        EXPECT_EQ(told.rfind(expected, 0), 0u) << told;
    else
        EXPECT_EQ(told, expected);
    if (row.Sent == 0) {
        EXPECT_FALSE(check.Summary);
        return;
    }
    ASSERT_TRUE(check.Summary);
    EXPECT_EQ(check.Summary->Name, options.Image);
    EXPECT_EQ(check.Summary->Size, row.Sent);
    EXPECT_EQ(check.Summary->Padding, row.Sent - row.Size);
    // Of the file as it is on disk, padded or not.
    EXPECT_EQ(check.Summary->Sha256, Sha256OfText(bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ImageCheckTest,
    testing::Values(
        TImageRow{"WholeBlocks", Bytes, 128, false, 128, ""},
        TImageRow{"WholeBlocksWithPad", Bytes, 64, true, 64, ""},
        TImageRow{"Padded", Bytes, 100, true, 128,
                  "kivo-flash: \"{image}\" is 100 bytes: its last block is filled with 28 bytes "
                  "of 0xFF (--pad), and 128 bytes are sent"},
        TImageRow{"NotWhole", Bytes, 100, false, 0,
                  "kivo-flash: \"{image}\" is 100 bytes, not a multiple of 64: its last 36 bytes "
                  "would not be sent\nhint: --pad fills its last block with 0xFF (erased flash) "
                  "and sends all 100 bytes, as 2 blocks of 64."},
        TImageRow{"EmptyEvenWithPad", Bytes, 0, true, 0,
                  "kivo-flash: \"{image}\" is empty: there is nothing to flash"},
        TImageRow{"Missing", Missing, 0, false, 0,
                  "kivo-flash: cannot read the image \"{image}\": ", true},
        TImageRow{"AFolder", Folder, 0, false, 0,
                  "kivo-flash: cannot read the image \"{image}\": it is a directory"}),
    kivo_test::RowName());

// A recipe's image was hashed as the recipe was read, against the recipe's SHA-256: the run goes
// by that hash and reads the image no second time for it.
TEST(ImageCheckTest, RecipesImageIsNotHashedAgain) {
    const TTestFolder folder;
    const std::string bytes(64, '\x11');
    folder.Write("fw.kbf", bytes);
    const std::string sha256 = Sha256OfText(bytes);
    folder.Write("r.json",
                 R"({"v": 1, "name": "r", "image": "fw.kbf", "image_sha256": ")" + sha256 + "\"}");
    auto read = ReadRecipe(folder / "r.json");
    ASSERT_TRUE(std::holds_alternative<TRecipeFile>(read));
    TFlashOptions options;
    options.Recipe = std::get<TRecipeFile>(std::move(read));
    options.Image = options.Recipe->Image;
    // Changed after the recipe's check: the run still names the hash that the check found.
    folder.Write("fw.kbf", std::string(64, '\x22'));
    const TImageCheck check = CheckImage(options);
    ASSERT_TRUE(check.Summary);
    EXPECT_EQ(check.Summary->Sha256, sha256);
}

} // namespace
