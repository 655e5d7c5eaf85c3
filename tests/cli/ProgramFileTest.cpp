// kivo-flash.exe as Windows shows the file: the application's icon in every size and the
// product, its version and the program's names in the file's properties, read with Windows' own
// calls (GetFileVersionInfo) from the program beside this test. kivo-flash.exe's resources come
// from the same template and icon as kivo-loader.exe's (window_win32_tests reads that one).
#include "NamedRow.h"
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

// kivo-flash.exe beside this test program.
std::wstring FlashPath() {
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring path = self;
    return path.substr(0, path.find_last_of(L'\\') + 1) + L"kivo-flash.exe";
}

// The file's version information, as its properties show it.
class TVersionInfo {
public:
    explicit TVersionInfo(const std::wstring& path) {
        DWORD ignored = 0;
        FData.resize(::GetFileVersionInfoSizeW(path.c_str(), &ignored));
        FRead =
            !FData.empty() &&
            ::GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(FData.size()), FData.data());
    }
    bool Read() const { return FRead; }

    // A text of its U.S. English block; empty when it has none.
    std::wstring Text(const wchar_t* name) {
        void* text = nullptr;
        UINT length = 0;
        const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        if (!::VerQueryValueW(FData.data(), path.c_str(), &text, &length) || length == 0)
            return {};
        return static_cast<const wchar_t*>(text);
    }

    const VS_FIXEDFILEINFO* Fixed() {
        void* fixed = nullptr;
        UINT length = 0;
        if (!::VerQueryValueW(FData.data(), L"\\", &fixed, &length) ||
            length < sizeof(VS_FIXEDFILEINFO))
            return nullptr;
        return static_cast<const VS_FIXEDFILEINFO*>(fixed);
    }

private:
    std::vector<char> FData;
    bool FRead = false;
};

struct TTextRow {
    const char* Name;
    const wchar_t* Key;
    const wchar_t* Value;
};

using kivo_test::PrintTo;

class FlashProgramFileTest : public testing::TestWithParam<TTextRow> {};

TEST_P(FlashProgramFileTest, PropertiesName) {
    TVersionInfo info(FlashPath());
    ASSERT_TRUE(info.Read());
    EXPECT_EQ(info.Text(GetParam().Key), GetParam().Value);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FlashProgramFileTest,
    testing::Values(TTextRow{"FileDescription", L"FileDescription",
                             L"Kivo Firmware Loader, command line"},
                    TTextRow{"ProductName", L"ProductName", L"Kivo Firmware Loader"},
                    TTextRow{"ProductVersion", L"ProductVersion", L"2.2"},
                    TTextRow{"FileVersion", L"FileVersion", L"2.2"},
                    TTextRow{"InternalName", L"InternalName", L"kivo-flash"},
                    TTextRow{"OriginalFilename", L"OriginalFilename", L"kivo-flash.exe"},
                    TTextRow{"CompanyName", L"CompanyName", L"Kivo Firmware Loader developers"}),
    kivo_test::RowName());

TEST(FlashProgramFileTest, VersionNumbersOfAnApplication) {
    TVersionInfo info(FlashPath());
    ASSERT_TRUE(info.Read());
    const VS_FIXEDFILEINFO* fixed = info.Fixed();
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(MAKELONG(2, 2)));
    EXPECT_EQ(fixed->dwProductVersionMS, static_cast<DWORD>(MAKELONG(2, 2)));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST(FlashProgramFileTest, IconInEverySizeAndAConsoleProgram) {
    const HMODULE module = ::LoadLibraryExW(
        FlashPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr);
    // The icon group: a header of three 16-bit words, then 14 bytes an entry, whose first byte
    // is the width (0 for 256).
    const HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14));
    ASSERT_NE(found, nullptr);
    const auto* group =
        static_cast<const unsigned char*>(::LockResource(::LoadResource(module, found)));
    const DWORD size = ::SizeofResource(module, found);
    ASSERT_GE(size, 6u);
    const std::size_t count = group[4];
    ASSERT_EQ(size, 6 + 14 * count);
    std::vector<int> widths;
    for (std::size_t i = 0; i < count; ++i)
        widths.push_back(group[6 + 14 * i] == 0 ? 256 : group[6 + 14 * i]);
    std::sort(widths.begin(), widths.end());
    EXPECT_EQ(widths, (std::vector<int>{16, 32, 48, 64, 128, 256}));
    // Still a console program: the resources changed nothing of how it runs.
    const auto* image = reinterpret_cast<const BYTE*>(reinterpret_cast<ULONG_PTR>(module) &
                                                      ~static_cast<ULONG_PTR>(3));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
    EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_CUI);
    ::FreeLibrary(module);
}

} // namespace
