// The station's port rules as a table: what it knows of a port and what happened, against the
// next step, what it tells, and what it knows afterwards; and the verdict on a board whose
// record was read. docs/production-line.md gives the same rules as one table.
#include "line/PortRules.h"

#include "NamedRow.h"

#include <gtest/gtest.h>

#include <ostream>

// Readable steps and facts in a failure's message.
void PrintTo(const TPortStep& step, std::ostream* out) {
    *out << "{step " << step.Kind << ", tell " << step.Tell << ", quiet first "
         << step.QuietFirst.count() << " ms" << (step.Quietly ? ", quietly" : "") << "}";
}
// GoogleTest finds this overload by argument-dependent lookup, so it stays in the namespace of
// TPortFacts and not in the unnamed one below. "away" and "left as" appear only when set, and the
// board prints in decimal: 0x1001 shows as 4097. A field added to TPortFacts belongs here too, or
// two facts that differ could read alike in a failure.
void PrintTo(const TPortFacts& facts, std::ostream* out) {
    *out << "{trouble " << static_cast<int>(facts.Trouble) << (facts.Away ? ", away" : "")
         << ", board " << (facts.Board ? std::to_string(*facts.Board) : "none")
         << (facts.LeftAs ? ", left as " + std::string(DeclineKindName(*facts.LeftAs)) : "")
         << ", failures " << facts.Failures << "}";
}

namespace {

using namespace std::chrono_literals;
using kivo_test::PrintTo;

// What matters is that the two differ: failures and repeats are kept for one identifier, and the
// rows with OtherBoard show that they do not carry over to another.
constexpr std::uint32_t Board = 0x1001, OtherBoard = 0x2002;
// These are the type's own defaults, so the rows pin them. Another number of retries would break
// FailedThreeTimes or FailedFourTimes, and another quiet time would break
// BoardLeftIsListenedOnQuietly.
const TPortRulesOptions Options{}; // three retries, a second's quiet after a decline

// What a session saw, by default one that read Board's record and declined nothing. Passing
// std::nullopt for the board stands for a session that ended before the identifier was read; its
// failure is then counted for the line, as from 1 to 2 in FailureBeforeTheRecordCountsForTheLine.
TSessionSeen Ended(TOutcome outcome, std::optional<std::uint32_t> board = Board,
                   std::optional<TDecline> decline = std::nullopt) {
    return {outcome, board, decline};
}

// With repeat set, the decline says this board was already left here for the same reason, and Next
// is expected to leave the facts as they were. Without it, the facts take on the board and the
// kind as LeftAs.
TDecline DeclinedAs(TDecline::TKind kind, bool repeat = false) {
    TDecline decline;
    decline.Kind = kind;
    decline.Repeat = repeat;
    return decline;
}

// The defaults describe a step that tells nothing, starts at once and is not quiet, so a row names
// only what departs from that. Step(TPortStep::Listen, TPortStep::Nothing, 1000ms, true) listens
// after a second's quiet and without a word.
TPortStep Step(TPortStep::TKind kind, TPortStep::TTell tell = TPortStep::Nothing,
               std::chrono::milliseconds quietFirst = 0ms, bool quietly = false) {
    TPortStep step;
    step.Kind = kind;
    step.Tell = tell;
    step.QuietFirst = quietFirst;
    step.Quietly = quietly;
    return step;
}

// A board declined or set aside that may still sit on its line.
const TPortFacts BoardLeft{.Board = Board, .LeftAs = TDecline::FlashedAlready};

// One row: Next, given Before and Event, must return Step and turn Before into After. Rows are
// filled by position, so the order of the fields matters. The field Step hides the function of
// that name only inside this struct; in the table below, Step(...) still calls the function.
struct TStepCase {
    const char* Name;
    // Empty braces stand for a port of which nothing is known: no trouble, not away, no board and
    // no failures.
    TPortFacts Before;
    // Its parts are the kind, the trouble of a failed open and what a session saw. SessionEnded
    // rows write TOpenTrouble::None only to reach the third part.
    TPortEvent Event;
    TPortStep Step;
    // The whole of the facts, not just the changes: a member left out is expected at its default.
    // So {.Board = Board} after {.Away = true, .Failures = 2} says that a confirmed upload clears
    // both, and facts that survive must be written again.
    TPortFacts After;
};

// Keeps no state of its own: what a port remembers between events is in the row's facts, so rows
// can be added, moved or run alone.
class PortRulesTest : public testing::TestWithParam<TStepCase> {};

// The rules object is built anew for each row, so a result can come only from the options, the
// facts and the event. In FailureOfAnotherBoardCountsAfresh, board 0x1001 has 3 failures and
// 0x2002 then fails: the step is Open, and the facts become 0x2002 with 1 failure, not 4.
TEST_P(PortRulesTest, NextStep) {
    const TStepCase& c = GetParam();
    // Next changes the facts in place and the row is const, so it works on a copy.
    TPortFacts facts = c.Before;
    // This has to run before the facts are compared, as the call is what updates them. EXPECT
    // rather than ASSERT lets one run show both a wrong step and wrong facts.
    EXPECT_EQ(TPortRules(Options).Next(facts, c.Event), c.Step);
    // Catches a right step with wrong memory: an interrupted session must open the port again and
    // still leave the count at 1.
    EXPECT_EQ(facts, c.After);
}

// Several rows continue one another. A missing port sets Trouble and Away; opening it clears
// Trouble, so a later loss is told again, but keeps Away until a session counts. That is why the
// failure after an absence gives 1 and not 5, and why a board left earlier no longer makes
// listening quiet. Missing, LineDown and ListenFailed set Away; Held and Refused do not, as the
// port is still there.
INSTANTIATE_TEST_SUITE_P(
    Steps, PortRulesTest,
    testing::Values(
        TStepCase{"WatchedIsOpened", {}, {TPortEvent::Watched}, Step(TPortStep::Open), {}},
        TStepCase{"WatchedAgainStartsAfresh",
                  {.Trouble = TOpenTrouble::Missing, .Away = true},
                  {TPortEvent::Watched},
                  Step(TPortStep::Open),
                  {.Away = true}},
        TStepCase{"OpenedIsListenedOnAtOnce",
                  {},
                  {TPortEvent::Opened},
                  Step(TPortStep::Listen, TPortStep::Listening),
                  {}},
        // A named port that is not there: waited for until a rescan or a hot-plug event, told
        // once, and not told again while it stays missing.
        TStepCase{"MissingIsWaitedForAndTold",
                  {},
                  {TPortEvent::OpenFailed, TOpenTrouble::Missing},
                  Step(TPortStep::AwaitRescan, TPortStep::Waiting),
                  {.Trouble = TOpenTrouble::Missing, .Away = true}},
        TStepCase{"MissingAgainIsNotToldAgain",
                  {.Trouble = TOpenTrouble::Missing, .Away = true},
                  {TPortEvent::OpenFailed, TOpenTrouble::Missing},
                  Step(TPortStep::AwaitRescan),
                  {.Trouble = TOpenTrouble::Missing, .Away = true}},
        TStepCase{"RescanDueOpensAgain",
                  {.Trouble = TOpenTrouble::Missing, .Away = true},
                  {TPortEvent::RescanDue},
                  Step(TPortStep::Open),
                  {.Trouble = TOpenTrouble::Missing, .Away = true}},
        // Back: the board left on it before is no longer taken to sit there.
        TStepCase{"MissingPortBackIsListenedOnAtOnce",
                  {.Trouble = TOpenTrouble::Missing,
                   .Away = true,
                   .Board = Board,
                   .LeftAs = TDecline::FlashedAlready},
                  {TPortEvent::Opened},
                  Step(TPortStep::Listen, TPortStep::Listening),
                  {.Away = true, .Board = Board, .LeftAs = TDecline::FlashedAlready}},
        TStepCase{"MissingAfterItWasThereIsToldAgain",
                  {.Away = true},
                  {TPortEvent::OpenFailed, TOpenTrouble::Missing},
                  Step(TPortStep::AwaitRescan, TPortStep::Waiting),
                  {.Trouble = TOpenTrouble::Missing, .Away = true}},
        TStepCase{"HeldIsToldOnceAndTriedAtTheNextRescan",
                  {},
                  {TPortEvent::OpenFailed, TOpenTrouble::Held},
                  Step(TPortStep::AwaitRescan, TPortStep::Held),
                  {.Trouble = TOpenTrouble::Held}},
        TStepCase{"HeldStillIsNotToldAgain",
                  {.Trouble = TOpenTrouble::Held},
                  {TPortEvent::OpenFailed, TOpenTrouble::Held},
                  Step(TPortStep::AwaitRescan),
                  {.Trouble = TOpenTrouble::Held}},
        TStepCase{"RefusedIsToldOnceAndTriedAtTheNextRescan",
                  {},
                  {TPortEvent::OpenFailed, TOpenTrouble::Refused},
                  Step(TPortStep::AwaitRescan, TPortStep::Refused),
                  {.Trouble = TOpenTrouble::Refused}},
        TStepCase{"HeldThenMissingIsTold",
                  {.Trouble = TOpenTrouble::Held},
                  {TPortEvent::OpenFailed, TOpenTrouble::Missing},
                  Step(TPortStep::AwaitRescan, TPortStep::Waiting),
                  {.Trouble = TOpenTrouble::Missing, .Away = true}},
        TStepCase{
            "AnnouncementIsFlashed", {}, {TPortEvent::Announced}, Step(TPortStep::RunSession), {}},
        // The board left on the line: listened on after a quiet second, read without a word.
        TStepCase{"BoardLeftIsListenedOnQuietly",
                  BoardLeft,
                  {TPortEvent::Opened},
                  Step(TPortStep::Listen, TPortStep::Nothing, 1000ms, true),
                  BoardLeft},
        TStepCase{"BoardLeftIsReadQuietly",
                  BoardLeft,
                  {TPortEvent::Announced},
                  Step(TPortStep::RunSession, TPortStep::Nothing, 0ms, true),
                  BoardLeft},
        TStepCase{"BoardLeftOnAPortThatWasAwayIsListenedOnAtOnce",
                  {.Away = true, .Board = Board, .LeftAs = TDecline::FlashedAlready},
                  {TPortEvent::Opened},
                  Step(TPortStep::Listen, TPortStep::Listening),
                  {.Away = true, .Board = Board, .LeftAs = TDecline::FlashedAlready}},
        TStepCase{"LineDownIsAwayUntilTheNextRescan",
                  BoardLeft,
                  {TPortEvent::LineDown},
                  Step(TPortStep::AwaitRescan),
                  {.Away = true, .Board = Board, .LeftAs = TDecline::FlashedAlready}},
        TStepCase{"ListenFailedIsToldAndAway",
                  {},
                  {TPortEvent::ListenFailed},
                  Step(TPortStep::AwaitRescan, TPortStep::ListeningFailed),
                  {.Away = true}},
        TStepCase{"ConfirmedIsOpenedForTheNextBoard",
                  {.Away = true, .Failures = 2},
                  {TPortEvent::SessionEnded, TOpenTrouble::None, Ended(TOutcome::Confirmed)},
                  Step(TPortStep::Open),
                  {.Board = Board}},
        TStepCase{"FailureCountsForItsBoard",
                  {.Board = Board, .Failures = 1},
                  {TPortEvent::SessionEnded, TOpenTrouble::None, Ended(TOutcome::NoConfirmation)},
                  Step(TPortStep::Open),
                  {.Board = Board, .Failures = 2}},
        TStepCase{"FailureBeforeTheRecordCountsForTheLine",
                  {.Board = Board, .Failures = 1},
                  {TPortEvent::SessionEnded, TOpenTrouble::None,
                   Ended(TOutcome::PortError, std::nullopt)},
                  Step(TPortStep::Open),
                  {.Board = Board, .Failures = 2}},
        TStepCase{"FailureOfAnotherBoardCountsAfresh",
                  {.Board = Board, .Failures = 3},
                  {TPortEvent::SessionEnded, TOpenTrouble::None,
                   Ended(TOutcome::WritingError, OtherBoard)},
                  Step(TPortStep::Open),
                  {.Board = OtherBoard, .Failures = 1}},
        TStepCase{"FailureAfterThePortWasAwayCountsAfresh",
                  {.Away = true, .Board = Board, .LeftAs = TDecline::FlashedAlready, .Failures = 4},
                  {TPortEvent::SessionEnded, TOpenTrouble::None, Ended(TOutcome::NoReady)},
                  Step(TPortStep::Open),
                  {.Board = Board, .Failures = 1}},
        TStepCase{"DeclinedIsLeftOnTheLine",
                  {.Board = OtherBoard},
                  {TPortEvent::SessionEnded, TOpenTrouble::None,
                   Ended(TOutcome::Declined, Board, DeclinedAs(TDecline::NotForThisBoard))},
                  Step(TPortStep::Open),
                  {.Board = Board, .LeftAs = TDecline::NotForThisBoard}},
        TStepCase{"SetAsideIsLeftOnTheLineWithItsFailures",
                  {.Board = Board, .Failures = 4},
                  {TPortEvent::SessionEnded, TOpenTrouble::None,
                   Ended(TOutcome::SetAside, Board, DeclinedAs(TDecline::SetAside))},
                  Step(TPortStep::Open),
                  {.Board = Board, .LeftAs = TDecline::SetAside, .Failures = 4}},
        TStepCase{"RepeatChangesNothing",
                  {.Board = Board, .LeftAs = TDecline::SetAside, .Failures = 4},
                  {TPortEvent::SessionEnded, TOpenTrouble::None,
                   Ended(TOutcome::SetAside, Board, DeclinedAs(TDecline::SetAside, true))},
                  Step(TPortStep::Open),
                  {.Board = Board, .LeftAs = TDecline::SetAside, .Failures = 4}},
        TStepCase{"InterruptedChangesNothing",
                  {.Board = Board, .Failures = 1},
                  {TPortEvent::SessionEnded, TOpenTrouble::None, Ended(TOutcome::Interrupted)},
                  Step(TPortStep::Open),
                  {.Board = Board, .Failures = 1}}),
    kivo_test::RowName());

// ---- The verdict on a board whose record was read ---------------------------------------

struct TVerdictCase {
    const char* Name;
    // What was known before this record was read. Away cancels what is remembered of the board:
    // the same board with LeftAs set repeats its decline when the port stayed, but is judged
    // afresh when it was away.
    TPortFacts Facts;
    // Id may be empty, ByCriteria holds a decline the criteria have already made, and Confirmed
    // says the board was flashed successfully before. Verdict weighs these against the facts.
    TBoardSeen Board;
    // Given by each row, unlike in the step table, because Reflash and Retries change the verdict.
    TPortRulesOptions Options;
    std::optional<TDecline::TKind> Kind; // none: it gets the image
    bool Repeat = false;
};

class PortVerdictTest : public testing::TestWithParam<TVerdictCase> {};

// Only the kind, the repeat flag and, for a board set aside, the failures are compared. The
// details of a mismatch are not, so a change to them would pass here.
TEST_P(PortVerdictTest, Is) {
    const TVerdictCase& c = GetParam();
    // The facts are passed from a const row, so the verdict cannot update them; it is Next that
    // records a decline once the session has ended.
    const auto decline = TPortRules(c.Options).Verdict(c.Facts, c.Board);
    // ASSERT, because the lines below dereference both optionals: going on with only one of them
    // filled would be undefined behaviour.
    ASSERT_EQ(decline.has_value(), c.Kind.has_value());
    // Both are empty here, so the board gets the image as the row expects and there is nothing
    // more to compare.
    if (!decline)
        return;
    EXPECT_EQ(decline->Kind, *c.Kind);
    EXPECT_EQ(decline->Repeat, c.Repeat);
    // The count is compared for this kind alone; it is every failure of the board, not the
    // retries, so 4 with three retries allowed.
    if (decline->Kind == TDecline::SetAside) {
        EXPECT_EQ(decline->Failures, c.Facts.Failures);
    }
}

// A decline as the criteria hand it over in ByCriteria. Inside, the kind needs its TDecline::
// prefix, since the plain name is this function.
TDecline NotForThisBoard() {
    TDecline decline;
    decline.Kind = TDecline::NotForThisBoard;
    decline.Mismatch = TFieldMismatch{TBoardField::HardwareVersion, 4, {{3, 3}}, {}};
    return decline;
}

// Differs from Options only in Reflash, so ConfirmedBefore and ConfirmedWithReflash show its
// effect alone: the same confirmed board is declined with one and flashed with the other.
const TPortRulesOptions Reflash{.Reflash = true};

// A board is set aside once its failures exceed the retries: 3 against 3 still gets the image, 4
// against 3 does not, and with no retries 1 is enough. The count and LeftAs hold only for the same
// identifier on a port that was not away; a row that breaks either condition expects no repeat.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, PortVerdictTest,
    testing::Values(
        TVerdictCase{"NewBoardIsFlashed", {}, {.Id = Board}, Options, std::nullopt},
        TVerdictCase{"NotForThisBoard",
                     {},
                     {.Id = Board, .ByCriteria = NotForThisBoard()},
                     Options,
                     TDecline::NotForThisBoard},
        // The criteria come before "flashed already".
        TVerdictCase{"NotForItThoughConfirmed",
                     {},
                     {.Id = Board, .ByCriteria = NotForThisBoard(), .Confirmed = true},
                     Options,
                     TDecline::NotForThisBoard},
        TVerdictCase{"ConfirmedBefore",
                     {},
                     {.Id = Board, .Confirmed = true},
                     Options,
                     TDecline::FlashedAlready},
        TVerdictCase{
            "ConfirmedWithReflash", {}, {.Id = Board, .Confirmed = true}, Reflash, std::nullopt},
        // The declined-once rule: this board was left here, not merely some board.
        TVerdictCase{"DeclinedStillThereRepeats",
                     BoardLeft,
                     {.Id = Board, .Confirmed = true},
                     Options,
                     TDecline::FlashedAlready,
                     true},
        TVerdictCase{"AnotherDeclinedAfterIt",
                     BoardLeft,
                     {.Id = OtherBoard, .Confirmed = true},
                     Options,
                     TDecline::FlashedAlready},
        TVerdictCase{"DeclinedBackAfterAway",
                     {.Away = true, .Board = Board, .LeftAs = TDecline::FlashedAlready},
                     {.Id = Board, .Confirmed = true},
                     Options,
                     TDecline::FlashedAlready},
        // Tried again after its first failure, three times more; then set aside.
        TVerdictCase{"FailedThreeTimes",
                     {.Board = Board, .Failures = 3},
                     {.Id = Board},
                     Options,
                     std::nullopt},
        TVerdictCase{"FailedFourTimes",
                     {.Board = Board, .Failures = 4},
                     {.Id = Board},
                     Options,
                     TDecline::SetAside},
        TVerdictCase{"SetAsideStillThere",
                     {.Board = Board, .LeftAs = TDecline::SetAside, .Failures = 4},
                     {.Id = Board},
                     Options,
                     TDecline::SetAside,
                     true},
        TVerdictCase{"AnotherWhereOneSetAside",
                     {.Board = Board, .LeftAs = TDecline::SetAside, .Failures = 4},
                     {.Id = OtherBoard},
                     Options,
                     std::nullopt},
        TVerdictCase{"SetAsideBackAfterAway",
                     {.Away = true, .Board = Board, .LeftAs = TDecline::SetAside, .Failures = 4},
                     {.Id = Board},
                     Options,
                     std::nullopt},
        // No serial number was left for it, and none is drawn for it again while it stays.
        TVerdictCase{"NoSerialLeftStillThere",
                     {.Board = Board, .LeftAs = TDecline::SerialsUsedUp},
                     {.Id = Board},
                     Options,
                     TDecline::SerialsUsedUp,
                     true},
        TVerdictCase{"NoSerialLeftBackAfterAway",
                     {.Away = true, .Board = Board, .LeftAs = TDecline::SerialsUsedUp},
                     {.Id = Board},
                     Options,
                     std::nullopt},
        // A board whose record stops before its identifier is nobody the station knows.
        TVerdictCase{
            "NoIdentifierIsNoRepeat", BoardLeft, {.Id = std::nullopt}, Options, std::nullopt},
        TVerdictCase{"NoRetriesOneFailure",
                     {.Board = Board, .Failures = 1},
                     {.Id = Board},
                     {.Retries = 0},
                     TDecline::SetAside}),
    kivo_test::RowName());

// ---- How an open's failure counts ---------------------------------------------------------

struct TTroubleCase {
    const char* Name;
    TPortErrorKind Kind;
    // The choice has consequences in the step table: Missing also marks the port as away, which
    // drops the memory of the board left on it, while Held and Refused keep that memory.
    TOpenTrouble Trouble;
};

class OpenTroubleTest : public testing::TestWithParam<TTroubleCase> {};

TEST_P(OpenTroubleTest, OfTheErrorsKind) {
    EXPECT_EQ(OpenTroubleOf(GetParam().Kind), GetParam().Trouble);
}

// Each kind has a row of its own, including those that share a result. Nothing makes the compiler
// ask for a row when a kind is added to TPortErrorKind, so it has to be added here by hand.
INSTANTIATE_TEST_SUITE_P(
    Kinds, OpenTroubleTest,
    testing::Values(
        // A missing device, a host whose name is not found, a line that is down (EIO).
        TTroubleCase{"NotFound", TPortErrorKind::NotFound, TOpenTrouble::Missing},
        TTroubleCase{"HungUp", TPortErrorKind::HungUp, TOpenTrouble::Missing},
        TTroubleCase{"Busy", TPortErrorKind::Busy, TOpenTrouble::Held},
        TTroubleCase{"PermissionDenied", TPortErrorKind::PermissionDenied, TOpenTrouble::Refused},
        TTroubleCase{"Unreachable", TPortErrorKind::Unreachable, TOpenTrouble::Refused},
        TTroubleCase{"Unsupported", TPortErrorKind::Unsupported, TOpenTrouble::Refused},
        TTroubleCase{"Other", TPortErrorKind::Other, TOpenTrouble::Refused}),
    kivo_test::RowName());

} // namespace
