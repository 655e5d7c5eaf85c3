// A one-shot run for people: each device's log (prefixed by its port when there are several),
// the notes on ports left aside, why nothing was flashed, and at the end the summary of several
// devices or why the one failed.
#pragma once

#include "DeviceLog.h"
#include "Output.h"

#include "line/OneShot.h"

#include <memory>
#include <string>
#include <vector>

class TRunPrinter final : public TOneShotEvents {
public:
    // portsGiven: the --port values as given; info: the record only; waitSeconds: --wait.
    TRunPrinter(TOutput& output, std::vector<std::string> portsGiven, bool info, int waitSeconds);

    void PortNote(const TPortNote& note) override;
    void Listening(const std::vector<std::string>& ports, int waitSeconds) override;
    std::vector<TSessionView*> Flashing(const std::vector<std::string>& ports,
                                        bool announced) override;
    void Retrying(const TSessionResult& failed, int attempt, int attempts) override;
    void Finished(const TOneShotEnd& end) override;

private:
    void SessionsEnded(const TOneShotEnd& end);

    TOutput& FOutput;
    const std::vector<std::string> FPortsGiven;
    const bool FInfo;
    const int FWaitSeconds;
    std::vector<std::unique_ptr<TDeviceLog>> FLogs;
};
