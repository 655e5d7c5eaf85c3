#include "FakeSetupApi.h"

// The property keys of devpkey.h, defined here too: no import library holds them.
#include <initguid.h>

#include <devguid.h>
#include <devpkey.h>

#include <cstdint>
#include <cstring>
#include <cwchar>

namespace {

constexpr DEVINST FirstDevice = 100; // DevInst of Devices[0], then one up for each
constexpr DEVINST FirstParent = 500; // DevInst of Devices[0]'s parent
constexpr std::uintptr_t FirstKey = 0x1000;

std::vector<BYTE> Bytes(const std::wstring& text) {
    const auto* begin = reinterpret_cast<const BYTE*>(text.c_str());
    return {begin, begin + (text.size() + 1) * sizeof(wchar_t)};
}

// REG_MULTI_SZ: each string and its null, then a null.
std::vector<BYTE> MultiBytes(const std::vector<std::wstring>& texts) {
    std::vector<BYTE> bytes;
    for (const std::wstring& text : texts) {
        const std::vector<BYTE> one = Bytes(text);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    bytes.insert(bytes.end(), sizeof(wchar_t), 0); // the closing null
    return bytes;
}

// Gives bytes as the SetupDi calls do: the size they need in *required, and a refusal with
// ERROR_INSUFFICIENT_BUFFER when the buffer is too small for them.
BOOL Give(const std::vector<BYTE>& bytes, PBYTE buffer, DWORD size, PDWORD required) {
    if (required != nullptr)
        *required = static_cast<DWORD>(bytes.size());
    if (buffer == nullptr || size < bytes.size()) {
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, bytes.data(), bytes.size());
    return TRUE;
}

} // namespace

bool TFakeSetupApi::Refused(const char* call) {
    const auto it = Refuse.find(call);
    if (it == Refuse.end())
        return false;
    ::SetLastError(it->second);
    return true;
}

const TFakePortDevice* TFakeSetupApi::DeviceOf(HDEVINFO set, PSP_DEVINFO_DATA device) {
    if (set != DeviceSet || !SetOpen || device == nullptr ||
        device->cbSize != sizeof(SP_DEVINFO_DATA) || device->DevInst < FirstDevice ||
        device->DevInst >= FirstDevice + Devices.size()) {
        WrongArgs = true;
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &Devices[device->DevInst - FirstDevice];
}

HDEVINFO TFakeSetupApi::SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND parent,
                                             DWORD flags) {
    ClassAsked = classGuid != nullptr ? *classGuid : GUID{};
    FlagsAsked = flags;
    if (enumerator != nullptr || parent != nullptr)
        WrongArgs = true;
    if (Refused("SetupDiGetClassDevsW"))
        return INVALID_HANDLE_VALUE;
    SetOpen = true;
    return DeviceSet;
}

BOOL TFakeSetupApi::SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA device) {
    if (set != DeviceSet || !SetOpen || device == nullptr ||
        device->cbSize != sizeof(SP_DEVINFO_DATA)) {
        WrongArgs = true;
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (index >= Devices.size()) {
        ::SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    device->DevInst = FirstDevice + index;
    return TRUE;
}

BOOL TFakeSetupApi::SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA device,
                                                      DWORD property, PDWORD type, PBYTE buffer,
                                                      DWORD size, PDWORD required) {
    const TFakePortDevice* d = DeviceOf(set, device);
    if (d == nullptr || Refused("SetupDiGetDeviceRegistryPropertyW"))
        return FALSE;
    std::vector<BYTE> bytes;
    DWORD kind = REG_SZ;
    switch (property) {
    case SPDRP_HARDWAREID:
        kind = REG_MULTI_SZ;
        if (!d->HardwareIds.empty())
            bytes = MultiBytes(d->HardwareIds);
        break;
    case SPDRP_MFG:
        if (!d->Manufacturer.empty())
            bytes = Bytes(d->Manufacturer);
        break;
    case SPDRP_FRIENDLYNAME:
        if (!d->FriendlyName.empty())
            bytes = Bytes(d->FriendlyName);
        break;
    case SPDRP_SERVICE:
        if (!d->Service.empty())
            bytes = Bytes(d->Service);
        break;
    default:
        WrongArgs = true;
    }
    if (bytes.empty()) {
        ::SetLastError(ERROR_INVALID_DATA); // what Windows says of a property the device lacks
        return FALSE;
    }
    if (type != nullptr)
        *type = kind;
    return Give(bytes, buffer, size, required);
}

BOOL TFakeSetupApi::SetupDiGetDevicePropertyW(HDEVINFO set, PSP_DEVINFO_DATA device,
                                              const DEVPROPKEY* key, DEVPROPTYPE* type,
                                              PBYTE buffer, DWORD size, PDWORD required,
                                              DWORD flags) {
    const TFakePortDevice* d = DeviceOf(set, device);
    if (d == nullptr || Refused("SetupDiGetDevicePropertyW"))
        return FALSE;
    if (key == nullptr || type == nullptr || flags != 0 ||
        !IsEqualDevPropKey(*key, DEVPKEY_Device_BusReportedDeviceDesc)) {
        WrongArgs = true;
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (d->BusDescription.empty()) {
        ::SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    *type = DEVPROP_TYPE_STRING;
    return Give(Bytes(d->BusDescription), buffer, size, required);
}

BOOL TFakeSetupApi::SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA device, PWSTR buffer,
                                                DWORD size, PDWORD required) {
    const TFakePortDevice* d = DeviceOf(set, device);
    if (d == nullptr || Refused("SetupDiGetDeviceInstanceIdW"))
        return FALSE;
    // Counted in characters, the null included.
    const DWORD characters = static_cast<DWORD>(d->InstanceId.size() + 1);
    if (required != nullptr)
        *required = characters;
    if (buffer == nullptr || size < characters) {
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::wmemcpy(buffer, d->InstanceId.c_str(), characters);
    return TRUE;
}

HKEY TFakeSetupApi::SetupDiOpenDevRegKey(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD scope,
                                         DWORD profile, DWORD keyType, REGSAM access) {
    const TFakePortDevice* d = DeviceOf(set, device);
    if (d == nullptr)
        return static_cast<HKEY>(INVALID_HANDLE_VALUE);
    if (scope != DICS_FLAG_GLOBAL || profile != 0 || keyType != DIREG_DEV ||
        (access & KEY_QUERY_VALUE) == 0 || (access & KEY_SET_VALUE) != 0)
        WrongArgs = true;
    if (Refused("SetupDiOpenDevRegKey"))
        return static_cast<HKEY>(INVALID_HANDLE_VALUE);
    ++KeysOpen;
    return reinterpret_cast<HKEY>(FirstKey + (d - Devices.data()));
}

LSTATUS TFakeSetupApi::RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type,
                                        LPBYTE data, LPDWORD size) {
    const auto index = reinterpret_cast<std::uintptr_t>(key) - FirstKey;
    if (index >= Devices.size() || reserved != nullptr || size == nullptr) {
        WrongArgs = true;
        return ERROR_INVALID_HANDLE;
    }
    if (const auto it = Refuse.find("RegQueryValueExW"); it != Refuse.end())
        return static_cast<LSTATUS>(it->second);
    const std::wstring& portName = Devices[index].PortName;
    if (name == nullptr || std::wstring(name) != L"PortName" || portName.empty())
        return ERROR_FILE_NOT_FOUND;
    const std::vector<BYTE> bytes = Bytes(portName);
    if (type != nullptr)
        *type = REG_SZ;
    const DWORD room = *size;
    *size = static_cast<DWORD>(bytes.size());
    if (data == nullptr)
        return ERROR_SUCCESS;
    if (room < bytes.size())
        return ERROR_MORE_DATA;
    std::memcpy(data, bytes.data(), bytes.size());
    return ERROR_SUCCESS;
}

LSTATUS TFakeSetupApi::RegCloseKey(HKEY key) {
    if (reinterpret_cast<std::uintptr_t>(key) - FirstKey >= Devices.size() || KeysOpen == 0) {
        WrongArgs = true;
        return ERROR_INVALID_HANDLE;
    }
    --KeysOpen;
    return ERROR_SUCCESS;
}

CONFIGRET TFakeSetupApi::CM_Get_Parent(PDEVINST parent, DEVINST device, ULONG flags) {
    if (parent == nullptr || flags != 0 || device < FirstDevice ||
        device >= FirstDevice + Devices.size()) {
        WrongArgs = true;
        return CR_INVALID_POINTER;
    }
    if (Refuse.count("CM_Get_Parent") != 0)
        return CR_FAILURE;
    if (Devices[device - FirstDevice].ParentInstanceId.empty())
        return CR_NO_SUCH_DEVNODE;
    *parent = FirstParent + (device - FirstDevice);
    return CR_SUCCESS;
}

CONFIGRET TFakeSetupApi::CM_Get_Device_IDW(DEVINST device, PWSTR buffer, ULONG size, ULONG flags) {
    if (buffer == nullptr || flags != 0 || device < FirstParent ||
        device >= FirstParent + Devices.size()) {
        WrongArgs = true;
        return CR_INVALID_POINTER;
    }
    if (Refuse.count("CM_Get_Device_IDW") != 0)
        return CR_FAILURE;
    const std::wstring& id = Devices[device - FirstParent].ParentInstanceId;
    if (size < id.size() + 1)
        return CR_BUFFER_SMALL;
    std::wmemcpy(buffer, id.c_str(), id.size() + 1);
    return CR_SUCCESS;
}

BOOL TFakeSetupApi::SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    if (set != DeviceSet || !SetOpen) {
        WrongArgs = true;
        ::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    SetOpen = false;
    return TRUE;
}
