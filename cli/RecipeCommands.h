// kivo-flash's recipe commands: what a run would do, as --check shows it, and a command line's
// set-up written as a recipe (--write-recipe).
#pragma once

#include "CommandLine.h"

#include "line/Ledger.h"
#include "line/Outcome.h"
#include "line/Recipe.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// What a run of options would do, for people, one line each: the recipe and its fingerprint,
// the image as image sums it up, the boards, the stamps and the serial numbers (the next one as
// ledger says), the ports, the line's settings, the record, and how the run goes.
std::vector<std::string> RunPlanLines(const TFlashOptions& options, const TImageSummary& image,
                                      const std::optional<TLedgerState>& ledger = std::nullopt);

// A stamp for people: "serial number at 0x7FF8, 4 bytes little-endian".
std::string StampDescription(const TStamp& stamp);
// Where a run's serial numbers stand: "1000-1999: next 1042; 42 given (40 confirmed), 958 left",
// or "... all given" when used up.
std::string SerialsStandingText(const TSerialRange& range, const TLedgerState& ledger);

// The recipe that options pin, to be written to the file at path: the image and the record as
// seen from its folder, the image's SHA-256, the boards, the mode and every setting of the line;
// the ports and the record where they were given. Named --name, or after the file.
TRecipe RecipeOfOptions(const TFlashOptions& options, const std::string& imageSha256,
                        const std::filesystem::path& path);
