// Windows' hot-plug watch: it registers for the notifications of the COM port interface, and its
// window takes a COM port's arrival or removal for a change and nothing else. Wine registers the
// window but sends no notification for its COM ports, so the test sends them as Windows does.
#include "NamedRow.h"
#include "line/HotPlug.h"

#include <windows.h>

#include <dbt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

namespace {

using namespace std::chrono_literals;

// GUID_DEVINTERFACE_COMPORT and GUID_DEVINTERFACE_USB_DEVICE.
constexpr GUID ComPort = {
    0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};
constexpr GUID UsbDevice = {
    0xa5dcbf10, 0x6530, 0x11d2, {0x90, 0x1f, 0x00, 0xc0, 0x4f, 0xb9, 0x51, 0xed}};

// The watch's message-only window: this process's own, since other tests' processes have theirs.
// Under Wine, with other tests' processes making and destroying theirs beside it, the search once
// came back empty: it looks again.
HWND WatchWindow() {
    for (int attempt = 0; attempt < 100; ++attempt)
        for (HWND window = nullptr;
             (window = FindWindowExW(HWND_MESSAGE, window, L"KivoHotPlugWatch", nullptr)) !=
             nullptr;) {
            DWORD process = 0;
            GetWindowThreadProcessId(window, &process);
            if (process == GetCurrentProcessId())
                return window;
        }
    return nullptr;
}

// Sends window a device interface's event as Windows would.
void SendInterfaceEvent(HWND window, WPARAM event, const GUID& interface) {
    DEV_BROADCAST_DEVICEINTERFACE_W broadcast{};
    broadcast.dbcc_size = sizeof broadcast;
    broadcast.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    broadcast.dbcc_classguid = interface;
    SendMessageW(window, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&broadcast));
}

TEST(HotPlugWin32Test, RegistersForTheComPortInterface) {
    THotPlugWatch watch;
    EXPECT_TRUE(watch.HearsPorts());
    EXPECT_NE(WatchWindow(), nullptr);
}

struct TEventRow {
    const char* Name;
    WPARAM Event;
    const GUID* Interface;
    bool Change;
};

using kivo_test::PrintTo;

class HotPlugEventTest : public testing::TestWithParam<TEventRow> {};

TEST_P(HotPlugEventTest, ComPortsComingAndGoingAreAChange) {
    const TEventRow& row = GetParam();
    THotPlugWatch watch;
    const HWND window = WatchWindow();
    ASSERT_NE(window, nullptr);
    SendInterfaceEvent(window, row.Event, *row.Interface);
    // The message has been handled when SendMessage returns: a change is there to take at once.
    EXPECT_EQ(watch.WaitForChange(row.Change ? 24h : 0ms), row.Change);
}

INSTANTIATE_TEST_SUITE_P(
    Events, HotPlugEventTest,
    testing::Values(TEventRow{"ComPortArrived", DBT_DEVICEARRIVAL, &ComPort, true},
                    TEventRow{"ComPortRemoved", DBT_DEVICEREMOVECOMPLETE, &ComPort, true},
                    TEventRow{"ComPortAskedToGo", DBT_DEVICEQUERYREMOVE, &ComPort, false},
                    TEventRow{"UsbDeviceArrived", DBT_DEVICEARRIVAL, &UsbDevice, false}),
    kivo_test::RowName());

TEST(HotPlugWin32Test, ABurstOfArrivalsIsOneChange) {
    THotPlugWatch watch;
    const HWND window = WatchWindow();
    ASSERT_NE(window, nullptr);
    for (int port = 0; port < 4; ++port)
        SendInterfaceEvent(window, DBT_DEVICEARRIVAL, ComPort);
    EXPECT_TRUE(watch.WaitForChange(24h));
    EXPECT_FALSE(watch.WaitForChange(0ms));
}

TEST(HotPlugWin32Test, WakeWinsOverAChangeThatCameWithIt) {
    THotPlugWatch watch;
    const HWND window = WatchWindow();
    ASSERT_NE(window, nullptr);
    SendInterfaceEvent(window, DBT_DEVICEARRIVAL, ComPort);
    watch.Wake();
    EXPECT_FALSE(watch.WaitForChange(24h));
}

} // namespace
