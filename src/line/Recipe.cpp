/*
 * Turns a recipe, a JSON text that fixes an image and how it is flashed, into a checked TRecipe
 * and back into text. Reading runs in two passes: the parser, with a callback that catches
 * repeated keys, builds a document, and RecipeOf then walks it, checking keys before values. The
 * first problem found is thrown as TFailed, and ParseRecipe turns it into a returned
 * TRecipeProblem. ReadRecipe adds the file, its paths and the image's digest; WriteRecipe writes a
 * new file and reads it back through the same checks. A recipe's paths are kept relative to its
 * folder, and PathInRecipe makes them so.
 */
#include "Recipe.h"

#include "Sha256.h"

#include "text/Text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <set>

namespace {

using nlohmann::json;

// Ends the reading with its problem.
struct TFailed {
    // Not derived from std::exception, so the handlers for the parser's own exceptions in
    // ParseRecipe let it pass to the handler meant for it.
    TRecipeProblem Problem;
};

// ParseRecipe is where this is caught, so whatever calls Fail, directly or through the helpers
// below, has to run inside one of its two try blocks.
[[noreturn]] void Fail(TRecipeProblem problem) {
    throw TFailed{std::move(problem)};
}

// For a problem that its kind and place tell in full; one that carries more (a range, a text, the
// expected type) is filled in by the caller and given to the overload above.
[[noreturn]] void Fail(TRecipeProblem::TWhat what, std::string path) {
    TRecipeProblem problem;
    problem.What = what;
    problem.Path = std::move(path);
    Fail(std::move(problem));
}

// Builds the place that a problem names. "hw_version" in "board" gives board.hw_version, and "v"
// at the root, whose path is empty, gives v. "Baud" has a capital, so at the root it gives
// ["Baud"].
std::string Member(const std::string& path, std::string_view key) {
    // A key that is no plain name (a typo may hold anything, a line end too) is quoted, all but
    // printable ASCII escaped, so that a place is one line of text.
    const bool plain = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        // The cast matters: the character functions take only values of an unsigned char or EOF,
        // and a byte of a UTF-8 key may be negative as a char.
        return std::islower(static_cast<unsigned char>(c)) ||
               std::isdigit(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
    if (!plain)
        return path + "[" + json(std::string(key)).dump(-1, ' ', true) + "]";
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// The index counts from 0, as in JSON tools: the second stamp is stamps[1].
std::string Element(const std::string& path, std::size_t index) {
    return path + "[" + std::to_string(index) + "]";
}

// The parser keeps the last of a key given twice in one object, which would let a second
// "hw_version" quietly replace the first: this callback finds it while the parser reads, and
// keeps the place it is in.
class TDuplicateKeys {
public:
    // Keeps one frame for each object or array still open, so the stack always spells the place
    // being read. With {"stamps": [{"size": 1}, {"size": 2, "size": 3}]} the end of the first
    // stamp moves the array's index to 1, and the second "size" of the next object fails at
    // stamps[1].size.
    bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
            FFrames.push_back({true, {}, {}, 0});
            break;
        case json::parse_event_t::array_start:
            FFrames.push_back({false, {}, {}, 0});
            break;
        case json::parse_event_t::key: {
            TFrame& frame = FFrames.back();
            frame.Key = parsed.get<std::string>();
            // The key is stored in the frame before the insert is tested, because Path reads it
            // from there. The throw leaves through the parser, so a key given twice is told even
            // if the text is malformed further on.
            if (!frame.Keys.insert(frame.Key).second)
                Fail(TRecipeProblem::DuplicateKey, Path());
            break;
        }
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
            // The closed frame goes first: what has just ended is an element of the one around it,
            // whose index is then moved on.
            FFrames.pop_back();
            ElementDone();
            break;
        case json::parse_event_t::value:
            ElementDone();
            break;
        }
        // False would make the parser drop the element; this callback only watches.
        return true;
    }

private:
    struct TFrame {
        bool Object;
        std::set<std::string> Keys; // an object's keys so far
        std::string Key;            // its member being read
        std::size_t Index;          // an array's element being read
    };

    // Called when a value is complete, whether a plain one or a closed object or array. An
    // object's frame is left alone, as its place is its key, and after the outermost value there
    // is no frame at all.
    void ElementDone() {
        if (!FFrames.empty() && !FFrames.back().Object)
            ++FFrames.back().Index;
    }

    // Folds the frames from the outermost in, each one adding its key or index to the path built
    // so far.
    std::string Path() const {
        std::string path;
        for (const TFrame& frame : FFrames)
            path = frame.Object ? Member(path, frame.Key) : Element(path, frame.Index);
        return path;
    }

    std::vector<TFrame> FFrames;
};

// The line and column (from 1) of the byte where the parser stopped: its error counts the bytes
// read, that one included, and one more past the end.
std::pair<int, int> PlaceOf(std::string_view text, std::size_t bytesRead) {
    const std::size_t at = std::min(bytesRead == 0 ? 0 : bytesRead - 1, text.size());
    int line = 1;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < at; ++i)
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    // The column counts bytes, not characters: a two-byte UTF-8 letter earlier on the line moves
    // it by two.
    return {line, static_cast<int>(at - lineStart + 1)};
}

// The parser's own words for what is wrong, without its preamble and place ("[json.exception.
// parse_error.101] parse error at line 1, column 2: ").
std::string ParserWords(const std::string& what) {
    const std::size_t preamble = what.find("] ");
    std::string words = preamble == std::string::npos ? what : what.substr(preamble + 2);
    // The place is cut because PlaceOf gives it separately. The colon is looked for only from
    // "column " on; when there is no such word the search starts past the end, finds nothing, and
    // the words stay whole.
    if (words.rfind("parse error", 0) == 0)
        if (const std::size_t colon = words.find(": ", words.find("column "));
            colon != std::string::npos)
            words.erase(0, colon + 2);
    // What it last read is quoted as it came: a control character is written as the parser
    // writes the others, so that the words stay one line.
    std::string text;
    for (const char c : words) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            text += c;
            continue;
        }
        text += "<U+" + HexNumber(byte, 4) + ">";
    }
    return text;
}

// An object at path whose keys must be among keys.
class TObject {
public:
    // Making one is the check: once the constructor returns, the value is an object with known
    // keys only. It keeps a reference to the value, so the document must outlive it; the list of
    // keys is used here and not kept, so a temporary one will do.
    TObject(const json& value, std::string path, std::initializer_list<std::string_view> keys)
        : FValue(value), FPath(std::move(path)) {
        if (!value.is_object()) {
            TRecipeProblem problem;
            problem.What = TRecipeProblem::WrongType;
            problem.Path = FPath;
            problem.Expected = TRecipeProblem::Object;
            Fail(std::move(problem));
        }
        // Unknown keys first: a typo must be named as one, not as the key it misses.
        for (const auto& [key, member] : value.items()) {
            if (std::find(keys.begin(), keys.end(), key) != keys.end())
                continue;
            TRecipeProblem problem;
            problem.What = TRecipeProblem::UnknownKey;
            problem.Path = Member(FPath, key);
            // Detail names the object that the key stands in, and Text lists the keys it may have,
            // parted by commas, so that the message can offer them.
            problem.Detail = FPath;
            for (const std::string_view known : keys)
                problem.Text += (problem.Text.empty() ? "" : ", ") + std::string(known);
            Fail(std::move(problem));
        }
    }

    // The pointer goes into the document, not into this object, so it stays good after a temporary
    // TObject is gone; RecipeOf relies on that when it looks for the board's options.
    const json* Find(std::string_view key) const {
        const auto it = FValue.find(std::string(key));
        return it == FValue.end() ? nullptr : &*it;
    }
    // For a key that must be there. An optional one goes through Find, where null means it was
    // left out.
    const json& Get(std::string_view key) const {
        if (const json* value = Find(key))
            return *value;
        Fail(TRecipeProblem::Missing, PathOf(key));
    }
    std::string PathOf(std::string_view key) const { return Member(FPath, key); }

private:
    const json& FValue;
    const std::string FPath;
};

[[noreturn]] void WrongType(const std::string& path, TRecipeProblem::TType expected) {
    TRecipeProblem problem;
    problem.What = TRecipeProblem::WrongType;
    problem.Path = path;
    problem.Expected = expected;
    Fail(std::move(problem));
}

// Every text of a recipe comes through here, so none is empty or holds a control character. Bytes
// from 0x80 up pass, being parts of UTF-8 letters.
std::string Text(const json& value, const std::string& path) {
    if (!value.is_string())
        WrongType(path, TRecipeProblem::String);
    std::string text = value.get<std::string>();
    if (text.empty())
        Fail(TRecipeProblem::EmptyText, path);
    // A name is shown on one line; a path or a port with a line end in it is a mistake.
    if (std::any_of(text.begin(), text.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7F;
        }))
        Fail(TRecipeProblem::ControlCharacter, path);
    return text;
}

// The parser makes 3.0 and 1e3 floating-point numbers, so both are refused as the wrong type,
// though their values are whole.
std::int64_t WholeNumber(const json& value, const std::string& path) {
    if (!value.is_number_integer())
        WrongType(path, TRecipeProblem::WholeNumber);
    // The parser holds numbers without a minus sign as unsigned, and one above the signed maximum
    // would turn negative in a plain cast. It is held at 9223372036854775807 instead, so that the
    // range check sees it as too large and not as below the low end.
    if (value.is_number_unsigned())
        return static_cast<std::int64_t>(std::min<std::uint64_t>(
            value.get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
    return value.get<std::int64_t>();
}

// Both ends are allowed. Callers narrow the result to int, long or an unsigned type, and it is
// this check that keeps their casts from changing the value.
std::int64_t WholeNumber(const json& value, const std::string& path, std::int64_t low,
                         std::int64_t high) {
    const std::int64_t number = WholeNumber(value, path);
    if (number < low || number > high) {
        TRecipeProblem problem;
        problem.What = TRecipeProblem::OutOfRange;
        problem.Path = path;
        problem.Number = number;
        problem.Low = low;
        problem.High = high;
        Fail(std::move(problem));
    }
    return number;
}

bool Boolean(const json& value, const std::string& path) {
    if (!value.is_boolean())
        WrongType(path, TRecipeProblem::Boolean);
    return value.get<bool>();
}

// A list that holds something: an empty one would read as a requirement and take anything.
const json& List(const json& value, const std::string& path) {
    if (!value.is_array())
        WrongType(path, TRecipeProblem::Array);
    if (value.empty())
        Fail(TRecipeProblem::EmptyList, path);
    return value;
}

[[noreturn]] void FailCriterion(const std::string& path, TBoardField field,
                                TCriterionProblem criterion) {
    TRecipeProblem problem;
    problem.What = TRecipeProblem::BadCriterion;
    problem.Path = path;
    problem.Field = field;
    problem.Criterion = std::move(criterion);
    Fail(std::move(problem));
}

// Takes exactly 64 hex digits in either case. They are lowered because ReadRecipe compares the
// digest with the image's as plain text, where A and a would differ.
std::string Sha256(const json& value, const std::string& path) {
    std::string text = Text(value, path);
    if (text.size() != 64 || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        })) {
        TRecipeProblem problem;
        problem.What = TRecipeProblem::NotASha256;
        problem.Path = path;
        problem.Text = text;
        Fail(std::move(problem));
    }
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Stops at the first bad range and names it by its index: with ["03", "x"] a problem with the
// second is told at hw_version[1] of the board, not at the whole list.
TValueRanges Ranges(TBoardField field, const json& value, const std::string& path) {
    TValueRanges ranges;
    const json& list = List(value, path);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string at = Element(path, i);
        auto range = ParseValueRange(field, Text(list[i], at));
        if (auto* problem = std::get_if<TCriterionProblem>(&range))
            FailCriterion(at, field, std::move(*problem));
        ranges.push_back(std::get<TValueRange>(range));
    }
    return ranges;
}

// The keys of the board's object and of its options'.
constexpr std::string_view OptionsKey = "options", SetKey = "set", ClearKey = "clear";

// Used twice, by the early pass over the keys in RecipeOf and by Board, so both accept the same
// keys. The fields are listed one by one: a field added to RangeFields must be named here too, or
// its key is refused as unknown.
TObject BoardObject(const json& value) {
    return TObject(value, "board",
                   {BoardFieldName(RangeFields[0]), BoardFieldName(RangeFields[1]),
                    BoardFieldName(RangeFields[2]), BoardFieldName(RangeFields[3]), OptionsKey});
}

TObject OptionsObject(const json& value) {
    return TObject(value, Member("board", OptionsKey), {SetKey, ClearKey});
}

// A field that is not given keeps its empty ranges, which is how RecipeText knows to leave it out.
// It cannot be given as an empty list, since List refuses that.
TBoardCriteria Board(const json& value) {
    const TObject board = BoardObject(value);
    TBoardCriteria criteria;
    for (const TBoardField field : RangeFields) {
        const std::string_view key = BoardFieldName(field);
        if (const json* list = board.Find(key))
            RangesOf(criteria, field) = Ranges(field, *list, board.PathOf(key));
    }
    if (const json* options = board.Find(OptionsKey)) {
        const TObject bits = OptionsObject(*options);
        for (auto [key, byte] : {std::pair{SetKey, &criteria.Options.Set},
                                 std::pair{ClearKey, &criteria.Options.Clear}}) {
            // Either key may be left out, and its byte then stays as the criteria began.
            const json* given = bits.Find(key);
            if (given == nullptr)
                continue;
            auto parsed = ParseOptionBits(Text(*given, bits.PathOf(key)));
            if (auto* problem = std::get_if<TCriterionProblem>(&parsed))
                FailCriterion(bits.PathOf(key), TBoardField::Options, std::move(*problem));
            *byte = std::get<std::uint8_t>(parsed);
        }
        // Asked once both bytes are in, as it judges the pair; the problem is therefore placed at
        // the options object and not at one of its keys.
        if (auto problem = OptionBitsProblem(criteria.Options))
            FailCriterion(board.PathOf(OptionsKey), TBoardField::Options, std::move(*problem));
    }
    return criteria;
}

constexpr std::string_view StationMode = "station", OneShotMode = "one-shot";

// The keys of a stamp's object and of the serial numbers'.
const std::initializer_list<std::string_view> StampKeys = {"source",   "offset", "size",
                                                           "encoding", "from",   "to"};
const std::initializer_list<std::string_view> SerialsKeys = {"first", "last", "step", "ledger"};

[[noreturn]] void FailStamp(const std::string& path, TStampProblem stamp) {
    TRecipeProblem problem;
    problem.What = TRecipeProblem::BadStamp;
    problem.Path = path;
    problem.Stamp = std::move(stamp);
    Fail(std::move(problem));
}

// The source is read first because the checks of "from" and "to" hang on IsCheck. The stamp as a
// whole goes to StampProblem last, when each of its fields is filled in.
TStamp StampOf(const json& value, const std::string& path) {
    const TObject object(value, path, StampKeys);
    TStamp stamp;
    const std::string source = Text(object.Get("source"), object.PathOf("source"));
    const auto sourceOf = StampSourceOf(source);
    if (!sourceOf)
        FailStamp(object.PathOf("source"),
                  TStampProblem{.What = TStampProblem::UnknownSource, .Text = source});
    stamp.Source = *sourceOf;
    // WholeNumber works in signed 64 bits, so this is the highest bound it can be given; with 0 as
    // the low end, the casts to unsigned keep the value.
    constexpr std::int64_t Largest = std::numeric_limits<std::int64_t>::max();
    stamp.Offset = static_cast<std::uint64_t>(
        WholeNumber(object.Get("offset"), object.PathOf("offset"), 0, Largest));
    const std::string encoding = Text(object.Get("encoding"), object.PathOf("encoding"));
    const auto encodingOf = StampEncodingOf(encoding);
    if (!encodingOf)
        FailStamp(object.PathOf("encoding"),
                  TStampProblem{.What = TStampProblem::UnknownEncoding, .Text = encoding});
    stamp.Encoding = *encodingOf;
    stamp.Size =
        static_cast<std::uint32_t>(WholeNumber(object.Get("size"), object.PathOf("size"), 0, 1000));
    const json* from = object.Find("from");
    const json* to = object.Find("to");
    // A check needs both ends of its range and any other stamp takes neither. A stray end is
    // refused rather than ignored, at "from" when both are there.
    if (!stamp.IsCheck() && (from != nullptr || to != nullptr))
        FailStamp(object.PathOf(from != nullptr ? "from" : "to"),
                  TStampProblem{.What = TStampProblem::RangeNotTaken});
    if (stamp.IsCheck()) {
        // Placed at the stamp itself, since one end or both may be what is lacking.
        if (from == nullptr || to == nullptr)
            FailStamp(path, TStampProblem{.What = TStampProblem::RangeMissing});
        stamp.From =
            static_cast<std::uint64_t>(WholeNumber(*from, object.PathOf("from"), 0, Largest));
        stamp.To = static_cast<std::uint64_t>(WholeNumber(*to, object.PathOf("to"), 0, Largest));
    }
    if (auto problem = StampProblem(stamp)) {
        // Each problem but a backwards range is told at "size", so a new kind added to
        // TStampProblem lands there unless it is given a key here.
        const char* key = problem->What == TStampProblem::RangeBackwards ? "from" : "size";
        FailStamp(object.PathOf(key), std::move(*problem));
    }
    return stamp;
}

TSerialRange SerialsOf(const TObject& serials) {
    // A low end of 0 lets a step of 0 through on purpose: SerialRangeProblem then refuses it with
    // a reason of its own, not as a number out of range.
    const auto number = [&](std::string_view key) {
        return static_cast<std::uint64_t>(WholeNumber(serials.Get(key), serials.PathOf(key), 0,
                                                      static_cast<std::int64_t>(LargestSerial)));
    };
    TSerialRange range;
    range.First = number("first");
    range.Last = number("last");
    // Without "step" the range keeps the step that TSerialRange starts with, and RecipeText writes
    // that one out in full.
    if (serials.Find("step") != nullptr)
        range.Step = number("step");
    // First, last and step are judged together, so this waits until all three are in. A zero step
    // is placed at "step", anything else at "last".
    if (auto problem = SerialRangeProblem(range)) {
        TRecipeProblem recipeProblem;
        recipeProblem.What = TRecipeProblem::BadSerials;
        recipeProblem.Path =
            serials.PathOf(problem->What == TSerialsProblem::ZeroStep ? "step" : "last");
        recipeProblem.Serials = *problem;
        Fail(std::move(recipeProblem));
    }
    return range;
}

// Fills the recipe key by key and stops at the first problem. A key that is left out leaves its
// optional empty, so that what was given can be told from what was not, and RecipeText writes back
// only what was given.
TRecipe RecipeOf(const json& document) {
    if (!document.is_object())
        WrongType("", TRecipeProblem::Object);
    // The version first: a later format's keys are not this one's typos.
    const auto version = document.find("v");
    if (version == document.end())
        Fail(TRecipeProblem::Missing, "v");
    if (const std::int64_t v = WholeNumber(*version, "v"); v != RecipeVersion) {
        // Made whole: GCC 12 at -O3 takes a short text assigned to Path for an overlapping copy.
        Fail(TRecipeProblem{.What = TRecipeProblem::UnknownVersion, .Path = "v", .Number = v});
    }
    // A new key must be added to this list as well as read below, or every recipe that has it is
    // refused. The checks that follow make TObjects only for their constructors' sake and throw
    // them away; a value of the wrong type is passed over here and told when its turn comes.
    const TObject root(document, "",
                       {"v", "name", "image", "image_sha256", "board", "mode", "ports", "baud",
                        "wait", "retries", "pad", "record", "stamps", "serials"});
    // Every object's keys before any value: a typo is named as one wherever it is.
    if (const json* board = root.Find("board"); board != nullptr && board->is_object())
        if (const json* options = BoardObject(*board).Find(OptionsKey);
            options != nullptr && options->is_object())
            OptionsObject(*options);
    if (const json* stamps = root.Find("stamps"); stamps != nullptr && stamps->is_array())
        for (std::size_t i = 0; i < stamps->size(); ++i)
            if ((*stamps)[i].is_object())
                TObject((*stamps)[i], Element("stamps", i), StampKeys);
    if (const json* serials = root.Find("serials"); serials != nullptr && serials->is_object())
        TObject(*serials, "serials", SerialsKeys);
    TRecipe recipe;
    recipe.Name = Text(root.Get("name"), "name");
    recipe.Image = Text(root.Get("image"), "image");
    recipe.ImageSha256 = Sha256(root.Get("image_sha256"), "image_sha256");
    if (const json* board = root.Find("board"))
        recipe.Board = Board(*board);
    if (const json* mode = root.Find("mode")) {
        const std::string text = Text(*mode, "mode");
        if (text != StationMode && text != OneShotMode) {
            Fail(TRecipeProblem{.What = TRecipeProblem::UnknownMode, .Path = "mode", .Text = text});
        }
        recipe.Station = text == StationMode;
    }
    if (const json* ports = root.Find("ports")) {
        const json& list = List(*ports, "ports");
        // Made before the loop, so that the list to compare with exists for the first port.
        recipe.Ports.emplace();
        for (std::size_t i = 0; i < list.size(); ++i) {
            std::string port = Text(list[i], Element("ports", i));
            // Compared as written, letter case included. The later one is named: in ["COM3",
            // "COM4", "COM3"] it is ports[2].
            if (std::find(recipe.Ports->begin(), recipe.Ports->end(), port) !=
                recipe.Ports->end()) {
                TRecipeProblem problem;
                problem.What = TRecipeProblem::GivenTwice;
                problem.Path = Element("ports", i);
                problem.Text = port;
                Fail(std::move(problem));
            }
            recipe.Ports->push_back(std::move(port));
        }
    }
    if (const json* baud = root.Find("baud"))
        recipe.BitsPerSecond = static_cast<long>(
            WholeNumber(*baud, "baud", LowestBitsPerSecond, HighestBitsPerSecond));
    if (const json* wait = root.Find("wait"))
        recipe.WaitSeconds =
            static_cast<int>(WholeNumber(*wait, "wait", ShortestWaitSeconds, LongestWaitSeconds));
    if (const json* retries = root.Find("retries"))
        recipe.Retries = static_cast<int>(WholeNumber(*retries, "retries", 0, MostRetries));
    if (const json* pad = root.Find("pad"))
        recipe.Pad = Boolean(*pad, "pad");
    if (const json* record = root.Find("record"))
        recipe.Record = Text(*record, "record");
    if (const json* stamps = root.Find("stamps")) {
        const json& list = List(*stamps, "stamps");
        for (std::size_t i = 0; i < list.size(); ++i)
            recipe.Stamps.push_back(StampOf(list[i], Element("stamps", i)));
    }
    if (const json* serials = root.Find("serials")) {
        // The ledger is fetched with Get, so serial numbers without a ledger are refused.
        const TObject object(*serials, "serials", SerialsKeys);
        recipe.Serials = SerialsOf(object);
        recipe.Ledger = Text(object.Get("ledger"), object.PathOf("ledger"));
    }
    return recipe;
}

// j on one line, a blank after each comma and colon: {"source": "serial", "offset": 32760}.
void OneLine(const nlohmann::ordered_json& j, std::string& out) {
    // Empty for the first item and a comma after it, so nothing trails the last one and an empty
    // list comes out as [].
    const char* separator = "";
    if (j.is_object()) {
        out += "{";
        for (const auto& [key, value] : j.items()) {
            out.append(separator).append(json(key).dump()).append(": ");
            OneLine(value, out);
            separator = ", ";
        }
        out += "}";
    } else if (j.is_array()) {
        out += "[";
        for (const auto& item : j) {
            out += separator;
            OneLine(item, out);
            separator = ", ";
        }
        out += "]";
    } else {
        out += j.dump();
    }
}

// j laid out for people: an object's keys one a line, two blanks an indent; a list on one line,
// as a recipe's lists are short ("hw_version": ["03", "05-07"]), but a list of objects (the
// stamps) an object a line.
void Layout(const nlohmann::ordered_json& j, int indent, std::string& out) {
    // The opening brace is the first separator, so it is written only when there is a member; an
    // empty object must go to OneLine, which gives {}. For v 1 and ports a and b this writes a
    // brace, then "v": 1 and "ports": ["a", "b"] on lines of their own indented by two, then the
    // closing brace.
    if (j.is_object() && !j.empty()) {
        // Appended piece by piece: GCC 12 at -O3 takes "\n" + a temporary for an overlapping copy.
        const char* separator = "{\n";
        for (const auto& [key, value] : j.items()) {
            out.append(separator).append(indent + 2, ' ').append(json(key).dump()).append(": ");
            Layout(value, indent + 2, out);
            separator = ",\n";
        }
        // The closing brace goes back to the indent of the line that opened it, two less than the
        // members.
        out.append("\n").append(indent, ' ').append("}");
    } else if (j.is_array() && !j.empty() && j.front().is_object()) {
        const char* separator = "[\n";
        for (const auto& item : j) {
            out.append(separator).append(indent + 2, ' ');
            OneLine(item, out);
            separator = ",\n";
        }
        out.append("\n").append(indent, ' ').append("]");
    } else {
        OneLine(j, out);
    }
}

} // namespace

// Nothing that is wrong with the text leaves as an exception: each try block returns its problem,
// and the second runs only on a document that was parsed whole.
std::variant<TCheckedRecipe, TRecipeProblem> ParseRecipe(std::string_view text) {
    json document;
    try {
        // Passed by std::ref, so the parser works on this one object instead of a copy with its
        // own frames. The handler for parse_error must stay ahead of the one for json::exception,
        // its base class, which would otherwise take it and lose the place.
        TDuplicateKeys duplicates;
        document = json::parse(text.begin(), text.end(), std::ref(duplicates));
    } catch (const json::parse_error& e) {
        TRecipeProblem problem;
        problem.What = TRecipeProblem::NotJson;
        std::tie(problem.Line, problem.Column) = PlaceOf(text, e.byte);
        problem.Detail = ParserWords(e.what());
        return problem;
    } catch (const json::exception& e) {
        // A number too large for a double: the parser gives no place for it.
        TRecipeProblem problem;
        problem.What = TRecipeProblem::NotJson;
        problem.Detail = ParserWords(e.what());
        return problem;
    } catch (TFailed& failed) {
        // Comes from the callback: a key given twice.
        return std::move(failed.Problem);
    }
    try {
        TCheckedRecipe checked;
        // The canonical text is made from the document, not from the checked recipe. {"v": 1,
        // "name": "a"} and the same keys the other way round share a fingerprint, but a digest in
        // capitals gives another one than in small letters, though both check the same.
        checked.Recipe = RecipeOf(document);
        // Keys sorted (the parsed object is ordered by them), no whitespace; the parser took
        // only well-formed UTF-8, which is written out as it came.
        checked.Canonical = document.dump();
        checked.Fingerprint = Sha256OfText(checked.Canonical);
        return checked;
    } catch (TFailed& failed) {
        return std::move(failed.Problem);
    }
}

std::string ShortFingerprint(const std::string& fingerprint) {
    // A fingerprint shorter than 12 characters comes back whole, as substr stops at the end.
    return fingerprint.substr(0, 12);
}

namespace {

TRecipeProblem ProblemAt(TRecipeProblem::TWhat what, std::string file, std::string detail) {
    TRecipeProblem problem;
    problem.What = what;
    problem.File = std::move(file);
    problem.Detail = std::move(detail);
    return problem;
}

// The recipe in file, checked, with its paths found from its folder; its image untouched.
std::variant<TRecipeFile, TRecipeProblem>
ReadRecipeWithoutImage(const std::filesystem::path& file) {
    // The file is opened once, and that open stream is what gets read, so the text is from the
    // very file that was checked.
    TImageFile opened = OpenImage(file); // a regular file, as an image must be
    if (!opened.IsOpen())
        return ProblemAt(TRecipeProblem::Unreadable, {}, opened.Problem);
    const std::string text((std::istreambuf_iterator<char>(opened.Stream)),
                           std::istreambuf_iterator<char>());
    if (opened.Stream.bad())
        return ProblemAt(TRecipeProblem::Unreadable, {},
                         std::make_error_code(std::errc::io_error).message());
    auto parsed = ParseRecipe(text);
    if (auto* problem = std::get_if<TRecipeProblem>(&parsed))
        return std::move(*problem);

    TRecipeFile result;
    result.Checked = std::get<TCheckedRecipe>(std::move(parsed));
    result.File = file;
    const TRecipe& recipe = result.Checked.Recipe;
    // Empty when the file is named without a folder; the paths then stay relative to the working
    // directory. An absolute path in the recipe replaces the folder when the two are joined, so it
    // is used as it stands.
    const std::filesystem::path folder = file.parent_path();
    // Lexically, as PathInRecipe wrote them: "images/fw.kbf", not "recipes/../images/fw.kbf".
    result.Image = Utf8Text((folder / Utf8Path(recipe.Image)).lexically_normal());
    if (recipe.Record)
        result.Record = Utf8Text((folder / Utf8Path(*recipe.Record)).lexically_normal());
    if (recipe.Ledger)
        result.Ledger = Utf8Text((folder / Utf8Path(*recipe.Ledger)).lexically_normal());
    return result;
}

} // namespace

// The full check before a run: the recipe, then that its image opens, then that the image's bytes
// have the digest the recipe names. A problem in the recipe itself comes back with File empty; one
// with the image names the image.
std::variant<TRecipeFile, TRecipeProblem> ReadRecipe(const std::filesystem::path& file) {
    auto read = ReadRecipeWithoutImage(file);
    if (!std::holds_alternative<TRecipeFile>(read))
        return read;
    const TRecipeFile& result = std::get<TRecipeFile>(read);
    const std::filesystem::path image = Utf8Path(result.Image);
    if (const TImageFile imageFile = OpenImage(image); !imageFile.IsOpen())
        return ProblemAt(TRecipeProblem::ImageUnreadable, result.Image, imageFile.Problem);
    std::string sha256;
    try {
        // Hashes by path, opening the file for itself, so it can still fail after the look above,
        // and that failure is told the same way.
        sha256 = Sha256OfFile(image);
    } catch (const std::system_error& e) {
        return ProblemAt(TRecipeProblem::ImageUnreadable, result.Image, e.code().message());
    }
    if (const std::string& expected = result.Checked.Recipe.ImageSha256; sha256 != expected) {
        TRecipeProblem problem = ProblemAt(TRecipeProblem::ImageDiffers, result.Image, {});
        problem.Sha256Expected = expected;
        problem.Sha256Actual = sha256;
        return problem;
    }
    return read;
}

std::variant<TRecipeFile, TRecipeWriteProblem> WriteRecipe(const std::filesystem::path& file,
                                                           const TRecipe& recipe) {
    // A recipe is a set-up that somebody locked: it is never written over.
    std::error_code ec;
    if (std::filesystem::exists(file, ec))
        return TRecipeWriteProblem{.What = TRecipeWriteProblem::Exists};
    // On an error exists returns false and sets ec, so this test has to follow it; a file that is
    // just not there leaves ec clear.
    if (ec)
        return TRecipeWriteProblem{.What = TRecipeWriteProblem::CannotLook, .Detail = ec.message()};
    {
        // Binary keeps the line ends as RecipeText wrote them on Windows too.
        std::ofstream out(file, std::ios::binary);
        out << RecipeText(recipe);
        // Closed before the test, because text still in the buffer may fail only when it is
        // flushed out. A file that could not be opened ends up in the same branch.
        out.close();
        if (!out) {
            std::filesystem::remove(file, ec);
            return TRecipeWriteProblem{.What = TRecipeWriteProblem::NotWritten};
        }
    }
    // Read back as a run would read it: what was written is what runs.
    auto read = ReadRecipeWithoutImage(file);
    if (auto* problem = std::get_if<TRecipeProblem>(&read)) {
        // A recipe that its own reader refuses is not left behind, where its name would also block
        // the next try. The image is not looked at here; ReadRecipe does that.
        std::filesystem::remove(file, ec);
        return TRecipeWriteProblem{.What = TRecipeWriteProblem::ReadBack,
                                   .Problem = std::move(*problem)};
    }
    return std::get<TRecipeFile>(std::move(read));
}

std::string RecipeText(const TRecipe& recipe) {
    // An ordered object keeps the keys in the order they are set below, which is the order a
    // reader of the file sees; a plain json would sort them.
    nlohmann::ordered_json j;
    j["v"] = RecipeVersion;
    j["name"] = recipe.Name;
    j["image"] = recipe.Image;
    j["image_sha256"] = recipe.ImageSha256;
    const TBoardCriteria& criteria = recipe.Board;
    // A board without criteria gets no key at all. Likewise a field without ranges is skipped, as
    // an empty list would be refused when the recipe is read again.
    if (!criteria.Empty()) {
        nlohmann::ordered_json board = nlohmann::ordered_json::object();
        for (const TBoardField field : RangeFields) {
            const TValueRanges& ranges = RangesOf(criteria, field);
            if (ranges.empty())
                continue;
            // The reference lasts only until the next key is added to board: an ordered object
            // keeps its members in a vector, which may move them. So it is filled before the loop
            // goes on.
            auto& list = board[std::string(BoardFieldName(field))] =
                nlohmann::ordered_json::array();
            for (const TValueRange& range : ranges)
                list.push_back(RangesText(field, {range}));
        }
        // A byte of 0 asks for no bit and is left out; the options object comes into being with
        // the first of the two that is set.
        if (criteria.Options.Set != 0)
            board["options"]["set"] = HexNumber(criteria.Options.Set, 2);
        if (criteria.Options.Clear != 0)
            board["options"]["clear"] = HexNumber(criteria.Options.Clear, 2);
        j["board"] = board;
    }
    if (recipe.Station)
        j["mode"] = std::string(*recipe.Station ? StationMode : OneShotMode);
    if (recipe.Ports)
        j["ports"] = *recipe.Ports;
    if (recipe.BitsPerSecond)
        j["baud"] = *recipe.BitsPerSecond;
    if (recipe.WaitSeconds)
        j["wait"] = *recipe.WaitSeconds;
    if (recipe.Retries)
        j["retries"] = *recipe.Retries;
    if (recipe.Pad)
        j["pad"] = *recipe.Pad;
    if (recipe.Record)
        j["record"] = *recipe.Record;
    if (!recipe.Stamps.empty()) {
        // Good until the next key is added to j, as with the lists of the board, so the stamps are
        // all pushed before "serials" is set.
        auto& stamps = j["stamps"] = nlohmann::ordered_json::array();
        for (const TStamp& stamp : recipe.Stamps) {
            nlohmann::ordered_json item;
            item["source"] = StampSourceName(stamp.Source);
            // Written for checks only, because StampOf refuses a range on any other stamp.
            if (stamp.IsCheck()) {
                item["from"] = stamp.From;
                item["to"] = stamp.To;
            }
            item["offset"] = stamp.Offset;
            item["size"] = stamp.Size;
            item["encoding"] = StampEncodingName(stamp.Encoding);
            stamps.push_back(item);
        }
    }
    if (recipe.Serials) {
        j["serials"] = {{"first", recipe.Serials->First},
                        {"last", recipe.Serials->Last},
                        {"step", recipe.Serials->Step},
                        {"ledger", recipe.Ledger.value_or("")}};
    }
    std::string text;
    Layout(j, 0, text);
    return text + "\n";
}

// The counterpart of the joining in ReadRecipeWithoutImage: /work/images/fw.kbf seen from
// /work/recipes is written as ../images/fw.kbf, and joined to that folder again it gives the same
// file. Slashes go forward on each platform, so the text does not depend on where it was written.
std::string PathInRecipe(const std::filesystem::path& path,
                         const std::filesystem::path& recipeFolder) {
    // Lexically: a link in the way is kept as it is named, as the run will open it.
    const std::filesystem::path file = std::filesystem::absolute(path).lexically_normal();
    // The parent of a bare file name is empty, and stands for the working directory.
    const std::filesystem::path folder =
        std::filesystem::absolute(recipeFolder.empty() ? "." : recipeFolder).lexically_normal();
    const std::filesystem::path written = file.lexically_relative(folder);
    // Another drive: the path as it is.
    const std::u8string text = (written.empty() ? file : written).generic_u8string();
    return std::string(text.begin(), text.end());
}

std::string Utf8Text(const std::filesystem::path& path) {
    // Keeps the platform's own separators, unlike PathInRecipe. The bytes are copied one by one
    // since a u8string does not convert to a std::string.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}
