#include "Dpi.h"

namespace {

template <class F> F Find(HMODULE module, const char* name) {
    if (module == nullptr)
        return nullptr;
    // GetProcAddress gives a generic function pointer; the caller names the real type.
    return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

HMODULE User32() {
    return ::GetModuleHandleW(L"user32.dll");
}

// shcore.dll (Windows 8.1 and later), only from the system's folder.
HMODULE ShCore() {
    static const HMODULE module =
        ::LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return module;
}

} // namespace

int SystemDpi() {
    using TGetDpiForSystem = UINT(WINAPI*)();
    if (const auto get = Find<TGetDpiForSystem>(User32(), "GetDpiForSystem"))
        return static_cast<int>(get());
    const HDC screen = ::GetDC(nullptr);
    const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
    ::ReleaseDC(nullptr, screen);
    return dpi > 0 ? dpi : 96;
}

int MonitorDpi(HMONITOR monitor) {
    // MONITOR_DPI_TYPE's MDT_EFFECTIVE_DPI: what the user set for the screen.
    using TGetDpiForMonitor = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    UINT x = 0, y = 0;
    if (const auto get = Find<TGetDpiForMonitor>(ShCore(), "GetDpiForMonitor"))
        if (SUCCEEDED(get(monitor, 0, &x, &y)) && y > 0)
            return static_cast<int>(y);
    return SystemDpi();
}

int WindowDpi(HWND window) {
    using TGetDpiForWindow = UINT(WINAPI*)(HWND);
    if (const auto get = Find<TGetDpiForWindow>(User32(), "GetDpiForWindow"))
        if (const UINT dpi = get(window); dpi > 0)
            return static_cast<int>(dpi);
    return MonitorDpi(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST));
}
