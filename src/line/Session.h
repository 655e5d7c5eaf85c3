// One device's session on the production line: TryUpload on one port, its steps handed to the
// device's view and the run's events, its end to the events and the flash record. Named ports,
// filters and the station all run their devices through it.
#pragma once

#include "Events.h"
#include "FlashRecord.h"
#include "Outcome.h"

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

// Decides, once a board's record is read, whether it gets the image: why not, or none when it
// does.
using TBoardCheck = std::function<std::optional<TDecline>(const TDeviceRecord&)>;

// Runs the upload on port: opens it, or takes announced (open, its device just announced
// itself, and nothing is opened). check: a board it declines gets no image (TLink::WantsImage),
// and the result says why; every board gets the image when it is empty. A board declined as a
// repeat (TDecline::Repeat) on an announced port is told of to neither the events nor the
// record. stop ends the upload at
// once: the port under way is aborted, the log ends with "Upload interrupted" and the result
// says Interrupted. Reports each step, a refused port operation and the end to sinks. Never
// throws.
TSessionResult RunSession(const std::string& port, std::unique_ptr<TComPort> announced,
                          const TSessionSettings& settings, const TSessionSinks& sinks,
                          const TBoardCheck& check, std::stop_token stop);
