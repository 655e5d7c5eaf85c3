// Fuzz target: any text as a recipe (kivo-flash --recipe FILE), and a board's record of its
// own held against the recipe's criteria. Each input must end without a crash or an overrun (the
// sanitizers see to those) in a recipe or a typed problem. A problem's place is one line of
// text, and a text that is not JSON is placed within it where the parser tells the place. A
// recipe's fingerprint is the SHA-256 of its canonical form; that form, and the text RecipeText
// writes of the recipe, read back as the same recipe, the canonical form with the same
// fingerprint. The criteria take the board exactly when every field they require came and is as
// they require (worked out here from the record's bytes), else name the first field that is not,
// with its value only where the record reaches it, and a reason of one line.
//
// Input layout:
//   byte 0   the record's length byte, as the device sends it
//   byte 1   how many of its bytes came (taken modulo the length + 1: a record cut short)
//   then     those bytes, then the recipe's text
#include "line/Recipe.h"
#include "line/Sha256.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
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

// The board's record that the input gives, decoded as the link decodes it.
TDeviceRecord RecordOf(std::string_view& input) {
    TDeviceRecord record;
    if (input.size() < 2) {
        input = {};
        return record;
    }
    record.Length = static_cast<std::uint8_t>(input[0]);
    const std::size_t came = std::min<std::size_t>(
        static_cast<std::uint8_t>(input[1]) % (record.Length + 1), input.size() - 2);
    record.Bytes.assign(input.begin() + 2, input.begin() + 2 + static_cast<std::ptrdiff_t>(came));
    record.Whole = came == record.Length;
    std::uint8_t buffer[64] = {};
    std::copy_n(record.Bytes.begin(), std::min<std::size_t>(came, sizeof buffer), buffer);
    record.Info = DecodeDeviceInfo(buffer);
    input.remove_prefix(2 + came);
    return record;
}

bool InRanges(const TValueRanges& ranges, std::uint32_t value) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const TValueRange& range) {
        return range.First <= value && value <= range.Last;
    });
}

// The gate worked out from the record's bytes: for each field required, in the order of the
// checks, its offset and size, and whether its bytes came and are taken.
void CheckGate(const TBoardCriteria& criteria, const TDeviceRecord& record, std::string_view text) {
    struct TField {
        TBoardField Field;
        std::size_t Offset, Size;
    };
    const TField fields[] = {{TBoardField::HardwareVersion, 4, 1},
                             {TBoardField::BootVersion, 5, 1},
                             {TBoardField::Identifier, 0, 4},
                             {TBoardField::MapSensor, 6, 1},
                             {TBoardField::Options, 7, 1}};
    std::optional<TBoardField> failing;
    std::optional<std::uint32_t> failingValue;
    for (const TField& f : fields) {
        const bool options = f.Field == TBoardField::Options;
        if (options ? criteria.Options.Set == 0 && criteria.Options.Clear == 0
                    : RangesOf(criteria, f.Field).empty())
            continue;
        if (record.Bytes.size() < f.Offset + f.Size) {
            failing = f.Field;
            break;
        }
        std::uint32_t value = 0;
        for (std::size_t i = f.Size; i-- > 0;)
            value = value << 8 | record.Bytes[f.Offset + i];
        const bool taken = options ? (value & criteria.Options.Set) == criteria.Options.Set &&
                                         (value & criteria.Options.Clear) == 0
                                   : InRanges(RangesOf(criteria, f.Field), value);
        if (!taken) {
            failing = f.Field;
            failingValue = value;
            break;
        }
    }
    const auto mismatch = CheckBoard(criteria, record);
    const auto decline = DeclineByCriteria(criteria, record);
    if (mismatch.has_value() != failing.has_value() || decline.has_value() != failing.has_value())
        Fail(failing ? "a board taken that the criteria do not take"
                     : "a board declined that they take",
             text);
    if (!mismatch)
        return;
    if (mismatch->Field != *failing || mismatch->Value != failingValue)
        Fail("the decline names another field or value than the record's", text);
    const std::string reason = MismatchReasonText(*mismatch);
    const char* const start = failingValue ? "not for this board: " : "its record ";
    if (!OneLine(reason) || reason.rfind(start, 0) != 0 || RequiredText(*mismatch).empty())
        Fail("a decline without its reason: " + reason, text);
    if (decline->Kind != (failingValue ? TDecline::NotForThisBoard : TDecline::RecordIncomplete) ||
        decline->Mismatch != mismatch)
        Fail("a decline of the wrong kind: " + reason, text);
}

void CheckRecipe(const TCheckedRecipe& checked, const TDeviceRecord& record,
                 std::string_view text) {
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

    CheckGate(checked.Recipe.Board, record, text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const TDeviceRecord record = RecordOf(text);
    const auto parsed = ParseRecipe(text);
    if (const auto* problem = std::get_if<TRecipeProblem>(&parsed))
        CheckProblem(*problem, text);
    else
        CheckRecipe(std::get<TCheckedRecipe>(parsed), record, text);
    return 0;
}
