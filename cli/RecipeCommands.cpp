#include "RecipeCommands.h"

#include "Messages.h"

#include <algorithm>

namespace {

// Labels to the width of the longest, "Fingerprint".
std::string Line(const std::string& label, const std::string& text) {
    return PadRight(label, 13) + text;
}

std::string BoardsText(const TBoardCriteria& criteria) {
    std::string text;
    const auto add = [&](std::string part) { text += (text.empty() ? "" : "; ") + part; };
    for (const TBoardField field : RangeFields)
        if (const TValueRanges& ranges = RangesOf(criteria, field); !ranges.empty())
            add(std::string(BoardFieldLabel(field)) + " " + RangesText(field, ranges));
    if (const std::string bits = OptionBitsText(criteria.Options); !bits.empty())
        add("Options " + bits);
    return text.empty() ? "every board" : text;
}

std::string RunText(const TFlashOptions& options) {
    if (options.Station)
        return "a station until Ctrl-C: every board that announces itself, once";
    const bool filtered = std::any_of(options.Choices.begin(), options.Choices.end(),
                                      [](const TPortChoice& choice) { return choice.IsFilter(); });
    if (!filtered)
        return "once: flashes the board on each port";
    return options.All ? "once: flashes every board that announces itself in the wait"
                       : "once: flashes the one board that announces itself in the wait";
}

} // namespace

std::vector<std::string> RunPlanLines(const TFlashOptions& options, const TImageSummary& image) {
    std::vector<std::string> lines;
    if (options.Recipe) {
        const TCheckedRecipe& checked = options.Recipe->Checked;
        lines.push_back(
            Line("Recipe", checked.Recipe.Name + " (" + Utf8Text(options.Recipe->File) + ")"));
        lines.push_back(Line("Fingerprint", checked.Fingerprint));
    }
    std::string size = std::to_string(image.Size - image.Padding) + " bytes";
    if (image.Padding > 0)
        size += ", sent as " + std::to_string(image.Size) + " with its last block filled (--pad)";
    // The hash on a line of its own, so that the plan's lines fit a terminal of 80 columns.
    lines.push_back(Line("Image", image.Name + ", " + size));
    lines.push_back(Line("SHA-256", image.Sha256));
    lines.push_back(Line("Boards", BoardsText(options.Criteria)));
    lines.push_back(Line("Ports", options.Ports.empty() ? "given with --port when it runs"
                                                        : JoinNames(options.Ports)));
    lines.push_back(
        Line("Line", std::to_string(options.BitsPerSecond) + " bit/s; the bootloader has " +
                         std::to_string(options.WaitSeconds) + " s to announce itself"));
    lines.push_back(Line("Record", options.RecordFile.empty() ? "none" : options.RecordFile));
    lines.push_back(Line("Run", RunText(options)));
    return lines;
}

TRecipe RecipeOfOptions(const TFlashOptions& options, const std::string& imageSha256,
                        const std::filesystem::path& path) {
    const std::filesystem::path folder = path.parent_path();
    TRecipe recipe;
    recipe.Name = options.RecipeName.empty() ? Utf8Text(path.stem()) : options.RecipeName;
    recipe.Image = PathInRecipe(Utf8Path(options.Image), folder);
    recipe.ImageSha256 = imageSha256;
    recipe.Board = options.Criteria;
    recipe.Station = options.Station;
    if (!options.Ports.empty())
        recipe.Ports = options.Ports;
    recipe.BitsPerSecond = options.BitsPerSecond;
    recipe.WaitSeconds = options.WaitSeconds;
    recipe.Retries = options.Retries;
    recipe.Pad = options.Pad;
    if (!options.RecordFile.empty())
        recipe.Record = PathInRecipe(Utf8Path(options.RecordFile), folder);
    return recipe;
}
