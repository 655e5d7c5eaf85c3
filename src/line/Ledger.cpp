/*
 * Gives boards serial numbers and remembers them in a file of JSON lines that several processes
 * can share. Under the file's lock, TLedger takes in what was appended since its last look, lets
 * DrawSerial choose from the resulting TLedgerState, and appends a "drawn" line before it hands
 * out a new number; an "ended" line later tells how the session went. FRead and FNextLine mark how
 * far the file has been taken in. Problems found in the lines come back as TLedgerProblem values,
 * not as exceptions.
 */
#include "Ledger.h"

#include "text/Text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>

namespace {

using nlohmann::json;

constexpr std::string_view DrawnEvent = "drawn", EndedEvent = "ended";

// The check for exactly 8 hexadecimal digits comes before std::stoul, which would otherwise accept
// a sign or "0x" and throw on text without digits. Eight digits also fit 32 bits: "0000002A" gives
// 42, "FFFFFFFF" the largest value.
std::optional<std::uint32_t> DeviceIdOf(const std::string& text) {
    if (text.size() != 8 || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        }))
        return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
}

// Line stays unset here, since a single line does not know its place in the file; AddLines fills
// it in.
TLedgerProblem NotAnEntry(std::string detail) {
    TLedgerProblem problem;
    problem.What = TLedgerProblem::NotAnEntry;
    problem.Detail = std::move(detail);
    return problem;
}

// Holds the file's lock while it lives.
class TFileLock {
public:
    // If Lock() throws, the object was never constructed and Unlock() is not called.
    explicit TFileLock(TLedgerFile& file) : FFile(file) { FFile.Lock(); }
    ~TFileLock() { FFile.Unlock(); }
    TFileLock(const TFileLock&) = delete;
    TFileLock& operator=(const TFileLock&) = delete;

private:
    TLedgerFile& FFile;
};

} // namespace

// A drawn line tells the host and port, an ended line the outcome instead. The dump escapes line
// breaks within strings, so one entry stays one line, and replaces invalid UTF-8 instead of
// throwing.
std::string LedgerLine(const TLedgerEntry& entry) {
    nlohmann::ordered_json j;
    j["v"] = LedgerVersion;
    j["event"] = entry.Event == TLedgerEntry::Drawn ? DrawnEvent : EndedEvent;
    j["serial"] = entry.Serial;
    j["device_id"] = DeviceIdText(entry.DeviceId);
    j["time"] = UtcTimestamp(entry.Time);
    if (entry.Event == TLedgerEntry::Drawn) {
        j["host"] = entry.Host;
        j["port"] = entry.Port;
    } else {
        j["outcome"] = entry.Outcome;
    }
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Checks the fields in turn and reports the first that does not fit. Keys it does not know are
// ignored.
std::variant<TLedgerEntry, TLedgerProblem> ParseLedgerLine(std::string_view line) {
    // With exceptions turned off, text that does not parse yields a discarded value, tested next.
    const json j = json::parse(line, nullptr, false);
    if (j.is_discarded()) {
        TLedgerProblem problem;
        problem.What = TLedgerProblem::NotJson;
        problem.Detail = "not JSON";
        return problem;
    }
    if (!j.is_object())
        return NotAnEntry("not a JSON object");
    if (!j.contains("v") || j["v"] != LedgerVersion)
        return NotAnEntry("\"v\" is not " + std::to_string(LedgerVersion));
    TLedgerEntry entry;
    // Gives a pointer into j, or null when the key is missing or its value is no string, so that
    // both cases are refused alike.
    const auto text = [&](const char* key) -> const json* {
        const auto it = j.find(key);
        return it != j.end() && it->is_string() ? &*it : nullptr;
    };
    const json* event = text("event");
    if (event == nullptr || (*event != DrawnEvent && *event != EndedEvent))
        return NotAnEntry("\"event\" is neither \"drawn\" nor \"ended\"");
    entry.Event = *event == DrawnEvent ? TLedgerEntry::Drawn : TLedgerEntry::Ended;
    const auto serial = j.find("serial");
    // The parser stores whole numbers from 0 up as unsigned, so -1, 5.0 and "5" are refused, and
    // so is a number too large for 64 bits, which it reads as floating point.
    if (serial == j.end() || !serial->is_number_unsigned())
        return NotAnEntry("\"serial\" is missing or not a whole number");
    entry.Serial = serial->get<std::uint64_t>();
    const json* id = text("device_id");
    const auto deviceId = id != nullptr ? DeviceIdOf(id->get<std::string>()) : std::nullopt;
    if (!deviceId)
        return NotAnEntry("\"device_id\" is not 8 hexadecimal digits");
    entry.DeviceId = *deviceId;
    const json* time = text("time");
    const auto when = time != nullptr ? UtcTimeOf(time->get<std::string>()) : std::nullopt;
    if (!when)
        return NotAnEntry("\"time\" is no time");
    entry.Time = *when;
    if (entry.Event == TLedgerEntry::Drawn) {
        // Where it was drawn is for people: a line without it still spends its number.
        if (const json* host = text("host"))
            entry.Host = host->get<std::string>();
        if (const json* port = text("port"))
            entry.Port = port->get<std::string>();
    } else {
        // Any string passes: Add compares it with the confirmed outcome's name, and other names
        // change nothing.
        const json* outcome = text("outcome");
        if (outcome == nullptr)
            return NotAnEntry("\"outcome\" is missing");
        entry.Outcome = outcome->get<std::string>();
    }
    return entry;
}

std::string LedgerProblemText(const std::string& file, const TLedgerProblem& problem) {
    const std::string at = file + ":" + std::to_string(problem.Line) + ": ";
    switch (problem.What) {
    case TLedgerProblem::NotJson:
    case TLedgerProblem::NotAnEntry:
        return at + "not a ledger line: " + problem.Detail;
    case TLedgerProblem::GivenTwice:
        return at + "serial number " + std::to_string(problem.Serial) + " was given on line " +
               std::to_string(problem.Other) +
               " already, to another board: the ledger cannot be trusted";
    case TLedgerProblem::Unreadable:
        // The file as a whole is at fault, so the text below carries no line number.
        break;
    }
    return "cannot use the ledger \"" + file + "\": " + problem.Detail;
}

// A drawn number belongs to the first board seen with it. The same board drawing it again changes
// nothing, which lets lines be added twice without harm; another board makes a GivenTwice problem,
// and the first holder stays.
std::optional<TLedgerProblem> TLedgerState::Add(const TLedgerEntry& entry, std::uint64_t line) {
    const auto found = FNumbers.find(entry.Serial);
    if (entry.Event == TLedgerEntry::Ended) {
        // An ended line counts when its number was drawn for the same board and the outcome is a
        // confirmed one. Other ended lines are passed over, and a later failure does not take the
        // confirmation back.
        if (found != FNumbers.end() && found->second.DeviceId == entry.DeviceId &&
            entry.Outcome == OutcomeName(TOutcome::Confirmed))
            found->second.Confirmed = true;
        return std::nullopt;
    }
    if (found != FNumbers.end()) {
        if (found->second.DeviceId == entry.DeviceId)
            return std::nullopt;
        TLedgerProblem problem;
        problem.What = TLedgerProblem::GivenTwice;
        problem.Line = line;
        problem.Other = found->second.Line;
        problem.Serial = entry.Serial;
        return problem;
    }
    FNumbers.emplace(entry.Serial, TNumber{entry.DeviceId, line, false});
    FByBoard.emplace(entry.DeviceId, entry.Serial);
    return std::nullopt;
}

std::optional<TLedgerProblem> TLedgerState::AddLines(std::string_view text,
                                                     std::uint64_t firstLine) {
    std::uint64_t number = firstLine;
    for (std::size_t start = 0; start < text.size(); ++number) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') // a line end written on Windows by hand
            line.remove_suffix(1);
        if (line.empty())
            continue;
        auto parsed = ParseLedgerLine(line);
        if (auto* problem = std::get_if<TLedgerProblem>(&parsed)) {
            problem->Line = number;
            return *problem;
        }
        if (auto problem = Add(std::get<TLedgerEntry>(parsed), number))
            return problem;
    }
    return std::nullopt;
}

// The search does not stop at a match: of several numbers the board has in the range, the last in
// FByBoard's order is returned.
std::optional<std::uint64_t> TLedgerState::NumberOf(std::uint32_t id,
                                                    const TSerialRange& range) const {
    std::optional<std::uint64_t> number;
    const auto [first, last] = FByBoard.equal_range(id);
    for (auto it = first; it != last; ++it)
        if (it->second >= range.First && it->second <= range.Last)
            number = it->second;
    return number;
}

std::optional<std::uint64_t> TLedgerState::HighestIn(const TSerialRange& range) const {
    // The first number above the range, so the one before it is the candidate. With 900 and 2100
    // drawn and a range of 1000 to 1999, this finds 2100, steps back to 900 and rejects it as
    // below First.
    auto it = FNumbers.upper_bound(range.Last);
    if (it == FNumbers.begin())
        return std::nullopt;
    --it;
    if (it->first < range.First)
        return std::nullopt;
    return it->first;
}

// Counts every drawn number between First and Last, also one that is not on the range's steps.
// First must not exceed Last, or the two iterators would be in the wrong order.
std::uint64_t TLedgerState::DrawnIn(const TSerialRange& range) const {
    return static_cast<std::uint64_t>(
        std::distance(FNumbers.lower_bound(range.First), FNumbers.upper_bound(range.Last)));
}

std::uint64_t TLedgerState::ConfirmedIn(const TSerialRange& range) const {
    return static_cast<std::uint64_t>(
        std::count_if(FNumbers.lower_bound(range.First), FNumbers.upper_bound(range.Last),
                      [](const auto& number) { return number.second.Confirmed; }));
}

std::optional<std::uint64_t> NextSerial(const TLedgerState& state, const TSerialRange& range) {
    const auto highest = state.HighestIn(range);
    if (!highest)
        return range.First;
    // The first number of the range's steps above the highest: never below it, never between.
    const std::uint64_t steps = (*highest - range.First) / range.Step + 1;
    // Compared as counts of steps, before the number is formed. For 1000 to 1999 in steps of 10, a
    // highest of 1013 gives 2 steps and so 1020; a highest of 1990 gives 100, above the 99 that
    // fit, and the range is used up. Step must not be 0.
    if (steps > (range.Last - range.First) / range.Step)
        return std::nullopt;
    return range.First + steps * range.Step;
}

// Looks for a number the board already has before taking a new one, so a repeated attempt spends
// nothing. With UsedUp the serial of 0 is only a filler: Kind has to be checked first.
TSerialDraw DrawSerial(const TLedgerState& state, const TSerialRange& range, std::uint32_t id) {
    if (const auto kept = state.NumberOf(id, range))
        return {TSerialDraw::Kept, *kept};
    if (const auto next = NextSerial(state, range))
        return {TSerialDraw::New, *next};
    return {TSerialDraw::UsedUp, 0};
}

TLedger::TLedger(std::unique_ptr<TLedgerFile> file) : FFile(std::move(file)) {
}

std::variant<std::unique_ptr<TLedger>, TLedgerProblem>
TLedger::Open(const std::filesystem::path& path) {
    try {
        auto ledger = std::make_unique<TLedger>(std::make_unique<TLedgerFile>(path, true));
        // Declared after ledger, so the lock is released while the TLedgerFile it refers to still
        // exists, on the failing path too.
        const TFileLock lock(*ledger->FFile);
        if (auto problem = ledger->CatchUp())
            return *problem;
        return ledger;
    } catch (const std::system_error& e) {
        TLedgerProblem problem;
        problem.What = TLedgerProblem::Unreadable;
        problem.Detail = e.code().message();
        return problem;
    }
}

// Reads without creating the file or taking its lock. A file that does not exist is an empty
// ledger, not a problem.
std::variant<TLedgerState, TLedgerProblem> TLedger::Read(const std::filesystem::path& path) {
    TLedgerState state;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec)
        return state;
    std::ifstream file(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (ec || !file.is_open() || file.bad()) {
        TLedgerProblem problem;
        problem.What = TLedgerProblem::Unreadable;
        problem.Detail = (ec ? ec : std::make_error_code(std::errc::io_error)).message();
        return problem;
    }
    // A line still being written is left out, as a run leaves it.
    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    if (auto problem = state.AddLines(text, 1))
        return *problem;
    return state;
}

// Call with the file's lock held. On a problem FRead and FNextLine stay put, so the next call
// meets the same lines and reports it again.
std::optional<TLedgerProblem> TLedger::CatchUp() {
    const std::string text = FFile->ReadFrom(FRead);
    const std::size_t end = text.rfind('\n');
    const std::size_t whole = end == std::string::npos ? 0 : end + 1;
    if (auto problem = FState.AddLines(std::string_view(text).substr(0, whole), FNextLine))
        return problem;
    FRead += whole;
    FNextLine += static_cast<std::uint64_t>(std::count(text.begin(), text.begin() + whole, '\n'));
    // Under the lock nobody is writing: a line without its end was cut off by a power cut
    // before it was synced, so that no board got a block with its number. Cut away, it cannot
    // take the next line into it.
    if (whole < text.size())
        FFile->Truncate(FRead);
    return std::nullopt;
}

std::variant<TSerialDraw, TLedgerProblem>
TLedger::Draw(const TSerialRange& range, std::uint32_t id, const std::string& host,
              const std::string& port, std::chrono::system_clock::time_point time) {
    // The mutex guards this object among threads, the file lock guards the file among processes.
    // Catching up under both makes sure the choice sees numbers drawn elsewhere.
    const std::lock_guard guard(FMutex);
    const TFileLock lock(*FFile);
    if (auto problem = CatchUp())
        return *problem;
    const TSerialDraw draw = DrawSerial(FState, range, id);
    if (draw.Kind != TSerialDraw::New)
        return draw;
    TLedgerEntry entry{TLedgerEntry::Drawn, draw.Serial, id, time, host, port, {}};
    const std::string line = LedgerLine(entry) + "\n";
    // Appended before the state changes: if this throws, no number is handed out and the state
    // does not claim one. Advancing FNextLine and FRead afterwards keeps the next CatchUp from
    // reading this line again.
    FFile->Append(line);
    FState.Add(entry, FNextLine++);
    FRead += line.size();
    return draw;
}

void TLedger::Ended(std::uint64_t serial, std::uint32_t id, TOutcome outcome,
                    std::chrono::system_clock::time_point time) {
    const std::lock_guard guard(FMutex);
    const TFileLock lock(*FFile);
    // A line of another process that is no ledger line is the next draw's problem: this one is
    // appended all the same, and read back with the others then.
    const bool caughtUp = !CatchUp();
    const TLedgerEntry entry{TLedgerEntry::Ended, serial, id, time, {}, {}, OutcomeName(outcome)};
    const std::string line = LedgerLine(entry) + "\n";
    FFile->Append(line);
    // Without a full catch-up the positions must not move, or the lines not yet taken in would be
    // skipped.
    if (caughtUp) {
        FState.Add(entry, FNextLine++);
        FRead += line.size();
    }
}

// A copy, which the caller can use without the lock. It does not read the file, so lines other
// processes added since the last catch-up are not in it.
TLedgerState TLedger::State() const {
    const std::lock_guard guard(FMutex);
    return FState;
}
