// kivo-sim's command line: a table of arguments and the run they ask for, or the usage error.
#include "SimCommandLine.h"
#include "NamedRow.h"

#include "link/Version.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace {

using TArgs = std::vector<std::string>;

// An absent stage becomes "-", so an unset fault still gets a visible value on its line in
// Describe's text.
std::string StageText(const std::optional<TSimStage>& stage) {
    return stage ? stage->Name() : "-";
}

// Works for any optional whose value can be streamed, here numbers and the app text. Empty gives
// "-" while a set zero gives "0", so Describe keeps "no limit given" apart from "0 given".
template <typename T> std::string Text(const std::optional<T>& value) {
    std::ostringstream out;
    if (value)
        out << *value;
    else
        out << "-";
    return out.str();
}

// Every field of a run, one a line, so that a difference reads as the option that made it.
std::string Describe(const TSimRun& run) {
    const TSimOptions& d = run.Device;
    std::ostringstream out;
    out << "link " << run.LinkPath << "\noutput " << run.OutputPath << "\nonce " << run.Once
        << "\nrecord";
    // The cast makes the bytes print as numbers: a std::uint8_t would go out as a raw character,
    // and 0x0A would break the line instead of reading as 10.
    for (const std::uint8_t b : d.Record)
        out << ' ' << static_cast<int>(b);
    // The comparison in AsksForTheRun sees a run only through this text. A field added to
    // TSimOptions has to be added here too, or a wrong value in it goes unnoticed.
    out << "\nrecord-cut " << Text(d.RecordCut) << "\nblocks " << Text(d.Blocks) << "\nerror-at "
        << StageText(d.ErrorAt) << "\nhangup-at " << StageText(d.HangupAt)
        << "\nhangup-after-final " << d.HangupAfterFinal << "\nsilent-at " << StageText(d.SilentAt)
        << "\nretry-at " << StageText(d.RetryAt) << "\nstray-at " << StageText(d.StrayAt)
        << "\nfinal-at " << Text(d.FinalAtBlock) << "\nretry " << d.RetryBeforeReady << "\nstray "
        << d.StrayBeforeReady << "\npace " << d.PaceBitsPerSecond << "\nannounce-after "
        << d.AnnounceAfter.count() << "\nsessions " << Text(d.Sessions) << "\napp-text "
        << Text(d.AppText) << "\nid-step " << d.IdStep << "\nfaulty-sessions "
        << Text(d.FaultySessions) << '\n';
    return out.str();
}

// One command line that must parse. Expect edits a default TSimRun, so a row names just the fields
// its options touch, and the rest are checked to have kept their defaults.
struct TRunCase {
    const char* Name;
    TArgs Args;
    std::function<void(TSimRun&)> Expect; // what the arguments change in a run of no options
};

using kivo_test::PrintTo;

class SimCommandLineTest : public testing::TestWithParam<TRunCase> {};

TEST_P(SimCommandLineTest, AsksForTheRun) {
    // The parser returns a variant: a TSimRun to carry out, or a TSimExit with a status and texts
    // to print.
    const auto parsed = ParseSimCommandLine(GetParam().Args);
    const auto* shown = std::get_if<TSimExit>(&parsed);
    // Has to be an ASSERT: going on with a TSimExit would make std::get below throw
    // std::bad_variant_access. The message reads shown->Err only on failure, when shown is not
    // null.
    ASSERT_EQ(shown, nullptr) << shown->Err;
    TSimRun expected;
    GetParam().Expect(expected);
    EXPECT_EQ(Describe(std::get<TSimRun>(parsed)), Describe(expected));
}

// Shortens the rows that name a numbered block. The word stages are written out with 0 as their
// number.
TSimStage Block(int n) {
    return {TSimStage::Block, n};
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SimCommandLineTest,
    testing::Values(TRunCase{"NoOptions", {}, [](TSimRun&) {}},
                    TRunCase{"LinkOutputOnce",
                             {"--link", "/tmp/dev", "--output", "out.kbf", "--once"},
                             [](TSimRun& r) {
                                 r.LinkPath = "/tmp/dev";
                                 r.OutputPath = "out.kbf";
                                 r.Once = true;
                             }},
                    TRunCase{"RecordWithSeparators",
                             {"--record", "01:02 0a,FF"},
                             [](TSimRun& r) {
                                 // Colon, space and comma all separate bytes, and hex digits may
                                 // be of either case.
                                 r.Device.Record = {0x01, 0x02, 0x0A, 0xFF};
                             }},
                    TRunCase{"RecordPaddedToLength",
                             {"--record", "0102", "--record-length", "4"},
                             [](TSimRun& r) {
                                 // "0102" gives two bytes and the length asks for four. The added
                                 // ones are 0x80 plus their index: 0x82 at index 2 and 0x83 at
                                 // index 3.
                                 r.Device.Record = {0x01, 0x02, 0x82, 0x83};
                             }},
                    TRunCase{"RecordCutToLengthAndCutShort",
                             {"--record-length", "3", "--record-cut", "1"},
                             [](TSimRun& r) {
                                 // Without --record the length applies to the default record, of
                                 // which the first three bytes stay. The cut of 1 is stored beside
                                 // it and does not shorten Record itself.
                                 r.Device.Record = {0x78, 0x56, 0x34};
                                 r.Device.RecordCut = 1;
                             }},
                    TRunCase{
                        "EmptyRecord", {"--record", ""}, [](TSimRun& r) { r.Device.Record = {}; }},
                    TRunCase{"Blocks", {"--blocks", "4"}, [](TSimRun& r) { r.Device.Blocks = 4; }},
                    TRunCase{"FaultsAtStages",
                             {"--error-at", "first-k", "--hangup-at", "3", "--retry-at", "record",
                              "--stray-at", "final"},
                             [](TSimRun& r) {
                                 // A stage is given as a word or as a block number: "first-k"
                                 // becomes FirstReady with number 0, while "3" below becomes Block
                                 // with number 3.
                                 r.Device.ErrorAt = TSimStage{TSimStage::FirstReady, 0};
                                 r.Device.HangupAt = Block(3);
                                 r.Device.RetryAt = TSimStage{TSimStage::Record, 0};
                                 r.Device.StrayAt = TSimStage{TSimStage::Final, 0};
                             }},
                    TRunCase{"SilentAtABlock",
                             {"--silent-at", "2"},
                             [](TSimRun& r) { r.Device.SilentAt = Block(2); }},
                    TRunCase{"SilentIsSilentAtTheAnnouncement",
                             {"--silent"},
                             [](TSimRun& r) { r.Device.SilentAt = TSimStage{}; }},
                    TRunCase{"NoFinalIsSilentAtTheFinal",
                             {"--no-final"},
                             [](TSimRun& r) {
                                 // --no-final has no field of its own; it sets the same SilentAt
                                 // as --silent and --silent-at.
                                 r.Device.SilentAt = TSimStage{TSimStage::Final, 0};
                             }},
                    TRunCase{"EveryKDisturbed",
                             {"--retry", "--stray", "--final-at", "5", "--hangup-after-final"},
                             [](TSimRun& r) {
                                 r.Device.RetryBeforeReady = true;
                                 r.Device.StrayBeforeReady = true;
                                 r.Device.FinalAtBlock = 5;
                                 r.Device.HangupAfterFinal = true;
                             }},
                    TRunCase{"LineAndBoard",
                             {"--pace", "57600", "--announce-after", "1500", "--sessions", "2",
                              "--id-step", "16"},
                             [](TSimRun& r) {
                                 r.Device.PaceBitsPerSecond = 57600;
                                 // The option's plain number counts milliseconds.
                                 r.Device.AnnounceAfter = std::chrono::milliseconds(1500);
                                 r.Device.Sessions = 2;
                                 r.Device.IdStep = 16;
                             }},
                    TRunCase{"FlakyBoard",
                             {"--error-at", "3", "--faulty-sessions", "1"},
                             [](TSimRun& r) {
                                 r.Device.ErrorAt = TSimStage{TSimStage::Block, 3};
                                 r.Device.FaultySessions = 1;
                             }},
                    TRunCase{"AppTextWithLineEnds",
                             {"--sessions", "0", "--app-text", "boot\\r\\nok\\\\"},
                             [](TSimRun& r) {
                                 // Zero is a value here, not "unset": Describe prints "0" for it
                                 // and "-" for a run without --sessions.
                                 r.Device.Sessions = 0;
                                 r.Device.AppText = "boot\r\nok\\";
                             }}),
    kivo_test::RowName());

// One command line that ends the program instead of starting a run. Texts are matched in part, so
// a message can be reworded around the fragment a row names.
struct TExitCase {
    const char* Name;
    TArgs Args;
    int Status;
    std::string ErrHas; // "" for a text on standard output alone
    // Left empty by the usage errors; an empty start matches whatever was printed.
    std::string OutStarts = "";
};

class SimCommandLineExitTest : public testing::TestWithParam<TExitCase> {};

TEST_P(SimCommandLineExitTest, PrintsAndExits) {
    const TExitCase& c = GetParam();
    const auto parsed = ParseSimCommandLine(c.Args);
    const auto* shown = std::get_if<TSimExit>(&parsed);
    // Stops the test here, since the checks below go through the pointer.
    ASSERT_NE(shown, nullptr) << "the arguments were taken for a run";
    EXPECT_EQ(shown->Status, c.Status);
    // An empty ErrHas demands an empty error text; find("") would succeed on any text and check
    // nothing.
    if (c.ErrHas.empty()) {
        EXPECT_EQ(shown->Err, "");
    } else {
        EXPECT_NE(shown->Err.find(c.ErrHas), std::string::npos) << shown->Err;
    }
    // rfind with position 0 can match only at the very start, so this is a prefix test: 0 when Out
    // begins with OutStarts, npos otherwise.
    EXPECT_EQ(shown->Out.rfind(c.OutStarts, 0), 0u) << shown->Out;
    // A failing command line must leave standard output empty, with its message in Err alone.
    if (c.Status != 0) {
        EXPECT_EQ(shown->Out, "");
    }
}

// Several rows sit just past a limit: 512 hex digits make 256 bytes, one more than a record may
// have, and a length of 256 is refused likewise. Blocks count from 1, so 0 is neither a stage nor
// a place for the final.
INSTANTIATE_TEST_SUITE_P(
    Exits, SimCommandLineExitTest,
    testing::Values(
        TExitCase{"Help", {"--help"}, 0, "", "Simulated device with the Kivo bootloader"},
        TExitCase{"Version", {"-V"}, 0, "", std::string("kivo-sim ") + KivoVersion + "\n"},
        TExitCase{"UnknownOption", {"--fast"}, SimUsageStatus, "--fast"},
        TExitCase{"OddHexDigits", {"--record", "123"}, SimUsageStatus, "an even number"},
        TExitCase{"NotHexadecimal", {"--record", "12zz"}, SimUsageStatus, "not hexadecimal: zz"},
        TExitCase{"RecordOver255Bytes",
                  {"--record", std::string(512, '0')},
                  SimUsageStatus,
                  "at most 255 bytes"},
        TExitCase{
            "RecordLengthOver255", {"--record-length", "256"}, SimUsageStatus, "--record-length"},
        TExitCase{"UnknownStage", {"--error-at", "middle"}, SimUsageStatus, "not \"middle\""},
        TExitCase{"BlockZeroIsNoStage", {"--hangup-at", "0"}, SimUsageStatus, "not \"0\""},
        TExitCase{"PaceTooSlow", {"--pace", "10"}, SimUsageStatus, "--pace"},
        TExitCase{"FinalAtZero", {"--final-at", "0"}, SimUsageStatus, "--final-at"}),
    kivo_test::RowName());

} // namespace
