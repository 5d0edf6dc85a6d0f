// The system folder, the account's folder for temporary files and unique
// temporary files in it, as the logon task's definition is written.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

class TempFilesTest : public winsim::MachineTest {
protected:
    void TearDown() override {
        winsim::SetIdentityForTesting(nullptr);
        MachineTest::TearDown();
    }
};

TEST_F(TempFilesTest, TheTemporaryFolderIsTheAccountsWithAFinalBackslash) {
    struct Case {
        winsim::Identity identity;
        std::wstring path;
    } cases[] = {
        {winsim::UserIdentity(L"alice"), L"C:\\Users\\alice\\AppData\\Local\\Temp\\"},
        {winsim::AdminIdentity(), L"C:\\Users\\Administrator\\AppData\\Local\\Temp\\"},
        {winsim::SystemIdentity(), L"C:\\Windows\\TEMP\\"},
    };
    for (const auto& c : cases) {
        winsim::SetIdentityForTesting(&c.identity);
        wchar_t buffer[MAX_PATH];
        DWORD n = GetTempPathW(MAX_PATH, buffer);
        EXPECT_EQ(std::wstring(buffer, n), c.path);
        wchar_t tiny[4];
        EXPECT_EQ(GetTempPathW(4, tiny), c.path.size() + 1) << "the size it needs";
    }
    wchar_t system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    EXPECT_EQ(std::wstring(system, n), L"C:\\Windows\\system32");
    std::wstring tool = std::wstring(system) + L"\\schtasks.exe";
    EXPECT_NE(GetFileAttributesW(tool.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(TempFilesTest, UniqueFilesAreCreatedEmptyAndNamedByPrefixAndNumber) {
    winsim::Identity alice = winsim::UserIdentity(L"alice");
    winsim::SetIdentityForTesting(&alice);
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    std::set<std::wstring> names;
    for (int i = 0; i < 3; ++i) {
        wchar_t name[MAX_PATH];
        UINT number = GetTempFileNameW(folder, L"bmtask", 0, name);
        ASSERT_NE(number, 0u);
        std::wstring n = name;
        EXPECT_EQ(n.rfind(std::wstring(folder) + L"bmt", 0), 0u) << "three characters of the prefix";
        EXPECT_EQ(n.substr(n.size() - 4), L".tmp");
        EXPECT_EQ(GetFileAttributesW(name) & FILE_ATTRIBUTE_DIRECTORY, 0u) << "the file exists";
        names.insert(n);
    }
    EXPECT_EQ(names.size(), 3u);
    // With a number of its own the name is only made.
    wchar_t named[MAX_PATH];
    EXPECT_EQ(GetTempFileNameW(folder, L"bmt", 0x1A2B, named), 0x1A2Bu);
    EXPECT_EQ(std::wstring(named), std::wstring(folder) + L"bmt1A2B.tmp");
    EXPECT_EQ(GetFileAttributesW(named), INVALID_FILE_ATTRIBUTES);
    // A folder that does not exist.
    EXPECT_EQ(GetTempFileNameW(L"C:\\Nowhere\\", L"bmt", 0, named), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
}

TEST_F(TempFilesTest, TheNativeArchitectureIsTheHosts) {
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
#if defined(__x86_64__)
    EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
#elif defined(__aarch64__)
    EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_ARM64);
#endif
    EXPECT_GT(info.dwNumberOfProcessors, 0u);
}

}  // namespace
