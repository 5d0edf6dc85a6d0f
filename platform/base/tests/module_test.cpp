#include <gtest/gtest.h>

#include <string>

#include "platform/base/loaded_modules.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

class ModuleTest : public winsim::MachineTest {};

TEST_F(ModuleTest, ProgramFileNameAndTruncation) {
    wchar_t buf[32768];
    DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    ASSERT_GT(n, 0u);
    std::wstring path(buf, n);
    EXPECT_EQ(path.substr(path.rfind(L'\\') + 1), L"platform_base_module_test");
    EXPECT_EQ(path.substr(1, 2), L":\\");
    EXPECT_EQ(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(GetModuleFileNameW(GetModuleHandleW(nullptr), buf, 32768), n);

    wchar_t small[6];
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 6), 6u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::wstring(small), path.substr(0, 5));
}

// One program: a library counts as loaded from the moment it is noted.
TEST_F(ModuleTest, LibraryHandlesOnlyWhenLoaded) {
    EXPECT_NE(GetModuleHandleW(nullptr), nullptr);
    EXPECT_EQ(GetModuleHandleW(L"fwpuclnt.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    winsim::NoteModuleLoaded(L"fwpuclnt.dll");
    HMODULE fwp = GetModuleHandleW(L"fwpuclnt.dll");
    ASSERT_NE(fwp, nullptr);
    EXPECT_EQ(GetModuleHandleW(L"FWPUCLNT"), fwp);
    EXPECT_EQ(GetModuleHandleW(L"FwpUClnt.DLL"), fwp);
    EXPECT_EQ(GetModuleHandleW(L"winhttp.dll"), nullptr);
    wchar_t buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(fwp, buf, MAX_PATH);
    EXPECT_EQ(std::wstring(buf, n), L"C:\\Windows\\System32\\fwpuclnt.dll");
    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(0x1234), buf, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

}  // namespace
