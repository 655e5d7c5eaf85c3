// What the one-shot run and the station share of their parts: the notes given once a run.
#include "line/LineParts.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

const EComPort Busy(TComOperation::Open, EBUSY, TPortErrorKind::Busy, "held by screen, PID 7");
const EComPort BusyUnknown(TComOperation::Open, EBUSY, TPortErrorKind::Busy);
const EComPort Denied(TComOperation::Open, EACCES, TPortErrorKind::PermissionDenied);

// A note on a port of a kind given already is a repeat, whatever its words.
TEST(NotesGivenTest, RepeatsArePortAndKind) {
    TNotesGiven given;
    EXPECT_TRUE(given.First({TPortNoteKind::Held, "p", Busy}));
    EXPECT_FALSE(given.First({TPortNoteKind::Held, "p", BusyUnknown}));
    EXPECT_TRUE(given.First({TPortNoteKind::Refused, "p", Denied}));
    EXPECT_TRUE(given.First({TPortNoteKind::Held, "q", Busy}));
}

} // namespace
