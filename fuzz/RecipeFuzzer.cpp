// Fuzz target: any text as a recipe (kivo-flash --recipe FILE). Each input must end without a
// crash or an overrun (the sanitizers see to those) in a recipe or a typed problem. A problem's
// place is one line of text, and a text that is not JSON is placed within it where the parser
// tells the place. A recipe's fingerprint is the SHA-256 of its canonical form; that form, and
// the text RecipeText writes of the recipe, read back as the same recipe, the canonical form
// with the same fingerprint. The recipe's criteria, held against a record made of the input's
// first bytes, decline a board with a reason of one line.
#include "line/Recipe.h"
#include "line/Sha256.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void Fail(const std::string& what, std::string_view text) {
    std::fprintf(stderr, "RecipeFuzzer: %s\nInput: %.*s\n", what.c_str(),
                 static_cast<int>(text.size()), text.data());
    std::abort();
}

bool OneLine(const std::string& text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

void CheckProblem(const TRecipeProblem& problem, std::string_view text) {
    if (!OneLine(problem.Path) || !OneLine(problem.Detail) || !OneLine(problem.Text))
        Fail("a problem's words take more than a line: " + problem.Path, text);
    // Line 0: a fault the parser gives no place for.
    if (problem.What != TRecipeProblem::NotJson || (problem.Line == 0 && problem.Column == 0))
        return;
    const auto lines = 1 + std::count(text.begin(), text.end(), '\n');
    if (problem.Line < 1 || problem.Line > lines || problem.Column < 1 ||
        static_cast<std::size_t>(problem.Column) > text.size() + 1)
        Fail("a fault placed outside the text: line " + std::to_string(problem.Line) + ", column " +
                 std::to_string(problem.Column),
             text);
}

TCheckedRecipe ReadBack(const std::string& written, std::string_view text) {
    auto parsed = ParseRecipe(written);
    if (const auto* problem = std::get_if<TRecipeProblem>(&parsed))
        Fail("what was written does not read back (" + problem->Path + "): " + written, text);
    return std::get<TCheckedRecipe>(std::move(parsed));
}

void CheckRecipe(const TCheckedRecipe& checked, std::string_view text) {
    if (checked.Fingerprint != Sha256OfText(checked.Canonical) ||
        checked.Fingerprint.size() != 64 ||
        !std::all_of(checked.Fingerprint.begin(), checked.Fingerprint.end(),
                     [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }))
        Fail("the fingerprint is not the canonical form's SHA-256", text);
    const TCheckedRecipe canonical = ReadBack(checked.Canonical, text);
    if (canonical.Recipe != checked.Recipe || canonical.Canonical != checked.Canonical ||
        canonical.Fingerprint != checked.Fingerprint)
        Fail("the canonical form is another recipe: " + checked.Canonical, text);
    if (ReadBack(RecipeText(checked.Recipe), text).Recipe != checked.Recipe)
        Fail("the recipe written out is another recipe: " + RecipeText(checked.Recipe), text);

    TDeviceInfo info;
    const auto byte = [&](std::size_t i) {
        return i < text.size() ? static_cast<std::uint8_t>(text[i]) : std::uint8_t{0};
    };
    info.Id = byte(0) | byte(1) << 8 | byte(2) << 16 | static_cast<std::uint32_t>(byte(3)) << 24;
    info.HardwareVersion = byte(4);
    info.BootVersion = byte(5);
    info.MapSensor = byte(6);
    info.Options = byte(7);
    if (const auto mismatch = CheckBoard(checked.Recipe.Board, info)) {
        const std::string reason = MismatchReasonText(*mismatch);
        if (!OneLine(reason) || reason.rfind("not for this board: ", 0) != 0 ||
            RequiredText(*mismatch).empty())
            Fail("a decline without its reason: " + reason, text);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = ParseRecipe(text);
    if (const auto* problem = std::get_if<TRecipeProblem>(&parsed))
        CheckProblem(*problem, text);
    else
        CheckRecipe(std::get<TCheckedRecipe>(parsed), text);
    return 0;
}
