// How a device's session on the production line ended, from the link's typed result up to the
// events, the flash record and the exit status: one result type, one name and one exit status
// for each way it can end.
#pragma once

#include "link/Link.h"

#include <cstdint>
#include <optional>
#include <string>

// The program's exit statuses; with several devices, the worst (highest) of theirs.
enum TExitStatus : int {
    ExitConfirmed = 0,     // the device confirmed ("SUCCESS!"), or showed its record (--info)
    ExitFailed = 1,        // no answer, "Writing error", no confirmation
    ExitUsage = 2,         // a usage error, or an image that cannot be read
    ExitPortError = 3,     // the port cannot be opened, or fails during the upload
    ExitRecordMissing = 4, // a line of the flash record could not be written
    ExitInterrupted = 130, // Ctrl-C, or a request to end
};

// How a session ended.
enum class TOutcome {
    Confirmed,       // the device took the whole image and said so
    RecordOnly,      // no image was named: the record was shown
    Declined,        // flashed earlier in the run: left as it is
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
// The exit status a session that ended so gives the program.
int ExitStatusOf(TOutcome outcome);
// The outcome of an upload that ended as end says.
TOutcome OutcomeOf(TUploadEnd end);

// The image of a run, as the events and the record name it.
struct TImageSummary {
    std::string Name;          // the path as given
    std::uint64_t Size = 0;    // as sent: with the filling of --pad
    std::uint64_t Padding = 0; // bytes of 0xFF that --pad added to its last block
    std::string Sha256;        // of the file as it is, in lower-case hexadecimal
};

// One device's session, as the station, the events and the record take it.
struct TSessionResult {
    std::string Port;
    TUploadResult Upload;
    bool Interrupted = false; // the user stopped it; the upload ended there
    std::string Failure;      // what unexpected error ended it, "" when none did
    double Seconds = 0;
    std::optional<TImageSummary> Image; // the run's image; none with --info
    std::string RecordLost;             // why its flash record line was not written, or ""

    TOutcome Outcome() const;
    int ExitStatus() const { return ExitStatusOf(Outcome()); }
    // What the device told of itself, once its record was read.
    std::optional<TDeviceInfo> Device() const;
};
