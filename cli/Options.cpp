#include "Options.h"

#include "BrokerOptions.h"
#include "Messages.h"
#include "OptionChecks.h"
#include "RecipeOptions.h"

#include <cstdlib>

namespace {

void Tell(const TRefusal& refusal, std::ostream& err) {
    err << refusal.Text << "\n";
    if (refusal.Kind == TRefusal::Usage)
        err << MoreHelp << "\n";
}

} // namespace

std::optional<std::string> ProcessEnvironment(const char* name) {
    if (const char* value = std::getenv(name))
        return std::string(value);
    return std::nullopt;
}

std::variant<TFlashOptions, int> OptionsOfCommandLine(int argc, const char* const* argv,
                                                      std::ostream& out, std::ostream& err) {
    return OptionsOfCommandLineWith(argc, argv, out, err, ProcessEnvironment);
}

std::variant<TFlashOptions, int> OptionsOfCommandLineWith(int argc, const char* const* argv,
                                                          std::ostream& out, std::ostream& err,
                                                          const TEnvironment& environment) {
    auto parsed = ParseCommandLine(argc, argv, out, err);
    if (const int* status = std::get_if<int>(&parsed))
        return *status;
    TCommandLine& line = std::get<TCommandLine>(parsed);
    std::optional<TRefusal> refusal = CheckCommandLine(line);
    if (!refusal && line.Gives("--recipe"))
        refusal = TakeRecipe(line);
    if (!refusal)
        refusal = CheckSetUp(line);
    if (!refusal && line.Options.Mqtt)
        refusal = TakeBroker(line.Options, environment);
    if (refusal) {
        Tell(*refusal, err);
        return ExitUsage;
    }
    return std::move(line.Options);
}
