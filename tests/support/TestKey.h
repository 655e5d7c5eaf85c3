// A registry key of a test's own under HKEY_CURRENT_USER, deleted with its values, for a port
// list that the test writes.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

class TTestKey {
public:
    // Software\KivoTests\<what>-<process>-<ticks>.
    explicit TTestKey(const std::string& what = "PortList")
        : FPath("Software\\KivoTests\\" + what + "-" + std::to_string(::GetCurrentProcessId()) +
                "-" + std::to_string(::GetTickCount64())) {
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
