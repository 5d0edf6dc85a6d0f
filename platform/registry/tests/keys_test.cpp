#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry/tests/reg_fixture.h"

namespace winsim {
namespace {

class Keys : public RegistryTest {
protected:
    std::vector<std::wstring> Subkeys(HKEY key) {
        std::vector<std::wstring> names;
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            DWORD length = 256;
            LSTATUS status = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (status == ERROR_NO_MORE_ITEMS) break;
            EXPECT_EQ(status, ERROR_SUCCESS);
            if (status != ERROR_SUCCESS) break;
            EXPECT_EQ(length, wcslen(name));
            names.push_back(name);
        }
        return names;
    }
};

TEST_F(Keys, CreateReportsDispositionAndOpenFindsAnyCase) {
    HKEY key;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor\\Update", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"software\\BRACKMOOR\\update", 0, nullptr, 0, KEY_READ, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    RegCloseKey(key);

    // Names keep the case they were created with.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"software", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(Subkeys(key), std::vector<std::wstring>{L"Brackmoor"});
    HKEY sub;
    // A relative open from an opened key, and a new handle for an empty path.
    EXPECT_EQ(RegOpenKeyExW(key, L"Brackmoor\\Update", 0, KEY_READ, &sub), ERROR_SUCCESS);
    RegCloseKey(sub);
    EXPECT_EQ(RegOpenKeyExW(key, nullptr, 0, KEY_READ, &sub), ERROR_SUCCESS);
    EXPECT_NE(sub, key);
    RegCloseKey(sub);
    EXPECT_EQ(RegOpenKeyExW(key, L"Brackmoor\\Nothing", 0, KEY_READ, &sub), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(sub, nullptr);
    RegCloseKey(key);
}

TEST_F(Keys, EnumerationIsSortedWithoutRegardToCase) {
    for (const wchar_t* name : {L"zeta", L"Alpha", L"beta", L"Gamma", L"_under"})
        ASSERT_TRUE(reg::PutDword(std::wstring(L"HKLM\\SOFTWARE\\Order\\") + name, L"v", 1));
    for (const wchar_t* name : {L"b", L"C", L"a", L""}) ASSERT_TRUE(reg::PutDword(L"HKLM\\SOFTWARE\\Order", name, 1));
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Order", 0, KEY_READ, &key), ERROR_SUCCESS);
    // Names compare upper-cased, as Windows compares them, so "_" follows the letters.
    EXPECT_EQ(Subkeys(key), (std::vector<std::wstring>{L"Alpha", L"beta", L"Gamma", L"zeta", L"_under"}));
    std::vector<std::wstring> values;
    for (DWORD i = 0;; ++i) {
        wchar_t name[16];
        DWORD length = 16, type = 0, data = 0, size = sizeof data;
        LSTATUS status = RegEnumValueW(key, i, name, &length, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
        if (status != ERROR_SUCCESS) {
            EXPECT_EQ(status, ERROR_NO_MORE_ITEMS);
            break;
        }
        EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
        EXPECT_EQ(data, 1u);
        values.push_back(name);
    }
    EXPECT_EQ(values, (std::vector<std::wstring>{L"", L"a", L"b", L"C"}));

    // A name that does not fit: ERROR_MORE_DATA, for subkeys and values alike.
    wchar_t small[5];
    DWORD length = 5;
    EXPECT_EQ(RegEnumKeyExW(key, 2, small, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    length = 6;
    wchar_t fits[6];
    EXPECT_EQ(RegEnumKeyExW(key, 2, fits, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(length, 5u);
    length = 1;
    EXPECT_EQ(RegEnumValueW(key, 1, small, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    RegCloseKey(key);
}

TEST_F(Keys, The32BitViewOfSoftwareIsWow6432Node) {
    const wchar_t kApp[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe";
    ASSERT_TRUE(reg::PutString(L"HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe",
                               L"", L"C:\\x86\\chrome.exe"));
    ASSERT_TRUE(reg::PutString(L"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe", L"",
                               L"C:\\user\\chrome.exe"));
    wchar_t buffer[64];
    DWORD size = sizeof buffer;
    const DWORD kString = RRF_RT_REG_SZ;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kApp, nullptr, kString | RRF_SUBKEY_WOW6464KEY, nullptr, buffer, &size),
              ERROR_FILE_NOT_FOUND);
    size = sizeof buffer;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kApp, nullptr, kString | RRF_SUBKEY_WOW6432KEY, nullptr, buffer, &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(buffer, L"C:\\x86\\chrome.exe");
    // The user's software key is shared by both views.
    for (DWORD view : {DWORD{RRF_SUBKEY_WOW6464KEY}, DWORD{RRF_SUBKEY_WOW6432KEY}}) {
        size = sizeof buffer;
        ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, kApp, L"", kString | view, nullptr, buffer, &size), ERROR_SUCCESS);
        EXPECT_STREQ(buffer, L"C:\\user\\chrome.exe");
    }
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor", 0, nullptr, 0,
                              KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD one = 1;
    ASSERT_EQ(RegSetValueExW(key, L"Bits", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_TRUE(reg::KeyExists(L"HKLM\\SOFTWARE\\Wow6432Node\\Brackmoor"));
    EXPECT_FALSE(reg::KeyExists(L"HKLM\\SOFTWARE\\Brackmoor"));
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor", 0, KEY_READ | KEY_WOW64_64KEY, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor", 0, KEY_READ | KEY_WOW64_32KEY | KEY_WOW64_64KEY,
                            &key),
              ERROR_INVALID_PARAMETER);
}

TEST_F(Keys, CurrentUserIsTheCallersHiveUnderUsers) {
    Identity alice = UserIdentity(L"alice"), bob = UserIdentity(L"bob");
    As(alice);
    const wchar_t de[] = L"de";
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Brackmoor", L"Language", REG_SZ, de, sizeof de),
              ERROR_SUCCESS);
    As(bob);
    wchar_t buffer[32];
    DWORD size = sizeof buffer;
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\Brackmoor", L"Language", RRF_RT_REG_SZ, nullptr, buffer, &size),
              ERROR_FILE_NOT_FOUND);
    As(alice);
    size = sizeof buffer;
    ASSERT_EQ(RegGetValueW(HKEY_USERS, (alice.sid + L"\\Software\\Brackmoor").c_str(), L"Language", RRF_RT_REG_SZ,
                           nullptr, buffer, &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(buffer, L"de");
    std::wstring stored;
    ASSERT_TRUE(reg::GetString(Hku(alice, L"Software\\Brackmoor"), L"Language", stored));
    EXPECT_EQ(stored, L"de");

    // LocalSystem's own hive is S-1-5-18.
    As(SystemIdentity());
    const DWORD one = 1;
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Brackmoor", L"SetupDone", REG_DWORD, &one, sizeof one),
              ERROR_SUCCESS);
    DWORD value = 0;
    EXPECT_TRUE(reg::GetDword(L"HKU\\S-1-5-18\\Software\\Brackmoor", L"SetupDone", value));

    // The users' root lists the loaded hives; a hive never written is not there.
    HKEY users;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, nullptr, 0, KEY_READ, &users), ERROR_SUCCESS);
    std::vector<std::wstring> sids = Subkeys(users);
    EXPECT_NE(std::find(sids.begin(), sids.end(), alice.sid), sids.end());
    EXPECT_NE(std::find(sids.begin(), sids.end(), L"S-1-5-18"), sids.end());
    EXPECT_EQ(std::find(sids.begin(), sids.end(), bob.sid), sids.end());
    HKEY missing;
    EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, bob.sid.c_str(), 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
    // Only SIDs name hives; nothing else can lead out of the store.
    for (const wchar_t* bad : {L"S-1-5-18/../../evil", L"..", L"HKLM", L"S-1-5-18 "})
        EXPECT_EQ(RegCreateKeyExW(HKEY_USERS, (std::wstring(bad) + L"\\Key").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &missing, nullptr),
                  ERROR_FILE_NOT_FOUND)
            << Narrow(bad);
    EXPECT_EQ(RegSetValueExW(users, L"x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one),
              ERROR_ACCESS_DENIED);
    RegCloseKey(users);
}

}  // namespace
}  // namespace winsim
