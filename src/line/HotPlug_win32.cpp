// Ports plugged in and pulled out, from Windows' device notifications for the COM port interface
// (WM_DEVICECHANGE with DBT_DEVTYP_DEVICEINTERFACE), which a message-only window receives on a
// thread of its own. Where they cannot be registered, the station's rescans alone find ports.
#include "HotPlug.h"

#include <windows.h>

#include <dbt.h>

#include <future>
#include <thread>

namespace {

// GUID_DEVINTERFACE_COMPORT (ntddser.h): the interface of every COM port, a USB adapter's too.
constexpr GUID ComPortInterface = {
    0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};

constexpr const wchar_t* WindowClass = L"KivoHotPlugWatch";

// Whether a WM_DEVICECHANGE tells of a COM port that came or went.
bool IsComPortChange(WPARAM event, LPARAM data) {
    if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE)
        return false;
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
    if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE)
        return false;
    const auto* device = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(data);
    return IsEqualGUID(device->dbcc_classguid, ComPortInterface) != 0;
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (message == WM_DEVICECHANGE) {
        // A burst (an adapter with four ports) sets the event several times: one change.
        if (IsComPortChange(wParam, lParam))
            SetEvent(reinterpret_cast<HANDLE>(GetWindowLongPtrW(window, GWLP_USERDATA)));
        return TRUE;
    } else if (message == WM_CLOSE) {
        DestroyWindow(window);
        return 0;
    } else if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

bool RegisterWindowClass() {
    static const bool registered = [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = WindowProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = WindowClass;
        return RegisterClassExW(&windowClass) != 0;
    }();
    return registered;
}

} // namespace

struct THotPlugWatch::TImpl {
    HANDLE Wake = nullptr;    // manual reset: stays set once Wake() is called
    HANDLE Changed = nullptr; // auto reset: set by the notifications, taken by a wait
    std::thread Listener;     // runs the window's messages
    HWND Window = nullptr;    // set before the constructor returns
    bool Hears = false;

    // The listener's thread: the window, its notifications and its messages, until WM_CLOSE.
    void Listen(std::promise<bool>& registered) {
        HWND window = RegisterWindowClass()
                          ? CreateWindowExW(0, WindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                            nullptr, GetModuleHandleW(nullptr), Changed)
                          : nullptr;
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = ComPortInterface;
        const HDEVNOTIFY notify =
            window != nullptr
                ? RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE)
                : nullptr;
        if (notify == nullptr && window != nullptr)
            DestroyWindow(window);
        else
            Window = window;
        registered.set_value(notify != nullptr);
        if (notify == nullptr)
            return;
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0)
            DispatchMessageW(&message);
        UnregisterDeviceNotification(notify);
    }
};

THotPlugWatch::THotPlugWatch() : FImpl(std::make_unique<TImpl>()) {
    FImpl->Wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    FImpl->Changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (FImpl->Changed == nullptr)
        return;
    std::promise<bool> registered;
    std::future<bool> hears = registered.get_future();
    FImpl->Listener =
        std::thread([impl = FImpl.get(), registered = std::move(registered)]() mutable {
            impl->Listen(registered);
        });
    FImpl->Hears = hears.get();
}

THotPlugWatch::~THotPlugWatch() {
    if (const HWND window = FImpl->Window)
        PostMessageW(window, WM_CLOSE, 0, 0);
    if (FImpl->Listener.joinable())
        FImpl->Listener.join();
    for (const HANDLE event : {FImpl->Wake, FImpl->Changed})
        if (event != nullptr)
            CloseHandle(event);
}

bool THotPlugWatch::HearsPorts() const noexcept {
    return FImpl->Hears;
}

bool THotPlugWatch::WaitForChange(std::chrono::milliseconds timeout) {
    const auto ms = static_cast<DWORD>(timeout.count());
    if (FImpl->Wake == nullptr) {
        Sleep(ms);
        return false;
    }
    // Wake first: a stop request wins over a port that came at the same time.
    const HANDLE events[2] = {FImpl->Wake, FImpl->Changed};
    const DWORD count = FImpl->Changed != nullptr ? 2 : 1;
    return WaitForMultipleObjects(count, events, FALSE, ms) == WAIT_OBJECT_0 + 1;
}

void THotPlugWatch::Wake() noexcept {
    if (FImpl->Wake != nullptr)
        SetEvent(FImpl->Wake);
}
