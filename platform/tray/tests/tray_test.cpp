// The notification area: icons, versions, balloons, the taskbar's restart.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/tray/sim_tray.h"
#include "platform/win.h"
#include "platform/windows/sim_windows.h"

namespace {

std::vector<MSG> g_got;

LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    g_got.push_back(MSG{h, m, w, l, 0, {}});
    return DefWindowProcW(h, m, w, l);
}

class TrayTest : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        setenv("WINSIM_DISPLAY", "headless", 1);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = Proc;
        wc.lpszClassName = L"Tray.Test";
        RegisterClassExW(&wc);
        window_ = CreateWindowExW(0, L"Tray.Test", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        winsim::ClearTrayCalls();
        g_got.clear();
    }
    void TearDown() override {
        DestroyWindow(window_);
        winsim::SetTaskbarPresent(true);
        MachineTest::TearDown();
    }
    NOTIFYICONDATAW Data(UINT flags) {
        NOTIFYICONDATAW d{};
        d.cbSize = sizeof(d);
        d.hWnd = window_;
        d.uID = 1;
        d.uFlags = flags;
        d.uCallbackMessage = WM_APP + 4;
        wcscpy(d.szTip, L"Tip");
        return d;
    }
    HWND window_ = nullptr;
};

TEST_F(TrayTest, IconsAreAddedOnceModifiedAndDeleted) {
    auto d = Data(NIF_MESSAGE | NIF_TIP);
    EXPECT_TRUE(Shell_NotifyIconW(NIM_ADD, &d));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &d)) << "the same window and id twice";
    d.uVersion = NOTIFYICON_VERSION_4;
    EXPECT_TRUE(Shell_NotifyIconW(NIM_SETVERSION, &d));
    auto icons = winsim::TrayIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].tip, L"Tip");
    EXPECT_EQ(icons[0].version, 4u);
    EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &d));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &d));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &d));
    ASSERT_EQ(winsim::TrayCalls().size(), 6u);
    EXPECT_EQ(winsim::TrayCalls()[1].result, FALSE);
}

TEST_F(TrayTest, CallbacksFollowTheIconsVersion) {
    auto d = Data(NIF_MESSAGE);
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &d));
    ASSERT_TRUE(winsim::SendTrayEvent(window_, 1, WM_LBUTTONUP));
    d.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &d);
    ASSERT_TRUE(winsim::SendTrayEvent(window_, 1, WM_CONTEXTMENU, 300, 400));
    winsim::PumpMessages();
    ASSERT_EQ(g_got.size(), 2u);
    EXPECT_EQ(g_got[0].wParam, 1u);
    EXPECT_EQ(g_got[0].lParam, WM_LBUTTONUP);
    EXPECT_EQ(LOWORD(g_got[1].lParam), WM_CONTEXTMENU);
    EXPECT_EQ(HIWORD(g_got[1].lParam), 1);
    EXPECT_EQ(GET_X_LPARAM(g_got[1].wParam), 300);
    EXPECT_FALSE(winsim::SendTrayEvent(window_, 2, WM_LBUTTONUP)) << "no such icon";
}

// Explorer runs at medium integrity: an elevated program hears of the
// taskbar's restart only through its message filter; a standard one always.
TEST_F(TrayTest, WithoutATaskbarAddingFailsAndItsRestartAnnouncesItself) {
    struct Case {
        const char* who;
        bool elevated;
        bool allow;
        bool heard;
    };
    const Case cases[] = {{"elevated, filter open", true, true, true},
                          {"elevated, no filter", true, false, false},
                          {"standard user", false, false, true}};
    UINT created = RegisterWindowMessageW(L"TaskbarCreated");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        winsim::Identity id = c.elevated ? winsim::AdminIdentity() : winsim::UserIdentity(L"alice");
        winsim::SetIdentityForTesting(&id);
        if (c.allow) ASSERT_TRUE(ChangeWindowMessageFilterEx(window_, created, MSGFLT_ALLOW, nullptr));
        g_got.clear();
        winsim::SetTaskbarPresent(false);
        auto d = Data(NIF_MESSAGE);
        EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &d));
        winsim::RestartTaskbar();
        winsim::PumpMessages();
        bool heard = false;
        for (auto& m : g_got) heard |= m.message == created;
        EXPECT_EQ(heard, c.heard);
        EXPECT_TRUE(Shell_NotifyIconW(NIM_ADD, &d));
        ChangeWindowMessageFilterEx(window_, created, MSGFLT_RESET, nullptr);
        winsim::SetIdentityForTesting(nullptr);
    }
}

}  // namespace
