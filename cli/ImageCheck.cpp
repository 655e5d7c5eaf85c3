#include "ImageCheck.h"

#include "Messages.h"

#include "line/Sha256.h"
#include "link/Link.h"

#include <system_error>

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

TImageCheck CheckImage(const TFlashOptions& options) {
    TImageCheck check;
    const auto refuse = [&](const std::string& problem) {
        check.Messages.push_back(std::string(Program) + ": cannot read the image \"" +
                                 options.Image + "\": " + problem);
        return check;
    };
    // The same check as the upload's own.
    const TImageFile image = OpenImage(Utf8Path(options.Image));
    if (!image.IsOpen())
        return refuse(image.Problem);
    // An upload that cannot put the whole image into the device is refused: scripts and stations
    // take a confirmed device for a flashed one.
    if (std::string problem = ImageSizeProblem(options.Image, image.Size, options.Pad);
        !problem.empty()) {
        check.Messages.push_back(std::move(problem));
        return check;
    }
    if (options.Pad)
        if (std::string note = ImagePaddingNote(options.Image, image.Size); !note.empty())
            check.Messages.push_back(std::move(note));
    std::string sha256;
    if (options.Recipe) {
        sha256 = options.Recipe->Checked.Recipe.ImageSha256;
    } else {
        try {
            sha256 = Sha256OfFile(Utf8Path(options.Image));
        } catch (const std::system_error& e) {
            return refuse(e.code().message());
        }
    }
    const std::uint64_t sent = options.Pad ? PaddedSize(image.Size) : image.Size;
    if (const auto problem = StampsProblem(options.Stamps, options.Serials, sent)) {
        check.Messages.push_back(StampsProblemMessage(options, *problem));
        return check;
    }
    check.Summary = TImageSummary{options.Image, sent, sent - image.Size, std::move(sha256)};
    return check;
}
