// Another process of the machine (the winsim tool) sees what this one wrote
// and the other way round.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "platform/registry/tests/reg_fixture.h"

namespace winsim {
namespace {

class Shared : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        const char* tools = getenv("WINSIM_TEST_TOOLS");
        if (!tools) GTEST_SKIP() << "WINSIM_TEST_TOOLS is not set";
        tool_ = std::string(tools) + "/winsim";
    }
    int Winsim(const std::string& args, std::string* out = nullptr) {
        std::string command = "'" + tool_ + "' " + args + " 2>&1";
        FILE* p = popen(command.c_str(), "r");
        if (!p) return -1;
        std::string text;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
        int status = pclose(p);
        if (out) *out = text;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string tool_;
};

TEST_F(Shared, WhatTheToolWritesTheFunctionsRead) {
    ASSERT_EQ(Winsim("reg set 'HKLM\\SOFTWARE\\Brackmoor\\Update' LastCheck qword 133000000000000000"), 0);
    ASSERT_EQ(Winsim("reg set 'HKCU\\Software\\Brackmoor' Language sz fr --user alice"), 0);
    ASSERT_EQ(Winsim("reg set 'HKCU\\Software\\Brackmoor\\LanMessages' Groups binary 00ff10 --user alice"), 0);
    ASSERT_EQ(Winsim("reg set 'HKLM\\SOFTWARE\\Brackmoor' Paths multi_sz 'C:\\a b' 'D:\\c'"), 0);

    ULONGLONG last = 0;
    DWORD size = sizeof last;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor\\Update", L"LastCheck", RRF_RT_REG_QWORD, nullptr,
                           &last, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(last, 133000000000000000ull);
    As(UserIdentity(L"alice"));
    wchar_t text[32];
    size = sizeof text;
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\Brackmoor", L"Language", RRF_RT_REG_SZ, nullptr, text, &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(text, L"fr");
    BYTE blob[8];
    size = sizeof blob;
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\Brackmoor\\LanMessages", L"Groups", RRF_RT_REG_BINARY, nullptr,
                           blob, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(blob), size), std::string("\x00\xff\x10", 3));
    size = sizeof text;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor", L"Paths", RRF_RT_REG_MULTI_SZ, nullptr, text,
                           &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(text, size / sizeof(wchar_t)), std::wstring(L"C:\\a b\0D:\\c\0\0", 13));
}

TEST_F(Shared, WhatTheFunctionsWriteTheToolShows) {
    const DWORD one = 1;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor", L"ConfigCreated", REG_DWORD, &one, sizeof one),
              ERROR_SUCCESS);
    const wchar_t version[] = L"1.4.2";
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor\\Update", L"PendingVersion", REG_SZ, version,
                              sizeof version),
              ERROR_SUCCESS);
    std::string out;
    ASSERT_EQ(Winsim("reg get 'hklm\\software\\brackmoor' configcreated", &out), 0);
    EXPECT_EQ(out, "dword 1\n");
    ASSERT_EQ(Winsim("reg list 'HKLM\\SOFTWARE\\Brackmoor'", &out), 0);
    EXPECT_EQ(out, "Update\\\nConfigCreated = dword 1\n");
    ASSERT_EQ(Winsim("reg get 'HKLM\\SOFTWARE\\Brackmoor\\Update' PendingVersion", &out), 0);
    EXPECT_EQ(out, "sz 1.4.2\n");

    ASSERT_EQ(Winsim("reg delete 'HKLM\\SOFTWARE\\Brackmoor\\Update' PendingVersion"), 0);
    DWORD size = 0;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor\\Update", L"PendingVersion", RRF_RT_ANY, nullptr,
                           nullptr, &size),
              ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(Winsim("reg delete 'HKLM\\SOFTWARE\\Brackmoor'"), 0);
    HKEY key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Winsim("reg get 'HKLM\\SOFTWARE\\Brackmoor' ConfigCreated"), 1);
}

TEST_F(Shared, TheToolRefusesBadInputAndWritesNothing) {
    for (const char* bad : {"reg set 'HKLM\\SOFTWARE\\B' v dword 4294967296", "reg set 'HKLM\\SOFTWARE\\B' v dword -1",
                            "reg set 'HKLM\\SOFTWARE\\B' v binary abc", "reg set 'HKLM\\SOFTWARE\\B' v binary zz",
                            "reg set 'HKLM\\SOFTWARE\\B' v text x", "reg set 'HKNOPE\\B' v dword 1",
                            "reg set 'HKLM\\SOFTWARE\\\\B' v dword 1", "reg frob 'HKLM\\SOFTWARE'", "reg get",
                            "reg set 'HKU\\S-1-5-18/../../../evil\\B' v dword 1"}) {
        EXPECT_NE(Winsim(bad), 0) << bad;
    }
    EXPECT_FALSE(reg::KeyExists(L"HKLM\\SOFTWARE\\B"));
}

TEST_F(Shared, AChangeByAnotherProcessSignalsTheWatch) {
    As(UserIdentity(L"alice"));
    ASSERT_TRUE(reg::PutString(L"HKCU\\Software\\Brackmoor\\LanMessages", L"Name", L"Alice"));
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Brackmoor\\LanMessages", 0, KEY_NOTIFY, &key), ERROR_SUCCESS);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
    ASSERT_EQ(Winsim("reg set 'HKCU\\Software\\Brackmoor\\LanMessages' Name sz Alicia --user alice"), 0);
    // Only the other process's write can signal it; the bound just ends a broken run.
    EXPECT_EQ(WaitForSingleObject(event, 60000), WAIT_OBJECT_0);
    std::wstring name;
    ASSERT_TRUE(reg::GetString(L"HKCU\\Software\\Brackmoor\\LanMessages", L"Name", name));
    EXPECT_EQ(name, L"Alicia");
    RegCloseKey(key);
    CloseHandle(event);
}

}  // namespace
}  // namespace winsim
