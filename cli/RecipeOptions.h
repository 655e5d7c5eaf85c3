// A recipe (--recipe FILE) taken into a command line's options.
#pragma once

#include "CommandLine.h"

#include <optional>

// Reads line's recipe and checks it against its image (ReadRecipe, which hashes the image: the
// run takes that hash), refuses every option given beside it that it sets too (a recipe is not
// silently overridden), and takes its settings into line's options; the command line's board
// fields join the recipe's. The refusal: a recipe that cannot be run, or a usage error.
std::optional<TRefusal> TakeRecipe(TCommandLine& line);
