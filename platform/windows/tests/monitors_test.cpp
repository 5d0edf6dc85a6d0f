// Monitors: which one holds a point, a rectangle or a window, their work
// areas and DPIs as tests lay them out, the metrics that scale with a DPI,
// and the DPI a window takes from the monitor it is moved to.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/processes/sim_process.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"
#include "platform/windows/sim_monitors.h"
#include "platform/windows/sim_windows.h"

namespace {

std::vector<std::pair<UINT, RECT>> g_dpiChanges;

LRESULT CALLBACK DpiProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_DPICHANGED) g_dpiChanges.push_back({LOWORD(w), *reinterpret_cast<RECT*>(l)});
    return DefWindowProcW(h, m, w, l);
}

// A 100 % monitor on the left (primary, taskbar at the bottom) and a 150 %
// monitor to its right whose taskbar is on its left edge.
std::vector<winsim::Monitor> TwoMonitors() {
    winsim::Monitor left, right;
    left.area = RECT{0, 0, 1920, 1080};
    left.work = RECT{0, 0, 1920, 1032};
    left.dpi = 96;
    left.primary = true;
    right.area = RECT{1920, 0, 4480, 1440};
    right.work = RECT{1992, 0, 4480, 1440};
    right.dpi = 144;
    return {left, right};
}

class MonitorsTest : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        setenv("WINSIM_DISPLAY", "headless", 1);
        ASSERT_TRUE(winsim::SetMonitors(TwoMonitors()));
    }
    static RECT Work(HMONITOR m) {
        MONITORINFO info{};
        info.cbSize = sizeof(info);
        EXPECT_TRUE(GetMonitorInfoW(m, &info));
        return info.rcWork;
    }
};

TEST_F(MonitorsTest, PointsAndRectanglesFindTheirMonitorOrTheFallbackAsked) {
    HMONITOR left = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTONULL);
    HMONITOR right = MonitorFromPoint(POINT{1920, 0}, MONITOR_DEFAULTTONULL);
    ASSERT_NE(left, nullptr);
    ASSERT_NE(right, nullptr);
    ASSERT_NE(left, right);
    struct Case {
        const char* name;
        POINT point;
        DWORD flags;
        HMONITOR expected;
    };
    const Case points[] = {
        {"inside the left", {1919, 1079}, MONITOR_DEFAULTTONULL, left},
        {"inside the right", {4000, 1400}, MONITOR_DEFAULTTONULL, right},
        {"below the left, null", {100, 1300}, MONITOR_DEFAULTTONULL, nullptr},
        {"below the left, primary", {3000, 2000}, MONITOR_DEFAULTTOPRIMARY, left},
        {"below the left, nearest", {100, 1300}, MONITOR_DEFAULTTONEAREST, left},
        {"far right, nearest", {9000, 10}, MONITOR_DEFAULTTONEAREST, right},
        {"left of the desktop, nearest", {-50, 500}, MONITOR_DEFAULTTONEAREST, left},
    };
    for (const auto& c : points) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MonitorFromPoint(c.point, c.flags), c.expected);
    }
    // A rectangle belongs to the monitor that holds most of it.
    RECT straddling{1800, 10, 2100, 100};
    EXPECT_EQ(MonitorFromRect(&straddling, MONITOR_DEFAULTTONULL), right);
    RECT outside{-500, -500, -400, -400};
    EXPECT_EQ(MonitorFromRect(&outside, MONITOR_DEFAULTTONULL), nullptr);
    EXPECT_EQ(MonitorFromRect(&outside, MONITOR_DEFAULTTOPRIMARY), left);
}

TEST_F(MonitorsTest, InfoGivesAreasWorkAreasAndThePrimaryFlag) {
    HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFOEXW info{};
    info.cbSize = sizeof(info);
    ASSERT_TRUE(GetMonitorInfoW(primary, &info));
    EXPECT_EQ(info.rcMonitor.right, 1920);
    EXPECT_EQ(info.rcWork.bottom, 1032);
    EXPECT_EQ(info.dwFlags, static_cast<DWORD>(MONITORINFOF_PRIMARY));
    EXPECT_EQ(std::wstring(info.szDevice), L"\\\\.\\DISPLAY1");
    RECT work = Work(MonitorFromPoint(POINT{2000, 0}, MONITOR_DEFAULTTONULL));
    EXPECT_EQ(work.left, 1992);

    MONITORINFO wrongSize{};
    wrongSize.cbSize = sizeof(wrongSize) + 4;
    EXPECT_FALSE(GetMonitorInfoW(primary, &wrongSize));
    // A new layout retires the handles of the old one.
    ASSERT_TRUE(winsim::SetMonitors({}));
    MONITORINFO stale{};
    stale.cbSize = sizeof(stale);
    EXPECT_FALSE(GetMonitorInfoW(primary, &stale));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_MONITOR_HANDLE));
    UINT x = 0, y = 0;
    EXPECT_EQ(GetDpiForMonitor(primary, MDT_EFFECTIVE_DPI, &x, &y), E_INVALIDARG);
    // The default layout: one monitor with the taskbar's 48 pixels off its work area.
    RECT def = Work(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
    EXPECT_EQ(def.bottom, 1080 - 48);
}

TEST_F(MonitorsTest, DpiOfAMonitorAndMetricsThatScaleWithIt) {
    UINT x = 0, y = 0;
    HMONITOR right = MonitorFromPoint(POINT{2000, 0}, MONITOR_DEFAULTTONULL);
    ASSERT_EQ(GetDpiForMonitor(right, MDT_EFFECTIVE_DPI, &x, &y), S_OK);
    EXPECT_EQ(x, 144u);
    EXPECT_EQ(y, 144u);
    EXPECT_EQ(GetDpiForMonitor(right, static_cast<MONITOR_DPI_TYPE>(7), &x, &y), E_INVALIDARG);
    // As programs reach it: looked up in shcore.dll at run time.
    using GetDpi = HRESULT(WINAPI*)(HMONITOR, MONITOR_DPI_TYPE, UINT*, UINT*);
    HMODULE shcore = LoadLibraryW(L"shcore.dll");
    ASSERT_NE(shcore, nullptr);
    auto found = reinterpret_cast<GetDpi>(GetProcAddress(shcore, "GetDpiForMonitor"));
    ASSERT_NE(found, nullptr);
    x = 0;
    EXPECT_EQ(found(right, MDT_EFFECTIVE_DPI, &x, &y), S_OK);
    EXPECT_EQ(x, 144u);
    EXPECT_EQ(GetDpiForMonitor(right, MDT_EFFECTIVE_DPI, nullptr, &y), E_INVALIDARG);
    const std::pair<UINT, int> small[] = {{96, 16}, {120, 20}, {144, 24}, {192, 32}};
    for (auto [dpi, size] : small) {
        EXPECT_EQ(GetSystemMetricsForDpi(SM_CXSMICON, dpi), size) << dpi;
        EXPECT_EQ(GetSystemMetricsForDpi(SM_CYICON, dpi), size * 2) << dpi;
    }
    EXPECT_EQ(GetSystemMetrics(SM_CMONITORS), 2);
    EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 4480);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
}

TEST_F(MonitorsTest, LayoutsTheToolRefuses) {
    auto layout = TwoMonitors();
    auto noPrimary = layout;
    noPrimary[0].primary = false;
    auto twoPrimaries = layout;
    twoPrimaries[1].primary = true;
    auto workOutside = layout;
    workOutside[1].work.right = 5000;
    auto lowDpi = layout;
    lowDpi[1].dpi = 50;
    for (const auto& bad : {noPrimary, twoPrimaries, workOutside, lowDpi}) EXPECT_FALSE(winsim::SetMonitors(bad));
    EXPECT_EQ(winsim::Monitors().size(), 2u);  // unchanged
}

// The splash's way: made 1 x 1 at 0,0, moved to the corner of the cursor's
// monitor, it takes that monitor's DPI.
TEST_F(MonitorsTest, AWindowMovedToAnotherMonitorTakesItsDpi) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DpiProc;
    wc.lpszClassName = L"Test.Dpi";
    static ATOM atom = RegisterClassExW(&wc);
    ASSERT_NE(atom, 0);
    g_dpiChanges.clear();
    HWND w = CreateWindowExW(WS_EX_TOOLWINDOW, L"Test.Dpi", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                             nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(GetDpiForWindow(w), 96u);
    winsim::SetCursorScreenPos(3000, 700);
    POINT cursor{};
    ASSERT_TRUE(GetCursorPos(&cursor));
    HMONITOR m = MonitorFromPoint(cursor, MONITOR_DEFAULTTOPRIMARY);
    RECT work = Work(m);
    ASSERT_TRUE(SetWindowPos(w, nullptr, work.left, work.top, 1, 1, SWP_NOZORDER | SWP_NOACTIVATE));
    EXPECT_EQ(GetDpiForWindow(w), 144u);
    ASSERT_EQ(g_dpiChanges.size(), 1u);
    EXPECT_EQ(g_dpiChanges[0].first, 144u);
    // Moving within the monitor changes nothing; back to the left it is 96 again.
    SetWindowPos(w, nullptr, work.left + 100, 10, 340, 250, SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_EQ(g_dpiChanges.size(), 1u);
    SetWindowPos(w, nullptr, 100, 100, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_EQ(GetDpiForWindow(w), 96u);
    ASSERT_EQ(g_dpiChanges.size(), 2u);
    // The suggested size keeps the logical size: 340 x 250 at 150 % is 226 x 166 at 100 %.
    EXPECT_EQ(g_dpiChanges[1].second.right - g_dpiChanges[1].second.left, 226);
    DestroyWindow(w);
}

TEST_F(MonitorsTest, TheToolSetsTheLayoutForEveryProgramOfTheSession) {
    const char* tools = getenv("WINSIM_TEST_TOOLS");
    if (!tools) GTEST_SKIP() << "WINSIM_TEST_TOOLS is not set";
    winsim::ProgramRun run;
    ASSERT_TRUE(winsim::RunProgram(std::string(tools) + "/winsim",
                                   {"monitors", "set", "0,0,1280,800", "0,0,1280,760", "120", "-1280,0,0,1024",
                                    "-1280,0,0,984", "96"},
                                   {}, run));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    auto layout = winsim::Monitors();
    ASSERT_EQ(layout.size(), 2u);
    EXPECT_TRUE(layout[0].primary);
    EXPECT_EQ(layout[0].dpi, 120u);
    EXPECT_EQ(layout[1].area.left, -1280);
    ASSERT_TRUE(winsim::RunProgram(std::string(tools) + "/winsim", {"monitors"}, {}, run));
    EXPECT_NE(run.out.find("-1280,0,0,1024"), std::string::npos) << run.out;
    ASSERT_TRUE(winsim::RunProgram(std::string(tools) + "/winsim", {"monitors", "set", "10,0,100,100", "10,0,100,100", "96"},
                                   {}, run));
    EXPECT_EQ(run.exitCode, 1) << "the primary monitor starts at 0,0";
}

}  // namespace
