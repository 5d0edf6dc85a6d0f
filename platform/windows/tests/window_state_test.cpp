// A window's own state: shown, minimised and maximised with the commands
// that change it; the monitor's work area and the system metrics; what the
// Desktop Window Manager takes and how it composes the system backdrop; GDI
// on the window's device context.
#include <gtest/gtest.h>

#include <vector>

#include "platform/base/sim_libraries.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"
#include "platform/windows/sim_windows.h"
#include "platform/windows/window_internal.h"

namespace {

std::vector<MSG> g_got;

LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    g_got.push_back(MSG{h, m, w, l, 0, {}});
    if (m == WM_PAINT) {
        PAINTSTRUCT ps;
        BeginPaint(h, &ps);
        EndPaint(h, &ps);
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

class WindowState : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        setenv("WINSIM_DISPLAY", "headless", 1);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = Proc;
        wc.lpszClassName = L"State.Test";
        RegisterClassExW(&wc);
        window_ = CreateWindowExW(0, L"State.Test", L"", WS_OVERLAPPEDWINDOW, 100, 50, 400, 300, nullptr, nullptr,
                                  nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
        winsim::PumpMessages();
        g_got.clear();
    }
    void TearDown() override {
        DestroyWindow(window_);
        MachineTest::TearDown();
    }
    int Count(UINT message, WPARAM w) const {
        int n = 0;
        for (auto& m : g_got) n += m.message == message && m.wParam == w;
        return n;
    }
    HWND window_ = nullptr;
};

TEST_F(WindowState, ShowCommandsMoveBetweenHiddenMinimisedMaximisedAndNormal) {
    struct Step {
        int command;
        bool visible, iconic, zoomed;
        WPARAM size;  // the WM_SIZE kind sent, or -1 for none
    };
    const WPARAM none = static_cast<WPARAM>(-1);
    const Step steps[] = {
        {SW_SHOW, true, false, false, none},
        {SW_MINIMIZE, true, true, false, SIZE_MINIMIZED},  // still visible, as on Windows
        {SW_SHOW, true, true, false, none},                // shown as it is
        {SW_RESTORE, true, false, false, SIZE_RESTORED},
        {SW_SHOWMAXIMIZED, true, false, true, SIZE_MAXIMIZED},
        {SW_MINIMIZE, true, true, true, SIZE_MINIMIZED},
        {SW_RESTORE, true, false, true, SIZE_MAXIMIZED},  // back to maximised
        {SW_RESTORE, true, false, false, SIZE_RESTORED},  // then to normal
        {SW_HIDE, false, false, false, none},
        {SW_SHOWMINNOACTIVE, true, true, false, SIZE_MINIMIZED},
        {SW_SHOWNORMAL, true, false, false, SIZE_RESTORED},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.command);
        g_got.clear();
        ShowWindow(window_, s.command);
        EXPECT_EQ(IsWindowVisible(window_) != FALSE, s.visible);
        EXPECT_EQ(IsIconic(window_) != FALSE, s.iconic);
        EXPECT_EQ(IsZoomed(window_) != FALSE, s.zoomed);
        EXPECT_EQ((GetWindowLongPtrW(window_, GWL_STYLE) & WS_MINIMIZE) != 0, s.iconic);
        if (s.size != none) EXPECT_EQ(Count(WM_SIZE, s.size), 1);
    }
    RECT r;
    GetWindowRect(window_, &r);
    EXPECT_EQ(r.left, 100) << "the normal place comes back after maximising";
    EXPECT_EQ(r.right - r.left, 400);
    ShowWindow(window_, SW_SHOWMAXIMIZED);
    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST), &mi));
    GetWindowRect(window_, &r);
    EXPECT_EQ(r.bottom, mi.rcWork.bottom) << "maximised to the work area";
}

TEST_F(WindowState, AMinimisedWindowIsNotPaintedAndSystemCommandsChangeIt) {
    ShowWindow(window_, SW_SHOW);
    winsim::PumpMessages();
    // Another process minimises it as the title bar's button would.
    PostMessageW(window_, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    winsim::PumpMessages();
    ASSERT_TRUE(IsIconic(window_));
    g_got.clear();
    InvalidateRect(window_, nullptr, FALSE);
    winsim::PumpMessages();
    EXPECT_EQ(Count(WM_PAINT, 0), 0);
    PostMessageW(window_, WM_SYSCOMMAND, SC_RESTORE, 0);
    winsim::PumpMessages();
    EXPECT_FALSE(IsIconic(window_));
    EXPECT_EQ(Count(WM_PAINT, 0), 1) << "painted once restored";
}

TEST_F(WindowState, TheWorkAreaLeavesTheTaskbarAndMetricsFollowTheDpi) {
    setenv("WINSIM_SCREEN", "1280x800", 1);
    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    ASSERT_TRUE(GetMonitorInfoW(primary, &mi));
    EXPECT_EQ(mi.rcMonitor.right, 1280);
    EXPECT_EQ(mi.rcWork.bottom, 800 - 48);
    EXPECT_EQ(mi.dwFlags, static_cast<DWORD>(MONITORINFOF_PRIMARY));
    EXPECT_EQ(MonitorFromPoint(POINT{5000, 5000}, MONITOR_DEFAULTTONULL), nullptr);
    EXPECT_EQ(MonitorFromPoint(POINT{5000, 5000}, MONITOR_DEFAULTTONEAREST), primary);
    mi.cbSize = 8;
    EXPECT_FALSE(GetMonitorInfoW(primary, &mi));
    unsetenv("WINSIM_SCREEN");

    struct Case {
        int index;
        UINT dpi;
        int value;
    };
    const Case cases[] = {{SM_CXSMICON, 96, 16},       {SM_CXSMICON, 144, 24}, {SM_CXICON, 120, 40},
                          {SM_CXPADDEDBORDER, 96, 4}, {SM_CYSIZEFRAME, 192, 8}};
    for (const auto& c : cases) EXPECT_EQ(GetSystemMetricsForDpi(c.index, c.dpi), c.value) << c.index << "@" << c.dpi;
    RECT r{0, 0, 1180, 760};
    ASSERT_TRUE(AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, 144));
    EXPECT_EQ(r.right, 1180) << "windows here are all client area";
}

TEST_F(WindowState, TheDesktopTakesAttributesTheBuildKnowsAndComposesTheBackdrop) {
    DWORD on = TRUE, round = DWMWCP_ROUND, mica = DWMSBT_MAINWINDOW;
    struct Case {
        DWORD build;
        DWORD attribute;
        const DWORD* value;
        HRESULT result;
    };
    const Case cases[] = {
        {22631, DWMWA_USE_IMMERSIVE_DARK_MODE, &on, S_OK},
        {22631, DWMWA_WINDOW_CORNER_PREFERENCE, &round, S_OK},
        {22631, DWMWA_SYSTEMBACKDROP_TYPE, &mica, S_OK},
        {22000, DWMWA_SYSTEMBACKDROP_TYPE, &mica, E_INVALIDARG},
        {22000, DWMWA_WINDOW_CORNER_PREFERENCE, &round, S_OK},
        {19045, DWMWA_WINDOW_CORNER_PREFERENCE, &round, E_INVALIDARG},
        {19045, DWMWA_USE_IMMERSIVE_DARK_MODE, &on, S_OK},
        {17763, DWMWA_USE_IMMERSIVE_DARK_MODE, &on, E_INVALIDARG},
        {22631, 9999, &on, E_INVALIDARG},
    };
    for (const auto& c : cases) {
        winsim::SetWindowsBuild(c.build);
        EXPECT_EQ(DwmSetWindowAttribute(window_, c.attribute, c.value, sizeof(DWORD)), c.result)
            << "build " << c.build << " attribute " << c.attribute;
    }
    EXPECT_EQ(DwmSetWindowAttribute(window_, DWMWA_USE_IMMERSIVE_DARK_MODE, &on, 1), E_INVALIDARG);
    EXPECT_NE(DwmSetWindowAttribute(nullptr, DWMWA_USE_IMMERSIVE_DARK_MODE, &on, 4), S_OK);

    // A frame drawn half transparent shows the backdrop through it once the
    // frame covers the client area, in the dark variant as the title bar is.
    winsim::SetWindowsBuild(22631);
    ShowWindow(window_, SW_SHOWNA);
    auto present = [&] {
        std::vector<uint32_t> frame(4 * 4, 0x80000000u);  // black at half alpha, premultiplied
        winsim::PresentWindowImage(window_, frame.data(), 4, 4, 16);
        winsim::WindowImage image;
        EXPECT_TRUE(winsim::GetWindowImage(window_, image));
        return image.At(1, 1);
    };
    EXPECT_EQ(present(), 0x80000000u) << "no sheet of glass yet";
    MARGINS glass{-1, -1, -1, -1};
    ASSERT_EQ(DwmExtendFrameIntoClientArea(window_, &glass), S_OK);
    uint32_t bg = winsim::BackdropColor(true);
    uint32_t expect = 0xFF000000u | ((((bg >> 16) & 0xFF) * 127 + 127) / 255 << 16) |
                      ((((bg >> 8) & 0xFF) * 127 + 127) / 255 << 8) | (((bg & 0xFF) * 127 + 127) / 255);
    EXPECT_EQ(present(), expect);
    winsim::DwmWindowState state;
    ASSERT_TRUE(winsim::GetDwmState(window_, state));
    EXPECT_TRUE(state.darkMode);
    EXPECT_EQ(state.corner, static_cast<DWORD>(DWMWCP_ROUND));
}

TEST_F(WindowState, StockBrushesPaintTheWindowsImage) {
    std::vector<uint32_t> frame(8 * 8, 0xFF336699u);
    winsim::PresentWindowImage(window_, frame.data(), 8, 8, 32);
    HDC dc = GetWindowDC(window_);
    ASSERT_NE(dc, nullptr);
    RECT band{0, -4, 8, 2};  // partly above the window: clipped
    EXPECT_EQ(FillRect(dc, &band, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))), 1);
    EXPECT_EQ(ReleaseDC(window_, dc), 1);
    winsim::WindowImage image;
    ASSERT_TRUE(winsim::GetWindowImage(window_, image));
    EXPECT_EQ(image.At(3, 1), 0xFF000000u);
    EXPECT_EQ(image.At(3, 2), 0xFF336699u);
    EXPECT_EQ(FillRect(nullptr, &band, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))), 0);
}

}  // namespace
