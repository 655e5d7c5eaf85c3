// The log of one device's upload: passes the link's lines on to the output, with the device's
// prefix and, on a terminal, a countdown on the wait for the bootloader and a progress bar drawn
// from the numbers the upload reports. The record is shown from the record itself, so that a
// field the board did not send reads "not sent" rather than the 00 of the window's log.
#pragma once

#include "Output.h"

#include "line/Session.h"
#include "link/Link.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class TDeviceLog final : public TSessionView {
public:
    // Lines go to output as device's, each after prefix ("" for a single device); the wait for
    // the bootloader lasts announceWaitSeconds.
    TDeviceLog(TOutput& output, int device, std::string prefix,
               int announceWaitSeconds = AnnounceWaitSeconds);

    // The output keeps every line shown; clearing only ends the line that could be replaced.
    void Clear() override;
    void Append(const std::string& line) override;
    // The link replaces only its progress line; on a terminal it gets a bar.
    void ReplaceLast(const std::string& line) override;
    // After the upload: shows the last progress if it is behind, and settles the last line.
    void End() override;

    // On a terminal, while the link waits for the bootloader, shows the seconds left on the
    // wait's line ("Waiting for bootloader... 4 s"); the line is written plain again when the
    // wait ends. Call it from the link's event hand-over, which the wait calls every second.
    void Tick() override;

    // The wait for the bootloader's announcement starts with the line the link writes next.
    void PortOpened() noexcept override;
    // The wait is over: the count stops, and the next line puts the wait's line back plain.
    // The record's lines come next, after a clear: they are held until the record itself.
    void Announced() noexcept override;
    void RecordRead(const TDeviceRecord& record) noexcept override;
    void ImageOpened(std::uint64_t imageSize) noexcept override;
    void Progress(std::uint64_t bytesSent, std::uint64_t imageSize) noexcept override;

private:
    using TClock = std::chrono::steady_clock;
    enum class TWait { None, LineDue, Counting };
    void ShowProgress();
    void CatchUp();
    // Puts the wait's line back as the link wrote it, if a countdown is shown on it.
    void EndCountdown();
    // Shows the lines held for the record as they are.
    void ShowHeld();

    TOutput& FOutput;
    const int FDevice;
    const std::string FPrefix;
    const int FAnnounceWait;
    TWait FWait = TWait::None;
    std::string FWaitLine; // the wait's line, as the link wrote it
    TClock::time_point FWaitStart;
    int FShownSeconds = 0; // the count on the wait's line; 0: none shown
    std::uint64_t FImageSize = 0;
    std::uint64_t FBytesSent = 0;
    TClock::time_point FStart; // when the image was opened, just before its first block
    // Progress redraws on a terminal are spaced out unless the percentage changes: a fast line
    // sends hundreds of blocks a second.
    std::string FProgress;      // the last progress line the link wrote
    std::string FShownProgress; // the last one drawn
    TClock::time_point FShownAt;
    bool FBehind = false;        // FProgress is newer than what was drawn
    bool FProgressShown = false; // the replaceable line on the output is FShownProgress
    enum class TRecord { None, Due, Holding };
    TRecord FRecord = TRecord::None;
    std::vector<std::string> FHeld; // the link's lines of the record, until the record comes
};
