// The ledger of serial numbers: its rule as a table (a board keeps its number, a new one takes the
// next above every number drawn, a used-up range gives none), its lines, and its file: read back
// by another handle, a line cut off by a power cut, a line that is no ledger line, and handles on
// several threads drawing at once under the file's lock (on Windows, under Wine, too).
#include "line/Ledger.h"
#include "line/UnitImage.h"

#include "DeviceRecords.h"

#include "NamedRow.h"
#include "TestFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <thread>

namespace {

using kivo_test::PrintTo;

// Tests the ledger from the inside out. Entries are added to a TLedgerState, from which DrawSerial
// and NextSerial work out a number without any file; the line tests then fix the text form, and
// the file tests draw through TLedger on real files in a folder of their own. After that come
// TUnitStamps, which asks the ledger for a board's number, and SerialRangesShare, which compares
// two ranges. Noon, Drawn and Range1000 are shared by most of this, and the file helpers use the
// same host, port and time as Drawn, so a file's text can be compared byte for byte with lines
// made here.
const auto Noon = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours{12};

// Host, port and time match what DrawFor passes to the ledger; changing one side alone breaks the
// comparisons of file text. The last member is the outcome, which only an ended entry carries.
TLedgerEntry Drawn(std::uint64_t serial, std::uint32_t id) {
    return {TLedgerEntry::Drawn, serial, id, Noon, "bench-3", "ttyUSB0", {}};
}

struct TDrawCase {
    const char* Name;
    // Added in this order before the draw, as if read from a file.
    std::vector<TLedgerEntry> Ledger;
    TSerialRange Range;
    // The identifier of the board that asks for a number.
    std::uint32_t Board;
    TSerialDraw Expected;
};

class DrawTest : public testing::TestWithParam<TDrawCase> {};

TEST_P(DrawTest, KeepsOrTakesNext) {
    const TDrawCase& c = GetParam();
    TLedgerState state;
    std::uint64_t line = 1;
    // Add returns a problem if there is one, so false means the entry was taken. A row whose
    // ledger contradicts itself stops here, before the draw.
    for (const TLedgerEntry& entry : c.Ledger)
        ASSERT_FALSE(state.Add(entry, line++));
    EXPECT_EQ(DrawSerial(state, c.Range, c.Board), c.Expected);
}

// First, last and step, the last number included: 1000 numbers in all.
const TSerialRange Range1000{1000, 1999, 1};

// The next number is the first on the range's steps above the highest one drawn in that range.
// With 1000 to 1999 by 2 and 1003 drawn, that is 1004; with 1998 drawn it would be 2000, past the
// end, so the range is used up and the serial is 0. A gap stays open: after 1000 and 1500 comes
// 1501. A board keeps a number only if it lies in the range asked for, so 0xA with 1000 still gets
// 2000 from the range 2000 to 2999.
INSTANTIATE_TEST_SUITE_P(
    Rule, DrawTest,
    testing::Values(
        TDrawCase{"AnEmptyLedgerGivesTheFirst", {}, Range1000, 0xA, {TSerialDraw::New, 1000}},
        TDrawCase{"ANewBoardTakesTheNext",
                  {Drawn(1000, 0xA), Drawn(1001, 0xB)},
                  Range1000,
                  0xC,
                  {TSerialDraw::New, 1002}},
        TDrawCase{"ABoardInTheLedgerKeepsItsNumber",
                  {Drawn(1000, 0xA), Drawn(1001, 0xB)},
                  Range1000,
                  0xA,
                  {TSerialDraw::Kept, 1000}},
        TDrawCase{"AGapIsNeverFilledIn",
                  {Drawn(1000, 0xA), Drawn(1500, 0xB)},
                  Range1000,
                  0xC,
                  {TSerialDraw::New, 1501}},
        TDrawCase{
            "TheStepIsKept", {Drawn(1000, 0xA)}, {1000, 1999, 2}, 0xB, {TSerialDraw::New, 1002}},
        TDrawCase{"ANumberBetweenStepsIsPassed",
                  {Drawn(1003, 0xA)},
                  {1000, 1999, 2},
                  0xB,
                  {TSerialDraw::New, 1004}},
        TDrawCase{"AnotherRangesNumbersDoNotCount",
                  {Drawn(1000, 0xA), Drawn(2000, 0xB)},
                  {2000, 2999, 1},
                  0xC,
                  {TSerialDraw::New, 2001}},
        TDrawCase{"ABoardWithAnotherRangesNumberTakesOneOfThis",
                  {Drawn(1000, 0xA)},
                  {2000, 2999, 1},
                  0xA,
                  {TSerialDraw::New, 2000}},
        TDrawCase{
            "TheLastNumberIsGiven", {Drawn(1998, 0xA)}, Range1000, 0xB, {TSerialDraw::New, 1999}},
        TDrawCase{
            "AUsedUpRangeGivesNone", {Drawn(1999, 0xA)}, Range1000, 0xB, {TSerialDraw::UsedUp, 0}},
        TDrawCase{"AUsedUpRangeStillKeepsANumber",
                  {Drawn(1999, 0xA)},
                  Range1000,
                  0xA,
                  {TSerialDraw::Kept, 1999}},
        TDrawCase{"ALastNumberOffTheStepsIsUsedUp",
                  {Drawn(1998, 0xA)},
                  {1000, 1999, 2},
                  0xB,
                  {TSerialDraw::UsedUp, 0}}),
    kivo_test::RowName());

// The written text is checked to the character, since ledgers already on disk must stay readable:
// the order of the fields, the identifier as eight hexadecimal digits in a string, and the time in
// UTC with milliseconds.
TEST(LedgerLineTest, ReadsBackWhatItWrites) {
    const TLedgerEntry drawn = Drawn(1042, 0x12345678);
    EXPECT_EQ(LedgerLine(drawn),
              R"({"v":1,"event":"drawn","serial":1042,"device_id":"12345678",)"
              R"("time":"2026-12-15T12:00:00.000Z","host":"bench-3","port":"ttyUSB0"})");
    // The parentheses around the variant keep the comma between its template arguments from
    // splitting the macro's arguments.
    EXPECT_EQ(ParseLedgerLine(LedgerLine(drawn)),
              (std::variant<TLedgerEntry, TLedgerProblem>(drawn)));
    // An ended entry has no host or port but does have an outcome, and must come back with both
    // left empty.
    const TLedgerEntry ended{TLedgerEntry::Ended, 1042, 0x12345678, Noon, {}, {}, "confirmed"};
    EXPECT_EQ(ParseLedgerLine(LedgerLine(ended)),
              (std::variant<TLedgerEntry, TLedgerProblem>(ended)));
}

struct TBadLineCase {
    const char* Name;
    const char* Line;
    TLedgerProblem::TWhat What;
};

class BadLedgerLineTest : public testing::TestWithParam<TBadLineCase> {};

TEST_P(BadLedgerLineTest, IsNoEntry) {
    const auto parsed = ParseLedgerLine(GetParam().Line);
    // An ASSERT, because std::get on a line that was accepted would throw.
    ASSERT_TRUE(std::holds_alternative<TLedgerProblem>(parsed));
    EXPECT_EQ(std::get<TLedgerProblem>(parsed).What, GetParam().What);
}

// NotJson is for text that does not parse; "[1]" does parse and so is NotAnEntry. Most of the
// other rows are good lines with one thing wrong, which shows that each check works by itself: the
// version, the sign, four identifier digits instead of eight, or a missing field. The year 9999 is
// a valid date, but a 64-bit count of nanoseconds from 1970 ends in 2262, so it cannot be held by
// a clock that counts that way.
INSTANTIATE_TEST_SUITE_P(
    Lines, BadLedgerLineTest,
    testing::Values(
        TBadLineCase{"NotJson", R"({"v":1,"event":"dra)", TLedgerProblem::NotJson},
        TBadLineCase{"NotAnObject", "[1]", TLedgerProblem::NotAnEntry},
        TBadLineCase{
            "LaterVersion",
            R"({"v":2,"event":"drawn","serial":1,"device_id":"12345678","time":"2026-12-15T12:00:00.000Z"})",
            TLedgerProblem::NotAnEntry},
        TBadLineCase{
            "NegativeSerial",
            R"({"v":1,"event":"drawn","serial":-1,"device_id":"12345678","time":"2026-12-15T12:00:00.000Z"})",
            TLedgerProblem::NotAnEntry},
        TBadLineCase{
            "ShortIdentifier",
            R"({"v":1,"event":"drawn","serial":1,"device_id":"1234","time":"2026-12-15T12:00:00.000Z"})",
            TLedgerProblem::NotAnEntry},
        TBadLineCase{
            "TimeOutOfTheClocksReach",
            R"({"v":1,"event":"drawn","serial":1,"device_id":"12345678","time":"9999-12-15T12:00:00.000Z"})",
            TLedgerProblem::NotAnEntry},
        TBadLineCase{"NoTime", R"({"v":1,"event":"drawn","serial":1,"device_id":"12345678"})",
                     TLedgerProblem::NotAnEntry},
        TBadLineCase{
            "EndedWithoutOutcome",
            R"({"v":1,"event":"ended","serial":1,"device_id":"12345678","time":"2026-12-15T12:00:00.000Z"})",
            TLedgerProblem::NotAnEntry}),
    kivo_test::RowName());

// Here the host is a number and the port is missing, yet the line is taken with an empty host.
// Host and port only tell where a number went; refusing the line over them would lose the record
// that 7 is spent.
TEST(LedgerLineTest, ALineWithoutWhereItWasDrawnStillSpendsItsNumber) {
    const auto parsed =
        ParseLedgerLine(R"({"v":1,"event":"drawn","serial":7,"device_id":"12345678",)"
                        R"("time":"2026-12-15T12:00:00.000Z","host":5})");
    ASSERT_TRUE(std::holds_alternative<TLedgerEntry>(parsed));
    EXPECT_EQ(std::get<TLedgerEntry>(parsed).Serial, 7u);
    EXPECT_EQ(std::get<TLedgerEntry>(parsed).Host, "");
}

TEST(LedgerStateTest, ANumberDrawnForTwoBoardsIsRefusedWithBothLines) {
    TLedgerState state;
    const std::string text = LedgerLine(Drawn(1000, 0xA)) + "\n" + LedgerLine(Drawn(1001, 0xB)) +
                             "\n" + LedgerLine(Drawn(1000, 0xC)) + "\n";
    const auto problem = state.AddLines(text, 1);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->What, TLedgerProblem::GivenTwice);
    EXPECT_EQ(problem->Line, 3u);
    EXPECT_EQ(problem->Other, 1u);
    EXPECT_EQ(problem->Serial, 1000u);
}

// An ended line does not count as another number given: four lines make two drawn. Only the
// outcome "confirmed" counts as confirmed, and 1001, which ended without confirmation, stays
// spent, so the next is 1002.
TEST(LedgerStateTest, CountsTheNumbersGivenAndConfirmed) {
    TLedgerState state;
    const std::string text =
        LedgerLine(Drawn(1000, 0xA)) + "\n" + LedgerLine(Drawn(1001, 0xB)) + "\n" +
        LedgerLine({TLedgerEntry::Ended, 1000, 0xA, Noon, {}, {}, "confirmed"}) + "\n" +
        LedgerLine({TLedgerEntry::Ended, 1001, 0xB, Noon, {}, {}, "no-confirmation"}) + "\n";
    ASSERT_FALSE(state.AddLines(text, 1));
    EXPECT_EQ(state.DrawnIn(Range1000), 2u);
    EXPECT_EQ(state.ConfirmedIn(Range1000), 1u);
    EXPECT_EQ(NextSerial(state, Range1000), 1002u);
}

// Opened in binary so that Windows does not turn line ends into others and the bytes compare as
// written. A file that cannot be opened gives an empty string, not an error.
std::string FileText(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// On a problem it records a failure with the ledger's own words and returns null, so a caller must
// ASSERT the pointer before using it.
std::unique_ptr<TLedger> OpenLedger(const std::filesystem::path& path) {
    auto opened = TLedger::Open(path);
    if (auto* problem = std::get_if<TLedgerProblem>(&opened)) {
        ADD_FAILURE() << LedgerProblemText(path.string(), *problem);
        return nullptr;
    }
    return std::get<std::unique_ptr<TLedger>>(std::move(opened));
}

TSerialDraw DrawFor(TLedger& ledger, std::uint32_t id, const TSerialRange& range = Range1000) {
    auto drawn = ledger.Draw(range, id, "bench-3", "ttyUSB0", Noon);
    // The problem is recorded and an empty draw returned, rather than letting std::get throw: this
    // also runs on the threads of a test below, where an exception leaving the thread would end
    // the whole process.
    if (auto* problem = std::get_if<TLedgerProblem>(&drawn)) {
        ADD_FAILURE() << LedgerProblemText("ledger", *problem);
        return {};
    }
    return std::get<TSerialDraw>(drawn);
}

TEST(LedgerFileTest, ANewNumbersLineIsInTheFileWhenItIsDrawn) {
    TTestFolder folder;
    const auto path = folder / "serials.jsonl";
    auto ledger = OpenLedger(path);
    ASSERT_TRUE(ledger);
    EXPECT_EQ(DrawFor(*ledger, 0xA), (TSerialDraw{TSerialDraw::New, 1000}));
    // Read while the ledger is still open: the line has to be in the file by the time Draw
    // returns, not when the handle closes.
    EXPECT_EQ(FileText(path), LedgerLine(Drawn(1000, 0xA)) + "\n");
    // A board that comes again keeps its number, and nothing is drawn for it.
    EXPECT_EQ(DrawFor(*ledger, 0xA), (TSerialDraw{TSerialDraw::Kept, 1000}));
    EXPECT_EQ(FileText(path), LedgerLine(Drawn(1000, 0xA)) + "\n");
    // The handle's own state must take in the ending at once, without the file being opened again.
    ledger->Ended(1000, 0xA, TOutcome::Confirmed, Noon);
    EXPECT_EQ(ledger->State().ConfirmedIn(Range1000), 1u);
}

// Each handle has to take in the lines the other has written before it draws. The first one's
// second draw gives 1002 only if it has seen 1001, and it can know board 0xB only from the line
// that the second handle wrote.
TEST(LedgerFileTest, AnotherHandleOnTheFileTakesTheNumbersAfterItsOwn) {
    TTestFolder folder;
    const auto path = folder / "serials.jsonl";
    auto first = OpenLedger(path);
    auto second = OpenLedger(path);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(DrawFor(*first, 0xA).Serial, 1000u);
    EXPECT_EQ(DrawFor(*second, 0xB).Serial, 1001u);
    EXPECT_EQ(DrawFor(*first, 0xC).Serial, 1002u);
    EXPECT_EQ(DrawFor(*first, 0xB), (TSerialDraw{TSerialDraw::Kept, 1001}));
}

TEST(LedgerFileTest, ALineCutOffByAPowerCutIsCutAwayBeforeTheNextOne) {
    TTestFolder folder;
    const std::string whole = LedgerLine(Drawn(1000, 0xA)) + "\n";
    const auto path = folder.Write("serials.jsonl", whole + R"({"v":1,"event":"drawn","ser)");
    // --check reads it as it is, without the line being written.
    const auto read = TLedger::Read(path);
    ASSERT_TRUE(std::holds_alternative<TLedgerState>(read));
    // The cut-off line counts for nothing: 1000 is the last whole entry, so 1001 is still free.
    EXPECT_EQ(NextSerial(std::get<TLedgerState>(read), Range1000), 1001u);
    auto ledger = OpenLedger(path);
    ASSERT_TRUE(ledger);
    // Opening alone removes the remains, before any draw. Left there, they would run together with
    // the next line written, and that line would be no JSON either.
    EXPECT_EQ(FileText(path), whole);
    EXPECT_EQ(DrawFor(*ledger, 0xB).Serial, 1001u);
    EXPECT_EQ(FileText(path), whole + LedgerLine(Drawn(1001, 0xB)) + "\n");
}

// The bad line ends with a line break and has a good one after it, so it cannot pass for a line
// cut off at the end. Open and Read must both refuse the whole ledger rather than skip the line,
// since it may stand for a number already given.
TEST(LedgerFileTest, ALineThatIsNoLedgerLineRefusesTheLedgerWithItsNumber) {
    TTestFolder folder;
    const auto path =
        folder.Write("serials.jsonl", LedgerLine(Drawn(1000, 0xA)) + "\nnot a line\n" +
                                          LedgerLine(Drawn(1001, 0xB)) + "\n");
    const auto opened = TLedger::Open(path);
    const auto read = TLedger::Read(path);
    ASSERT_TRUE(std::holds_alternative<TLedgerProblem>(opened));
    ASSERT_TRUE(std::holds_alternative<TLedgerProblem>(read));
    for (const TLedgerProblem& problem :
         {std::get<TLedgerProblem>(opened), std::get<TLedgerProblem>(read)}) {
        EXPECT_EQ(problem.What, TLedgerProblem::NotJson);
        EXPECT_EQ(problem.Line, 2u);
        EXPECT_EQ(LedgerProblemText("serials.jsonl", problem),
                  "serials.jsonl:2: not a ledger line: not JSON");
    }
}

// A ledger that does not exist reads as an empty one, whose next number is the first of the range.
TEST(LedgerFileTest, ReadingForACheckCreatesNothing) {
    TTestFolder folder;
    const auto read = TLedger::Read(folder / "serials.jsonl");
    ASSERT_TRUE(std::holds_alternative<TLedgerState>(read));
    EXPECT_EQ(NextSerial(std::get<TLedgerState>(read), Range1000), 1000u);
    EXPECT_FALSE(std::filesystem::exists(folder / "serials.jsonl"));
}

TEST(LedgerFileTest, ThreadsOnTwoHandlesDrawEachNumberOnce) {
    TTestFolder folder;
    const auto path = folder / "serials.jsonl";
    auto first = OpenLedger(path);
    auto second = OpenLedger(path);
    ASSERT_TRUE(first && second);
    // 8 threads with 25 boards each make 200 draws.
    constexpr int Threads = 8, Boards = 25;
    // Sized before the threads start, so that each one appends only to its own inner vector and
    // needs no lock for it.
    std::vector<std::vector<std::uint64_t>> drawn(Threads);
    {
        // A jthread joins when it is destroyed, so the end of this block waits for every thread;
        // only then may the numbers be read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < Threads; ++t)
            threads.emplace_back([&, t] {
                // Four threads share each handle, so this tries both threads within one handle and
                // the two handles against each other on the file.
                TLedger& ledger = t % 2 == 0 ? *first : *second;
                // The identifiers t * 1000 + b never meet, as b stays below 25. Every draw is
                // therefore for a new board, and none may be answered with a kept number.
                for (int b = 0; b < Boards; ++b)
                    drawn[t].push_back(
                        DrawFor(ledger, static_cast<std::uint32_t>(t * 1000 + b), {1, 1000000, 1})
                            .Serial);
            });
    }
    std::set<std::uint64_t> numbers;
    for (const auto& serials : drawn)
        numbers.insert(serials.begin(), serials.end());
    // 200 different numbers mean none was given twice; with 1 as the lowest and 200 as the
    // highest, none was passed over either.
    EXPECT_EQ(numbers.size(), std::size_t{Threads * Boards});
    EXPECT_EQ(*numbers.begin(), 1u);
    EXPECT_EQ(*numbers.rbegin(), std::uint64_t{Threads * Boards});
    // Every one of them is a whole line of the file.
    const auto read = TLedger::Read(path);
    ASSERT_TRUE(std::holds_alternative<TLedgerState>(read));
    EXPECT_EQ(std::get<TLedgerState>(read).DrawnIn({1, 1000000, 1}),
              std::uint64_t{Threads * Boards});
}

// A board whose record stops before its identifier cannot be found in the ledger again, nor
// told from another such board: it draws no number, and a stamp of its identifier would write
// zeros it never sent.
struct TUnitCase {
    const char* Name;
    std::vector<const char*> Stamps;
    // Whether the units draw serial numbers; if not, there is neither a ledger nor a range.
    bool Serials;
};

class UnitWithoutIdentifierTest : public testing::TestWithParam<TUnitCase> {};

TEST_P(UnitWithoutIdentifierTest, IsDeclinedAsRecordIncomplete) {
    TTestFolder folder;
    const auto path = folder / "serials.jsonl";
    std::vector<TStamp> stamps;
    for (const char* text : GetParam().Stamps)
        stamps.push_back(std::get<TStamp>(ParseStamp(text)));
    std::unique_ptr<TLedger> ledger;
    if (GetParam().Serials)
        ledger = OpenLedger(path);
    // The range and the ledger go together: both are given, or the range is empty and the ledger
    // null. The clock is passed as a function, so the test can hold it at Noon.
    TUnitStamps units(stamps, GetParam().Serials ? std::optional(Range1000) : std::nullopt,
                      std::move(ledger), "serials.jsonl", "bench-3", [] { return Noon; });
    // Filled with 0xFF so that a stamp shows, the zeros of an identifier that was never received
    // included.
    std::vector<std::uint8_t> image(64, 0xFF);
    const auto made = units.Make(kivo_test::RecordOf({0x0A, 0x00, 0x00}, 8), "ttyUSB0", image);
    const auto* decline = std::get_if<TDecline>(&made);
    ASSERT_TRUE(decline);
    EXPECT_EQ(decline->Kind, TDecline::RecordIncomplete);
    // The decline has to name the field that is missing, and the ASSERT comes before Mismatch is
    // gone through.
    ASSERT_TRUE(decline->Mismatch);
    EXPECT_EQ(decline->Mismatch->Field, TBoardField::Identifier);
    EXPECT_EQ(image, std::vector<std::uint8_t>(64, 0xFF)) << "stamped";
    if (GetParam().Serials) {
        EXPECT_EQ(FileText(path), "") << "a number was drawn";
    }
}

// Each row needs the identifier for another reason: the first to look the board up in the ledger,
// the second to write it into the image.
INSTANTIATE_TEST_SUITE_P(Units, UnitWithoutIdentifierTest,
                         testing::Values(TUnitCase{"SerialNumber", {"serial@0:le4"}, true},
                                         TUnitCase{"ItsIdentifier", {"device_id@0:le4"}, false}),
                         kivo_test::RowName());

// Whether two stations' ranges share a number, which the fleet's page flags.
struct TShareCase {
    const char* Name;
    TSerialRange A, B;
    bool Share;
};

class SerialRangesShareTest : public testing::TestWithParam<TShareCase> {};

// Asked both ways round, since the answer must not depend on which station comes first.
TEST_P(SerialRangesShareTest, AsTheirNumbersDo) {
    EXPECT_EQ(SerialRangesShare(GetParam().A, GetParam().B), GetParam().Share);
    EXPECT_EQ(SerialRangesShare(GetParam().B, GetParam().A), GetParam().Share);
}

// In StepsThatMeet one range has 0, 6, 12, 18, 24 and the other 4, 14, 24; with both ending at 23
// they no longer meet. 1, 5, 9 by 4 are all odd and 2, 8, 14 by 6 all even, so those never do. In
// LastIsNoMember the first range holds only 0 and 5, so the 9 it ends with is not shared. The huge
// ranges meet at LargestSerial - 7, the second number of one and the first of the other.
INSTANTIATE_TEST_SUITE_P(
    Ranges, SerialRangesShareTest,
    testing::Values(TShareCase{"Disjoint", {1000, 1999, 1}, {2000, 2999, 1}, false},
                    TShareCase{"TouchingAtOneNumber", {1000, 2000, 1}, {2000, 2999, 1}, true},
                    TShareCase{"OneInsideTheOther", {1, 100000, 1}, {500, 600, 1}, true},
                    // Odd and even numbers over one span: side by side, never the same.
                    TShareCase{"Interleaved", {1, 999, 2}, {2, 1000, 2}, false},
                    TShareCase{"StepsThatMeet", {0, 100, 6}, {4, 100, 10}, true}, // 24
                    TShareCase{"StepsThatMeetPastTheEnd", {0, 23, 6}, {4, 23, 10}, false},
                    TShareCase{"StepsThatNeverMeet", {1, 1000, 4}, {2, 1000, 6}, false},
                    // A range's last number is its last member, not Last itself.
                    TShareCase{"LastIsNoMember", {0, 9, 5}, {9, 20, 1}, false},
                    TShareCase{"HugeNumbers",
                               {LargestSerial - 10, LargestSerial, 3},
                               {LargestSerial - 7, LargestSerial, 7},
                               true}),
    kivo_test::RowName());

// Checks the answer against plain counting, which needs no arithmetic on steps. The ranges are
// small enough to list and to overlap often: no number goes above 140.
TEST(SerialRangesShareTest, AgreesWithCountingOnSmallRanges) {
    std::mt19937 random(20270104); // a fixed seed: the same pairs every run
    const auto range = [&] {
        // A length of 0 is a range of one number, as Last is included. The step starts at 1,
        // because a step of 0 would keep the counting loops below from ending.
        std::uniform_int_distribution<std::uint64_t> first(0, 60), length(0, 80), step(1, 12);
        TSerialRange r;
        r.First = first(random);
        r.Last = r.First + length(random);
        r.Step = step(random);
        return r;
    };
    for (int pair = 0; pair < 5000; ++pair) {
        const TSerialRange a = range(), b = range();
        std::set<std::uint64_t> numbers;
        for (std::uint64_t n = a.First; n <= a.Last; n += a.Step)
            numbers.insert(n);
        bool shared = false;
        for (std::uint64_t n = b.First; n <= b.Last; n += b.Step)
            shared = shared || numbers.count(n) > 0;
        // Stops at the first pair that differs and prints both ranges as first-last/step, ready to
        // be made into a row of the table above.
        ASSERT_EQ(SerialRangesShare(a, b), shared)
            << a.First << "-" << a.Last << "/" << a.Step << " and " << b.First << "-" << b.Last
            << "/" << b.Step;
    }
}

} // namespace
