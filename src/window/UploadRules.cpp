#include "UploadRules.h"

#include <utility>

namespace {

// Runs a function when the scope is left, on every path.
template <class F> class TFinally {
public:
    explicit TFinally(F f) : FF(std::move(f)) {}
    ~TFinally() { FF(); }
    TFinally(const TFinally&) = delete;
    TFinally& operator=(const TFinally&) = delete;

private:
    F FF;
};

} // namespace

void TUploadRules::Button3Click(TLink& link, const TAskForFile& askForFile,
                                const TShowBusy& showBusy) {
    if (FUploading)
        return;
    const std::optional<std::string> fileName = askForFile();
    if (!fileName)
        return;
    FUploading = true;
    const TFinally done([&] {
        FUploading = false;
        showBusy(false);
    });
    showBusy(true);
    SendFile(link, *fileName);
}

bool TUploadRules::CloseQuery() noexcept {
    if (!FUploading)
        return true;
    FCloseRequested = true;
    return false;
}

bool TUploadRules::TakeDeferredClose() noexcept {
    if (FUploading || !FCloseRequested)
        return false;
    FCloseRequested = false;
    return true;
}

void TUploadRules::Button3Clicked(TErrorBox& errorBox, const std::function<void()>& click,
                                  const std::function<void()>& close) {
    errorBox.Guard(click);
    if (TakeDeferredClose())
        close();
}
