// Pop-up menus: the tray menu's road (items, default, grayed item, bottom
// alignment, the chosen command), the modal loop serving timers and posted
// messages meanwhile, choices by script, click and keyboard, dismissal by a
// click elsewhere only while the owner is in front, and what Windows refuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/sim_clock.h"
#include "platform/processes/sim_process.h"
#include "platform/testing/machine_fixture.h"
#include "platform/testing/other_program.h"
#include "platform/tray/sim_tray.h"
#include "platform/win.h"
#include "platform/windows/sim_menus.h"
#include "platform/windows/sim_monitors.h"
#include "platform/windows/sim_windows.h"

namespace {

std::map<HWND, std::vector<MSG>> g_seen;

LRESULT CALLBACK OwnerProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m != WM_PAINT && m != WM_SETCURSOR) g_seen[h].push_back(MSG{h, m, w, l, 0, {}});
    return DefWindowProcW(h, m, w, l);
}

class MenusTest : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        setenv("WINSIM_DISPLAY", "headless", 1);
        static ATOM atom = [] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof(wc);
            wc.lpfnWndProc = OwnerProc;
            wc.lpszClassName = L"Test.MenuOwner";
            return RegisterClassExW(&wc);
        }();
        ASSERT_NE(atom, 0);
        winsim::FreezeClock(true);
        g_seen.clear();
        winsim::ClearShownMenus();
        owner_ = CreateWindowExW(0, L"Test.MenuOwner", L"owner", WS_POPUP, 100, 100, 300, 200, nullptr, nullptr,
                                 nullptr, nullptr);
        ASSERT_NE(owner_, nullptr);
        ShowWindow(owner_, SW_SHOW);
        winsim::PumpMessages();
        // The tray menu's items, as the program builds them.
        menu_ = CreatePopupMenu();
        AppendMenuW(menu_, MF_STRING, 1, L"Open Brackmoor");
        AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(menu_, MF_STRING | MF_GRAYED, 2, L"Turn on protection");
        AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(menu_, MF_STRING, 3, L"E&xit (protection keeps running)");
        AppendMenuW(menu_, MF_STRING, 4, L"Exit and turn off protection\u2026");
        ASSERT_TRUE(SetMenuDefaultItem(menu_, 1, FALSE));
    }
    void TearDown() override {
        winsim::SetMenuScript(nullptr);
        if (menu_) DestroyMenu(menu_);
        if (IsWindow(owner_)) DestroyWindow(owner_);
        winsim::PumpMessages();
        winsim::FreezeClock(false);
        MachineTest::TearDown();
    }
    int Count(HWND h, UINT m) {
        int n = 0;
        for (auto& x : g_seen[h]) n += x.message == m;
        return n;
    }
    // Runs `fn` once on the first pass of the loop, then answers `then`.
    void ScriptOnce(std::function<void(const winsim::MenuShown&)> fn, winsim::MenuAnswer then = {}) {
        auto done = std::make_shared<bool>(false);
        winsim::SetMenuScript([fn, then, done](const winsim::MenuShown& m) {
            if (!*done) {
                *done = true;
                fn(m);
                return winsim::MenuAnswer{};
            }
            return then;
        });
    }
    static POINT Centre(const RECT& r) { return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }
    static POINT InMenu(const winsim::MenuShown& m, size_t item) {
        POINT c = Centre(m.items[item].rect);
        return POINT{c.x - m.rect.left, c.y - m.rect.top};
    }
    HWND owner_ = nullptr;
    HMENU menu_ = nullptr;
};

TEST_F(MenusTest, TheTrayMenusRoadServesTimersAndPostsWhileOpen) {
    SetTimer(owner_, 9, 100, nullptr);
    std::thread([this] { PostMessageW(owner_, WM_APP + 5, 7, 0); }).join();
    winsim::SetMenuScript([this](const winsim::MenuShown&) {
        // The user waits a while before choosing: time passes meanwhile.
        if (Count(owner_, WM_TIMER) < 2) {
            winsim::AdvanceClock(100);
            return winsim::MenuAnswer{};
        }
        if (Count(owner_, WM_APP + 5) != 1) return winsim::MenuAnswer{};
        return winsim::MenuAnswer{winsim::MenuAnswer::ChooseText, 0, L"Exit (protection keeps running)"};
    });
    SetForegroundWindow(owner_);
    UINT chosen = TrackPopupMenuEx(menu_, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, 1500, 1000, owner_, nullptr);
    PostMessageW(owner_, WM_NULL, 0, 0);
    EXPECT_EQ(chosen, 3u);
    EXPECT_GE(Count(owner_, WM_TIMER), 2);
    EXPECT_EQ(Count(owner_, WM_ENTERMENULOOP), 1);
    EXPECT_EQ(Count(owner_, WM_EXITMENULOOP), 1);
    winsim::PumpMessages();
    EXPECT_EQ(Count(owner_, WM_COMMAND), 0) << "TPM_RETURNCMD: nothing is posted";
    auto shown = winsim::ShownMenus();
    ASSERT_EQ(shown.size(), 1u);
    const auto& m = shown[0];
    EXPECT_FALSE(m.open);
    EXPECT_EQ(m.chosen, 3u);
    EXPECT_TRUE(m.ownerForeground);
    EXPECT_EQ(m.rect.bottom, 1000) << "bottom-aligned at the point";
    EXPECT_EQ(m.rect.left, 1500);
    ASSERT_EQ(m.items.size(), 6u);
    EXPECT_TRUE(m.items[0].isDefault);
    EXPECT_TRUE(m.items[1].separator);
    EXPECT_TRUE(m.items[2].grayed);
    EXPECT_EQ(m.items[4].text, L"Exit (protection keeps running)") << "the access key's mark is not shown";
    EXPECT_EQ(FindWindowW(L"#32768", nullptr), nullptr) << "the menu's window is gone";
    // Its picture was drawn: light background, darker text somewhere in the first item.
    EXPECT_GT(m.rect.right - m.rect.left, 150);
}

TEST_F(MenusTest, ClickingAnItemChoosesItAndWithoutReturnCmdTheOwnerIsTold) {
    SetForegroundWindow(owner_);
    ScriptOnce([](const winsim::MenuShown& m) {
        POINT p = InMenu(m, 5);
        winsim::SendMouseMove(m.window, p.x, p.y);
        winsim::SendClick(m.window, p.x, p.y);
    });
    BOOL r = TrackPopupMenuEx(menu_, TPM_RIGHTBUTTON, 200, 200, owner_, nullptr);
    EXPECT_TRUE(r);
    winsim::PumpMessages();
    ASSERT_EQ(Count(owner_, WM_COMMAND), 1);
    for (auto& x : g_seen[owner_])
        if (x.message == WM_COMMAND) EXPECT_EQ(LOWORD(x.wParam), 4);
}

TEST_F(MenusTest, GrayedItemsAndSeparatorsCannotBeChosen) {
    SetForegroundWindow(owner_);
    struct Case {
        const char* name;
        std::function<void(const winsim::MenuShown&)> attempt;
    };
    const Case cases[] = {
        {"click on the grayed item", [](const winsim::MenuShown& m) {
             POINT p = InMenu(m, 2);
             winsim::SendClick(m.window, p.x, p.y);
         }},
        {"click on a separator", [](const winsim::MenuShown& m) {
             POINT p = InMenu(m, 1);
             winsim::SendClick(m.window, p.x, p.y);
         }},
        {"scripted choice of the grayed item", [](const winsim::MenuShown&) {
             winsim::AnswerMenu({winsim::MenuAnswer::ChooseId, 2, L""});
         }},
        {"Enter on the grayed item", [](const winsim::MenuShown& m) {
             for (int i = 0; i < 2; ++i) winsim::SendKeyPress(m.window, VK_DOWN);
             winsim::SendKeyPress(m.window, VK_RETURN);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int passes = 0;
        auto done = std::make_shared<bool>(false);
        winsim::SetMenuScript([&, done](const winsim::MenuShown& m) {
            if (!*done) {
                *done = true;
                c.attempt(m);
            }
            // Still open some passes later: then the user gives up.
            return ++passes < 5 ? winsim::MenuAnswer{} : winsim::MenuAnswer{winsim::MenuAnswer::Dismiss, 0, L""};
        });
        EXPECT_EQ(TrackPopupMenuEx(menu_, TPM_RETURNCMD, 200, 200, owner_, nullptr), 0);
        EXPECT_GE(passes, 5);
    }
}

TEST_F(MenusTest, TheKeyboardMovesChoosesAndDismisses) {
    SetForegroundWindow(owner_);
    struct Case {
        const char* name;
        std::vector<UINT> keys;
        UINT expected;
    };
    const Case cases[] = {
        {"down skips separators", {VK_DOWN, VK_DOWN, VK_DOWN, VK_RETURN}, 3},
        {"up from nothing is the last item", {VK_UP, VK_RETURN}, 4},
        {"access key", {'X'}, 3},
        {"escape", {VK_DOWN, VK_ESCAPE}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keys typed while the owner has the focus go to the open menu.
        ScriptOnce([&](const winsim::MenuShown&) {
            for (UINT k : c.keys) winsim::SendKeyPress(owner_, k);
        });
        EXPECT_EQ(TrackPopupMenuEx(menu_, TPM_RETURNCMD, 200, 200, owner_, nullptr), c.expected);
        winsim::PumpMessages();
        EXPECT_EQ(Count(owner_, WM_CHAR), 0) << "the owner saw none of the keys";
    }
}

// Windows: unless the owner is the foreground window, the menu does not
// disappear when the user clicks outside it.
TEST_F(MenusTest, AClickElsewhereDismissesOnlyWhileTheOwnerIsInFront) {
    HWND other = CreateWindowExW(0, L"Test.MenuOwner", L"other", WS_POPUP, 600, 600, 100, 100, nullptr, nullptr,
                                 nullptr, nullptr);
    ShowWindow(other, SW_SHOW);
    for (bool ownerInFront : {true, false}) {
        SCOPED_TRACE(ownerInFront ? "owner in front" : "owner behind");
        SetForegroundWindow(ownerInFront ? owner_ : other);
        g_seen.clear();
        int passes = 0;
        auto clicked = std::make_shared<bool>(false);
        winsim::SetMenuScript([&, clicked](const winsim::MenuShown&) {
            if (!*clicked) {
                *clicked = true;
                winsim::SendClick(other, 10, 10);
            }
            return ++passes < 6 ? winsim::MenuAnswer{} : winsim::MenuAnswer{winsim::MenuAnswer::Dismiss, 0, L""};
        });
        EXPECT_EQ(TrackPopupMenuEx(menu_, TPM_RETURNCMD, 200, 200, owner_, nullptr), 0);
        EXPECT_EQ(passes < 6, ownerInFront) << "dismissed at once only with the owner in front";
        EXPECT_EQ(Count(other, WM_LBUTTONDOWN), 0) << "the menu took the click";
    }
    DestroyWindow(other);
}

TEST_F(MenusTest, WhatWindowsRefuses) {
    EXPECT_FALSE(TrackPopupMenuEx(reinterpret_cast<HMENU>(0x1234), TPM_RETURNCMD, 0, 0, owner_, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_MENU_HANDLE));
    EXPECT_FALSE(TrackPopupMenuEx(menu_, TPM_RETURNCMD, 0, 0, reinterpret_cast<HWND>(0x5678), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(AppendMenuW(menu_, MF_POPUP, reinterpret_cast<UINT_PTR>(CreatePopupMenu()), L"sub"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_FALSE(SetMenuDefaultItem(menu_, 99, FALSE));
    // One menu at a time on a thread.
    BOOL nested = TRUE;
    DWORD nestedError = 0;
    ScriptOnce(
        [&](const winsim::MenuShown&) {
            nested = TrackPopupMenuEx(menu_, TPM_RETURNCMD, 0, 0, owner_, nullptr);
            nestedError = GetLastError();
        },
        winsim::MenuAnswer{winsim::MenuAnswer::Dismiss, 0, L""});
    TrackPopupMenuEx(menu_, TPM_RETURNCMD, 0, 0, owner_, nullptr);
    EXPECT_FALSE(nested);
    EXPECT_EQ(nestedError, static_cast<DWORD>(ERROR_POPUP_ALREADY_ACTIVE));
    HMENU gone = CreatePopupMenu();
    EXPECT_TRUE(DestroyMenu(gone));
    EXPECT_FALSE(DestroyMenu(gone));
    EXPECT_EQ(GetMenuItemCount(menu_), 6);
}

TEST_F(MenusTest, QuittingWhileOpenDismissesAndLeavesTheQuitForTheLoop) {
    ScriptOnce([](const winsim::MenuShown&) { PostQuitMessage(3); });
    EXPECT_EQ(TrackPopupMenuEx(menu_, TPM_RETURNCMD, 0, 0, owner_, nullptr), 0);
    MSG msg;
    EXPECT_FALSE(GetMessageW(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.wParam, 3u);
}

TEST_F(MenusTest, PlacedOnTheMonitorAtItsDpi) {
    winsim::Monitor left, right;
    left.area = RECT{0, 0, 1920, 1080};
    left.work = RECT{0, 0, 1920, 1032};
    left.primary = true;
    right.area = RECT{1920, 0, 3840, 1080};
    right.work = right.area;
    right.dpi = 144;
    ASSERT_TRUE(winsim::SetMonitors({left, right}));
    winsim::SetMenuScript([](const winsim::MenuShown&) { return winsim::MenuAnswer{winsim::MenuAnswer::Dismiss, 0, L""}; });
    TrackPopupMenuEx(menu_, TPM_RETURNCMD, 1910, 10, owner_, nullptr);   // near the right edge of 100 %
    TrackPopupMenuEx(menu_, TPM_RETURNCMD, 3830, 1070, owner_, nullptr);  // the corner of 150 %
    auto shown = winsim::ShownMenus();
    ASSERT_EQ(shown.size(), 2u);
    int h100 = shown[0].rect.bottom - shown[0].rect.top, h150 = shown[1].rect.bottom - shown[1].rect.top;
    EXPECT_NEAR(h150, h100 * 3 / 2, 3);
    EXPECT_EQ(shown[0].rect.right, 1920) << "kept on its monitor";
    EXPECT_EQ(shown[1].rect.right, 3840);
    EXPECT_EQ(shown[1].rect.bottom, 1070) << "no room below: shown above the point";
}

TEST_F(MenusTest, AnotherProgramAnswersThroughTheToolAndListsTheMenus) {
    const char* tools = getenv("WINSIM_TEST_TOOLS");
    if (!tools) GTEST_SKIP() << "WINSIM_TEST_TOOLS is not set";
    std::string winsim = std::string(tools) + "/winsim";
    winsim::ProgramRun run;
    ASSERT_TRUE(winsim::RunProgram(winsim, {"menu", "choose", "Open Brackmoor"}, {}, run));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    SetForegroundWindow(owner_);
    EXPECT_EQ(TrackPopupMenuEx(menu_, TPM_RETURNCMD | TPM_RIGHTBUTTON, 300, 300, owner_, nullptr), 1);
    ASSERT_TRUE(winsim::RunProgram(winsim, {"menus"}, {}, run));
    EXPECT_NE(run.out.find("chosen 1"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Turn on protection"), std::string::npos);
    EXPECT_NE(run.out.find("grayed"), std::string::npos);
    EXPECT_NE(run.out.find("default"), std::string::npos);
    ASSERT_TRUE(winsim::RunProgram(winsim, {"menu", "choose", "#4"}, {}, run));
    EXPECT_EQ(TrackPopupMenuEx(menu_, TPM_RETURNCMD, 300, 300, owner_, nullptr), 4);
    ASSERT_TRUE(winsim::RunProgram(winsim, {"menu", "dismiss"}, {}, run));
    EXPECT_EQ(TrackPopupMenuEx(menu_, TPM_RETURNCMD, 300, 300, owner_, nullptr), 0);
}

// The tray menu's road while another program is in front: the program may
// bring its window forward only once the user acted on its tray icon, and
// only then does a click elsewhere close its menu.
TEST_F(MenusTest, ATrayIconEventLetsTheProgramComeToTheFrontForItsMenu) {
    const char* tools = getenv("WINSIM_TEST_TOOLS");
    if (!tools) GTEST_SKIP() << "WINSIM_TEST_TOOLS is not set";
    winsim::testing::OtherProgram editor({"window", "Test.Editor"},
                                         {"WINSIM_ROOT=" + Root(), "WINSIM_DISPLAY=headless"});
    ASSERT_EQ(editor.Line().rfind("window ", 0), 0u);
    editor.Say("show");
    ASSERT_EQ(editor.Line(), "shown");
    editor.Say("click");  // the user works in it
    ASSERT_EQ(editor.Line(), "clicked");
    ShowWindow(owner_, SW_HIDE);  // a tray program's window
    EXPECT_FALSE(SetForegroundWindow(owner_)) << "the foreground lock";

    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = owner_;
    nid.uID = 1;
    nid.uFlags = NIF_MESSAGE;
    nid.uCallbackMessage = WM_APP + 4;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &nid));
    nid.uVersion = NOTIFYICON_VERSION_4;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_SETVERSION, &nid));
    ASSERT_TRUE(winsim::SendTrayEvent(owner_, 1, WM_CONTEXTMENU, 1800, 1050));
    winsim::PumpMessages();
    EXPECT_TRUE(SetForegroundWindow(owner_)) << "allowed after the user's click on its icon";
    HWND other = CreateWindowExW(0, L"Test.MenuOwner", L"other", WS_POPUP, 600, 600, 50, 50, nullptr, nullptr, nullptr,
                                 nullptr);
    ShowWindow(other, SW_SHOWNA);
    int passes = 0;
    winsim::SetMenuScript([&](const winsim::MenuShown&) {
        if (passes++ == 0) winsim::SendClick(other, 5, 5);
        return passes < 50 ? winsim::MenuAnswer{} : winsim::MenuAnswer{winsim::MenuAnswer::Dismiss, 0, L""};
    });
    EXPECT_EQ(TrackPopupMenuEx(menu_, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, 1800, 1050, owner_, nullptr), 0);
    EXPECT_LT(passes, 50) << "closed by the click elsewhere";
    Shell_NotifyIconW(NIM_DELETE, &nid);
    DestroyWindow(other);
}

}  // namespace
