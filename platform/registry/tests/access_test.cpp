#include <gtest/gtest.h>

#include <string>

#include "platform/registry/tests/reg_fixture.h"

namespace winsim {
namespace {

class Access : public RegistryTest {
protected:
    LSTATUS SetDword(HKEY root, const std::wstring& subKey) {
        const DWORD one = 1;
        return RegSetKeyValueW(root, subKey.c_str(), L"Value", REG_DWORD, &one, sizeof one);
    }
    LSTATUS ReadDword(HKEY root, const std::wstring& subKey) {
        DWORD value = 0, size = sizeof value;
        return RegGetValueW(root, subKey.c_str(), L"Value", RRF_RT_REG_DWORD, nullptr, &value, &size);
    }
};

TEST_F(Access, MachineKeysAreWrittenOnlyByAdministratorsAndSystem) {
    ASSERT_TRUE(reg::PutDword(L"HKLM\\SOFTWARE\\Brackmoor", L"Value", 1));
    Identity unelevated = AdminIdentity();
    unelevated.elevated = false;
    struct Case {
        const char* who;
        Identity id;
        LSTATUS write;
    } cases[] = {
        {"system", SystemIdentity(), ERROR_SUCCESS},
        {"elevated administrator", AdminIdentity(), ERROR_SUCCESS},
        {"unelevated administrator", unelevated, ERROR_ACCESS_DENIED},
        {"standard user", UserIdentity(L"bob"), ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        As(c.id);
        EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor"), ERROR_SUCCESS) << c.who;
        EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor"), c.write) << c.who;
        EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New\\" + std::wstring(Widen(c.who))), c.write) << c.who;
        EXPECT_EQ(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Missing", L"Value"),
                  c.write == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED)
            << c.who;
        HKEY key;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor", 0, KEY_WRITE, &key), c.write) << c.who;
        if (c.write == ERROR_SUCCESS) RegCloseKey(key);
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor", 0, KEY_READ, &key), ERROR_SUCCESS) << c.who;
        RegCloseKey(key);
    }
    EXPECT_FALSE(reg::KeyExists(L"HKLM\\SOFTWARE\\New\\standard user"));
}

TEST_F(Access, AUsersHiveIsForThatUserAdministratorsAndSystem) {
    Identity alice = UserIdentity(L"alice"), bob = UserIdentity(L"bob");
    ASSERT_TRUE(reg::PutDword(Hku(alice, L"Software\\Brackmoor"), L"Value", 1));
    const std::wstring aliceKey = alice.sid + L"\\Software\\Brackmoor";
    struct Case {
        const char* who;
        Identity id;
        LSTATUS expected;
    } cases[] = {
        {"alice", alice, ERROR_SUCCESS},
        {"bob", bob, ERROR_ACCESS_DENIED},
        {"administrator", AdminIdentity(), ERROR_SUCCESS},
        {"system", SystemIdentity(), ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        As(c.id);
        EXPECT_EQ(ReadDword(HKEY_USERS, aliceKey), c.expected) << c.who;
        EXPECT_EQ(SetDword(HKEY_USERS, aliceKey), c.expected) << c.who;
    }
}

TEST_F(Access, AKeyOpenedForReadingCannotWrite) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Brackmoor", 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD one = 1;
    EXPECT_EQ(RegSetValueExW(key, L"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetKeyValueW(key, L"Sub", L"v", REG_DWORD, &one, sizeof one), ERROR_ACCESS_DENIED);
    HKEY sub;
    EXPECT_EQ(RegCreateKeyExW(key, L"Sub", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(key, L"v"), ERROR_ACCESS_DENIED);
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Brackmoor", 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key, L"v", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
    RegCloseKey(key);
}

}  // namespace
}  // namespace winsim
