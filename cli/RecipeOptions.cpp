/*
 * Reads the recipe named on the command line and merges it into the options of the run. The work
 * goes in a fixed order: read, refuse options that clash with the recipe, parse its ports, and
 * only then write to the options, so a refusal leaves them as they were. One table of board
 * options serves both the clash check and the merge, which lets the command line add board
 * requirements but not replace the recipe's.
 */
#include "RecipeOptions.h"

#include "Messages.h"

namespace {

// A board option and what it requires: a field's values, or bits of the options byte.
struct TBoardOption {
    const char* Option;
    TBoardField Field;
    // Null for a field that is matched by ranges of values; otherwise it picks the mask, Set or
    // Clear, that the option fills.
    std::uint8_t TOptionBits::*Bits = nullptr;
};

// A board option missing here would be neither refused nor merged: TakeRecipe replaces the
// criteria with the recipe's plus what this table copies.
constexpr TBoardOption BoardOptions[] = {
    {"--hw", TBoardField::HardwareVersion},
    {"--boot", TBoardField::BootVersion},
    {"--id", TBoardField::Identifier},
    {"--map", TBoardField::MapSensor},
    {"--options-set", TBoardField::Options, &TOptionBits::Set},
    {"--options-clear", TBoardField::Options, &TOptionBits::Clear}};

// The recipe's key for what option requires: "board.hw_version", "board.options.set".
std::string KeyOf(const TBoardOption& option) {
    std::string key = "board." + std::string(BoardFieldName(option.Field));
    if (option.Bits != nullptr)
        key += option.Bits == &TOptionBits::Set ? ".set" : ".clear";
    return key;
}

// Whether criteria require what option does.
bool Requires(const TBoardCriteria& criteria, const TBoardOption& option) {
    // A mask of 0 requires nothing, so a recipe that has only Set bits still leaves
    // --options-clear to the command line.
    if (option.Bits != nullptr)
        return criteria.Options.*option.Bits != 0;
    return !RangesOf(criteria, option.Field).empty();
}

} // namespace

std::optional<TRefusal> TakeRecipe(TCommandLine& line) {
    const std::string& name = line.RecipeFile;
    auto read = ReadRecipe(Utf8Path(name));
    if (const auto* problem = std::get_if<TRecipeProblem>(&read))
        return TRefusal{TRefusal::Recipe, RecipeProblemMessage(name, *problem)};
    TRecipeFile& file = std::get<TRecipeFile>(read);
    const TRecipe& r = file.Checked.Recipe;

    // A recipe is not silently overridden: what it sets is given there only.
    struct TSetting {
        const char* Option;
        bool Sets;
        std::string Key;
    };
    // The first two are refused in any case, as a recipe brings its own image; the others only
    // where the recipe holds a value.
    std::vector<TSetting> settings{{"IMAGE", true, "image"},
                                   {"--info", true, "image"},
                                   {"--port", r.Ports.has_value(), "ports"},
                                   {"--baud", r.BitsPerSecond.has_value(), "baud"},
                                   {"--wait", r.WaitSeconds.has_value(), "wait"},
                                   {"--retries", r.Retries.has_value(), "retries"},
                                   {"--pad", r.Pad.has_value(), "pad"},
                                   {"--record", r.Record.has_value(), "record"},
                                   {"--station", r.Station.has_value(), "mode"}};
    for (const TBoardOption& option : BoardOptions)
        settings.push_back({option.Option, Requires(r.Board, option), KeyOf(option)});
    settings.push_back({"--stamp", !r.Stamps.empty(), "stamps"});
    settings.push_back({"--serials", r.Serials.has_value(), "serials"});
    settings.push_back({"--ledger", r.Serials.has_value(), "serials.ledger"});
    for (const TSetting& setting : settings)
        if (setting.Sets && line.Gives(setting.Option))
            return UsageError(setting.Option, "the recipe " + name + " sets \"" + setting.Key +
                                                  "\"; a recipe is not overridden");
    // The image a recipe's boards receive is the recipe's, stamped as it says or not at all.
    for (const char* option : {"--stamp", "--serials", "--ledger"})
        if (line.Gives(option))
            return UsageError(option, "the image a recipe's boards receive is the recipe's: "
                                      "write its stamps into the recipe");

    // The ports are parsed into a local list, as a bad one must be refused before the options
    // change. The message counts from 0, so the second port is ports[1].
    std::vector<TPortChoice> choices;
    for (std::size_t i = 0; r.Ports && i < r.Ports->size(); ++i) {
        const std::string& port = (*r.Ports)[i];
        auto choice = ParsePortChoice(port);
        if (const auto* problem = std::get_if<TPortChoiceProblem>(&choice))
            return TRefusal{TRefusal::Recipe, std::string(Program) + ": " + name + ": ports[" +
                                                  std::to_string(i) +
                                                  "]: " + PortChoiceProblemText(port, *problem)};
        choices.push_back(std::get<TPortChoice>(std::move(choice)));
    }

    TFlashOptions& o = line.Options;
    o.Image = file.Image;
    // Ports and Choices describe the same ports, so they are replaced together or not at all.
    if (r.Ports) {
        o.Ports = *r.Ports;
        o.Choices = std::move(choices);
    }
    o.BitsPerSecond = r.BitsPerSecond.value_or(o.BitsPerSecond);
    o.WaitSeconds = r.WaitSeconds.value_or(o.WaitSeconds);
    if (r.Retries)
        o.Retries = r.Retries;
    o.Pad = r.Pad.value_or(o.Pad);
    o.RecordFile = file.Record.value_or(o.RecordFile);
    o.Station = r.Station.value_or(o.Station);
    o.Stamps = r.Stamps;
    o.Serials = r.Serials;
    o.LedgerFile = file.Ledger.value_or("");
    // The board fields given beside the recipe, which it leaves out, narrow what it takes.
    TBoardCriteria board = r.Board;
    for (const TBoardOption& option : BoardOptions) {
        if (!line.Gives(option.Option))
            continue;
        // Plain assignment loses nothing: an option whose requirement the recipe already makes was
        // refused above. Only the one mask is copied, so --options-clear leaves the recipe's Set
        // bits as they are.
        if (option.Bits != nullptr)
            board.Options.*option.Bits = o.Criteria.Options.*option.Bits;
        else
            RangesOf(board, option.Field) = RangesOf(o.Criteria, option.Field);
    }
    o.Criteria = board;
    // Moved last, since r refers into file and would otherwise look at a recipe that has been
    // moved from.
    o.Recipe = std::move(file);
    return std::nullopt;
}
