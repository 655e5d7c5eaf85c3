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

std::string StampDescription(const TStamp& stamp) {
    std::string what;
    switch (stamp.Source) {
    case TStampSource::Serial:
        what = "serial number";
        break;
    case TStampSource::DeviceId:
        what = "board's identifier";
        break;
    case TStampSource::FlashTime:
        what = "flash time";
        break;
    case TStampSource::Crc32:
        what = "CRC-32 of " + StampOffsetText(stamp.From) + "-" + StampOffsetText(stamp.To);
        break;
    case TStampSource::Sum16:
        what = "16-bit sum of " + StampOffsetText(stamp.From) + "-" + StampOffsetText(stamp.To);
        break;
    }
    const std::string size = std::to_string(stamp.Size);
    std::string field;
    switch (stamp.Encoding) {
    case TStampEncoding::LittleEndian:
        field = size + (stamp.Size == 1 ? " byte" : " bytes little-endian");
        break;
    case TStampEncoding::BigEndian:
        field = size + (stamp.Size == 1 ? " byte" : " bytes big-endian");
        break;
    case TStampEncoding::Decimal:
        field = size + " decimal digits";
        break;
    case TStampEncoding::Hexadecimal:
        field = size + " hexadecimal digits";
        break;
    }
    return what + " at " + StampOffsetText(stamp.Offset) + ", " + field;
}

std::string SerialsStandingText(const TSerialRange& range, const TLedgerState& ledger) {
    const std::uint64_t given = ledger.DrawnIn(range);
    const std::string counts = std::to_string(given) + " given (" +
                               std::to_string(ledger.ConfirmedIn(range)) + " confirmed)";
    const auto next = NextSerial(ledger, range);
    if (!next)
        return SerialRangeText(range) + ": all given; " + counts;
    // The numbers left are those above the next one's place, on the range's steps.
    const std::uint64_t left = (range.Last - *next) / range.Step + 1;
    return SerialRangeText(range) + ": next " + std::to_string(*next) + "; " + counts + ", " +
           std::to_string(left) + " left";
}

std::vector<std::string> RunPlanLines(const TFlashOptions& options, const TImageSummary& image,
                                      const std::optional<TLedgerState>& ledger) {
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
    for (std::size_t i = 0; i < options.Stamps.size(); ++i)
        lines.push_back(Line(i == 0 ? "Stamps" : "", StampDescription(options.Stamps[i])));
    if (options.Serials) {
        lines.push_back(Line("Serials", ledger ? SerialsStandingText(*options.Serials, *ledger)
                                               : SerialRangeText(*options.Serials)));
        lines.push_back(Line("Ledger", options.LedgerFile));
    }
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
    recipe.Stamps = options.Stamps;
    recipe.Serials = options.Serials;
    if (options.Serials)
        recipe.Ledger = PathInRecipe(Utf8Path(options.LedgerFile), folder);
    return recipe;
}
