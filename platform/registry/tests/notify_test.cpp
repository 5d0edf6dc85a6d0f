#include <gtest/gtest.h>

#include "platform/registry/tests/reg_fixture.h"

namespace winsim {
namespace {

const wchar_t kLan[] = L"Software\\Brackmoor\\LanMessages";

class KeyNotify : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        As(UserIdentity(L"alice"));
        ASSERT_TRUE(reg::PutString(L"HKCU\\Software\\Brackmoor\\LanMessages", L"Name", L"Alice"));
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Brackmoor", 0, KEY_READ, &parent_), ERROR_SUCCESS);
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kLan, 0, KEY_READ, &lan_), ERROR_SUCCESS);
        event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    void TearDown() override {
        if (parent_) RegCloseKey(parent_);
        if (lan_) RegCloseKey(lan_);
        CloseHandle(event_);
        RegistryTest::TearDown();
    }
    // This process's own writes are checked against the watches before the
    // writing call returns, so the state can be read at once.
    bool Signalled() { return WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }
    void SetName(const wchar_t* name) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kLan, L"Name", REG_SZ, name,
                                  static_cast<DWORD>((wcslen(name) + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }

    HKEY parent_ = nullptr, lan_ = nullptr;
    HANDLE event_ = nullptr;
};

TEST_F(KeyNotify, AValueChangeSignalsOnceAndOnlyItsKeysWatch) {
    ASSERT_EQ(RegNotifyChangeKeyValue(lan_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event_, TRUE), ERROR_SUCCESS);
    ASSERT_TRUE(reg::PutDword(L"HKCU\\Software\\Brackmoor", L"UiZoom", 100));
    ASSERT_TRUE(reg::PutDword(L"HKCU\\Software\\Other", L"x", 1));
    EXPECT_FALSE(Signalled());
    // Writing the same data again is a change too.
    SetName(L"Alice");
    EXPECT_TRUE(Signalled());

    // One change, one signal: the watch must be asked for again.
    ResetEvent(event_);
    SetName(L"Bob");
    EXPECT_FALSE(Signalled());
    ASSERT_EQ(RegNotifyChangeKeyValue(lan_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event_, TRUE), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyValueW(HKEY_CURRENT_USER, kLan, L"Name"), ERROR_SUCCESS);
    EXPECT_TRUE(Signalled());
}

TEST_F(KeyNotify, FiltersAndSubtrees) {
    struct Case {
        const char* what;
        BOOL subtree;
        DWORD filter;
        bool byValueBelow;   // a value of the LanMessages subkey changes
        bool byNewSubkey;    // a subkey is added below Software\Brackmoor
    } cases[] = {
        {"values of the key only", FALSE, REG_NOTIFY_CHANGE_LAST_SET, false, false},
        {"values of the subtree", TRUE, REG_NOTIFY_CHANGE_LAST_SET, true, false},
        {"names of the key", FALSE, REG_NOTIFY_CHANGE_NAME, false, true},
        {"names of the subtree", TRUE, REG_NOTIFY_CHANGE_NAME, false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        ResetEvent(event_);
        ASSERT_EQ(RegNotifyChangeKeyValue(parent_, c.subtree, c.filter, event_, TRUE), ERROR_SUCCESS);
        SetName(L"Carol");
        EXPECT_EQ(Signalled(), c.byValueBelow) << c.what;
        if (!Signalled()) {
            ASSERT_TRUE(reg::PutDword(L"HKCU\\Software\\Brackmoor\\Sub" + std::to_wstring(n++), L"v", 1));
            EXPECT_EQ(Signalled(), c.byNewSubkey) << c.what;
        }
        // End whatever is left of the watch before the next case.
        RegCloseKey(parent_);
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Brackmoor", 0, KEY_READ, &parent_), ERROR_SUCCESS);
    }
}

TEST_F(KeyNotify, ClosingOrDeletingTheKeySignals) {
    ASSERT_EQ(RegNotifyChangeKeyValue(lan_, TRUE, REG_NOTIFY_CHANGE_LAST_SET, event_, TRUE), ERROR_SUCCESS);
    RegCloseKey(lan_);
    lan_ = nullptr;
    EXPECT_TRUE(Signalled());

    ResetEvent(event_);
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kLan, 0, KEY_READ, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_NAME, event_, TRUE), ERROR_SUCCESS);
    ASSERT_TRUE(reg::DeleteKey(L"HKCU\\Software\\Brackmoor\\LanMessages"));
    EXPECT_TRUE(Signalled());
    RegCloseKey(key);
}

// The watch keeps the event object alive; a handle value reused after the
// caller closed its handle must not be signalled in its place.
TEST_F(KeyNotify, TheCallerMayCloseItsEventHandle) {
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(RegNotifyChangeKeyValue(lan_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, first, TRUE), ERROR_SUCCESS);
    CloseHandle(first);
    HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetName(L"Dave");
    EXPECT_EQ(WaitForSingleObject(second, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(second);
}

TEST_F(KeyNotify, BadRequests) {
    EXPECT_EQ(RegNotifyChangeKeyValue(lan_, FALSE, 0, event_, TRUE), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegNotifyChangeKeyValue(lan_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, TRUE), ERROR_INVALID_PARAMETER);
    HKEY noNotify;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kLan, 0, KEY_QUERY_VALUE, &noNotify), ERROR_SUCCESS);
    EXPECT_EQ(RegNotifyChangeKeyValue(noNotify, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event_, TRUE), ERROR_ACCESS_DENIED);
    RegCloseKey(noNotify);
}

}  // namespace
}  // namespace winsim
