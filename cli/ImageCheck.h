// The image a run sends, checked before any port is touched, and hashed once.
#pragma once

#include "CommandLine.h"

#include "line/Outcome.h"

#include <optional>
#include <string>
#include <vector>

struct TImageCheck {
    std::optional<TImageSummary> Summary; // none: the image is refused
    std::vector<std::string> Messages;    // for people, in turn: --pad's note, why it is refused
};

// The image of options (which has one: not --info): a regular file that can be read, whole in
// 64-byte blocks unless --pad fills its last one, summed up for the events and the record. Its
// SHA-256 is the recipe's, which ReadRecipe found the image to have a moment ago; without a
// recipe the image is hashed here. Its stamps must fit it (StampsProblem), as sent. The upload
// opens the image again for itself.
TImageCheck CheckImage(const TFlashOptions& options);
