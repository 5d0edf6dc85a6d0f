// A window's own state: shown, minimised and maximised with the commands
// that change it; the monitor's work area and the system metrics; what the
// Desktop Window Manager takes and how it composes the system backdrop; GDI
// on the window's device context.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/base/sim_libraries.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"
#include "platform/windows/sim_windows.h"
#include "platform/windows/window_internal.h"

namespace {

// Drives a single window through the public window calls and compares two things: what those calls
// report afterwards, and which messages reached the window procedure. The procedure appends each
// message to the shared list below, and a test empties that list before a step whose messages it
// wants to count. Posted messages and painting reach the list only once the queue is pumped, so a
// pump stands between such a request and its check. The frame sizes expected in different tests
// rest on the same figures: at 96 DPI a sizing border takes 8 pixels and the caption another 23.
std::vector<MSG> g_got;

// Records the message before acting on it, so messages that end in the default procedure are
// counted too. WM_PAINT needs the BeginPaint and EndPaint pair even though nothing is drawn: it
// validates the window, and without it the same paint would be asked for again and again.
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
        // The result is not checked, because the class may still be registered from an earlier
        // test in this process. What counts is that the window can be created, which is asserted
        // below.
        RegisterClassExW(&wc);
        window_ = CreateWindowExW(0, L"State.Test", L"", WS_OVERLAPPEDWINDOW, 100, 50, 400, 300, nullptr, nullptr,
                                  nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
        // Delivers what creation left in the queue and then forgets it, so that each test starts
        // with an empty list.
        winsim::PumpMessages();
        g_got.clear();
    }
    void TearDown() override {
        DestroyWindow(window_);
        MachineTest::TearDown();
    }
    // Both the message and its wParam must match. For WM_SIZE the wParam is the kind of sizing;
    // WM_PAINT carries 0, which is why callers pass 0 for it.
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
    // A row with this value leaves WM_SIZE unchecked; it does not assert that none was sent.
    const WPARAM none = static_cast<WPARAM>(-1);
    // The rows form one sequence, each starting from the state the row before left, so their order
    // matters. A window minimised from maximised still counts as zoomed, and that is how the first
    // SW_RESTORE afterwards leads back to maximised and only the second to normal.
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
        // The style bit has to agree with IsIconic, since a program may read either.
        EXPECT_EQ((GetWindowLongPtrW(window_, GWL_STYLE) & WS_MINIMIZE) != 0, s.iconic);
        // The list was emptied just before the command, so this means exactly one WM_SIZE of that
        // kind per command.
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
    // Each edge of a maximised window lies one 8 pixel border outside the work area, so that only
    // the border is cut off.
    EXPECT_EQ(r.bottom, mi.rcWork.bottom + 8) << "maximised: the sizing border hangs below the work area";
    EXPECT_EQ(r.left, mi.rcWork.left - 8);
    RECT client;
    GetClientRect(window_, &client);
    POINT origin{0, 0};
    ClientToScreen(window_, &origin);
    EXPECT_EQ(origin.x, mi.rcWork.left);
    // The frame is 31 pixels high above the client area, 8 of border and 23 of caption. The 8 hang
    // above the work area, which leaves 23.
    EXPECT_EQ(origin.y, mi.rcWork.top + 23) << "below the caption";
    EXPECT_EQ(origin.x + client.right, mi.rcWork.right);
    EXPECT_EQ(origin.y + client.bottom, mi.rcWork.bottom);
}

TEST_F(WindowState, AMinimisedWindowIsNotPaintedAndSystemCommandsChangeIt) {
    ShowWindow(window_, SW_SHOW);
    winsim::PumpMessages();
    // Another process minimises it as the title bar's button would.
    PostMessageW(window_, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    // The command was only posted; the window changes when its queue is read.
    winsim::PumpMessages();
    ASSERT_TRUE(IsIconic(window_));
    g_got.clear();
    InvalidateRect(window_, nullptr, FALSE);
    winsim::PumpMessages();
    EXPECT_EQ(Count(WM_PAINT, 0), 0);
    PostMessageW(window_, WM_SYSCOMMAND, SC_RESTORE, 0);
    winsim::PumpMessages();
    EXPECT_FALSE(IsIconic(window_));
    // Counts from before the invalidation, so the request made while minimised is kept and
    // answered by a single paint, neither lost nor doubled.
    EXPECT_EQ(Count(WM_PAINT, 0), 1) << "painted once restored";
}

TEST_F(WindowState, TheWorkAreaLeavesTheTaskbarAndMetricsFollowTheDpi) {
    setenv("WINSIM_SCREEN", "1280x800", 1);
    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    ASSERT_TRUE(GetMonitorInfoW(primary, &mi));
    EXPECT_EQ(mi.rcMonitor.right, 1280);
    // The taskbar takes 48 pixels at the bottom: 800 - 48 = 752.
    EXPECT_EQ(mi.rcWork.bottom, 800 - 48);
    EXPECT_EQ(mi.dwFlags, static_cast<DWORD>(MONITORINFOF_PRIMARY));
    // The point lies outside the 1280x800 screen, so the flag alone decides between no monitor and
    // the nearest one.
    EXPECT_EQ(MonitorFromPoint(POINT{5000, 5000}, MONITOR_DEFAULTTONULL), nullptr);
    EXPECT_EQ(MonitorFromPoint(POINT{5000, 5000}, MONITOR_DEFAULTTONEAREST), primary);
    // The structure's size is checked on input: one too small for MONITORINFO makes the call fail.
    mi.cbSize = 8;
    EXPECT_FALSE(GetMonitorInfoW(primary, &mi));
    unsetenv("WINSIM_SCREEN");

    struct Case {
        int index;
        UINT dpi;
        int value;
    };
    // Values scale from 96 DPI: a small icon of 16 becomes 16 * 144 / 96 = 24, an icon of 32
    // becomes 32 * 120 / 96 = 40, and a frame of 4 doubles to 8 at 192.
    const Case cases[] = {{SM_CXSMICON, 96, 16},       {SM_CXSMICON, 144, 24}, {SM_CXICON, 120, 40},
                          {SM_CXPADDEDBORDER, 96, 4}, {SM_CYSIZEFRAME, 192, 8}};
    for (const auto& c : cases) EXPECT_EQ(GetSystemMetricsForDpi(c.index, c.dpi), c.value) << c.index << "@" << c.dpi;
}

// The frame of a style at a DPI: a sizing border with its padding on every
// side of an overlapped window, the caption above; none around a pop-up.
TEST_F(WindowState, TheFrameOfEachStyleGoesAroundTheClientArea) {
    struct Case {
        DWORD style;
        UINT dpi;
        RECT window;  // of the client rectangle 0, 0, 1180, 760
    };
    // At 96 DPI the top is 8 + 23 = 31. At 144 the border is 12 and the caption 34.5, rounded up
    // to 35, which gives 47. Without WS_THICKFRAME the border is 7 instead of 8, so the top is 7 +
    // 23 = 30.
    const Case cases[] = {
        {WS_OVERLAPPEDWINDOW, 96, {-8, -31, 1188, 768}},
        {WS_OVERLAPPEDWINDOW, 144, {-12, -47, 1192, 772}},
        {WS_OVERLAPPEDWINDOW, 192, {-16, -62, 1196, 776}},
        {WS_POPUP, 96, {0, 0, 1180, 760}},
        {WS_POPUP | WS_THICKFRAME, 96, {-8, -8, 1188, 768}},
        {WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU, 96, {-7, -30, 1187, 767}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.style) + "@" + std::to_string(c.dpi));
        RECT r{0, 0, 1180, 760};
        ASSERT_TRUE(AdjustWindowRectExForDpi(&r, c.style, FALSE, 0, c.dpi));
        EXPECT_EQ(r.left, c.window.left);
        EXPECT_EQ(r.top, c.window.top);
        EXPECT_EQ(r.right, c.window.right);
        EXPECT_EQ(r.bottom, c.window.bottom);

        // A window of that style made with the adjusted rectangle has the
        // client area asked for, where it was asked for.
        HWND h = CreateWindowExW(0, L"State.Test", L"", c.style, 100 + r.left, 50 + r.top, r.right - r.left,
                                 r.bottom - r.top, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(h, nullptr);
        // The DPI is set only after creation, so the client area has to be worked out anew.
        // SWP_FRAMECHANGED forces that even where the rectangle stays the same.
        winsim::SetWindowDpi(h, c.dpi);
        SetWindowPos(h, nullptr, 100 + r.left, 50 + r.top, r.right - r.left, r.bottom - r.top,
                     SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
        RECT client;
        ASSERT_TRUE(GetClientRect(h, &client));
        EXPECT_EQ(client.right, 1180);
        EXPECT_EQ(client.bottom, 760);
        POINT origin{0, 0};
        ClientToScreen(h, &origin);
        EXPECT_EQ(origin.x, 100);
        EXPECT_EQ(origin.y, 50);
        DestroyWindow(h);
    }
}

// Creation asks for the limits, then where the client area lies, before
// WM_CREATE; the size and place come when the window is first shown. Every
// later change of size or place asks for the limits again and keeps to them.
TEST_F(WindowState, LimitsAndClientAreaAreAskedAsWindowsAsks) {
    // Static because a lambda used as a window procedure cannot capture. A zero in the answer
    // means that the default limit is left alone.
    static MINMAXINFO answer{};
    static std::vector<UINT> order;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpszClassName = L"State.Limits";
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        order.push_back(m);
        if (m == WM_GETMINMAXINFO) {
            auto* info = reinterpret_cast<MINMAXINFO*>(l);
            EXPECT_GT(info->ptMaxTrackSize.x, 1920) << "the defaults come filled in";
            if (answer.ptMinTrackSize.x) info->ptMinTrackSize = answer.ptMinTrackSize;
            if (answer.ptMaxTrackSize.x) info->ptMaxTrackSize = answer.ptMaxTrackSize;
            return 0;
        }
        return DefWindowProcW(h, m, w, l);
    };
    ASSERT_NE(RegisterClassExW(&wc), 0);
    // Set before creation, because creation already asks. The 200x200 requested below is therefore
    // raised to 500x400.
    answer.ptMinTrackSize = POINT{500, 400};
    answer.ptMaxTrackSize = POINT{900, 700};
    order.clear();
    HWND h = CreateWindowExW(0, L"State.Limits", L"", WS_OVERLAPPEDWINDOW, 10, 10, 200, 200, nullptr, nullptr, nullptr,
                             nullptr);
    ASSERT_NE(h, nullptr);
    std::vector<UINT> created;
    // Keeps just the messages whose order matters. WM_SIZE and WM_MOVE are let through so that
    // their absence from the expected list proves they were not sent yet.
    for (UINT m : order)
        if (m == WM_GETMINMAXINFO || m == WM_NCCREATE || m == WM_NCCALCSIZE || m == WM_CREATE || m == WM_SIZE ||
            m == WM_MOVE)
            created.push_back(m);
    EXPECT_EQ(created, (std::vector<UINT>{WM_GETMINMAXINFO, WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE}));
    RECT r;
    GetWindowRect(h, &r);
    EXPECT_EQ(r.right - r.left, 500) << "created no smaller than its limit";
    EXPECT_EQ(r.bottom - r.top, 400);

    order.clear();
    ShowWindow(h, SW_SHOWNA);
    RECT client;
    GetClientRect(h, &client);
    auto sized = std::find(order.begin(), order.end(), static_cast<UINT>(WM_SIZE));
    EXPECT_NE(sized, order.end()) << "sized at the first show";
    EXPECT_EQ(std::count(order.begin(), order.end(), static_cast<UINT>(WM_MOVE)), 1);
    // The width of 500 less a border of 8 on either side.
    EXPECT_EQ(client.right, 500 - 16);

    struct Move {
        int x, y, cx, cy;
        UINT flags;
        LONG width, height;
        bool asked;
    };
    // The moves build on each other: the last row repeats the place set by the row before it, and
    // so changes nothing. Sizes given with SWP_NOSIZE are ignored.
    const Move moves[] = {
        {0, 0, 100, 100, SWP_NOMOVE, 500, 400, true},    // too small
        {0, 0, 2000, 2000, SWP_NOMOVE, 900, 700, true},  // too large
        {0, 0, 600, 500, SWP_NOMOVE, 600, 500, true},
        {30, 40, 0, 0, SWP_NOSIZE, 600, 500, true},      // a move alone asks too
        {30, 40, 0, 0, SWP_NOSIZE, 600, 500, false},     // no change, no question
    };
    for (const auto& m : moves) {
        order.clear();
        SetWindowPos(h, nullptr, m.x, m.y, m.cx, m.cy, m.flags | SWP_NOZORDER | SWP_NOACTIVATE);
        GetWindowRect(h, &r);
        EXPECT_EQ(r.right - r.left, m.width);
        EXPECT_EQ(r.bottom - r.top, m.height);
        EXPECT_EQ(std::count(order.begin(), order.end(), static_cast<UINT>(WM_GETMINMAXINFO)), m.asked ? 1 : 0);
    }
    DestroyWindow(h);

    // A pop-up without a sizing border is not asked.
    order.clear();
    // The limits above are still in the answer, so a width of 100 shows that they were not
    // applied.
    h = CreateWindowExW(0, L"State.Limits", L"", WS_POPUP, 10, 10, 200, 200, nullptr, nullptr, nullptr, nullptr);
    SetWindowPos(h, nullptr, 0, 0, 100, 100, SWP_NOZORDER | SWP_NOACTIVATE);
    GetWindowRect(h, &r);
    EXPECT_EQ(r.right - r.left, 100);
    EXPECT_EQ(std::count(order.begin(), order.end(), static_cast<UINT>(WM_GETMINMAXINFO)), 0);
    DestroyWindow(h);
    answer = MINMAXINFO{};
}

TEST_F(WindowState, TheDesktopTakesAttributesTheBuildKnowsAndComposesTheBackdrop) {
    DWORD on = TRUE, round = DWMWCP_ROUND, mica = DWMSBT_MAINWINDOW;
    struct Case {
        DWORD build;
        DWORD attribute;
        const DWORD* value;
        HRESULT result;
    };
    // The accepted rows also prepare the window: dark mode, round corners and the backdrop type
    // stay set for the checks further down, and the refused rows must not disturb them.
    const Case cases[] = {
        {22631, DWMWA_USE_IMMERSIVE_DARK_MODE, &on, S_OK},
        {22631, DWMWA_WINDOW_CORNER_PREFERENCE, &round, S_OK},
        {22631, DWMWA_SYSTEMBACKDROP_TYPE, &mica, S_OK},
        {22000, DWMWA_SYSTEMBACKDROP_TYPE, &mica, E_INVALIDARG},
        {22000, DWMWA_WINDOW_CORNER_PREFERENCE, &round, S_OK},
        {19045, DWMWA_WINDOW_CORNER_PREFERENCE, &round, E_INVALIDARG},
        {19045, DWMWA_USE_IMMERSIVE_DARK_MODE, &on, E_INVALIDARG},
        {22000, DWMWA_USE_IMMERSIVE_DARK_MODE, &on, S_OK},
        {17763, DWMWA_USE_IMMERSIVE_DARK_MODE, &on, E_INVALIDARG},
        {22631, 9999, &on, E_INVALIDARG},
    };
    for (const auto& c : cases) {
        winsim::SetWindowsBuild(c.build);
        EXPECT_EQ(DwmSetWindowAttribute(window_, c.attribute, c.value, sizeof(DWORD)), c.result)
            << "build " << c.build << " attribute " << c.attribute;
    }
    // The last row left build 22631, which knows this attribute, so the refusal comes from the
    // size of 1 instead of a DWORD's.
    EXPECT_EQ(DwmSetWindowAttribute(window_, DWMWA_USE_IMMERSIVE_DARK_MODE, &on, 1), E_INVALIDARG);
    EXPECT_NE(DwmSetWindowAttribute(nullptr, DWMWA_USE_IMMERSIVE_DARK_MODE, &on, 4), S_OK);

    // A frame drawn half transparent shows the backdrop through it once the
    // frame covers the client area, in the dark variant as the title bar is.
    winsim::SetWindowsBuild(22631);
    ShowWindow(window_, SW_SHOWNA);
    // Presents a 4x4 frame, 16 bytes to a row, and returns one pixel as composed on the screen.
    auto present = [&] {
        std::vector<uint32_t> frame(4 * 4, 0x80000000u);  // black at half alpha, premultiplied
        winsim::PresentWindowImage(window_, frame.data(), 4, 4, 16);
        winsim::WindowImage image;
        EXPECT_TRUE(winsim::GetWindowImage(window_, image));
        return image.At(1, 1);
    };
    EXPECT_EQ(present(), 0x80000000u) << "no sheet of glass yet";
    // Margins of -1 extend the frame over the whole client area.
    MARGINS glass{-1, -1, -1, -1};
    ASSERT_EQ(DwmExtendFrameIntoClientArea(window_, &glass), S_OK);
    uint32_t bg = winsim::BackdropColor(true);
    // The frame's alpha is 128, so 255 - 128 = 127 parts of the backdrop show through, and
    // premultiplied black adds nothing. Adding 127 before the division rounds to nearest: a
    // channel of 32 gives (32 * 127 + 127) / 255 = 16. The result is opaque.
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
    HDC dc = GetDC(window_);
    ASSERT_NE(dc, nullptr);
    // The bottom edge is exclusive, so rows 0 and 1 turn black and row 2 keeps the frame's colour.
    RECT band{0, -4, 8, 2};  // partly above the client area: clipped
    EXPECT_EQ(FillRect(dc, &band, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))), 1);
    EXPECT_EQ(ReleaseDC(window_, dc), 1);
    winsim::WindowImage image;
    ASSERT_TRUE(winsim::GetWindowImage(window_, image));
    EXPECT_EQ(image.At(3, 1), 0xFF000000u);
    EXPECT_EQ(image.At(3, 2), 0xFF336699u);
    // The window's DC counts from the frame's corner: 8 across, 31 down.
    dc = GetWindowDC(window_);
    // Less the 8 across and 31 down, this covers client columns 0 and 1 and rows 0 to 3. Pixel (1,
    // 3) is therefore white, (2, 1) is still black from the band, and (1, 4) keeps the presented
    // colour.
    RECT corner{0, 0, 8 + 2, 31 + 4};
    EXPECT_EQ(FillRect(dc, &corner, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH))), 1);
    EXPECT_EQ(ReleaseDC(window_, dc), 1);
    ASSERT_TRUE(winsim::GetWindowImage(window_, image));
    EXPECT_EQ(image.At(1, 3), 0xFFFFFFFFu);
    EXPECT_EQ(image.At(2, 1), 0xFF000000u);
    EXPECT_EQ(image.At(1, 4), 0xFF336699u);
    EXPECT_EQ(FillRect(nullptr, &band, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))), 0);
}

}  // namespace
