#include "DeviceLog.h"

#include "Messages.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr auto RedrawSpacing = std::chrono::milliseconds(100);

} // namespace

TDeviceLog::TDeviceLog(TOutput& output, int device, std::string prefix, int announceWaitSeconds)
    : FOutput(output), FDevice(device), FPrefix(std::move(prefix)),
      FAnnounceWait(announceWaitSeconds) {
}

void TDeviceLog::Clear() {
    EndCountdown();
    CatchUp();
    FProgressShown = false;
    FOutput.Settle(FDevice);
    // The link clears its log to show the record.
    if (FRecord == TRecord::Due)
        FRecord = TRecord::Holding;
}

void TDeviceLog::Append(const std::string& line) {
    EndCountdown();
    CatchUp();
    FProgressShown = false;
    if (FRecord == TRecord::Holding) {
        FHeld.push_back(line);
        return;
    }
    FOutput.Append(FDevice, FPrefix + line);
    if (FWait == TWait::LineDue) {
        FWait = TWait::Counting;
        FWaitLine = line;
        FWaitStart = TClock::now();
    }
}

void TDeviceLog::PortOpened() noexcept {
    FWait = TWait::LineDue;
}

void TDeviceLog::Announced() noexcept {
    // The line is put back plain by the next line the link writes.
    FWait = TWait::None;
    FRecord = TRecord::Due;
}

void TDeviceLog::RecordRead(const TDeviceRecord& record) noexcept {
    try {
        const std::vector<std::string> lines = RecordLines(record);
        for (std::size_t i = 0; i < lines.size() && i < FHeld.size(); ++i)
            FHeld[i] = lines[i];
        ShowHeld();
    } catch (const std::exception&) {
        // Out of memory for the words: what is held is shown at the end.
    }
}

void TDeviceLog::ShowHeld() {
    FRecord = TRecord::None;
    for (const std::string& line : FHeld)
        FOutput.Append(FDevice, FPrefix + line);
    FHeld.clear();
}

void TDeviceLog::Tick() {
    if (FWait != TWait::Counting || !FOutput.IsTerminal())
        return;
    const double elapsed = std::chrono::duration<double>(TClock::now() - FWaitStart).count();
    // The link's deadline counts whole seconds: the last one may be cut short, never the count.
    const int left = std::max(1, static_cast<int>(std::ceil(FAnnounceWait - elapsed)));
    if (left == FShownSeconds)
        return;
    FOutput.ReplaceLast(FDevice, FPrefix + FWaitLine + " " + std::to_string(left) + " s");
    FShownSeconds = left;
}

void TDeviceLog::EndCountdown() {
    // Any other line ends the countdown: the wait's line has scrolled up, or the wait is over.
    if (FWait == TWait::Counting)
        FWait = TWait::None;
    if (FShownSeconds == 0)
        return;
    FShownSeconds = 0;
    FOutput.ReplaceLast(FDevice, FPrefix + FWaitLine);
}

void TDeviceLog::ImageOpened(std::uint64_t imageSize) noexcept {
    FImageSize = imageSize;
    FStart = TClock::now();
}

void TDeviceLog::Progress(std::uint64_t bytesSent, std::uint64_t imageSize) noexcept {
    FBytesSent = bytesSent;
    FImageSize = imageSize;
}

void TDeviceLog::ReplaceLast(const std::string& line) {
    EndCountdown();
    if (!FOutput.IsTerminal()) {
        FBehind = false;
        FProgressShown = false;
        FOutput.ReplaceLast(FDevice, FPrefix + line);
        return;
    }
    FProgress = line;
    if (!FProgressShown || line != FShownProgress || TClock::now() - FShownAt >= RedrawSpacing)
        ShowProgress();
    else
        FBehind = true;
}

void TDeviceLog::End() {
    ShowHeld();
    EndCountdown();
    CatchUp();
    FProgressShown = false;
    FOutput.Settle(FDevice);
}

void TDeviceLog::ShowProgress() {
    const auto now = TClock::now();
    const double elapsed = std::chrono::duration<double>(now - FStart).count();
    const std::size_t row = FOutput.RowWidth();
    const std::size_t prefix = TextColumns(FPrefix);
    const std::size_t width =
        row == 0 ? std::numeric_limits<std::size_t>::max() : (row > prefix ? row - prefix : 0);
    FOutput.ReplaceLast(
        FDevice, FPrefix + FormatProgress(FProgress, FBytesSent, FImageSize, elapsed, width));
    FShownProgress = FProgress;
    FShownAt = now;
    FBehind = false;
    FProgressShown = true;
}

void TDeviceLog::CatchUp() {
    if (FBehind)
        ShowProgress();
}
