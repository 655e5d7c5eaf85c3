// A station for people: a line for each device's session, its notes and port errors as messages,
// and on a terminal a live tally at the bottom, which gives way to the final one at the end.
#pragma once

#include "Output.h"

#include "line/Station.h"

#include <atomic>
#include <string>

class TStationPrinter final : public TStationEvents {
public:
    explicit TStationPrinter(TOutput& output) : FOutput(output) {}

    void PortNote(const TPortNote& note) override;
    void PortWaiting(const std::string& port, const EComPort& error) override;
    void SessionEnded(const TSessionResult& session) override;
    void Changed(const TStationTally& tally) override;
    void Stopping(int uploading) override;
    void Aborting(int uploading) override;
    void Stopped(const TStationTally& tally) override;

private:
    TOutput& FOutput;
    std::atomic<bool> FSerialsUsedUpTold{false};
};

// A station's line for one session: port, device, how it ended, seconds and the serial number
// its image was given; or why its board was declined.
std::string StationLine(const TSessionResult& session);
// The live tally: "Station: 2 ports, 1 uploading; 2 flashed, 1 failed (Ctrl-C stops)", and the
// boards declined as not the image's where there are any (", 1 declined").
std::string TallyText(const TStationTally& tally);
