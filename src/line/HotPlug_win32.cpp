// Windows: no port events are watched; the station's rescans find new ports. The wait only
// sleeps, and Wake() ends it.
#include "HotPlug.h"

#include <windows.h>

struct THotPlugWatch::TImpl {
    HANDLE Wake = nullptr; // manual reset: stays set once Wake() is called
};

THotPlugWatch::THotPlugWatch() : FImpl(std::make_unique<TImpl>()) {
    FImpl->Wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

THotPlugWatch::~THotPlugWatch() {
    if (FImpl->Wake != nullptr)
        CloseHandle(FImpl->Wake);
}

bool THotPlugWatch::WaitForChange(std::chrono::milliseconds timeout) {
    if (FImpl->Wake == nullptr)
        Sleep(static_cast<DWORD>(timeout.count()));
    else
        WaitForSingleObject(FImpl->Wake, static_cast<DWORD>(timeout.count()));
    return false;
}

void THotPlugWatch::Wake() noexcept {
    if (FImpl->Wake != nullptr)
        SetEvent(FImpl->Wake);
}
