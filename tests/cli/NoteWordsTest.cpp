// Each kind of note on a port, as people read it on standard error and as scripts get it: the
// JSON's reason and its reason_kind.
#include "Messages.h"
#include "NamedRow.h"

#include "line/Events.h"
#include "line/LineParts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <sstream>

namespace {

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
    const auto line = nlohmann::json::parse(out.str());
    EXPECT_EQ(line["reason"], c.Reason);
    EXPECT_EQ(line["reason_kind"], c.ReasonKind);
    EXPECT_EQ(line.contains("port"), !c.Note.Port.empty());
}

const EComPort Busy(TComOperation::Open, EBUSY, TPortErrorKind::Busy, "held by screen, PID 7");
const EComPort BusyUnknown(TComOperation::Open, EBUSY, TPortErrorKind::Busy);
const EComPort Denied(TComOperation::Open, EACCES, TPortErrorKind::PermissionDenied);
const EComPort Io(TComOperation::ReadFile, EIO, TPortErrorKind::Other);
const EComPort NoList(TComOperation::Registry, ENOENT, TPortErrorKind::NotFound);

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

// A note on a port of a kind given already is a repeat, whatever its words.
TEST(NotesGivenTest, RepeatsArePortAndKind) {
    TNotesGiven given;
    EXPECT_TRUE(given.First({TPortNoteKind::Held, "p", Busy}));
    EXPECT_FALSE(given.First({TPortNoteKind::Held, "p", BusyUnknown}));
    EXPECT_TRUE(given.First({TPortNoteKind::Refused, "p", Denied}));
    EXPECT_TRUE(given.First({TPortNoteKind::Held, "q", Busy}));
}

} // namespace
