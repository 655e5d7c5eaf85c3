// The Windows port list, read through the real registry API from a key the test fills.
#include "link/ComPort.h"
#include "link/PortList_win32.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A key of its own under HKEY_CURRENT_USER, deleted with its values.
class TTestKey {
public:
    TTestKey()
        : FPath("Software\\KivoTests\\PortList-" + std::to_string(::GetCurrentProcessId()) + "-" +
                std::to_string(::GetTickCount64())) {
        EXPECT_EQ(::RegCreateKeyExA(HKEY_CURRENT_USER, FPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, &FKey, nullptr),
                  ERROR_SUCCESS);
    }
    ~TTestKey() {
        ::RegCloseKey(FKey);
        ::RegDeleteKeyA(HKEY_CURRENT_USER, FPath.c_str());
    }
    TTestKey(const TTestKey&) = delete;
    TTestKey& operator=(const TTestKey&) = delete;

    const std::string& Path() const { return FPath; }
    // Stores data as given, so a test can leave out the terminating null.
    void Put(const std::string& name, const std::string& data, DWORD type = REG_SZ) {
        EXPECT_EQ(::RegSetValueExA(FKey, name.c_str(), 0, type,
                                   reinterpret_cast<const BYTE*>(data.data()),
                                   static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
    }

private:
    std::string FPath;
    HKEY FKey = nullptr;
};

std::vector<std::string> Names(const std::vector<TPortInfo>& ports) {
    std::vector<std::string> names;
    for (const auto& p : ports)
        names.push_back(p.Name);
    return names;
}

TEST(Win32PortListTest, ListsTheDataOfEveryStringValueSortedWithoutRegardToCase) {
    TTestKey key;
    key.Put("\\Device\\Serial0", std::string("COM2\0", 5));
    key.Put("\\Device\\VCP0", std::string("COM10\0", 6));
    key.Put("\\Device\\Silabser0", "com3"); // stored without its null
    key.Put("\\Device\\BthModem0", std::string("COM1\0", 5));
    key.Put("\\Device\\Odd", std::string("\x01\x00\x00\x00", 4), REG_DWORD); // not a name
    key.Put("\\Device\\Empty", std::string("\0", 1));

    const auto ports = EnumComPortsIn(HKEY_CURRENT_USER, key.Path());
    EXPECT_EQ(Names(ports), (std::vector<std::string>{"COM1", "COM10", "COM2", "com3"}));
    EXPECT_EQ(ports[1].Description, "\\Device\\VCP0");
    EXPECT_EQ(ports[3].Description, "\\Device\\Silabser0");
}

TEST(Win32PortListTest, AnEmptyKeyListsNothing) {
    TTestKey key;
    EXPECT_TRUE(EnumComPortsIn(HKEY_CURRENT_USER, key.Path()).empty());
}

TEST(Win32PortListTest, AMissingKeyMeansAMachineWithoutPorts) {
    TTestKey key;
    EXPECT_TRUE(EnumComPortsIn(HKEY_CURRENT_USER, key.Path() + "\\SERIALCOMM").empty());
}

TEST(Win32PortListTest, AKeyThatCannotBeReadRaisesRegistryErrorWithTheNumber) {
    const HKEY closed = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x7FFF1234));
    try {
        EnumComPortsIn(closed, "HARDWARE\\DEVICEMAP\\SERIALCOMM");
        FAIL() << "no error raised";
    } catch (const EComPort& e) {
        EXPECT_EQ(e.Text(), "Registry error");
        EXPECT_EQ(e.Code(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(std::string(e.what()), "Registry error (win error code: 6)");
    }
}

} // namespace
