// The log of one device's upload: passes the link's lines on to the output, with the device's
// prefix and, on a terminal, a progress bar, and keeps what the lines tell of the outcome.
#pragma once

#include "Output.h"

#include "link/Link.h"

#include <chrono>
#include <cstdint>
#include <string>

// What an upload's log has shown so far.
struct TLogFacts {
    bool RecordShown = false; // the device information record was shown
    bool Confirmed = false;   // "SUCCESS!"
    bool ConnectionTimeout = false;
    bool WritingError = false;    // the device answered "E"
    bool ImageUnreadable = false; // the image could not be opened
    std::uint64_t FileSize = 0;
    std::uint64_t BytesSent = 0; // 64 for every progress line, as the link counts
};

class TDeviceLog final : public TLinkLog {
public:
    // Lines go to output as device's, each after prefix ("" for a single device).
    TDeviceLog(TOutput& output, int device, std::string prefix);

    // The output keeps every line shown; clearing only ends the line that could be replaced.
    void Clear() override;
    void Append(const std::string& line) override;
    void ReplaceLast(const std::string& line) override;
    // After the upload: shows the last progress if it is behind, and settles the last line.
    void End();

    const TLogFacts& Facts() const noexcept { return FFacts; }

private:
    using TClock = std::chrono::steady_clock;
    void ShowProgress();
    void CatchUp();

    TOutput& FOutput;
    const int FDevice;
    const std::string FPrefix;
    TLogFacts FFacts;
    TClock::time_point FStart; // when the first block went
    // Progress redraws on a terminal are spaced out unless the percentage changes: a fast line
    // sends hundreds of blocks a second.
    std::string FProgress;      // the last progress line the link wrote
    std::string FShownProgress; // the last one drawn
    TClock::time_point FShownAt;
    bool FBehind = false;        // FProgress is newer than what was drawn
    bool FProgressShown = false; // the replaceable line on the output is FShownProgress
};
