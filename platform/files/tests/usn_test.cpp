#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/trust/sim_trust.h"
#include "platform/testing/machine_fixture.h"
#include "platform/wfp/wfp_testing.h"
#include "platform/win.h"

namespace {

// The update sequence number as a caller reads it; -1 when unreadable.
LONGLONG UsnOf(const wchar_t* path, DWORD* error = nullptr) {
    HANDLE h = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    alignas(8) BYTE buffer[584];
    DWORD got = 0;
    BOOL ok = DeviceIoControl(h, FSCTL_READ_FILE_USN_DATA, nullptr, 0, buffer, sizeof(buffer), &got, nullptr);
    if (error) *error = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (!ok || got < 64) return -1;
    auto* record = reinterpret_cast<USN_RECORD_V2*>(buffer);
    EXPECT_EQ(record->MajorVersion, 2);
    EXPECT_EQ(record->RecordLength, got);
    return record->Usn;
}

class Usn : public winsim::MachineTest {
protected:
    void TearDown() override {
        winsim::SetChangeJournalAvailable(true);
        MachineTest::TearDown();
    }
};

TEST_F(Usn, EveryKindOfChangeGivesANewNumber) {
    const wchar_t* path = L"C:\\Apps\\app.exe";
    PutFile(path, "version one");
    LONGLONG before = UsnOf(path);
    ASSERT_GE(before, 0);
    EXPECT_EQ(UsnOf(path), before);  // nothing changed, nothing noticed

    struct Step {
        const char* what;
        std::function<void()> change;
    } steps[] = {
        {"content of the same size", [&] { PutFile(path, "version two"); }},
        {"longer content", [&] { PutFile(path, "version three"); }},
        {"read-only attribute", [&] { ASSERT_TRUE(SetFileAttributesW(path, FILE_ATTRIBUTE_READONLY)); }},
        {"attribute cleared", [&] { ASSERT_TRUE(SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL)); }},
        {"renamed away and back",
         [&] {
             ASSERT_TRUE(MoveFileExW(path, L"C:\\Apps\\old.exe", 0));
             ASSERT_TRUE(MoveFileExW(L"C:\\Apps\\old.exe", path, 0));
         }},
        {"replaced by a copy with the same bytes",
         [&] {
             PutFile(L"C:\\Apps\\new.exe", ReadHostFile(path));
             ASSERT_TRUE(MoveFileExW(L"C:\\Apps\\new.exe", path, MOVEFILE_REPLACE_EXISTING));
         }},
    };
    LONGLONG last = before;
    for (const auto& s : steps) {
        Sleep(5);  // timestamps of the host move in clock ticks
        s.change();
        LONGLONG now = UsnOf(path);
        EXPECT_GE(now, 0) << s.what;
        EXPECT_NE(now, last) << s.what;
        last = now;
    }
    // Another file of the folder does not touch this one's number.
    PutFile(L"C:\\Apps\\other.dll", "x");
    EXPECT_EQ(UsnOf(path), last);
}

TEST_F(Usn, RecordsFollowTheWindowsLayout) {
    std::wstring name(200, L'n');
    std::wstring path = L"C:\\Apps\\" + name + L"\u00e9.exe";
    PutFile(path, "long name");
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    alignas(8) BYTE buffer[584];
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(h, FSCTL_READ_FILE_USN_DATA, nullptr, 0, buffer, sizeof(buffer), &got, nullptr));
    auto* v2 = reinterpret_cast<USN_RECORD_V2*>(buffer);
    EXPECT_EQ(v2->FileNameOffset, 60);
    EXPECT_EQ(v2->FileNameLength, (200 + 5) * 2);  // UTF-16, as on Windows
    char16_t first;
    std::memcpy(&first, buffer + v2->FileNameOffset, sizeof(first));
    EXPECT_EQ(first, u'n');
    EXPECT_EQ(got % 8, 0u);
    const USN usn = v2->Usn;

    READ_FILE_USN_DATA want{2, 3};
    ASSERT_TRUE(DeviceIoControl(h, FSCTL_READ_FILE_USN_DATA, &want, sizeof(want), buffer, sizeof(buffer), &got,
                                nullptr));
    auto* v3 = reinterpret_cast<USN_RECORD_V3*>(buffer);
    EXPECT_EQ(v3->MajorVersion, 3);
    EXPECT_EQ(v3->FileNameOffset, 76);
    EXPECT_EQ(v3->Usn, usn);

    struct Case {
        DWORD code;
        void* in;
        DWORD inSize;
        DWORD outSize;
        DWORD error;
    } cases[] = {
        {FSCTL_READ_FILE_USN_DATA, nullptr, 0, 100, ERROR_INSUFFICIENT_BUFFER},
        {0x00090028, nullptr, 0, sizeof(buffer), ERROR_INVALID_FUNCTION},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(DeviceIoControl(h, c.code, c.in, c.inSize, buffer, c.outSize, &got, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(got, 0u);
    }
    CloseHandle(h);
    EXPECT_FALSE(DeviceIoControl(h, FSCTL_READ_FILE_USN_DATA, nullptr, 0, buffer, sizeof(buffer), &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// The journal switched off and on again, by this program or by another one
// of the machine: the next query answers accordingly, on a handle opened
// before the switch as on a new one.
TEST_F(Usn, AMachineWithoutAJournalAnswersNotActive) {
    PutFile(L"C:\\Apps\\app.exe", "x");
    struct Switch {
        const char* who;
        std::function<void(bool)> set;
    } switches[] = {
        {"this program", [](bool on) { winsim::SetChangeJournalAvailable(on); }},
        {"another program",
         [](bool on) { EXPECT_EQ(winsim::wfp::testing::RunWinsim({"journal", on ? "on" : "off"}), 0); }},
    };
    for (const Switch& s : switches) {
        SCOPED_TRACE(s.who);
        HANDLE earlier = CreateFileW(L"C:\\Apps\\app.exe", FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(earlier, INVALID_HANDLE_VALUE);
        alignas(8) BYTE buffer[584];
        DWORD got = 0;
        s.set(false);
        EXPECT_FALSE(winsim::ChangeJournalAvailable());
        DWORD error = 0;
        EXPECT_EQ(UsnOf(L"C:\\Apps\\app.exe", &error), -1);
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_JOURNAL_NOT_ACTIVE));
        EXPECT_FALSE(DeviceIoControl(earlier, FSCTL_READ_FILE_USN_DATA, nullptr, 0, buffer, sizeof(buffer), &got,
                                     nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_JOURNAL_NOT_ACTIVE));
        s.set(true);
        EXPECT_TRUE(winsim::ChangeJournalAvailable());
        EXPECT_GE(UsnOf(L"C:\\Apps\\app.exe"), 0);
        EXPECT_TRUE(DeviceIoControl(earlier, FSCTL_READ_FILE_USN_DATA, nullptr, 0, buffer, sizeof(buffer), &got,
                                    nullptr));
        CloseHandle(earlier);
    }
}

}  // namespace
