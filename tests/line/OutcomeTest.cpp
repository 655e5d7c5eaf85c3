// How a session's end counts: every outcome's name and exit status in one table, and the totals
// that the one-shot run and the station both count by.
#include "line/Outcome.h"
#include "NamedRow.h"

#include <gtest/gtest.h>

namespace {

// Checks how the end of an upload or a session becomes an outcome, an event name, an exit status
// and a line in the run's totals. One table feeds OutcomeName and ExitStatusOf, another feeds
// TotalsOf, and two plain tests cover OutcomeOf and the precedence inside a session's Outcome().
// The steps are tested apart: the totals rows carry their statuses ready-made, so a wrong status
// for an outcome shows in the first table and not in the totals.
struct TOutcomeCase {
    const char* Name;
    TOutcome Outcome;
    // Set only in the rows for Declined, where the reason decides the status: FlashedAlready gives
    // ExitConfirmed, NotForThisBoard gives ExitDeclined.
    std::optional<TDecline> Decline;
    const char* EventName;
    int Status;
};

using kivo_test::PrintTo;

class OutcomeStatusTest : public testing::TestWithParam<TOutcomeCase> {};

TEST_P(OutcomeStatusTest, HasItsNameAndExitStatus) {
    const TOutcomeCase& c = GetParam();
    // EXPECT_EQ compares two plain C strings by address; a std::string on one side makes it
    // compare the text.
    EXPECT_EQ(std::string(OutcomeName(c.Outcome)), c.EventName);
    EXPECT_EQ(ExitStatusOf(c.Outcome, c.Decline), c.Status);
}

const TDecline FlashedAlready{TDecline::FlashedAlready, std::nullopt};
const TDecline NotForThisBoard{TDecline::NotForThisBoard,
                               TFieldMismatch{TBoardField::HardwareVersion, 4, {{3, 3}}, {}}};

// Event names differ by outcome, statuses need not: NoAnnouncement, NoReady, WritingError,
// NoConfirmation and Failed all give ExitFailed. The table is written by hand, so a new outcome
// needs its row added here.
INSTANTIATE_TEST_SUITE_P(
    Every, OutcomeStatusTest,
    testing::Values(
        TOutcomeCase{"Confirmed", TOutcome::Confirmed, {}, "confirmed", ExitConfirmed},
        TOutcomeCase{"RecordOnly", TOutcome::RecordOnly, {}, "record-only", ExitConfirmed},
        TOutcomeCase{"DeclinedFlashedAlready", TOutcome::Declined, FlashedAlready, "declined",
                     ExitConfirmed},
        TOutcomeCase{"DeclinedNotForThisBoard", TOutcome::Declined, NotForThisBoard, "declined",
                     ExitDeclined},
        TOutcomeCase{"NoAnnouncement", TOutcome::NoAnnouncement, {}, "no-announcement", ExitFailed},
        TOutcomeCase{"NoReady", TOutcome::NoReady, {}, "no-ready", ExitFailed},
        TOutcomeCase{"WritingError", TOutcome::WritingError, {}, "writing-error", ExitFailed},
        TOutcomeCase{"NoConfirmation", TOutcome::NoConfirmation, {}, "no-confirmation", ExitFailed},
        TOutcomeCase{
            "ImageUnreadable", TOutcome::ImageUnreadable, {}, "image-unreadable", ExitUsage},
        TOutcomeCase{"PortError", TOutcome::PortError, {}, "port-error", ExitPortError},
        TOutcomeCase{"Interrupted", TOutcome::Interrupted, {}, "interrupted", ExitInterrupted},
        TOutcomeCase{"Failed", TOutcome::Failed, {}, "failed", ExitFailed}),
    kivo_test::RowName());

// Each end of an upload is the outcome of the same name.
TEST(OutcomeOfTest, EveryUploadEndHasTheOutcomeOfItsName) {
    // PortFailed is the one end whose outcome is spelled otherwise, PortError.
    const std::pair<TUploadEnd, TOutcome> ends[] = {
        {TUploadEnd::PortFailed, TOutcome::PortError},
        {TUploadEnd::Confirmed, TOutcome::Confirmed},
        {TUploadEnd::RecordOnly, TOutcome::RecordOnly},
        {TUploadEnd::NoAnnouncement, TOutcome::NoAnnouncement},
        {TUploadEnd::NoReady, TOutcome::NoReady},
        {TUploadEnd::WritingError, TOutcome::WritingError},
        {TUploadEnd::NoConfirmation, TOutcome::NoConfirmation},
        {TUploadEnd::ImageUnreadable, TOutcome::ImageUnreadable},
        {TUploadEnd::Declined, TOutcome::Declined}};
    for (const auto& [end, outcome] : ends)
        EXPECT_EQ(OutcomeOf(end), outcome) << OutcomeName(outcome);
}

TEST(SessionOutcomeTest, InterruptedAndFailedComeBeforeHowTheUploadEnded) {
    TSessionResult session;
    session.Upload.End = TUploadEnd::Confirmed;
    EXPECT_EQ(session.Outcome(), TOutcome::Confirmed);
    // The upload's end stays Confirmed from here on, so Failed can only come from Failure being
    // looked at first.
    session.Failure = TSystemError{std::make_error_code(std::errc::not_enough_memory), "oom"};
    EXPECT_EQ(session.Outcome(), TOutcome::Failed);
    // Failure is still set, which fixes the whole order: Interrupted, then Failure, then the
    // upload's end. Clearing it here would leave the first two unordered.
    session.Interrupted = true;
    EXPECT_EQ(session.Outcome(), TOutcome::Interrupted);
}

struct TTotalsCase {
    const char* Name;
    std::vector<TSessionEnd> Ends;
    // A lost record line adds to no count; it only takes part in choosing the status.
    bool RecordLost;
    // The rows give the counts as confirmed, failed, declined, then the status. An interrupted
    // session counts as failed.
    TRunTotals Totals;
};

class RunTotalsTest : public testing::TestWithParam<TTotalsCase> {};

TEST_P(RunTotalsTest, CountAndTakeTheWorstStatus) {
    const TTotalsCase& c = GetParam();
    EXPECT_EQ(TotalsOf(c.Ends, c.RecordLost), c.Totals);
}

const TSessionEnd Confirmed{TOutcome::Confirmed, ExitConfirmed};
const TSessionEnd RecordOnly{TOutcome::RecordOnly, ExitConfirmed};
const TSessionEnd Timeout{TOutcome::NoReady, ExitFailed};
const TSessionEnd Port{TOutcome::PortError, ExitPortError};
const TSessionEnd Declined{TOutcome::Declined, ExitConfirmed};
// The same outcome as the one above with another status: both add to the declined count, but only
// this one raises the run's status.
const TSessionEnd WrongBoard{TOutcome::Declined, ExitDeclined};
const TSessionEnd Stopped{TOutcome::Interrupted, ExitInterrupted};

// In WrongBoardAboveLostRecord the port error counts as failed and the wrong board as declined,
// giving 0, 1, 1; of the three statuses in play, ExitDeclined outranks ExitPortError and
// ExitRecordMissing.
INSTANTIATE_TEST_SUITE_P(
    Runs, RunTotalsTest,
    testing::Values(
        TTotalsCase{"Empty", {}, false, {0, 0, 0, ExitConfirmed}},
        TTotalsCase{"RecordOnlyCountsConfirmed", {RecordOnly}, false, {1, 0, 0, ExitConfirmed}},
        // The worst is the highest, whichever session came last.
        TTotalsCase{"WorstNotLast", {Port, Timeout, Confirmed}, false, {1, 2, 0, ExitPortError}},
        TTotalsCase{"WorstLast", {Confirmed, Timeout, Port}, false, {1, 2, 0, ExitPortError}},
        TTotalsCase{"DeclinedCountsApart", {Declined, Confirmed}, false, {1, 0, 1, ExitConfirmed}},
        TTotalsCase{"WrongBoardAboveLostRecord", {WrongBoard, Port}, true, {0, 1, 1, ExitDeclined}},
        TTotalsCase{"LostRecordLine", {Confirmed}, true, {1, 0, 0, ExitRecordMissing}},
        TTotalsCase{"InterruptedIsWorst", {WrongBoard, Stopped}, true, {0, 1, 1, ExitInterrupted}}),
    kivo_test::RowName());

} // namespace
