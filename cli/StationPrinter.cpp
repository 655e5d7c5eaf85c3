/*
 * Shows a station's work as one printed line per ended session, plus a running tally on a
 * terminal. The tally occupies a single live row that is replaced at each change and removed
 * before the final count is printed. Session lines and the tally are built by free functions that
 * only format what they are given, so the printer itself remembers just whether the end of the
 * serial numbers was told.
 */
#include "StationPrinter.h"

#include "Messages.h"

#include <cstdio>

namespace {

constexpr int StatusRow = 0; // the station's one live row on a terminal

std::string Plural(int count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The boards declined as not the image's, where there are any: ", 1 declined".
std::string DeclinedText(const TRunTotals& totals) {
    return totals.Declined > 0 ? ", " + std::to_string(totals.Declined) + " declined" : "";
}

} // namespace

std::string StationLine(const TSessionResult& session) {
    const auto device = session.Device();
    // Eight dashes hold the identifier's column when the session has no device record, as after a
    // port that failed to open.
    const std::string id = device ? DeviceIdText(device->Id) : "--------";
    const TOutcome outcome = session.Outcome();
    const std::string start = PadRight(session.Port, 12) + " " + id + "  ";
    if (outcome == TOutcome::Declined) {
        // The reason when the decline names neither a mismatch nor a serial range, or is absent. A
        // mismatch is tested first, so it is the one shown if both are set.
        std::string why = "flashed earlier (--reflash)";
        if (session.Decline && session.Decline->Mismatch)
            why = MismatchText(*session.Decline->Mismatch);
        else if (session.Decline && session.Decline->Serials)
            why = "serial numbers used up (" + SerialRangeText(*session.Decline->Serials) + ")";
        return start + PadRight(OutcomeName(outcome), 16) + why;
    }
    // Without decline details there is no failure count to show, and the session falls through to
    // the timed form below.
    if (outcome == TOutcome::SetAside && session.Decline)
        return start + PadRight(OutcomeName(outcome), 16) + "failed " +
               std::to_string(session.Decline->Failures) + " times in a row";
    char seconds[32];
    // Six columns with one decimal keep the times aligned: 12.34 becomes "  12.3 s".
    std::snprintf(seconds, sizeof seconds, "%6.1f s", session.Seconds);
    std::string line = start + PadRight(OutcomeName(outcome), 16) + seconds;
    if (session.Unit && session.Unit->Serial)
        line += "  serial " + std::to_string(*session.Unit->Serial);
    // A try after failed ones says which it is.
    if (session.Attempt > 1)
        line += "  (try " + std::to_string(session.Attempt) + ")";
    return line;
}

// Declined boards appear only when there are some: 2 ports, 1 uploading, 5 flashed and none failed
// or declined give "Station: 2 ports, 1 uploading; 5 flashed, 0 failed (Ctrl-C stops)".
std::string TallyText(const TStationTally& tally) {
    return "Station: " + Plural(tally.Ports, "port", "ports") + ", " +
           std::to_string(tally.Uploading) + " uploading; " +
           std::to_string(tally.Totals.Confirmed) + " flashed, " +
           std::to_string(tally.Totals.Failed) + " failed" + DeclinedText(tally.Totals) +
           (tally.Stopping ? " (stopping)" : " (Ctrl-C stops)");
}

void TStationPrinter::PortNote(const TPortNote& note) {
    FOutput.Message(NoteMessage(note));
}

void TStationPrinter::PortWaiting(const std::string& port, const EComPort& error) {
    FOutput.Message(PortWaitingMessage(port, error));
}

// The flag is exchanged last in the condition, so only a decline for lack of serial numbers can
// set it. The exchange returns the old value, so a single caller sees false and prints the notice.
void TStationPrinter::SessionEnded(const TSessionResult& session) {
    FOutput.Print(StationLine(session));
    for (const std::string& message : SessionMessages(session))
        FOutput.Message(message);
    // Said once, as soon as it happens: every board without a number is declined from now on.
    if (session.Decline && session.Decline->Serials && !FSerialsUsedUpTold.exchange(true))
        FOutput.Message(std::string(Program) + ": every serial number of " +
                        SerialRangeText(*session.Decline->Serials) +
                        " is given: a board without one is declined until the station has a "
                        "new range");
}

// Off a terminal there is no row to replace, so the tally is dropped and only the session lines
// and messages remain.
void TStationPrinter::Changed(const TStationTally& tally) {
    if (FOutput.IsTerminal())
        FOutput.ReplaceLast(StatusRow, TallyText(tally));
}

void TStationPrinter::Stopping(int uploading) {
    const bool one = uploading == 1;
    FOutput.Message(std::string(Program) + ": stopping once " +
                    (one ? "the upload under way ends"
                         : "the " + std::to_string(uploading) + " uploads under way end") +
                    ", so that no board is left half-written; Ctrl-C again aborts " +
                    (one ? "it" : "them"));
}

void TStationPrinter::Aborting(int uploading) {
    const bool one = uploading == 1;
    FOutput.Message(
        std::string(Program) + ": aborting " +
        (one ? "the upload under way: its device is"
             : "the " + std::to_string(uploading) + " uploads under way: their devices are") +
        " left without a whole image");
}

// The row is removed under the same terminal test that Changed uses to draw it, and before the
// print, so the last tally does not linger beside the final count.
void TStationPrinter::Stopped(const TStationTally& tally) {
    // The live tally gives way to the final one.
    if (FOutput.IsTerminal())
        FOutput.Remove(StatusRow);
    FOutput.Print("Station stopped: " + Plural(tally.Totals.Confirmed, "device", "devices") +
                  " flashed, " + std::to_string(tally.Totals.Failed) + " failed" +
                  DeclinedText(tally.Totals));
}
