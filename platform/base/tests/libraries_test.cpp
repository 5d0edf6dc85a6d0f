// System libraries loaded by name and their exports: the version ntdll.dll
// reports and uxtheme.dll's unnamed exports.
#include <gtest/gtest.h>

#include "platform/base/sim_libraries.h"
#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/trust/win_bcrypt.h"
#include "platform/win.h"

namespace {

using RtlGetVersionFn = NTSTATUS(WINAPI*)(PRTL_OSVERSIONINFOW);
using PreferredAppModeFn = INT_PTR(WINAPI*)(INT_PTR);
using FlushMenuThemesFn = INT_PTR(WINAPI*)();

class Libraries : public winsim::MachineTest {};

TEST_F(Libraries, LoadingByNameFindsOnlyTheStandInsLibraries) {
    struct Case {
        const wchar_t* name;
        DWORD flags;
        DWORD error;  // 0: loads
    };
    const Case cases[] = {
        {L"uxtheme.dll", LOAD_LIBRARY_SEARCH_SYSTEM32, 0},
        {L"UXTHEME", 0, 0},
        {L"C:\\Windows\\System32\\uxtheme.dll", 0, 0},
        {L"ntdll.dll", LOAD_LIBRARY_SEARCH_SYSTEM32, 0},
        {L"nosuch.dll", LOAD_LIBRARY_SEARCH_SYSTEM32, ERROR_MOD_NOT_FOUND},
        {L"C:\\Apps\\uxtheme.dll", 0, ERROR_NOT_SUPPORTED},  // a file of the user's: code is never run
        {L"", 0, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(winsim::Narrow(c.name));
        SetLastError(0);
        HMODULE m = LoadLibraryExW(c.name, nullptr, c.flags);
        if (c.error) {
            EXPECT_EQ(m, nullptr);
            EXPECT_EQ(GetLastError(), c.error);
        } else {
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(LoadLibraryW(c.name), m) << "one handle per library";
            EXPECT_TRUE(FreeLibrary(m));
        }
    }
    wchar_t path[MAX_PATH];
    HMODULE ux = LoadLibraryExW(L"uxtheme.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_GT(GetModuleFileNameW(ux, path, MAX_PATH), 0u);
    EXPECT_STREQ(path, L"C:\\Windows\\System32\\uxtheme.dll");
    EXPECT_EQ(GetModuleHandleW(L"uxtheme.dll"), ux) << "counts as loaded once loaded";
}

TEST_F(Libraries, NtdllReportsTheMachinesBuild) {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    ASSERT_NE(ntdll, nullptr) << "in every process";
    auto get = reinterpret_cast<RtlGetVersionFn>(GetProcAddress(ntdll, "RtlGetVersion"));
    ASSERT_NE(get, nullptr);
    RTL_OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    ASSERT_TRUE(NT_SUCCESS(get(&info)));
    EXPECT_EQ(info.dwMajorVersion, 10u);
    EXPECT_EQ(info.dwBuildNumber, 22631u);
    winsim::SetWindowsBuild(19045);
    ASSERT_TRUE(NT_SUCCESS(get(&info)));
    EXPECT_EQ(info.dwBuildNumber, 19045u);
    EXPECT_EQ(info.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    info.dwOSVersionInfoSize = 12;
    EXPECT_FALSE(NT_SUCCESS(get(&info)));
    EXPECT_EQ(GetProcAddress(ntdll, "NtNoSuchCall"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
}

TEST_F(Libraries, UxthemesUnnamedExportsAreTakenByOrdinalAndRecorded) {
    winsim::ClearUxthemeCalls();
    HMODULE ux = LoadLibraryExW(L"uxtheme.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(ux, nullptr);
    auto mode = reinterpret_cast<PreferredAppModeFn>(GetProcAddress(ux, MAKEINTRESOURCEA(135)));
    auto flush = reinterpret_cast<FlushMenuThemesFn>(GetProcAddress(ux, MAKEINTRESOURCEA(136)));
    ASSERT_NE(mode, nullptr);
    ASSERT_NE(flush, nullptr);
    EXPECT_EQ(GetProcAddress(ux, MAKEINTRESOURCEA(137)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(GetProcAddress(GetModuleHandleW(nullptr), "RtlGetVersion"), nullptr) << "not the program's";
    EXPECT_EQ(mode(1), 0) << "the previous mode";
    EXPECT_EQ(mode(2), 1);
    flush();
    auto calls = winsim::UxthemeCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].ordinal, 135);
    EXPECT_EQ(calls[0].argument, 1);
    EXPECT_EQ(calls[2].ordinal, 136);
}

}  // namespace
