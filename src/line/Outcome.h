// How a device's session on the production line ended, from the link's typed result up to the
// events, the flash record and the exit status: one result type, one name and one exit status
// for each way it can end.
#pragma once

#include "Decline.h"

#include "link/Link.h"

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

// The program's exit statuses; with several devices, the worst (highest) of theirs.
enum TExitStatus : int {
    ExitConfirmed = 0,     // the device confirmed ("SUCCESS!"), or showed its record (--info)
    ExitFailed = 1,        // no answer, "Writing error", no confirmation
    ExitUsage = 2,         // a usage error, or an image that cannot be read
    ExitPortError = 3,     // the port cannot be opened, or fails during the upload
    ExitRecordMissing = 4, // a line of the flash record could not be written
    ExitDeclined = 5,      // a board was not one the image is for
    ExitInterrupted = 130, // Ctrl-C, or a request to end
};

// How a session ended.
enum class TOutcome {
    Confirmed,       // the device took the whole image and said so
    RecordOnly,      // no image was named: the record was shown
    Declined,        // read and left as it is: TSessionResult::Decline says why
    SetAside,        // read and left as it is: its uploads failed too often in a row
    NoAnnouncement,  // no "A" in time
    NoReady,         // no "K" in time
    WritingError,    // the device answered "E"
    NoConfirmation,  // no "F" after the last block
    ImageUnreadable, // the image could not be opened
    PortError,       // a port operation was refused
    Interrupted,     // stopped by the user
    Failed           // an unexpected error (out of memory) ended it
};

// A short lower-case name of the outcome, for machine-readable output: "confirmed", ...
const char* OutcomeName(TOutcome outcome);
// The exit status a session that ended so gives the program; a declined board's depends on why
// (decline: none counts as flashed already).
int ExitStatusOf(TOutcome outcome, const std::optional<TDecline>& decline = std::nullopt);
// The outcome of an upload that ended as end says.
TOutcome OutcomeOf(TUploadEnd end);
// Whether a session that ended so was the board's failed upload, which it may be tried again
// after: no "K" in time, "Writing error", no "F", the port failing under it.
bool IsRetryable(TOutcome outcome);

// The image of a run, as the events and the record name it.
struct TImageSummary {
    std::string Name;          // the path as given
    std::uint64_t Size = 0;    // as sent: with the filling of --pad
    std::uint64_t Padding = 0; // bytes of 0xFF that --pad added to its last block
    std::string Sha256;        // of the file as it is, in lower-case hexadecimal
};

// The recipe a run follows, as the events and the record name it.
struct TRecipeSummary {
    std::string Name;
    std::string Fingerprint; // the SHA-256 of its canonical form, lower-case hexadecimal
};

// What one board received when the run writes stamps into its image.
struct TUnitImage {
    std::optional<std::uint64_t> Serial; // with a serial stamp
    std::string Sha256;                  // of the image as it was sent, lower-case hexadecimal
    bool operator==(const TUnitImage&) const = default;
};

// An error of the system or the library: its code (empty where it had none, e.g. out of
// memory) and its text.
struct TSystemError {
    std::error_code Code;
    std::string What;
};

// The error that e is.
TSystemError SystemErrorOf(const std::exception& e);

// One device's session, as the station, the events and the record take it.
struct TSessionResult {
    std::string Port;
    TUploadResult Upload;
    bool Interrupted = false;            // the user stopped it; the upload ended there
    std::optional<TSystemError> Failure; // the unexpected error that ended it
    std::optional<TDecline> Decline;     // why its board was declined
    int Attempt = 1; // the board's attempt in a row at taking the image: 2 for its first retry
    double Seconds = 0;
    std::optional<TImageSummary> Image;     // the run's image; none with --info
    std::optional<TUnitImage> Unit;         // what the board received of a stamped image
    std::optional<TSystemError> RecordLost; // why its flash record line was not written

    TOutcome Outcome() const;
    int ExitStatus() const { return ExitStatusOf(Outcome(), Decline); }
    // What the device told of itself, once its record was read.
    std::optional<TDeviceInfo> Device() const;
};

// What a run came to: its devices counted by how their (last) sessions ended, and its exit
// status.
struct TRunTotals {
    int Confirmed = 0; // the image confirmed, or the record shown (--info)
    int Failed = 0;
    int Declined = 0;
    int ExitStatus = ExitConfirmed; // the worst of the sessions'
    bool operator==(const TRunTotals&) const = default;
};

// How a session counts in its run's totals.
struct TSessionEnd {
    TOutcome Outcome = TOutcome::Confirmed;
    int ExitStatus = ExitConfirmed;
};

inline TSessionEnd EndOf(const TSessionResult& session) {
    return {session.Outcome(), session.ExitStatus()};
}

// The totals of the devices whose (last) sessions ended as ends say; a lost flash record line
// makes the exit status at least ExitRecordMissing. No session at all is a run of status 0.
TRunTotals TotalsOf(const std::vector<TSessionEnd>& ends, bool recordLost);
