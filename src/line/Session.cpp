#include "Session.h"

#include "Listen.h"

#include <chrono>
#include <functional>
#include <vector>

namespace {

// Hands each step of the upload to the device's view and to the run's events. Holding, it keeps
// the events of the steps up to the record until Tell or Forget: a board declined again is told
// of not at all.
class TStepFork final : public TUploadObserver {
public:
    TStepFork(TSessionView& view, TRunEvents& events, const std::string& port, bool holding)
        : FView(view), FEvents(events), FPort(port), FHolding(holding) {}

    void PortOpened() noexcept override {
        FView.PortOpened();
        Step([this] { FEvents.PortOpened(FPort); });
    }
    void Announced() noexcept override {
        FView.Announced();
        Step([this] { FEvents.Announced(FPort); });
    }
    void RecordRead(const TDeviceRecord& record) noexcept override {
        FView.RecordRead(record);
        Step([this, record] { FEvents.Record(FPort, record); });
    }
    void ImageOpened(std::uint64_t imageSize) noexcept override { FView.ImageOpened(imageSize); }
    void Progress(std::uint64_t bytesSent, std::uint64_t imageSize) noexcept override {
        FView.Progress(bytesSent, imageSize);
        FEvents.Progress(FPort, bytesSent, imageSize);
    }

    // The steps held are told, and the next ones as they come.
    void Tell() noexcept {
        FHolding = false;
        for (const auto& step : FHeld)
            step();
        FHeld.clear();
    }
    // The steps held are not told.
    void Forget() noexcept {
        FHolding = false;
        FHeld.clear();
    }

private:
    template <class TStep> void Step(TStep step) noexcept {
        if (!FHolding) {
            step();
            return;
        }
        try {
            FHeld.emplace_back(std::move(step));
        } catch (const std::exception&) {
            step(); // no memory to hold it: told at once
        }
    }

    TSessionView& FView;
    TRunEvents& FEvents;
    const std::string& FPort;
    bool FHolding;
    std::vector<std::function<void()>> FHeld;
};

// The board's own image, made by stamps into image: what it received goes into result, and
// when it gets none, why (its range used up, or a failure of the ledger). False: no image.
bool MakeUnitImage(TUnitStamps& stamps, const TDeviceRecord& record, const std::string& port,
                   std::span<std::uint8_t> image, TSessionResult& result) noexcept {
    try {
        auto made = stamps.Make(record, port, image);
        if (auto* unit = std::get_if<TUnitImage>(&made)) {
            result.Unit = std::move(*unit);
            return true;
        }
        if (auto* decline = std::get_if<TDecline>(&made))
            result.Decline = std::move(*decline);
        else
            result.Failure = std::get<TSystemError>(std::move(made));
    } catch (const std::exception& e) {
        result.Failure = SystemErrorOf(e);
    }
    return false;
}

// The ledger hears how the session of a board that received a serial number ended. A line lost
// here leaves the number looking unconfirmed, which it is taken for anyway: it stays spent.
void TellLedger(TUnitStamps& stamps, const TSessionResult& result) noexcept {
    try {
        stamps.Ended(*result.Unit->Serial, result.Upload.Record.Info.Id, result.Outcome());
    } catch (const std::exception&) {
    }
}

} // namespace

TSessionView& NoSessionView() {
    class TNoView final : public TSessionView {
    public:
        void Clear() override {}
        void Append(const std::string&) override {}
        void ReplaceLast(const std::string&) override {}
    };
    static TNoView none;
    return none;
}

TSessionResult RunSession(const std::string& port, std::unique_ptr<TComPort> announced,
                          const TSessionSettings& settings, const TSessionSinks& sinks,
                          const TBoardCheck& check, int attempt, std::stop_token stop) {
    const auto start = std::chrono::steady_clock::now();
    TSessionResult result;
    result.Port = port;
    result.Attempt = attempt;
    result.Image = settings.ImageSummary;
    const bool wasAnnounced = announced != nullptr;
    try {
        std::unique_ptr<TComPort> comPort =
            wasAnnounced ? std::move(announced) : std::make_unique<TComPort>();
        if (!wasAnnounced) {
            comPort->SetPort(port);
            SetBitRate(*comPort, settings.BitsPerSecond);
        }
        TComPort& open = *comPort;
        // A read or write under way ends at once (Abort is safe from any thread); a stop that
        // comes before the port is open is seen at the first wait, which aborts then.
        const std::stop_callback onStop(stop, [&open] { open.Abort(); });
        // An announced port's steps up to the record come within moments, and are held until
        // the board is checked: one declined again is told of not at all.
        TStepFork steps(sinks.View, sinks.Events, port, wasAnnounced && check != nullptr);
        TLink link;
        link.ComPort = comPort.get();
        link.Log = &sinks.View;
        link.Observer = &steps;
        link.AnnounceWait = settings.WaitSeconds;
        link.Announced = wasAnnounced;
        if (check)
            link.WantsImage = [&check, &result, &steps](const TDeviceRecord& record) {
                const TBoardVerdict verdict = check(record);
                result.Decline = verdict.Decline;
                if (verdict.Attempt)
                    result.Attempt = *verdict.Attempt;
                if (result.Decline && result.Decline->Repeat)
                    steps.Forget();
                else
                    steps.Tell();
                return !result.Decline;
            };
        link.PadLastBlock = settings.Pad;
        if (settings.Stamps)
            link.StampImage = [&](const TDeviceRecord& record, std::span<std::uint8_t> image) {
                return MakeUnitImage(*settings.Stamps, record, port, image, result);
            };
        link.ProcessMessages = [&] {
            if (stop.stop_requested())
                open.Abort();
            sinks.View.Tick();
        };
        result.Upload = TryUpload(link, settings.Image);
        steps.Tell(); // an upload that ended before its board was checked
        sinks.View.End();
        // A stop that came as the upload ended on its own leaves it as it ended.
        result.Interrupted = stop.stop_requested() && result.Upload.PortError &&
                             result.Upload.PortError->Kind() == TPortErrorKind::Aborted;
        if (result.Interrupted)
            sinks.View.Append("Upload interrupted");
        else if (result.Upload.PortError)
            sinks.Events.PortError(port, *result.Upload.PortError,
                                   DescribePortError(*result.Upload.PortError, port));
    } catch (const std::exception& e) {
        result.Failure = SystemErrorOf(e);
        sinks.View.End();
    }
    result.Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result.Decline && result.Decline->Repeat)
        return result;
    if (result.Unit && result.Unit->Serial)
        TellLedger(*settings.Stamps, result);
    if (sinks.Record != nullptr) {
        try {
            TFlashRecordEntry entry =
                FlashRecordEntryOf(result, settings.Host, std::chrono::system_clock::now());
            entry.Recipe = settings.Recipe;
            sinks.Record->Append(entry);
        } catch (const std::system_error& e) {
            result.RecordLost = SystemErrorOf(e);
        }
    }
    sinks.Events.Outcome(result);
    return result;
}
