#include "Session.h"

#include "Flash.h"
#include "Listen.h"

#include <chrono>

namespace {

// Thrown from the link's event hand-over to abandon an upload that the user interrupted.
struct TInterrupted {};

} // namespace

// Hands each step of the upload to the device's log and to the run's events, and keeps the
// record for the result.
class TDeviceSession::TObserver final : public TUploadObserver {
public:
    TObserver(TDeviceLog& log, TRunEvents& events, const std::string& port)
        : FLog(log), FEvents(events), FPort(port) {}

    void PortOpened() noexcept override {
        FLog.PortOpened();
        FEvents.PortOpened(FPort);
    }
    void Announced() noexcept override {
        FLog.Announced();
        FEvents.Announced(FPort);
    }
    void RecordRead(const TDeviceRecord& record) noexcept override {
        FLog.RecordRead(record);
        FEvents.Record(FPort, record);
        Device = record.Info;
    }
    void ImageOpened(std::uint64_t imageSize) noexcept override { FLog.ImageOpened(imageSize); }
    void Progress(std::uint64_t bytesSent, std::uint64_t imageSize) noexcept override {
        FLog.Progress(bytesSent, imageSize);
        FEvents.Progress(FPort, bytesSent, imageSize);
    }

    std::optional<TDeviceInfo> Device;

private:
    TDeviceLog& FLog;
    TRunEvents& FEvents;
    const std::string& FPort;
};

TDeviceResult ResultOf(const TUploadResult& upload) {
    TDeviceResult result;
    result.Status = ExitFailed;
    result.End = upload.End;
    result.Outcome = UploadEndName(upload.End);
    switch (upload.End) {
    case TUploadEnd::Confirmed:
        result.Status = ExitConfirmed;
        result.Text = "SUCCESS";
        break;
    case TUploadEnd::RecordOnly:
        result.Status = ExitConfirmed;
        result.Text = "record shown";
        break;
    case TUploadEnd::ImageUnreadable:
        result.Status = ExitUsage;
        result.Text = "image unreadable";
        break;
    case TUploadEnd::WritingError:
        result.Text = "writing error";
        break;
    case TUploadEnd::NoAnnouncement:
    case TUploadEnd::NoReady:
        result.Text = "connection timeout";
        break;
    case TUploadEnd::NoConfirmation:
        result.Text = "no confirmation";
        break;
    case TUploadEnd::Declined:
        // Not flashed again: it was confirmed earlier in the run.
        result.Status = ExitConfirmed;
        result.Text = "flashed already";
        break;
    }
    return result;
}

TDeviceSession::TDeviceSession(TRunShared& run, std::string port, int row, std::string prefix)
    : FRun(run), FPort(std::move(port)),
      FLog(*run.Output, row, std::move(prefix), run.WaitSeconds) {
}

void TDeviceSession::Abort() noexcept {
    std::lock_guard lock(FPortMutex);
    if (FOpenPort != nullptr)
        FOpenPort->Abort();
}

TDeviceResult TDeviceSession::Run(std::unique_ptr<TComPort> announced,
                                  std::function<bool(const TDeviceRecord&)> wantsImage,
                                  const std::atomic<bool>& stop) {
    TObserver observer(FLog, *FRun.Events, FPort);
    const auto start = std::chrono::steady_clock::now();
    TDeviceResult result = Upload(std::move(announced), std::move(wantsImage), stop, observer);
    FLog.End();
    result.BytesSent = FLog.BytesSent();
    result.Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.Device = observer.Device;
    FRun.Events->Outcome(FPort, {result.Outcome, result.Status, result.BytesSent, result.Seconds,
                                 FRun.ImageSummary});
    Remember(result);
    return result;
}

TDeviceResult TDeviceSession::Upload(std::unique_ptr<TComPort> announced,
                                     std::function<bool(const TDeviceRecord&)> wantsImage,
                                     const std::atomic<bool>& stop, TObserver& observer) {
    TOutput& output = *FRun.Output;
    const bool wasAnnounced = announced != nullptr;
    std::unique_ptr<TComPort> port =
        wasAnnounced ? std::move(announced) : std::make_unique<TComPort>();
    {
        std::lock_guard lock(FPortMutex);
        FOpenPort = port.get();
    }
    // The port goes before the session ends, and Abort must not reach it then.
    struct TForget {
        TDeviceSession& Session;
        ~TForget() {
            std::lock_guard lock(Session.FPortMutex);
            Session.FOpenPort = nullptr;
        }
    } forget{*this};

    TLink link;
    link.ComPort = port.get();
    link.Log = &FLog;
    link.Observer = &observer;
    link.AnnounceWait = FRun.WaitSeconds;
    link.Announced = wasAnnounced;
    link.WantsImage = std::move(wantsImage);
    link.PadLastBlock = FRun.Pad;
    link.ProcessMessages = [this, &stop] {
        if (stop)
            throw TInterrupted{};
        FLog.Tick();
    };

    TDeviceResult result;
    bool interrupted = false;
    try {
        if (!wasAnnounced) {
            port->SetPort(FPort);
            SetBitRate(*port, FRun.BitsPerSecond);
        }
        if (stop)
            throw TInterrupted{};
        result = ResultOf(SendFile(link, FRun.Image));
    } catch (const TInterrupted&) {
        interrupted = true;
    } catch (const EComPort& e) {
        // Abort() makes the read or write under way fail: that is the interruption.
        interrupted = stop;
        if (!interrupted) {
            FLog.End();
            const TPortErrorText text = DescribePortError(e, FPort);
            output.Message(PortErrorMessage(FPort, text));
            FRun.Events->PortError(FPort, e, text);
            result.Status = ExitPortError;
            result.Text = "port error";
            result.Outcome = "port-error";
        }
    } catch (const std::exception& e) {
        FLog.End();
        output.Message("kivo-flash: " + FPort + ": " + e.what());
        result.Status = ExitFailed;
        result.Text = "failed";
        result.Outcome = "failed";
    }
    if (interrupted) {
        FLog.Append("Upload interrupted");
        result.Status = ExitInterrupted;
        result.Text = "interrupted";
        result.Outcome = "interrupted";
    }
    return result;
}

void TDeviceSession::Remember(const TDeviceResult& result) {
    if (FRun.Record == nullptr)
        return;
    TFlashRecordEntry entry;
    entry.Time = std::chrono::system_clock::now();
    entry.Host = FRun.Host;
    entry.Port = FPort;
    entry.Device = result.Device;
    entry.Image = FRun.ImageSummary;
    entry.Outcome = result.Outcome;
    entry.ExitStatus = result.Status;
    entry.BytesSent = result.BytesSent;
    entry.Seconds = result.Seconds;
    try {
        FRun.Record->Append(entry);
    } catch (const std::system_error& e) {
        FRun.RecordFailed = true;
        FRun.Output->Message("kivo-flash: " + FPort +
                             ": the flash record lost this session: " + e.what());
    }
}
