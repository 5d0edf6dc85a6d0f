#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

class EnvTest : public winsim::MachineTest {
protected:
    std::wstring Get(const wchar_t* name) {
        wchar_t buf[512];
        DWORD n = GetEnvironmentVariableW(name, buf, 512);
        return n == 0 ? L"<none>" : std::wstring(buf, n);
    }
    std::wstring Expand(const wchar_t* text) {
        wchar_t buf[1024];
        DWORD n = ExpandEnvironmentStringsW(text, buf, 1024);
        return n == 0 ? L"<failed>" : std::wstring(buf, n - 1);
    }
};

TEST_F(EnvTest, VariablesFollowTheAccount) {
    struct Case {
        winsim::Identity identity;
        const wchar_t* name;
        std::wstring value;
    } cases[] = {
        {winsim::UserIdentity(L"alice"), L"USERPROFILE", L"C:\\Users\\alice"},
        {winsim::UserIdentity(L"alice"), L"localappdata", L"C:\\Users\\alice\\AppData\\Local"},
        {winsim::UserIdentity(L"alice"), L"APPDATA", L"C:\\Users\\alice\\AppData\\Roaming"},
        {winsim::UserIdentity(L"alice"), L"TEMP", L"C:\\Users\\alice\\AppData\\Local\\Temp"},
        {winsim::UserIdentity(L"alice"), L"USERNAME", L"alice"},
        {winsim::UserIdentity(L"alice"), L"HOMEPATH", L"\\Users\\alice"},
        // Another user of the same kind, and back: never the one before.
        {winsim::UserIdentity(L"bob"), L"USERPROFILE", L"C:\\Users\\bob"},
        {winsim::UserIdentity(L"alice"), L"USERNAME", L"alice"},
        {winsim::SystemIdentity(), L"USERPROFILE", L"C:\\Windows\\system32\\config\\systemprofile"},
        {winsim::SystemIdentity(), L"TEMP", L"C:\\Windows\\TEMP"},
        {winsim::SystemIdentity(), L"HOMEPATH", L"<none>"},
        {winsim::SystemIdentity(), L"SystemRoot", L"C:\\Windows"},
        {winsim::AdminIdentity(), L"ProgramData", L"C:\\ProgramData"},
        {winsim::AdminIdentity(), L"ProgramFiles(x86)", L"C:\\Program Files (x86)"},
        {winsim::AdminIdentity(), L"SYSTEMDRIVE", L"C:"},
        // The host's own environment stays out.
        {winsim::AdminIdentity(), L"HOME", L"<none>"},
        {winsim::AdminIdentity(), L"WINSIM_ROOT", L"<none>"},
    };
    for (const auto& c : cases) {
        winsim::SetIdentityForTesting(&c.identity);
        EXPECT_EQ(Get(c.name), c.value) << c.name;
    }
}

TEST_F(EnvTest, SetOverridesAndRemovesInThisProcess) {
    EXPECT_TRUE(SetEnvironmentVariableW(L"BM_Test", L"one"));
    EXPECT_EQ(Get(L"bm_test"), L"one");
    EXPECT_TRUE(SetEnvironmentVariableW(L"TEMP", L"D:\\Scratch"));
    EXPECT_EQ(Get(L"temp"), L"D:\\Scratch");
    EXPECT_TRUE(SetEnvironmentVariableW(L"TEMP", nullptr));
    EXPECT_EQ(Get(L"TEMP"), L"<none>");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
    EXPECT_FALSE(SetEnvironmentVariableW(L"A=B", L"x"));
    EXPECT_FALSE(SetEnvironmentVariableW(L"", L"x"));
    EXPECT_TRUE(SetEnvironmentVariableW(L"BM_Empty", L""));
    wchar_t buf[4] = {L'z'};
    EXPECT_EQ(GetEnvironmentVariableW(L"BM_Empty", buf, 4), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(buf[0], L'\0');

    // A buffer too small gets the size needed, terminator included.
    EXPECT_EQ(GetEnvironmentVariableW(L"BM_Test", buf, 3), 4u);
    EXPECT_EQ(GetEnvironmentVariableW(L"BM_Test", buf, 4), 3u);
    SetEnvironmentVariableW(L"BM_Test", nullptr);
    SetEnvironmentVariableW(L"BM_Empty", nullptr);
    SetEnvironmentVariableW(L"TEMP", nullptr);
}

TEST_F(EnvTest, ExpansionKeepsUnknownNames) {
    winsim::Identity alice = winsim::UserIdentity(L"alice");
    winsim::SetIdentityForTesting(&alice);
    struct Case {
        const wchar_t* in;
        std::wstring out;
    } cases[] = {
        {L"%ProgramFiles%\\A\\a.exe", L"C:\\Program Files\\A\\a.exe"},
        {L"%LOCALAPPDATA%\\x;%username%", L"C:\\Users\\alice\\AppData\\Local\\x;alice"},
        {L"%NOPE%\\a", L"%NOPE%\\a"},
        {L"%NOPE%USERNAME%", L"%NOPEalice"},
        {L"50% off", L"50% off"},
        {L"%%", L"%%"},
        {L"%SystemDrive%%SystemDrive%", L"C:C:"},
        {L"", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(Expand(c.in), c.out) << c.in;

    // The size counts the terminator; a short buffer only gets the size.
    const wchar_t* text = L"%SystemRoot%";
    EXPECT_EQ(ExpandEnvironmentStringsW(text, nullptr, 0), 11u);
    wchar_t small[4] = {L'q', L'q', L'q', L'q'};
    EXPECT_EQ(ExpandEnvironmentStringsW(text, small, 4), 11u);
    EXPECT_EQ(small[0], L'q');
    wchar_t exact[11];
    EXPECT_EQ(ExpandEnvironmentStringsW(text, exact, 11), 11u);
    EXPECT_EQ(std::wstring(exact), L"C:\\Windows");
}

// Both texts are limited to 32,767 characters with the terminator; beyond,
// the call fails instead of building a text of any size.
TEST_F(EnvTest, ExpansionIsLimitedTo32767Characters) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"BM_BIG", std::wstring(32000, L'x').c_str()));
    ASSERT_TRUE(SetEnvironmentVariableW(L"BM_HALF", std::wstring(16383, L'y').c_str()));
    std::wstring repeated;  // 16,000 characters that would expand to 64 million
    for (int i = 0; i < 2000; ++i) repeated += L"%BM_BIG%";
    struct Case {
        std::wstring in;
        DWORD result;  // with the terminator; 0 for a failure
        DWORD error;
    } cases[] = {
        {L"%BM_BIG%", 32001, 0},
        {L"%BM_HALF%%BM_HALF%", 32767, 0},  // 32,766 characters: the largest result
        {L"%BM_HALF%%BM_HALF%z", 0, ERROR_INSUFFICIENT_BUFFER},
        {L"%BM_BIG%%BM_BIG%", 0, ERROR_INSUFFICIENT_BUFFER},
        {repeated, 0, ERROR_INSUFFICIENT_BUFFER},
        {std::wstring(32766, L'a'), 32767, 0},
        {std::wstring(32767, L'a'), 0, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(ExpandEnvironmentStringsW(c.in.c_str(), nullptr, 0), c.result) << c.in.size();
        if (c.result == 0) {
            EXPECT_EQ(GetLastError(), c.error) << c.in.size();
        }
    }
    std::wstring out(32767, L'\0');
    ASSERT_EQ(ExpandEnvironmentStringsW(L"%BM_HALF%%BM_HALF%", out.data(), 32767), 32767u);
    EXPECT_EQ(out.substr(0, 32766), std::wstring(32766, L'y'));
}

}  // namespace

namespace {

// A program's static destructors, and a thread's last thread-local ones, may
// expand a path after the thread's own cached account and variables are
// destroyed.
TEST_F(EnvTest, ExpansionWorksToTheThreadsVeryEnd) {
    winsim::SetIdentityForTesting(nullptr);
    std::wstring atEnd = L"<not run>";
    std::thread([&atEnd] {
        struct Probe {
            std::wstring* out;
            ~Probe() {
                wchar_t buf[256];
                const DWORD n = ExpandEnvironmentStringsW(L"%SystemRoot%\\notepad.exe", buf, 256);
                *out = n == 0 ? L"<failed>" : std::wstring(buf, n - 1);
            }
        };
        thread_local Probe probe{nullptr};
        probe.out = &atEnd;
        // The caches are made after the probe, so they are destroyed first.
        wchar_t buf[256];
        ExpandEnvironmentStringsW(L"%SystemRoot%", buf, 256);
    }).join();
    EXPECT_EQ(atEnd, L"C:\\Windows\\notepad.exe");
}

class ComputerName : public winsim::MachineTest {};

TEST_F(ComputerName, TheMachinesNetBiosName) {
    WCHAR name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = 4;
    EXPECT_FALSE(GetComputerNameW(name, &size));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(size, 10u);
    size = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(GetComputerNameW(name, &size));
    EXPECT_EQ(std::wstring(name), L"WINSIM-PC");
    EXPECT_EQ(size, 9u);
}

}  // namespace
