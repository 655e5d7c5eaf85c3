// kivo-flash's words for people (Messages.h): each kind of note on a port, as people read it on
// standard error and as scripts get it (the JSON's reason and its reason_kind); a session's
// words, in the station's line and the summary; the image's size; the summary of several devices.
#include "DeviceRecords.h"
#include "NamedRow.h"

#include "Messages.h"
#include "StationPrinter.h"

#include "line/BoardCriteria.h"

#include "line/Events.h"
#include "line/LineParts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <sstream>

namespace {

using kivo_test::RecordOf;
using TLines = std::vector<std::string>;

// One note and the three texts made from it. People is the whole line on standard error, with the
// program's name and the port; Reason and ReasonKind are values of the JSON event. People and
// Reason are written out separately because one is not always the tail of the other: a port held
// by an unknown program is "another program holds it" to people and "held by another program" to
// scripts.
struct TNoteCase {
    const char* Name;
    TPortNote Note;
    std::string People;
    std::string Reason;
    std::string ReasonKind;
};

using kivo_test::PrintTo;

class NoteWordsTest : public testing::TestWithParam<TNoteCase> {};

TEST_P(NoteWordsTest, PeopleAndScriptsGetTheirWords) {
    const TNoteCase& c = GetParam();
    EXPECT_EQ(NoteMessage(c.Note), c.People);
    std::ostringstream out;
    TJsonEvents events(out);
    events.PortSkipped(c.Note);
    // parse() takes the whole output as one JSON value and throws on anything after it, so a note
    // that wrote a second event would fail here.
    const auto line = nlohmann::json::parse(out.str());
    EXPECT_EQ(line["reason"], c.Reason);
    EXPECT_EQ(line["reason_kind"], c.ReasonKind);
    // A note on the port list belongs to no port: its event must leave the key out, not carry an
    // empty string.
    EXPECT_EQ(line.contains("port"), !c.Note.Port.empty());
}

// The last argument names the holder, and both texts repeat it word for word. Neither text for a
// held port shows the errno.
const EComPort Busy(TComOperation::Open, EBUSY, TPortErrorKind::Busy, "held by screen, PID 7");
// The same error with no holder named, which makes both texts fall back to their general words.
const EComPort BusyUnknown(TComOperation::Open, EBUSY, TPortErrorKind::Busy);
// EACCES is 13 on Linux, hence "errno 13" in the row that uses it. That row names the port "ttyS9"
// and expects the error to speak of /dev/ttyS9.
const EComPort Denied(TComOperation::Open, EACCES, TPortErrorKind::PermissionDenied);
const EComPort Io(TComOperation::ReadFile, EIO, TPortErrorKind::Other);
const EComPort NoList(TComOperation::Registry, ENOENT, TPortErrorKind::NotFound);

// The people's line says "left alone" for a port that another program holds and "left aside" for
// the others; an unreadable port list gets neither, as there is no port to leave.
INSTANTIATE_TEST_SUITE_P(
    Kinds, NoteWordsTest,
    testing::Values(
        TNoteCase{"Gone",
                  {TPortNoteKind::Gone, "lines/dev3", {}},
                  "kivo-flash: lines/dev3: left aside: it is gone",
                  "it is gone",
                  "gone"},
        TNoteCase{"Directory",
                  {TPortNoteKind::Directory, "lines/sub", {}},
                  "kivo-flash: lines/sub: left aside: a directory, not a serial line",
                  "a directory, not a serial line",
                  "directory"},
        TNoteCase{"NotASerialLine",
                  {TPortNoteKind::NotASerialLine, "lines/file", {}},
                  "kivo-flash: lines/file: left aside: not a serial line (not a character "
                  "device)",
                  "not a serial line (not a character device)",
                  "not-a-serial-line"},
        TNoteCase{"HeldByANamedProgram",
                  {TPortNoteKind::Held, "ttyUSB1", Busy},
                  "kivo-flash: ttyUSB1: left alone: held by screen, PID 7",
                  "held by screen, PID 7",
                  "held"},
        TNoteCase{"HeldByAnUnknownProgram",
                  {TPortNoteKind::Held, "ttyUSB1", BusyUnknown},
                  "kivo-flash: ttyUSB1: left alone: another program holds it",
                  "held by another program",
                  "held"},
        TNoteCase{"Refused",
                  {TPortNoteKind::Refused, "ttyS9", Denied},
                  "kivo-flash: ttyS9: left aside: cannot open /dev/ttyS9: Permission denied "
                  "(errno 13)",
                  "cannot open /dev/ttyS9: Permission denied (errno 13)",
                  "refused"},
        TNoteCase{"ListeningFailed",
                  {TPortNoteKind::ListeningFailed, "/dev/ttyS9", Io},
                  "kivo-flash: /dev/ttyS9: left aside: listening failed: cannot read from the "
                  "port: Input/output error (errno 5)",
                  "listening failed: cannot read from the port: Input/output error (errno 5)",
                  "listening-failed"},
        TNoteCase{"PortListUnreadable",
                  {TPortNoteKind::PortListUnreadable, "", NoList},
                  "kivo-flash: the port list cannot be read: cannot read the list of serial "
                  "ports: No such file or directory (errno 2)",
                  "the port list cannot be read: cannot read the list of serial ports: No such "
                  "file or directory (errno 2)",
                  "port-list-unreadable"}),
    kivo_test::RowName());

// A device's session in the words of the station's line and of a one-shot run.
struct TSessionWordsCase {
    const char* Name;
    TSessionResult Session;
    const char* StationLine;
    const char* Result;  // in the summary of several devices
    const char* Message; // a declined board's, "" for none
};

class SessionWordsTest : public testing::TestWithParam<TSessionWordsCase> {};

// All three texts come from the same session, so a change to how a decline is worded has to keep
// the station's line and the message in step, while the summary has only its short result.
TEST_P(SessionWordsTest, NameTheBoardAndWhy) {
    const TSessionWordsCase& c = GetParam();
    EXPECT_EQ(StationLine(c.Session), c.StationLine);
    EXPECT_EQ(SessionResultText(c.Session), c.Result);
    EXPECT_EQ(NotForThisBoardMessage(c.Session), c.Message);
}

// The verdict comes from the real DeclineByCriteria, not from a hand-made one, so the rows also
// check that the criteria and the words fit together. Pass a record that the criteria turn down:
// End says Declined whatever the verdict is.
TSessionResult DeclinedWith(const TDeviceRecord& record, const TBoardCriteria& criteria) {
    TSessionResult session;
    session.Port = "ttyUSB1";
    session.Upload.End = TUploadEnd::Declined;
    // Set even for an empty record: such a session reads "not sent" where the ID goes, while one
    // that ended before any record shows dashes.
    session.Upload.RecordShown = session.Upload.RecordReceived = true;
    session.Upload.Record = record;
    session.Decline = DeclineByCriteria(criteria, record);
    return session;
}

// The first four bytes are the ID, lowest byte first: 78 56 34 12 reads 12345678. The fifth, 04,
// is the HW Version, outside the range 3 to 3 that the first row asks for.
const std::vector<std::uint8_t> WholeRecord{0x78, 0x56, 0x34, 0x12, 0x04, 0x21, 0x01, 0x03};

// A field that is present but out of range gives "not for this board"; a field the record is too
// short to hold gives "record incomplete". The ranges of 0 to 0 show that a missing field is not
// taken for a zero, which would have matched. RecordOf's second argument is the length the record
// should have had, as in "2 of 8 bytes".
INSTANTIATE_TEST_SUITE_P(
    Sessions, SessionWordsTest,
    testing::Values(
        TSessionWordsCase{
            "NotForThisBoard", DeclinedWith(RecordOf(WholeRecord), {.HardwareVersions = {{3, 3}}}),
            "ttyUSB1      12345678  declined        HW Version 04, the image is for 03",
            "not for this board",
            "kivo-flash: ttyUSB1: not for this board: HW Version 04, the image is for 03"},
        TSessionWordsCase{
            "RecordWithoutTheHwVersion",
            DeclinedWith(RecordOf({0x78, 0x56, 0x34, 0x12}), {.HardwareVersions = {{0, 0}}}),
            "ttyUSB1      12345678  declined        its record has 4 bytes: no HW Version",
            "record incomplete",
            "kivo-flash: ttyUSB1: declined: its record has 4 bytes: no HW Version"},
        TSessionWordsCase{
            "RecordCutShortInTheId",
            DeclinedWith(RecordOf({0x78, 0x56}, 8), {.Options = {.Set = 0x01}}),
            "ttyUSB1      not sent  declined        its record has 2 of 8 bytes: no Options",
            "record incomplete",
            "kivo-flash: ttyUSB1: declined: its record has 2 of 8 bytes: no Options"},
        TSessionWordsCase{
            "NoRecordAtAll", DeclinedWith(RecordOf({}), {.MapSensors = {{0, 0}}}),
            "ttyUSB1      not sent  declined        its record is empty: no MAP Sensor",
            "record incomplete",
            "kivo-flash: ttyUSB1: declined: its record is empty: no MAP Sensor"},
        TSessionWordsCase{"PortErrorBeforeTheRecord",
                          [] {
                              TSessionResult session;
                              session.Port = "ttyUSB1";
                              // The error's own words appear in none of the texts: the line and
                              // the summary only name a port error, and the message is empty
                              // because no board was declined.
                              session.Upload.PortError =
                                  EComPort(TComOperation::Open, 2, TPortErrorKind::NotFound);
                              session.Seconds = 0.01;
                              return session;
                          }(),
                          "ttyUSB1      --------  port-error         0.0 s", "port error", ""}),
    kivo_test::RowName());

struct TImageSizeCase {
    const char* Name;
    std::uint64_t Size;
    bool Pad;
    std::string Problem; // "" when it may be flashed
    std::string Note;    // what --pad says, "" when nothing
};

class ImageSizeTest : public testing::TestWithParam<TImageSizeCase> {};

// No file is made: the size is passed in, and the name only has to turn up in the words.
TEST_P(ImageSizeTest, OnlyAnImageSentWholeIsFlashed) {
    const TImageSizeCase& c = GetParam();
    EXPECT_EQ(ImageSizeProblem("fw.kbf", c.Size, c.Pad), c.Problem);
    // The note is compared only for an image that passed with --pad; in the other rows Note is not
    // looked at.
    if (c.Problem.empty() && c.Pad) {
        EXPECT_EQ(ImagePaddingNote("fw.kbf", c.Size), c.Note);
    }
}

// 100 bytes are one block of 64 and 36 bytes over; filling the second block takes 28 more, 128 in
// all.
const std::string PadHint100 = "\nhint: --pad fills its last block with 0xFF (erased flash) and "
                               "sends all 100 bytes, as 2 blocks of 64.";

// Zero is a multiple of 64 too, so an empty image needs a refusal of its own, and --pad does not
// lift it. A whole image with --pad has nothing to fill and gets no note: 32768 is 512 blocks.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ImageSizeTest,
    testing::Values(
        TImageSizeCase{"WholeBlocks", 32768, false, "", ""},
        TImageSizeCase{"WholeBlocksPadded", 32768, true, "", ""},
        TImageSizeCase{"Uneven", 100, false,
                       "kivo-flash: \"fw.kbf\" is 100 bytes, not a multiple of 64: its last 36 "
                       "bytes would not be sent" +
                           PadHint100,
                       ""},
        TImageSizeCase{"UnevenPadded", 100, true, "",
                       "kivo-flash: \"fw.kbf\" is 100 bytes: its last block is filled with 28 "
                       "bytes of 0xFF (--pad), and 128 bytes are sent"},
        TImageSizeCase{"LessThanABlock", 10, false,
                       "kivo-flash: \"fw.kbf\" is 10 bytes, less than one 64-byte block: none of "
                       "it would be sent\nhint: --pad fills its last block with 0xFF (erased "
                       "flash) and sends all 10 bytes, as 1 block of 64.",
                       ""},
        TImageSizeCase{"LessThanABlockPadded", 10, true, "",
                       "kivo-flash: \"fw.kbf\" is 10 bytes: its last block is filled with 54 "
                       "bytes of 0xFF (--pad), and 64 bytes are sent"},
        TImageSizeCase{"Empty", 0, false,
                       "kivo-flash: \"fw.kbf\" is empty: there is nothing to flash", ""},
        TImageSizeCase{"EmptyPadded", 0, true,
                       "kivo-flash: \"fw.kbf\" is empty: there is nothing to flash", ""}),
    kivo_test::RowName());

// The ports differ in length, so the expected lines also pin the alignment: text columns to the
// left, numbers to the right under their headings. Rows keep the order of the sessions.
TEST(SummaryTest, OneRowPerPortWithResultBytesAndSeconds) {
    TSessionResult confirmed, failed;
    confirmed.Port = "/dev/ttyUSB0";
    confirmed.Upload.End = TUploadEnd::Confirmed;
    confirmed.Upload.BytesSent = 32768;
    // Seconds are shown to one decimal: 5.94 becomes 5.9, and 0.01 below becomes 0.0.
    confirmed.Seconds = 5.94;
    failed.Port = "ttyUSB1";
    // With no bytes set, the row still shows a 0, and its result comes from the port error.
    failed.Upload.PortError = EComPort(TComOperation::Open, 2, TPortErrorKind::NotFound);
    failed.Seconds = 0.01;
    const TLines lines = SummaryLines({confirmed, failed});
    EXPECT_EQ(lines, (TLines{"Port          Result           Bytes  Seconds",
                             "/dev/ttyUSB0  SUCCESS          32768      5.9",
                             "ttyUSB1       port error           0      0.0"}));
}

} // namespace
