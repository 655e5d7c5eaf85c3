#include "Run.h"

#include "ImageCheck.h"
#include "Messages.h"
#include "Platform.h"
#include "RecipeCommands.h"
#include "RunPrinter.h"
#include "StationPrinter.h"

#include "line/OneShot.h"
#include "line/Station.h"

TFlashRun::TFlashRun(TFlashOptions options, TOutput& output, TRunEvents& events,
                     TRecordLines* recordLines)
    : FOptions(std::move(options)), FOutput(output), FEvents(events), FRecordLines(recordLines) {
    FSettings.BitsPerSecond = FOptions.BitsPerSecond;
    FSettings.WaitSeconds = FOptions.WaitSeconds;
    FSettings.Image = FOptions.Info ? std::string() : FOptions.Image;
    FSettings.Pad = FOptions.Pad;
    if (FOptions.Recipe)
        FSettings.Recipe = TRecipeSummary{FOptions.Recipe->Checked.Recipe.Name,
                                          FOptions.Recipe->Checked.Fingerprint};
}

TFlashRun::~TFlashRun() = default;

void TFlashRun::RequestStop() noexcept {
    // A station takes two: stop listening, then abort; any other run stops at once.
    if (++FStopRequests == 1)
        FStop.request_stop();
    else
        FAbort.request_stop();
}

std::optional<int> TFlashRun::Prepare() {
    if (const std::optional<int> refused = PrepareImage())
        return refused;
    if (!FOptions.RecordFile.empty()) {
        // Refused before any port is touched: a run whose record cannot be kept is not started.
        try {
            FRecord = std::make_unique<TFlashRecord>(Utf8Path(FOptions.RecordFile));
        } catch (const std::system_error& e) {
            FOutput.Message(std::string(Program) + ": cannot append to the flash record \"" +
                            FOptions.RecordFile + "\": " + e.code().message());
            return static_cast<int>(ExitUsage);
        }
    } else if (FRecordLines != nullptr) {
        FRecord = std::make_unique<TFlashRecord>(*FRecordLines);
    }
    FSettings.Host = HostName();
    if (!FOptions.Stamps.empty()) {
        std::unique_ptr<TLedger> ledger;
        if (FOptions.Serials) {
            // Read whole and checked before any port is touched: a ledger that cannot be
            // trusted gives no number.
            auto opened = TLedger::Open(Utf8Path(FOptions.LedgerFile));
            if (const auto* problem = std::get_if<TLedgerProblem>(&opened)) {
                FOutput.Message(std::string(Program) + ": " +
                                LedgerProblemText(FOptions.LedgerFile, *problem));
                return static_cast<int>(ExitUsage);
            }
            ledger = std::get<std::unique_ptr<TLedger>>(std::move(opened));
        }
        FSettings.Stamps =
            std::make_shared<TUnitStamps>(FOptions.Stamps, FOptions.Serials, std::move(ledger),
                                          FOptions.LedgerFile, FSettings.Host);
    }
    return std::nullopt;
}

std::optional<int> TFlashRun::PrepareImage() {
    if (FOptions.Info)
        return std::nullopt;
    TImageCheck image = CheckImage(FOptions);
    for (const std::string& message : image.Messages)
        FOutput.Message(message);
    if (!image.Summary)
        return static_cast<int>(ExitUsage);
    FSettings.ImageSummary = std::move(image.Summary);
    return std::nullopt;
}

int TFlashRun::Run() {
    if (!FOptions.WriteRecipe.empty())
        return RunWriteRecipe();
    if (FOptions.Check)
        return RunCheck();
    if (const std::optional<int> refused = Prepare())
        return *refused;
    if (FOptions.Recipe)
        FOutput.Message(std::string(Program) + ": recipe \"" +
                        FOptions.Recipe->Checked.Recipe.Name + "\", fingerprint " +
                        ShortFingerprint(FOptions.Recipe->Checked.Fingerprint));
    if (FSettings.Stamps && FOptions.Serials) {
        const TLedgerState ledger = *FSettings.Stamps->LedgerState();
        const std::string start = std::string(Program) + ": serial numbers " +
                                  SerialRangeText(*FOptions.Serials) + " (" + FOptions.LedgerFile +
                                  ")";
        // Said at once: only boards that have a number already get the image now.
        if (const auto next = NextSerial(ledger, *FOptions.Serials))
            FOutput.Message(start + ": next " + std::to_string(*next));
        else
            FOutput.Message(start + ": every one is given: a board without one is declined");
    }
    return FOptions.Station ? RunStation() : RunOneShot();
}

int TFlashRun::RunCheck() {
    if (const std::optional<int> refused = PrepareImage())
        return *refused;
    std::optional<TLedgerState> ledger;
    if (FOptions.Serials) {
        // Read as it is, neither created nor locked: a check changes nothing.
        auto read = TLedger::Read(Utf8Path(FOptions.LedgerFile));
        if (const auto* problem = std::get_if<TLedgerProblem>(&read)) {
            FOutput.Message(std::string(Program) + ": " +
                            LedgerProblemText(FOptions.LedgerFile, *problem));
            return ExitUsage;
        }
        ledger = std::get<TLedgerState>(std::move(read));
    }
    for (const std::string& line : RunPlanLines(FOptions, *FSettings.ImageSummary, ledger))
        FOutput.Print(line);
    return ExitConfirmed;
}

int TFlashRun::RunWriteRecipe() {
    if (const std::optional<int> refused = PrepareImage())
        return *refused;
    const std::string& name = FOptions.WriteRecipe;
    const std::filesystem::path path = Utf8Path(name);
    auto written =
        WriteRecipe(path, RecipeOfOptions(FOptions, FSettings.ImageSummary->Sha256, path));
    if (const auto* problem = std::get_if<TRecipeWriteProblem>(&written)) {
        FOutput.Message(RecipeWriteProblemMessage(name, *problem));
        return ExitUsage;
    }
    TFlashOptions shown = FOptions;
    shown.Recipe = std::get<TRecipeFile>(std::move(written));
    FOutput.Message(std::string(Program) + ": the recipe \"" + name +
                    "\" is written; it runs with kivo-flash --recipe " + name);
    for (const std::string& line : RunPlanLines(shown, *FSettings.ImageSummary))
        FOutput.Print(line);
    return ExitConfirmed;
}

namespace {

TRunStart StartOf(const TFlashOptions& options, const TSessionSettings& settings) {
    TRunStart start;
    start.Mode = options.Station ? TRunStart::Station : TRunStart::OneShot;
    start.Ports = options.Ports;
    start.BitsPerSecond = options.BitsPerSecond;
    start.WaitSeconds = options.WaitSeconds;
    start.Image = settings.ImageSummary;
    start.Host = settings.Host;
    start.Recipe = settings.Recipe;
    start.Serials = options.Serials;
    return start;
}

} // namespace

int TFlashRun::RunOneShot() {
    TOneShotOptions options;
    options.Choices = FOptions.Choices;
    options.All = FOptions.All;
    options.WaitSeconds = FOptions.WaitSeconds;
    options.Retries = FOptions.Retries.value_or(options.Retries);
    options.Start = StartOf(FOptions, FSettings);
    if (!FOptions.Criteria.Empty())
        options.Check = [criteria = FOptions.Criteria](const TDeviceRecord& record) {
            TBoardVerdict verdict;
            verdict.Decline = DeclineByCriteria(criteria, record);
            return verdict;
        };
    TRunPrinter printer(FOutput, FOptions.Ports, FOptions.Info, FOptions.WaitSeconds);
    TOneShotRun run(std::move(options),
                    LineParts(FOptions.Choices, FSettings, FEvents, FRecord.get()), printer,
                    FEvents, FStop.get_token());
    return run.Run();
}

int TFlashRun::RunStation() {
    TStationOptions options;
    options.Rules.Reflash = FOptions.Reflash;
    options.Rules.Retries = FOptions.Retries.value_or(options.Rules.Retries);
    options.Start = StartOf(FOptions, FSettings);
    options.Criteria = FOptions.Criteria;
    TStationPrinter printer(FOutput);
    TStation station(std::move(options),
                     LineParts(FOptions.Choices, FSettings, FEvents, FRecord.get()), printer,
                     FEvents, FStop.get_token(), FAbort.get_token());
    FOutput.Message(std::string(Program) + ": station on " + JoinNames(FOptions.Ports) +
                    ": flashing every device that announces itself; Ctrl-C stops");
    return station.Run();
}
