// The tray icon's calls as the notification area receives them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/testing/machine_fixture.h"
#include "platform/tray/sim_tray.h"
#include "platform/windows/sim_windows.h"
#include "shared/text.h"
#include "ui/foundation/tray.h"

namespace {

class TrayIconTest : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        setenv("WINSIM_DISPLAY", "headless", 1);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = L"TrayIcon.Test";
        RegisterClassExW(&wc);
        window_ = CreateWindowExW(0, L"TrayIcon.Test", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        winsim::ClearTrayCalls();
    }
    void TearDown() override {
        DestroyWindow(window_);
        winsim::SetTaskbarPresent(true);
        MachineTest::TearDown();
    }
    HWND window_ = nullptr;
    HICON icon_ = reinterpret_cast<HICON>(static_cast<uintptr_t>(0x1234));
};

std::wstring Field(const WCHAR* f) { return std::wstring(f); }

TEST_F(TrayIconTest, AddSendsTheIconTipAndVersion) {
    TrayIcon tray;
    std::wstring tip(200, L'x');
    EXPECT_TRUE(tray.Add(window_, icon_, tip));
    EXPECT_TRUE(tray.added);
    auto calls = winsim::TrayCalls();
    ASSERT_EQ(calls.size(), 2u);
    const NOTIFYICONDATAW& add = calls[0].data;
    EXPECT_EQ(calls[0].message, static_cast<DWORD>(NIM_ADD));
    EXPECT_EQ(add.cbSize, sizeof(NOTIFYICONDATAW));
    EXPECT_EQ(add.hWnd, window_);
    EXPECT_EQ(add.uID, 1u);
    EXPECT_EQ(add.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP));
    EXPECT_EQ(add.uCallbackMessage, static_cast<UINT>(WM_APP + 4));
    EXPECT_EQ(add.hIcon, icon_);
    EXPECT_EQ(Field(add.szTip), std::wstring(127, L'x'));
    EXPECT_EQ(calls[1].message, static_cast<DWORD>(NIM_SETVERSION));
    EXPECT_EQ(calls[1].data.uVersion, static_cast<UINT>(NOTIFYICON_VERSION_4));
    EXPECT_EQ(calls[1].data.uID, 1u);
    EXPECT_EQ(tray.tip, tip) << "the whole tip is kept for re-adding";
}

TEST_F(TrayIconTest, BalloonCutsTitleAndTextInUtf16Units) {
    TrayIcon tray;
    tray.Add(window_, icon_, L"Tip");
    winsim::ClearTrayCalls();
    // A character outside the BMP counts two units and is never halved.
    std::wstring title = std::wstring(62, L't') + L"\U0001F600";
    std::wstring text(300, L'y');
    tray.Balloon(title, text);
    auto calls = winsim::TrayCalls();
    ASSERT_EQ(calls.size(), 1u);
    const NOTIFYICONDATAW& d = calls[0].data;
    EXPECT_EQ(calls[0].message, static_cast<DWORD>(NIM_MODIFY));
    EXPECT_EQ(d.uFlags, static_cast<UINT>(NIF_INFO));
    EXPECT_EQ(d.dwInfoFlags, static_cast<DWORD>(NIIF_INFO | NIIF_RESPECT_QUIET_TIME));
    EXPECT_EQ(Field(d.szInfoTitle), std::wstring(62, L't'));
    EXPECT_EQ(Field(d.szInfo), std::wstring(255, L'y'));
    auto icons = winsim::TrayIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].tip, L"Tip") << "the balloon leaves tip and icon alone";
    EXPECT_EQ(icons[0].icon, icon_);
}

TEST_F(TrayIconTest, RemoveAndBalloonDoNothingWithoutAnIcon) {
    TrayIcon tray;
    tray.Balloon(L"Title", L"Text");
    tray.Remove();
    EXPECT_TRUE(winsim::TrayCalls().empty()) << "nothing before Add";

    winsim::SetTaskbarPresent(false);
    tray.Add(window_, icon_, L"Tip");
    EXPECT_FALSE(tray.added);
    winsim::ClearTrayCalls();
    tray.Balloon(L"Title", L"Text");
    tray.Remove();
    EXPECT_TRUE(winsim::TrayCalls().empty()) << "nothing after a failed add";

    winsim::SetTaskbarPresent(true);
    ASSERT_TRUE(tray.Add(window_, icon_, L"Tip"));
    winsim::ClearTrayCalls();
    tray.Remove();
    tray.Remove();
    auto calls = winsim::TrayCalls();
    ASSERT_EQ(calls.size(), 1u) << "the second remove does nothing";
    EXPECT_EQ(calls[0].message, static_cast<DWORD>(NIM_DELETE));
    EXPECT_FALSE(tray.added);
}

}  // namespace
