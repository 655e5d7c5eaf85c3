// What a command line asks kivo-flash to do, stage by stage: the parse (CommandLine.h), the
// combinations it rules out (OptionChecks.h), its recipe taken (RecipeOptions.h), the set-up's
// combinations, and the broker's login and topic (BrokerOptions.h).
#pragma once

#include "CommandLine.h"

#include <optional>
#include <ostream>
#include <string>
#include <variant>

// The process's environment variable name, or none.
std::optional<std::string> ProcessEnvironment(const char* name);

// ParseCommandLine, CheckCommandLine, the recipe taken (TakeRecipe), CheckSetUp, the broker's login
// and topic taken (TakeBroker, the login from the process's environment where no file names it).
// When the program has nothing more to do, its exit status instead, as ParseCommandLine's, and 2
// after a refusal or a recipe (--recipe) that cannot be read, is broken or does not match its
// image (written to err: "kivo-flash: ", the file, the place and what is wrong).
std::variant<TFlashOptions, int> OptionsOfCommandLine(int argc, const char* const* argv,
                                                      std::ostream& out, std::ostream& err);
// The same, with the broker's login from environment rather than the process's.
std::variant<TFlashOptions, int> OptionsOfCommandLineWith(int argc, const char* const* argv,
                                                          std::ostream& out, std::ostream& err,
                                                          const TEnvironment& environment);
