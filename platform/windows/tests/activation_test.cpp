// Activation: a click asks an inactive window with WM_MOUSEACTIVATE, showing
// and positioning activate unless told not to, and a WS_EX_NOACTIVATE window
// (a pop-up, a notice) never takes the foreground from the window the user
// works in, except when a program names it in SetForegroundWindow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <vector>

#include "platform/machine/sim_clock.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"
#include "platform/windows/sim_windows.h"

namespace {

struct Log {
    std::vector<UINT> messages;
    std::vector<LPARAM> mouseActivate;  // lParam of each WM_MOUSEACTIVATE
    std::vector<WPARAM> activate;       // wParam of each WM_ACTIVATE
    std::vector<WPARAM> activateApp;    // wParam of each WM_ACTIVATEAPP
};
std::map<HWND, Log> g_log;
std::map<HWND, LRESULT> g_answer;  // what WM_MOUSEACTIVATE returns; default processing when absent

LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    auto& log = g_log[h];
    log.messages.push_back(m);
    if (m == WM_ACTIVATE) log.activate.push_back(w);
    if (m == WM_ACTIVATEAPP) log.activateApp.push_back(w);
    if (m == WM_MOUSEACTIVATE) {
        log.mouseActivate.push_back(l);
        auto it = g_answer.find(h);
        if (it != g_answer.end()) return it->second;
    }
    return DefWindowProcW(h, m, w, l);
}

class ActivationTest : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        setenv("WINSIM_DISPLAY", "headless", 1);
        static ATOM atom = [] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof(wc);
            wc.lpfnWndProc = Proc;
            wc.lpszClassName = L"Test.Activation";
            return RegisterClassExW(&wc);
        }();
        ASSERT_NE(atom, 0);
        winsim::FreezeClock(true);
        g_log.clear();
        g_answer.clear();
        // The window the user works in.
        work_ = Make(0, 0, 0);
        ShowWindow(work_, SW_SHOW);
        winsim::PumpMessages();
        ASSERT_EQ(GetForegroundWindow(), work_);
    }
    void TearDown() override {
        for (HWND h : made_)
            if (IsWindow(h)) DestroyWindow(h);
        winsim::SendMouseAway();
        winsim::PumpMessages();
        winsim::FreezeClock(false);
        MachineTest::TearDown();
    }
    HWND Make(DWORD exStyle, int x, int y) {
        HWND h = CreateWindowExW(exStyle, L"Test.Activation", L"", WS_POPUP, x, y, 100, 80, nullptr, nullptr, nullptr,
                                 nullptr);
        EXPECT_NE(h, nullptr);
        made_.push_back(h);
        return h;
    }
    static int Count(HWND h, UINT m) {
        int n = 0;
        for (UINT x : g_log[h].messages) n += x == m;
        return n;
    }
    HWND work_ = nullptr;
    std::vector<HWND> made_;
};

TEST_F(ActivationTest, AClickActivatesAnOrdinaryWindowAfterAskingIt) {
    HWND other = Make(0, 200, 0);
    ShowWindow(other, SW_SHOWNA);
    winsim::PumpMessages();
    EXPECT_EQ(GetForegroundWindow(), work_);
    winsim::SendClick(other, 10, 10);
    winsim::PumpMessages();
    EXPECT_EQ(GetForegroundWindow(), other);
    ASSERT_EQ(g_log[other].mouseActivate.size(), 1u);
    EXPECT_EQ(g_log[other].mouseActivate[0], MAKELPARAM(HTCLIENT, WM_LBUTTONDOWN));
    ASSERT_EQ(g_log[other].activate.size(), 1u);
    EXPECT_NE(LOWORD(g_log[other].activate[0]), WA_INACTIVE);
    ASSERT_FALSE(g_log[work_].activate.empty());
    EXPECT_EQ(LOWORD(g_log[work_].activate.back()), WA_INACTIVE);
    EXPECT_EQ(Count(other, WM_LBUTTONDOWN), 1);
    // An active window is not asked again.
    winsim::SendClick(other, 12, 12);
    winsim::PumpMessages();
    EXPECT_EQ(g_log[other].mouseActivate.size(), 1u);
}

// What the click does to the foreground and whether the press reaches the
// window, by the window's style and its answer to WM_MOUSEACTIVATE.
TEST_F(ActivationTest, TheStyleAndTheAnswerDecideWhatAClickDoes) {
    struct Case {
        const char* name;
        DWORD exStyle;
        LRESULT answer;  // 0: default processing
        bool activates;
        bool pressArrives;
    };
    const Case cases[] = {
        {"default processing", 0, 0, true, true},
        {"no-activate style", WS_EX_NOACTIVATE | WS_EX_TOPMOST | WS_EX_TOOLWINDOW, 0, false, true},
        {"style and MA_NOACTIVATE (the pop-ups' way)", WS_EX_NOACTIVATE | WS_EX_TOPMOST, MA_NOACTIVATE, false, true},
        {"MA_NOACTIVATE", 0, MA_NOACTIVATE, false, true},
        {"MA_NOACTIVATEANDEAT", 0, MA_NOACTIVATEANDEAT, false, false},
        {"MA_ACTIVATEANDEAT", 0, MA_ACTIVATEANDEAT, true, false},
    };
    int x = 200;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetForegroundWindow(work_);
        HWND w = Make(c.exStyle, x, 0);
        x += 120;
        if (c.answer) g_answer[w] = c.answer;
        ShowWindow(w, SW_SHOWNOACTIVATE);
        winsim::SendClick(w, 5, 5);
        winsim::PumpMessages();
        EXPECT_EQ(g_log[w].mouseActivate.size(), 1u);
        EXPECT_EQ(GetForegroundWindow(), c.activates ? w : work_);
        EXPECT_EQ(Count(w, WM_LBUTTONDOWN), c.pressArrives ? 1 : 0);
        EXPECT_EQ(Count(w, WM_LBUTTONUP), 1) << "only the press is eaten";
        EXPECT_EQ(g_log[work_].activate.empty() || LOWORD(g_log[work_].activate.back()) != WA_INACTIVE, !c.activates);
    }
}

TEST_F(ActivationTest, ShowingAndPlacingActivateUnlessToldNotTo) {
    struct Case {
        const char* name;
        DWORD exStyle;
        std::function<void(HWND)> act;
        bool activates;
    };
    const Case cases[] = {
        {"SW_SHOW", 0, [](HWND h) { ShowWindow(h, SW_SHOW); }, true},
        {"SW_SHOWNORMAL", 0, [](HWND h) { ShowWindow(h, SW_SHOWNORMAL); }, true},
        {"SW_SHOWNOACTIVATE", 0, [](HWND h) { ShowWindow(h, SW_SHOWNOACTIVATE); }, false},
        {"SW_SHOWNA", 0, [](HWND h) { ShowWindow(h, SW_SHOWNA); }, false},
        {"SW_SHOW of a no-activate window", WS_EX_NOACTIVATE, [](HWND h) { ShowWindow(h, SW_SHOW); }, false},
        {"SetWindowPos", 0,
         [](HWND h) { SetWindowPos(h, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW); }, true},
        {"SetWindowPos with SWP_NOACTIVATE", 0,
         [](HWND h) {
             SetWindowPos(h, HWND_TOPMOST, 5, 5, 30, 30, SWP_NOACTIVATE | SWP_SHOWWINDOW);
         },
         false},
        {"SetWindowPos of a no-activate window", WS_EX_NOACTIVATE,
         [](HWND h) { SetWindowPos(h, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW); }, false},
        {"SetForegroundWindow of a no-activate window", WS_EX_NOACTIVATE,
         [](HWND h) {
             ShowWindow(h, SW_SHOWNOACTIVATE);
             SetForegroundWindow(h);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetForegroundWindow(work_);
        HWND w = Make(c.exStyle, 300, 300);
        c.act(w);
        winsim::PumpMessages();
        EXPECT_TRUE(IsWindowVisible(w));
        EXPECT_EQ(GetForegroundWindow(), c.activates ? w : work_);
        EXPECT_EQ(g_log[w].activate.size(), c.activates ? 1u : 0u);
    }
}

// A window brought to the front while hidden (a tray program's window for
// its menu) is the foreground window until another one is.
TEST_F(ActivationTest, AHiddenWindowBroughtToTheFrontIsInFront) {
    HWND hidden = Make(0, 400, 0);
    ASSERT_TRUE(SetForegroundWindow(hidden));
    EXPECT_FALSE(IsWindowVisible(hidden));
    EXPECT_EQ(GetForegroundWindow(), hidden);
    EXPECT_EQ(GetActiveWindow(), hidden);
    ASSERT_TRUE(SetForegroundWindow(work_));
    EXPECT_EQ(GetForegroundWindow(), work_);
}

TEST_F(ActivationTest, HidingTheForegroundWindowLeavesNoneActive) {
    ShowWindow(work_, SW_HIDE);
    EXPECT_EQ(GetForegroundWindow(), nullptr);
    EXPECT_EQ(GetActiveWindow(), nullptr);
    ShowWindow(work_, SW_SHOW);
    EXPECT_EQ(GetActiveWindow(), work_);
}

// Activation's messages are sent, not posted, in Windows' order: the window
// left hears WM_NCACTIVATE, WM_ACTIVATE and loses the focus; when the
// foreground enters or leaves the program its windows hear WM_ACTIVATEAPP;
// the window taking it hears WM_NCACTIVATE, WM_ACTIVATE, then WM_SETFOCUS
// from WM_ACTIVATE's default answer. A window learns its size at its first
// show, after its activation.
TEST_F(ActivationTest, TheMessagesComeSentInWindowsOrder) {
    const std::vector<UINT> kinds = {WM_ACTIVATEAPP, WM_NCACTIVATE, WM_ACTIVATE, WM_SETFOCUS, WM_KILLFOCUS,
                                     WM_SIZE, WM_MOVE};
    auto seen = [&](HWND h) {
        std::vector<UINT> out;
        for (UINT m : g_log[h].messages)
            if (std::find(kinds.begin(), kinds.end(), m) != kinds.end()) out.push_back(m);
        return out;
    };
    HWND other = Make(0, 200, 0);
    EXPECT_TRUE(seen(other).empty()) << "nothing at creation";
    struct Step {
        const char* name;
        std::function<void()> act;
        std::vector<UINT> work, other;
        HWND focus;
    };
    const std::vector<Step> steps = {
        {"another window of the program is shown",
         [&] { ShowWindow(other, SW_SHOW); },
         {WM_NCACTIVATE, WM_ACTIVATE, WM_KILLFOCUS},
         {WM_NCACTIVATE, WM_ACTIVATE, WM_SETFOCUS, WM_SIZE, WM_MOVE},
         other},
        {"the first is brought back",
         [&] { SetForegroundWindow(work_); },
         {WM_NCACTIVATE, WM_ACTIVATE, WM_SETFOCUS},
         {WM_NCACTIVATE, WM_ACTIVATE, WM_KILLFOCUS},
         work_},
        {"it is hidden: the program has no active window",
         [&] { ShowWindow(work_, SW_HIDE); },
         {WM_NCACTIVATE, WM_ACTIVATE, WM_ACTIVATEAPP, WM_KILLFOCUS},
         {WM_ACTIVATEAPP},
         nullptr},
        {"the program becomes active again",
         [&] { SetForegroundWindow(other); },
         {WM_ACTIVATEAPP},
         {WM_ACTIVATEAPP, WM_NCACTIVATE, WM_ACTIVATE, WM_SETFOCUS},
         other},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        g_log.clear();
        s.act();  // no message is pumped: sent messages only
        EXPECT_EQ(seen(work_), s.work);
        EXPECT_EQ(seen(other), s.other);
        EXPECT_EQ(GetFocus(), s.focus);
    }
    EXPECT_EQ(g_log[other].activateApp, (std::vector<WPARAM>{TRUE}));
    ASSERT_EQ(g_log[other].activate.size(), 1u);
    EXPECT_EQ(LOWORD(g_log[other].activate[0]), WA_ACTIVE);

    // A click activates with WA_CLICKACTIVE.
    ShowWindow(work_, SW_SHOWNA);
    g_log.clear();
    winsim::SendClick(work_, 5, 5);
    winsim::PumpMessages();
    ASSERT_EQ(g_log[work_].activate.size(), 1u);
    EXPECT_EQ(LOWORD(g_log[work_].activate[0]), WA_CLICKACTIVE);
}

}  // namespace
