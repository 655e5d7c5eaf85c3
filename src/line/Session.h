// One device's session on the production line: TryUpload on one port, its steps handed to the
// device's view and the run's events, its end to the events and the flash record. Named ports,
// filters and the station all run their devices through it.
#pragma once

#include "Events.h"
#include "FlashRecord.h"
#include "Outcome.h"
#include "UnitImage.h"

#include "link/ComPort.h"
#include "link/Link.h"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

// What every session of a run shares, fixed before the first one starts.
struct TSessionSettings {
    long BitsPerSecond = DefaultBitsPerSecond;
    int WaitSeconds = AnnounceWaitSeconds; // the first wait for "A"
    std::string Image; // the path as given, UTF-8; "" for the handshake and the record only
    bool Pad = false;  // the image's last block is filled up (TLink::PadLastBlock)
    std::optional<TImageSummary> ImageSummary; // for the events and the flash record
    std::string Host;                          // this machine, for the flash record
    std::optional<TRecipeSummary> Recipe;      // the run's recipe, for the flash record
    // The stamps written into each board's image, with its serial number; none: every board
    // gets the file as it is.
    std::shared_ptr<TUnitStamps> Stamps;
};

// Where a session's log and steps go for people: the device's lines on a terminal or in a file.
class TSessionView : public TLinkLog, public TUploadObserver {
public:
    // Called before every read of a reply wait, about once a second while the device is silent.
    virtual void Tick() {}
    // The upload is over: what is shown can be settled.
    virtual void End() {}
};

// A view that shows nothing.
TSessionView& NoSessionView();

// Where a session reports: people's view, the run's events, and the flash record (none when
// null).
struct TSessionSinks {
    TSessionView& View;
    TRunEvents& Events;
    TFlashRecord* Record = nullptr;
};

// What a board check decided once the board's record was read.
struct TBoardVerdict {
    std::optional<TDecline> Decline; // why the board gets no image; none when it gets it
    // The board's attempt at taking the image, where the check knows it better than the session
    // did at its start: a station that finds another board on a line where one failed.
    std::optional<int> Attempt;
};

// Decides, once a board's record is read, whether it gets the image.
using TBoardCheck = std::function<TBoardVerdict(const TDeviceRecord&)>;

// Runs the upload on port: opens it, or takes announced (open, its device just announced
// itself, and nothing is opened). check: a board it declines gets no image (TLink::WantsImage),
// and the result says why; every board gets the image when it is empty. With settings' stamps,
// a board that check takes gets its own image (TLink::StampImage): its serial number, and the
// image's SHA-256 as sent, are in the result, and the ledger hears how its session ended. A board
// declined as a repeat (TDecline::Repeat) on an announced port is told of to neither the events nor
// the record. attempt: the board's attempt in a row at taking the image (1 for a first), unless
// the check says otherwise. stop ends the upload at once: the port under way is aborted, the log
// ends with "Upload interrupted" and the result says Interrupted. Reports each step, a refused
// port operation and the end to sinks. Never throws.
TSessionResult RunSession(const std::string& port, std::unique_ptr<TComPort> announced,
                          const TSessionSettings& settings, const TSessionSinks& sinks,
                          const TBoardCheck& check, int attempt, std::stop_token stop);
