#include "DeviceLog.h"

#include "link/Protocol.h"

#include <charconv>

namespace {

// The link's own texts that tell how the upload goes.
constexpr std::string_view RecordFirstLine = "ID: ";
constexpr std::string_view Success = "SUCCESS!";
constexpr std::string_view Timeout = "Connection timeout";
constexpr std::string_view WritingError = "Writing error";
constexpr std::string_view CannotOpenFile = "Cannot open file ";
constexpr std::string_view FileSize = "File size: ";
constexpr std::string_view TransferStart = "Bytes written: 0";
constexpr std::string_view Progress = "Completed: ";

constexpr auto RedrawSpacing = std::chrono::milliseconds(100);

bool StartsWith(const std::string& text, std::string_view start) {
    return text.compare(0, start.size(), start) == 0;
}

} // namespace

TDeviceLog::TDeviceLog(TOutput& output, int device, std::string prefix)
    : FOutput(output), FDevice(device), FPrefix(std::move(prefix)) {
}

void TDeviceLog::Clear() {
    CatchUp();
    FProgressShown = false;
    FOutput.Settle(FDevice);
}

void TDeviceLog::Append(const std::string& line) {
    CatchUp();
    FProgressShown = false;
    if (StartsWith(line, RecordFirstLine))
        FFacts.RecordShown = true;
    else if (line == Success)
        FFacts.Confirmed = true;
    else if (line == Timeout)
        FFacts.ConnectionTimeout = true;
    else if (line == WritingError)
        FFacts.WritingError = true;
    else if (StartsWith(line, CannotOpenFile))
        FFacts.ImageUnreadable = true;
    else if (StartsWith(line, FileSize))
        std::from_chars(line.data() + FileSize.size(), line.data() + line.size(), FFacts.FileSize);
    else if (line == TransferStart)
        FStart = TClock::now();
    FOutput.Append(FDevice, FPrefix + line);
}

void TDeviceLog::ReplaceLast(const std::string& line) {
    const bool progress = StartsWith(line, Progress);
    if (progress)
        FFacts.BytesSent += Protocol::BlockSize;
    if (!progress || !FOutput.IsTerminal()) {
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
    CatchUp();
    FProgressShown = false;
    FOutput.Settle(FDevice);
}

void TDeviceLog::ShowProgress() {
    const auto now = TClock::now();
    const double elapsed = std::chrono::duration<double>(now - FStart).count();
    FOutput.ReplaceLast(
        FDevice, FPrefix + FormatProgress(FProgress, FFacts.BytesSent, FFacts.FileSize, elapsed));
    FShownProgress = FProgress;
    FShownAt = now;
    FBehind = false;
    FProgressShown = true;
}

void TDeviceLog::CatchUp() {
    if (FBehind)
        ShowProgress();
}
