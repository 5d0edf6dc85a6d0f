#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/registry/tests/reg_fixture.h"

namespace winsim {
namespace {

const wchar_t kKey[] = L"SOFTWARE\\Brackmoor";
const wchar_t kPath[] = L"HKLM\\SOFTWARE\\Brackmoor";

class Values : public RegistryTest {};

TEST_F(Values, SizeQueryThenShortThenExactBuffer) {
    ASSERT_TRUE(reg::PutString(kPath, L"UpdateChannel", L"stable"));
    DWORD size = 0, type = 0;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"UpdateChannel", RRF_RT_REG_SZ, &type, nullptr, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 7 * sizeof(wchar_t));
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));

    std::vector<wchar_t> buffer(7, L'#');
    DWORD shortSize = 6 * sizeof(wchar_t);
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"UpdateChannel", RRF_RT_REG_SZ, nullptr, buffer.data(), &shortSize),
              ERROR_MORE_DATA);
    EXPECT_EQ(shortSize, 7 * sizeof(wchar_t));

    DWORD exact = 7 * sizeof(wchar_t);
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"UpdateChannel", RRF_RT_REG_SZ, nullptr, buffer.data(), &exact),
              ERROR_SUCCESS);
    EXPECT_EQ(exact, 7 * sizeof(wchar_t));
    EXPECT_STREQ(buffer.data(), L"stable");

    // With neither buffer nor size the call only says whether the value is there.
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"UpdateChannel", RRF_RT_ANY, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"Missing", RRF_RT_ANY, nullptr, nullptr, nullptr),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nobody", L"x", RRF_RT_ANY, nullptr, nullptr, nullptr),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(Values, TypeRestrictionRefusesOtherTypes) {
    ASSERT_TRUE(reg::PutDword(kPath, L"Dword", 7));
    ASSERT_TRUE(reg::PutQword(kPath, L"Qword", 9));
    ASSERT_TRUE(reg::PutString(kPath, L"Text", L"x"));
    ASSERT_TRUE(reg::PutValue(kPath, L"Bin4", REG_BINARY, std::string("\x01\x02\x03\x04", 4)));
    ASSERT_TRUE(reg::PutValue(kPath, L"Bin3", REG_BINARY, std::string("\x01\x02\x03", 3)));
    ASSERT_TRUE(reg::PutValue(kPath, L"ShortDword", REG_DWORD, std::string("\x01\x02", 2)));
    ASSERT_TRUE(reg::PutValue(kPath, L"Nothing", REG_NONE, ""));
    struct Case {
        const wchar_t* name;
        DWORD flags;
        LSTATUS expected;
    } cases[] = {
        {L"Dword", RRF_RT_REG_DWORD, ERROR_SUCCESS},
        {L"Dword", RRF_RT_REG_SZ, ERROR_UNSUPPORTED_TYPE},
        {L"Dword", RRF_RT_REG_QWORD, ERROR_UNSUPPORTED_TYPE},
        {L"Qword", RRF_RT_REG_QWORD, ERROR_SUCCESS},
        {L"Qword", RRF_RT_DWORD, ERROR_UNSUPPORTED_TYPE},
        {L"Text", RRF_RT_REG_DWORD, ERROR_UNSUPPORTED_TYPE},
        {L"Text", RRF_RT_REG_SZ | RRF_RT_REG_MULTI_SZ, ERROR_SUCCESS},
        {L"Bin4", RRF_RT_REG_DWORD, ERROR_UNSUPPORTED_TYPE},
        {L"Bin4", RRF_RT_DWORD, ERROR_SUCCESS},
        {L"Bin3", RRF_RT_DWORD, ERROR_DATATYPE_MISMATCH},
        {L"Bin3", RRF_RT_REG_BINARY, ERROR_SUCCESS},
        {L"ShortDword", RRF_RT_REG_DWORD, ERROR_DATATYPE_MISMATCH},
        {L"Nothing", RRF_RT_REG_NONE, ERROR_SUCCESS},
        {L"Nothing", RRF_RT_REG_BINARY, ERROR_UNSUPPORTED_TYPE},
        {L"Text", RRF_RT_ANY, ERROR_SUCCESS},
        {L"Text", 0, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        BYTE buffer[64];
        DWORD size = sizeof buffer;
        EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, c.name, c.flags, nullptr, buffer, &size), c.expected)
            << Narrow(c.name) << " flags " << c.flags;
    }
    DWORD value = 0, size = sizeof value, type = 0;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"Dword", RRF_RT_REG_DWORD, &type, &value, &size), ERROR_SUCCESS);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
}

TEST_F(Values, ExpandableStringsExpandUnlessAskedNotTo) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"BM_TEST_DIR", L"C:\\Tools"));
    ASSERT_TRUE(reg::PutString(kPath, L"Path", L"%BM_TEST_DIR%\\run.exe", REG_EXPAND_SZ));
    const wchar_t* expanded = L"C:\\Tools\\run.exe";
    const wchar_t* stored = L"%BM_TEST_DIR%\\run.exe";
    struct Case {
        DWORD flags;
        LSTATUS expected;
        const wchar_t* text;
        DWORD type;
    } cases[] = {
        // REG_SZ alone takes it expanded, as any type does.
        {RRF_RT_REG_SZ, ERROR_SUCCESS, expanded, REG_SZ},
        {RRF_RT_ANY, ERROR_SUCCESS, expanded, REG_SZ},
        // Asking for REG_EXPAND_SZ at all needs RRF_NOEXPAND, beside REG_SZ too.
        {RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, ERROR_INVALID_PARAMETER, nullptr, 0},
        {RRF_RT_REG_EXPAND_SZ, ERROR_INVALID_PARAMETER, nullptr, 0},
        {RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, ERROR_SUCCESS, stored, REG_EXPAND_SZ},
        {RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, ERROR_SUCCESS, stored, REG_EXPAND_SZ},
        // Unexpanded it is no REG_SZ.
        {RRF_RT_REG_SZ | RRF_NOEXPAND, ERROR_UNSUPPORTED_TYPE, nullptr, 0},
    };
    for (const Case& c : cases) {
        wchar_t buffer[128] = {};
        DWORD size = sizeof buffer, type = 0;
        ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"Path", c.flags, &type, buffer, &size), c.expected)
            << "flags " << std::hex << c.flags;
        if (!c.text) continue;
        EXPECT_STREQ(buffer, c.text) << "flags " << std::hex << c.flags;
        EXPECT_EQ(type, c.type) << "flags " << std::hex << c.flags;
        EXPECT_EQ(size, (wcslen(buffer) + 1) * sizeof(wchar_t));
        // The size query of an expanded string is that of the expansion.
        DWORD query = 0;
        ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"Path", c.flags, nullptr, nullptr, &query), ERROR_SUCCESS);
        EXPECT_EQ(query, size) << "flags " << std::hex << c.flags;
    }
}

// The size query reports what is stored; a string stored without its
// terminator then needs a little more room than that, and a buffer of exactly
// the queried size is too short, as on Windows.
TEST_F(Values, StringsComeBackTerminatedEvenWhenStoredWithout) {
    ASSERT_TRUE(reg::PutValue(kPath, L"Bare", REG_SZ, reg::ToUtf16(L"abc")));
    ASSERT_TRUE(reg::PutValue(kPath, L"List", REG_MULTI_SZ, reg::ToUtf16(std::wstring(L"a\0b", 3))));
    DWORD size = 0;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"Bare", RRF_RT_REG_SZ, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 3 * sizeof(wchar_t));
    wchar_t buffer[8];
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"Bare", RRF_RT_REG_SZ, nullptr, buffer, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4 * sizeof(wchar_t));
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"Bare", RRF_RT_REG_SZ, nullptr, buffer, &size), ERROR_SUCCESS);
    EXPECT_STREQ(buffer, L"abc");

    size = 0;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"List", RRF_RT_REG_MULTI_SZ, nullptr, nullptr, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 3 * sizeof(wchar_t));
    size = sizeof buffer;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"List", RRF_RT_REG_MULTI_SZ, nullptr, buffer, &size),
              ERROR_SUCCESS);
    ASSERT_EQ(size, 5 * sizeof(wchar_t));
    EXPECT_EQ(std::wstring(buffer, 5), std::wstring(L"a\0b\0\0", 5));

    // The raw read gives what was stored.
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD type = 0;
    size = 0;
    EXPECT_EQ(RegQueryValueExW(key, L"Bare", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 3 * sizeof(wchar_t));
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    size = 2;
    EXPECT_EQ(RegQueryValueExW(key, L"Bare", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 3 * sizeof(wchar_t));
    RegCloseKey(key);
}

TEST_F(Values, ZeroOnFailureClearsTheBuffer) {
    ASSERT_TRUE(reg::PutString(kPath, L"Long", L"0123456789"));
    wchar_t buffer[4] = {L'x', L'x', L'x', L'x'};
    DWORD size = sizeof buffer;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"Long", RRF_RT_REG_SZ | RRF_ZEROONFAILURE, nullptr, buffer, &size),
              ERROR_MORE_DATA);
    for (wchar_t c : buffer) EXPECT_EQ(c, L'\0');
}

TEST_F(Values, SetKeyValueCreatesTheKeyAndEveryTypeRoundTrips) {
    const DWORD dword = 0xDEADBEEF;
    const ULONGLONG qword = 0x0123456789ABCDEFull;
    const BYTE blob[] = {0, 1, 2, 0xFF};
    const wchar_t text[] = L"Grüße \U0001F600";
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor\\Update", L"PendingBuild", REG_DWORD, &dword,
                              sizeof dword),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor\\Update", L"LastCheck", REG_QWORD, &qword,
                              sizeof qword),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor\\Update", L"Blob", REG_BINARY, blob, sizeof blob),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor\\Update", L"Text", REG_SZ, text, sizeof text),
              ERROR_SUCCESS);

    DWORD d = 0, size = sizeof d;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"software\\brackmoor\\update", L"pendingbuild", RRF_RT_REG_DWORD,
                           nullptr, &d, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(d, dword);
    ULONGLONG q = 0;
    size = sizeof q;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor\\Update", L"LastCheck", RRF_RT_REG_QWORD, nullptr,
                           &q, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(q, qword);
    BYTE b[8];
    size = sizeof b;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor\\Update", L"Blob", RRF_RT_REG_BINARY, nullptr, b,
                           &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, sizeof blob);
    EXPECT_EQ(memcmp(b, blob, sizeof blob), 0);
    wchar_t t[32];
    size = sizeof t;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor\\Update", L"Text", RRF_RT_REG_SZ, nullptr, t, &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(t, text);
    // Stored as UTF-16 whatever the width of wchar_t: the emoji is a pair.
    std::wstring stored;
    ASSERT_TRUE(reg::GetString(L"HKLM\\SOFTWARE\\Brackmoor\\Update", L"Text", stored));
    EXPECT_EQ(stored, text);
    DWORD type;
    std::string raw;
    ASSERT_TRUE(reg::GetValue(L"HKLM\\SOFTWARE\\Brackmoor\\Update", L"Text", type, raw));
    EXPECT_EQ(raw.size(), (wcslen(L"Grüße ") + 2 + 1) * 2);
}

TEST_F(Values, DeletingValues) {
    ASSERT_TRUE(reg::PutDword(L"HKLM\\SOFTWARE\\Brackmoor\\Update", L"PendingBuild", 5));
    EXPECT_EQ(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor\\Update", L"PENDINGBUILD"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor\\Update", L"PendingBuild"),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Missing", L"PendingBuild"), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(reg::KeyExists(L"HKLM\\SOFTWARE\\Brackmoor\\Update"));

    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ | KEY_WRITE, &key), ERROR_SUCCESS);
    const DWORD one = 1;
    ASSERT_EQ(RegSetValueExW(key, L"ConfigCreated", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one),
              ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(key, L"ConfigCreated"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(key, L"ConfigCreated"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

TEST_F(Values, BadArguments) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    BYTE buffer[8];
    DWORD reserved = 0;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"x", RRF_RT_ANY, nullptr, buffer, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"x", RRF_RT_ANY | RRF_SUBKEY_WOW6432KEY | RRF_SUBKEY_WOW6464KEY,
                           nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExW(key, L"x", &reserved, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueExW(key, L"x", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegGetValueW(reinterpret_cast<HKEY>(uintptr_t{0x12345}), nullptr, L"x", RRF_RT_ANY, nullptr, nullptr,
                           nullptr),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"\\SOFTWARE", L"x", RRF_RT_ANY, nullptr, nullptr, nullptr),
              ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace winsim
