#include "OptionChecks.h"

#include "Messages.h"

#include <algorithm>

namespace {

// The board options: none of them goes with --info.
constexpr const char* CriteriaOptions[] = {"--hw",  "--boot",        "--id",
                                           "--map", "--options-set", "--options-clear"};

// The options that a recipe does not hold: --write-recipe refuses them rather than leave them out.
constexpr const char* UnheldOptions[] = {
    "--all",          "--reflash",          "--serve",  "--serve-clients",
    "--serve-buffer", "--serve-heartbeat",  "--mqtt",   "--mqtt-topic",
    "--mqtt-events",  "--mqtt-credentials", "--mqtt-ca"};

// What the line's page takes beside --fleet: its page's and its broker's options.
constexpr const char* FleetOptions[] = {
    "--fleet",           "--serve",      "--serve-clients",    "--serve-buffer",
    "--serve-heartbeat", "--mqtt-topic", "--mqtt-credentials", "--mqtt-ca"};

// --fleet reads the broker alone: nothing of a run beside it.
std::optional<TRefusal> CheckFleet(const TCommandLine& line) {
    for (const std::string& given : line.Given) {
        if (given == "IMAGE")
            return UsageError("--fleet", "takes no IMAGE: it flashes nothing");
        if (std::find(std::begin(FleetOptions), std::end(FleetOptions), given) ==
            std::end(FleetOptions))
            return UsageError("--fleet", "takes no " + given);
    }
    if (!line.Options.Serve)
        return UsageError("--fleet",
                          "goes with --serve [ADDR:]PORT, where the line's page is served");
    return std::nullopt;
}

} // namespace

std::optional<TRefusal> CheckCommandLine(const TCommandLine& line) {
    const TFlashOptions& o = line.Options;
    if (o.ListPorts) {
        for (const std::string& given : line.Given)
            if (given != "--list-ports" && given != "--json" && given != "IMAGE")
                return UsageError("--list-ports", "takes no " + given);
        // An empty IMAGE is none, as everywhere.
        if (!o.Image.empty())
            return UsageError("--list-ports", "takes no IMAGE");
        return std::nullopt;
    }
    const bool writing = line.Gives("--write-recipe");
    if (writing && o.WriteRecipe.empty())
        return UsageError("--write-recipe", "needs a file to write");
    if (line.Gives("--recipe") && writing)
        return UsageError("--write-recipe", "writes a command line's set-up, not a recipe's");
    if (!line.Gives("--recipe") && o.Check)
        return UsageError("--check", "goes with --recipe");
    return std::nullopt;
}

std::optional<TRefusal> CheckSetUp(const TCommandLine& line) {
    const TFlashOptions& o = line.Options;
    if (o.ListPorts)
        return std::nullopt; // a listing has no set-up: CheckCommandLine judged it
    if (line.Gives("--fleet"))
        return CheckFleet(line);
    const bool writing = line.Gives("--write-recipe");
    if (line.Gives("--name") && !writing)
        return UsageError("--name", "goes with --write-recipe");
    if (line.Gives("--name") && o.RecipeName.empty())
        return UsageError("--name", "cannot be empty");
    // What a recipe does not hold is not left out of one without a word.
    for (const char* unheld : UnheldOptions)
        if (writing && line.Gives(unheld))
            return UsageError(unheld,
                              "a recipe does not hold it: give it beside --recipe when it runs");
    // The bits of a recipe and of the command line together: the one given here is named.
    if (const auto problem = OptionBitsProblem(o.Criteria.Options))
        return UsageError(line.Gives("--options-clear") ? "--options-clear" : "--options-set",
                          CriterionProblemText(TBoardField::Options, *problem));
    // A recipe may leave its ports to each station's command line; --check shows so.
    if (o.Ports.empty() && !writing && !o.Check)
        return Required("--port");
    if (o.Info && !o.Image.empty())
        return UsageError("--info", "takes no IMAGE");
    if (o.Info && o.Pad)
        return UsageError("--pad", "goes with an IMAGE, not --info");
    if (!o.Info && o.Image.empty())
        return Required("IMAGE (or --info)");
    if (o.Station && o.Info)
        return UsageError("--station", "takes an IMAGE, not --info");
    const bool filtered = std::any_of(o.Choices.begin(), o.Choices.end(),
                                      [](const TPortChoice& choice) { return choice.IsFilter(); });
    if (o.All && (o.Station || !filtered))
        return UsageError("--all",
                          "goes with a filter (auto, usb:, by-id:, glob:), and not with --station");
    if (o.Reflash && !o.Station)
        return UsageError("--reflash", "goes with --station");
    if (line.Gives("--serve") && !o.Station)
        return UsageError("--serve", "goes with --station");
    for (const char* option : {"--serve-clients", "--serve-buffer", "--serve-heartbeat"})
        if (line.Gives(option) && !o.Serve)
            return UsageError(option, "goes with --serve");
    if (line.Gives("--mqtt") && !o.Station && !writing)
        return UsageError("--mqtt", "goes with --station");
    for (const char* option : {"--mqtt-topic", "--mqtt-events", "--mqtt-credentials", "--mqtt-ca"})
        if (line.Gives(option) && !o.Mqtt)
            return UsageError(option, "goes with --mqtt or --fleet");
    if (o.Info)
        for (const char* option : CriteriaOptions)
            if (line.Gives(option))
                return UsageError(option, "goes with an IMAGE, not --info");
    if (writing && o.Info)
        return UsageError("--write-recipe", "takes an IMAGE, not --info");
    if (o.Info && line.Gives("--stamp"))
        return UsageError("--stamp", "goes with an IMAGE, not --info");
    if (line.Gives("--serials") && !line.Gives("--ledger"))
        return UsageError("--serials", "needs --ledger FILE, which keeps every number given so "
                                       "that none is given twice");
    if (line.Gives("--ledger") && !line.Gives("--serials"))
        return UsageError("--ledger", "goes with --serials");
    if (line.Gives("--ledger") && o.LedgerFile.empty())
        return UsageError("--ledger", "needs a file");
    return std::nullopt;
}
