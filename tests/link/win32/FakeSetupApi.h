// A stand-in for SetupAPI's Ports class: it gives the devices a test sets up, with the calls'
// own rules for buffers that are too small and values that are missing, refuses the calls a test
// names, and keeps what the calls were given.
#pragma once

#include "link/SetupApi_win32.h"

#include <map>
#include <string>
#include <vector>

// A device of the Ports class; "" (no ids) where Windows has no such value for it.
struct TFakePortDevice {
    std::wstring PortName;                 // the PortName value of its key
    std::vector<std::wstring> HardwareIds; // SPDRP_HARDWAREID
    std::wstring InstanceId;
    std::wstring ParentInstanceId; // "": CM_Get_Parent finds none
    std::wstring Manufacturer;     // SPDRP_MFG
    std::wstring FriendlyName;     // SPDRP_FRIENDLYNAME
    std::wstring BusDescription;   // DEVPKEY_Device_BusReportedDeviceDesc
    std::wstring Service;          // SPDRP_SERVICE
};

class TFakeSetupApi final : public TSetupApi {
public:
    static inline const HDEVINFO DeviceSet = reinterpret_cast<HDEVINFO>(0x5E7);

    HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND parent,
                                  DWORD flags) override;
    BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA device) override;
    BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property,
                                           PDWORD type, PBYTE buffer, DWORD size,
                                           PDWORD required) override;
    BOOL SetupDiGetDevicePropertyW(HDEVINFO set, PSP_DEVINFO_DATA device, const DEVPROPKEY* key,
                                   DEVPROPTYPE* type, PBYTE buffer, DWORD size, PDWORD required,
                                   DWORD flags) override;
    BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA device, PWSTR buffer,
                                     DWORD size, PDWORD required) override;
    HKEY SetupDiOpenDevRegKey(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD scope, DWORD profile,
                              DWORD keyType, REGSAM access) override;
    LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                             LPDWORD size) override;
    LSTATUS RegCloseKey(HKEY key) override;
    CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST device, ULONG flags) override;
    CONFIGRET CM_Get_Device_IDW(DEVINST device, PWSTR buffer, ULONG size, ULONG flags) override;
    BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) override;

    std::vector<TFakePortDevice> Devices;
    // Calls named here fail: the SetupDi calls with this last error, the registry's with this
    // status, the configuration manager's with CR_FAILURE.
    std::map<std::string, DWORD> Refuse;

    // What the calls were given.
    GUID ClassAsked{};
    DWORD FlagsAsked = 0;
    bool SetOpen = false;   // the device set was made and not yet destroyed
    int KeysOpen = 0;       // device keys opened and not yet closed
    bool WrongArgs = false; // a call was given a set, device, key or flag it should not be

private:
    // The device that device names in the set, or nullptr (WrongArgs set).
    const TFakePortDevice* DeviceOf(HDEVINFO set, PSP_DEVINFO_DATA device);
    bool Refused(const char* call);
};
