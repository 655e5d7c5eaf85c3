#include "Run.h"

#include "Messages.h"
#include "Platform.h"
#include "RecipeCommands.h"
#include "RunPrinter.h"
#include "StationPrinter.h"

#include "line/OneShot.h"
#include "line/Station.h"

#include <fstream>

namespace {

// What is wrong with the run's stamps in its image, placed where they were given: "kivo-flash:
// --stamp TEXT: ..." or "kivo-flash: r.json: stamps[1]: ...".
std::string StampsProblemMessage(const TFlashOptions& options, const TStampProblem& problem) {
    const bool recipe = options.Recipe.has_value();
    const auto nameOf = [&](std::size_t i) {
        if (recipe)
            return "stamps[" + std::to_string(i) + "]";
        return "--stamp " + (i < options.StampTexts.size() ? options.StampTexts[i]
                                                           : StampText(options.Stamps.at(i)));
    };
    const std::string place = problem.What == TStampProblem::SerialsUnused
                                  ? (recipe ? "serials" : "--serials")
                                  : nameOf(problem.Index);
    return std::string(Program) + ": " + (recipe ? Utf8Text(options.Recipe->File) + ": " : "") +
           place + ": " + StampProblemText(problem, nameOf);
}

} // namespace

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
    if (!FOptions.Info) {
        // The same check as the upload's own, before any port is touched; the upload opens the
        // image again for itself.
        const TImageFile image = OpenImage(Utf8Path(FOptions.Image));
        if (!image.IsOpen()) {
            FOutput.Message(std::string(Program) + ": cannot read the image \"" + FOptions.Image +
                            "\": " + image.Problem);
            return static_cast<int>(ExitUsage);
        }
        // An upload that cannot put the whole image into the device is refused: scripts and
        // stations take a confirmed device for a flashed one.
        if (const std::string problem = ImageSizeProblem(FOptions.Image, image.Size, FOptions.Pad);
            !problem.empty()) {
            FOutput.Message(problem);
            return static_cast<int>(ExitUsage);
        }
        if (FOptions.Pad)
            if (const std::string note = ImagePaddingNote(FOptions.Image, image.Size);
                !note.empty())
                FOutput.Message(note);
        try {
            const std::uint64_t sent = FOptions.Pad ? PaddedSize(image.Size) : image.Size;
            FSettings.ImageSummary = TImageSummary{FOptions.Image, sent, sent - image.Size,
                                                   Sha256OfFile(Utf8Path(FOptions.Image))};
        } catch (const std::system_error& e) {
            FOutput.Message(std::string(Program) + ": cannot read the image \"" + FOptions.Image +
                            "\": " + e.code().message());
            return static_cast<int>(ExitUsage);
        }
        // The recipe's image was checked a moment ago; this is the hash the run goes by.
        if (FOptions.Recipe &&
            FSettings.ImageSummary->Sha256 != FOptions.Recipe->Checked.Recipe.ImageSha256) {
            TRecipeProblem problem;
            problem.What = TRecipeProblem::ImageDiffers;
            problem.File = FOptions.Image;
            problem.Sha256Expected = FOptions.Recipe->Checked.Recipe.ImageSha256;
            problem.Sha256Actual = FSettings.ImageSummary->Sha256;
            FOutput.Message(RecipeProblemMessage(Utf8Text(FOptions.Recipe->File), problem));
            return static_cast<int>(ExitUsage);
        }
        if (const auto problem =
                StampsProblem(FOptions.Stamps, FOptions.Serials, FSettings.ImageSummary->Size)) {
            FOutput.Message(StampsProblemMessage(FOptions, *problem));
            return static_cast<int>(ExitUsage);
        }
    }
    return std::nullopt;
}

int TFlashRun::Run() {
    if (!FOptions.WriteRecipe.empty())
        return WriteRecipe();
    if (FOptions.Check) {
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
    if (const std::optional<int> refused = Prepare())
        return *refused;
    if (FOptions.Recipe)
        FOutput.Message(std::string(Program) + ": recipe \"" +
                        FOptions.Recipe->Checked.Recipe.Name + "\", fingerprint " +
                        ShortFingerprint(FOptions.Recipe->Checked.Fingerprint));
    if (FSettings.Stamps && FOptions.Serials) {
        const TLedgerState ledger = *FSettings.Stamps->LedgerState();
        const std::string start = std::string(Program) + ": serial numbers " +
                                  SerialRangeText(*FOptions.Serials) + " (" +
                                  FOptions.LedgerFile + ")";
        // Said at once: only boards that have a number already get the image now.
        if (const auto next = NextSerial(ledger, *FOptions.Serials))
            FOutput.Message(start + ": next " + std::to_string(*next));
        else
            FOutput.Message(start + ": every one is given: a board without one is declined");
    }
    return FOptions.Station ? RunStation() : RunOneShot();
}

int TFlashRun::WriteRecipe() {
    if (const std::optional<int> refused = PrepareImage())
        return *refused;
    const std::string& name = FOptions.WriteRecipe;
    const std::filesystem::path path = Utf8Path(name);
    const std::string start = std::string(Program) + ": the recipe \"" + name + "\" ";
    // A recipe is a set-up that somebody locked: it is never written over.
    std::error_code ec;
    if (std::filesystem::exists(path, ec) || ec) {
        FOutput.Message(start + (ec ? "cannot be looked for: " + ec.message()
                                    : "exists already: remove it first, or name another"));
        return ExitUsage;
    }
    const TRecipe recipe = RecipeOfOptions(FOptions, FSettings.ImageSummary->Sha256, path);
    {
        std::ofstream file(path, std::ios::binary);
        file << RecipeText(recipe);
        file.close();
        if (!file) {
            std::filesystem::remove(path, ec);
            FOutput.Message(start + "cannot be written");
            return ExitUsage;
        }
    }
    // Read back as a run would read it: what was written is what runs.
    auto read = ReadRecipe(path);
    if (const auto* problem = std::get_if<TRecipeProblem>(&read)) {
        FOutput.Message(RecipeProblemMessage(name, *problem));
        std::filesystem::remove(path, ec);
        return ExitUsage;
    }
    TFlashOptions written = FOptions;
    written.Recipe = std::get<TRecipeFile>(std::move(read));
    FOutput.Message(start + "is written; it runs with kivo-flash --recipe " + name);
    for (const std::string& line : RunPlanLines(written, *FSettings.ImageSummary))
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
    return start;
}

} // namespace

int TFlashRun::RunOneShot() {
    TOneShotOptions options;
    options.Choices = FOptions.Choices;
    options.All = FOptions.All;
    options.WaitSeconds = FOptions.WaitSeconds;
    options.Start = StartOf(FOptions, FSettings);
    if (!FOptions.Criteria.Empty())
        options.Check = [criteria = FOptions.Criteria](const TDeviceRecord& record) {
            return DeclineByCriteria(criteria, record.Info);
        };
    TRunPrinter printer(FOutput, FOptions.Ports, FOptions.Info, FOptions.WaitSeconds);
    TOneShotRun run(std::move(options),
                    LineParts(FOptions.Choices, FSettings, FEvents, FRecord.get()), printer,
                    FEvents, FStop.get_token());
    return run.Run();
}

int TFlashRun::RunStation() {
    TStationOptions options;
    options.Reflash = FOptions.Reflash;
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
