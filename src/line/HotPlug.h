// Tells the station when serial ports may have come or gone, so that it looks at the port list
// again at once rather than at its next rescan. One implementation per platform: libudev's
// monitor on Linux (HotPlug_linux.cpp), the device notifications for COM ports on Windows
// (HotPlug_win32.cpp). Where the system tells nothing, the rescans alone find new ports.
#pragma once

#include <chrono>
#include <memory>

class THotPlugWatch {
public:
    // Starts watching; a system without the events (no udev) is watched by rescans alone.
    THotPlugWatch();
    ~THotPlugWatch();
    THotPlugWatch(const THotPlugWatch&) = delete;
    THotPlugWatch& operator=(const THotPlugWatch&) = delete;

    // Blocks until a serial port is added or removed, Wake() is called, or timeout has passed.
    // True when a port was added or removed.
    bool WaitForChange(std::chrono::milliseconds timeout);
    // Ends a wait under way, from any thread; the next wait also returns at once.
    void Wake() noexcept;
    // Whether the system tells of ports that come and go; false: only the rescans find them.
    bool HearsPorts() const noexcept;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
