// How kivo-flash's options go together: the combinations that a run cannot carry out, refused
// before anything is touched. Pure: they read the command line as ParseCommandLine gave it, and
// as TakeRecipe completed it.
#pragma once

#include "CommandLine.h"

#include <optional>

// What the command line rules out on its own, before any file is read: --list-ports beside
// anything but --json, --write-recipe without a file or beside --recipe, --check without it.
std::optional<TRefusal> CheckCommandLine(const TCommandLine& line);

// What the run's set-up rules out once its recipe's settings are in it: a port and an image (or
// --info) it needs, and each option that goes only with another, or not with one. Nothing for
// --list-ports.
std::optional<TRefusal> CheckSetUp(const TCommandLine& line);
