#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

class VolumesTest : public winsim::MachineTest {};

std::wstring Query(const wchar_t* name, DWORD* stored = nullptr) {
    wchar_t buffer[1024];
    DWORD n = QueryDosDeviceW(name, buffer, 1024);
    if (stored) *stored = n;
    return n ? std::wstring(buffer) : L"";
}

TEST_F(VolumesTest, DrivesNameTheirDevices) {
    struct Case {
        const wchar_t* name;
        const wchar_t* target;
    } cases[] = {
        {L"C:", L"\\Device\\HarddiskVolume1"},
        {L"c:", L"\\Device\\HarddiskVolume1"},
        {L"Z:", L"\\Device\\HarddiskVolume24"},
    };
    for (const auto& c : cases) {
        DWORD stored = 0;
        EXPECT_EQ(Query(c.name, &stored), c.target) << c.name;
        // The target and the two zeros that end the list.
        EXPECT_EQ(stored, wcslen(c.target) + 2);
    }
}

TEST_F(VolumesTest, UnknownNamesAndSmallBuffersFail) {
    for (const wchar_t* name : {L"Q:", L"C:\\", L"C", L"", L"AUX"}) {
        wchar_t buffer[64];
        SetLastError(0);
        EXPECT_EQ(QueryDosDeviceW(name, buffer, 64), 0u) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << name;
    }
    wchar_t small[10];
    EXPECT_EQ(QueryDosDeviceW(L"C:", small, 10), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST_F(VolumesTest, ListsEveryDriveWithANullName) {
    wchar_t buffer[256];
    DWORD n = QueryDosDeviceW(nullptr, buffer, 256);
    ASSERT_GT(n, 0u);
    std::wstring all(buffer, n);
    EXPECT_NE(all.find(std::wstring(L"C:\0", 3)), std::wstring::npos);
    EXPECT_NE(all.find(std::wstring(L"Z:\0", 3)), std::wstring::npos);
    EXPECT_EQ(all.substr(all.size() - 2), std::wstring(L"\0\0", 2));
}

TEST_F(VolumesTest, DriveRootsListEveryDriveOnce) {
    wchar_t small[4];
    DWORD needed = GetLogicalDriveStringsW(4, small);
    ASSERT_GT(needed, 4u);
    std::vector<wchar_t> buffer(needed);
    DWORD n = GetLogicalDriveStringsW(needed, buffer.data());
    EXPECT_EQ(n + 1, needed);
    std::wstring all(buffer.data(), n);
    EXPECT_EQ(all.substr(0, 4), std::wstring(L"C:\\\0", 4));
    EXPECT_EQ(all.substr(all.size() - 4), std::wstring(L"Z:\\\0", 4));
    // Every root names a device.
    for (size_t pos = 0; pos < all.size(); pos = all.find(L'\0', pos) + 1) {
        wchar_t device[64];
        EXPECT_GT(QueryDosDeviceW(all.substr(pos, 2).c_str(), device, 64), 0u) << winsim::Narrow(all.substr(pos, 2));
    }
}

}  // namespace
