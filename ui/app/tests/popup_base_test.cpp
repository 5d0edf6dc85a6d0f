// The pop-up base and the toast: their windows, where they sit on the
// primary monitor at its DPI and the zoom, the toast's notices and their
// clicks, and that neither ever takes the foreground.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows/sim_monitors.h"
#include "platform/windows/sim_windows.h"
#include "ui/app/popups.h"
#include "ui/app/tests/support/app_harness.h"
#include "ui/foundation/render.h"

namespace {

// The pop-up of these tests: the base with nothing drawn, counting the
// lay-outs it was asked for.
class TestPopup : public NotifyPopup {
public:
    void Draw() override {}
    void Relayout() override { ++relayouts; }
    int relayouts = 0;
};

// A primary monitor of 1920 x 1080 with its taskbar below, and a second one
// of another DPI on its left, which the pop-ups must not take.
void LayOutMonitors(UINT primaryDpi) {
    winsim::Monitor primary;
    primary.area = {0, 0, 1920, 1080};
    primary.work = {0, 0, 1920, 1032};
    primary.dpi = primaryDpi;
    primary.primary = true;
    winsim::Monitor left;
    left.area = {-1280, 0, 0, 1024};
    left.work = {-1280, 0, 0, 1024};
    left.dpi = 96;
    ASSERT_TRUE(winsim::SetMonitors({primary, left}));
}

RECT WindowRect(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    return r;
}

class Popups : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        ASSERT_TRUE(Start());
        ASSERT_TRUE(app_->toast && app_->toast->hwnd);
        toast_ = app_->toast.get();
        winsim::SendMouseAway();
    }
    void TearDown() override {
        winsim::SetMonitors({});
        AppTest::TearDown();
    }
    // The pop-up, made as the program makes it.
    TestPopup* MakePopup() {
        auto popup = std::make_unique<TestPopup>();
        EXPECT_TRUE(popup->Create(*app_, L"Brackmoor.Popup"));
        TestPopup* made = popup.get();
        app_->popup = std::move(popup);
        return made;
    }
    // A click at (x, y) of the toast in DIP, after the pointer came there
    // (a widget takes a click only where the pass before saw the pointer).
    void ClickToast(float x, float y) {
        const int px = static_cast<int>(x * toast_->scale), py = static_cast<int>(y * toast_->scale);
        winsim::SendMouseMove(toast_->hwnd, px, py);
        Pump();
        winsim::SendClick(toast_->hwnd, px, py);
        Pump();
    }
    InfoToast* toast_ = nullptr;
};

TEST_F(Popups, TheToastsWindowFloatsAndRefusesActivation) {
    EXPECT_EQ(FindWindowW(L"Brackmoor.Toast", nullptr), toast_->hwnd);
    wchar_t name[64] = {};
    GetWindowTextW(toast_->hwnd, name, 64);
    EXPECT_EQ(std::wstring(name), L"Brackmoor");
    const LONG_PTR ex = GetWindowLongPtrW(toast_->hwnd, GWL_EXSTYLE);
    EXPECT_EQ(ex & (WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE),
              WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE);
    EXPECT_EQ(GetWindowLongPtrW(toast_->hwnd, GWL_STYLE) & WS_POPUP, WS_POPUP);
    EXPECT_FALSE(IsWindowVisible(toast_->hwnd)) << "made hidden";
    EXPECT_EQ(SendMessageW(toast_->hwnd, WM_MOUSEACTIVATE, reinterpret_cast<WPARAM>(app_->hwnd),
                           MAKELPARAM(HTCLIENT, WM_LBUTTONDOWN)),
              MA_NOACTIVATE);
    winsim::DwmWindowState dwm;
    ASSERT_TRUE(winsim::GetDwmState(toast_->hwnd, dwm));
    EXPECT_EQ(dwm.corner, static_cast<DWORD>(DWMWCP_ROUND));
    EXPECT_EQ(toast_->palette, &app_->themePalette);

    // The pop-up's content asks for another height through its window.
    TestPopup* popup = MakePopup();
    PostMessageW(popup->hwnd, kMsgRelayoutPopup, 0, 0);
    Pump();
    EXPECT_EQ(popup->relayouts, 1);
}

// The corner of the primary monitor's work area, at the monitor's DPI
// times the zoom, every pixel truncated.
TEST_F(Popups, TheToastSitsInThePrimaryCornerAtTheMonitorsScale) {
    struct Case {
        UINT dpi;
        int zoom;
        int width, height, margin;
    } cases[] = {
        {96, 100, 384, 84, 12},
        {144, 80, 460, 100, 14},  // 1.2: 460.8 wide, 100.8 high
        {144, 100, 576, 126, 18},
        {120, 125, 600, 131, 18},  // 1.5625: 131.25 high, 18.75 margin
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dpi << " dpi, zoom " << c.zoom);
        LayOutMonitors(c.dpi);
        app_->uiZoom = c.zoom;
        ASSERT_TRUE(toast_->Show(L"Title", L"", L"", kToastDone, nullptr));
        const RECT r = WindowRect(toast_->hwnd);
        EXPECT_EQ(r.right - r.left, c.width);
        EXPECT_EQ(r.bottom - r.top, c.height);
        EXPECT_EQ(1920 - r.right, c.margin);
        EXPECT_EQ(1032 - r.bottom, c.margin);
        EXPECT_FLOAT_EQ(toast_->scale, c.zoom / 100.0f * c.dpi / 96.0f);
        EXPECT_FLOAT_EQ(toast_->renderer.scale, toast_->scale);
    }
}

// Above a visible pop-up by its height in pixels and 10 DIP at its scale.
TEST_F(Popups, TheToastStandsAboveAVisiblePopup) {
    LayOutMonitors(144);
    TestPopup* popup = MakePopup();
    popup->Place(360, 400 / 1.5f, 0);
    ASSERT_EQ(WindowRect(popup->hwnd).bottom - WindowRect(popup->hwnd).top, 400);
    EXPECT_EQ(WindowRect(popup->hwnd).bottom, 1032 - 18);
    EXPECT_FLOAT_EQ(popup->height, 400 / 1.5f);

    ASSERT_TRUE(toast_->Show(L"Title", L"", L"", kToastDone, nullptr));
    EXPECT_EQ(WindowRect(toast_->hwnd).bottom, 1032 - 18) << "the pop-up is hidden";

    ShowWindow(popup->hwnd, SW_SHOWNOACTIVATE);
    ASSERT_TRUE(toast_->Show(L"Title", L"", L"", kToastDone, nullptr));
    EXPECT_EQ(WindowRect(toast_->hwnd).bottom, 1032 - 415 - 18);
    EXPECT_LE(WindowRect(toast_->hwnd).bottom, WindowRect(popup->hwnd).top);
}

TEST_F(Popups, TheToastsHeightFollowsItsWrappedBody) {
    const std::wstring longBody =
        L"C:\\Program Files\\A rather long folder name\\Another folder\\and a program with a long name.exe\n"
        L"Brackmoor will ask the next time it tries to connect.";
    ASSERT_GT(MeasureTextHeight(longBody, 400, 12, 276) + 60, 84.0f) << "the text wraps to several lines";
    struct Case {
        std::wstring body;
        float height;
    } cases[] = {
        {L"", 84},
        {L"One line.", 84},
        {longBody, MeasureTextHeight(longBody, 400, 12, 276) + 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.body.size() << " characters");
        ASSERT_TRUE(toast_->Show(L"Title", c.body, L"", kToastDone, nullptr));
        EXPECT_FLOAT_EQ(toast_->height, c.height);
        EXPECT_EQ(WindowRect(toast_->hwnd).bottom - WindowRect(toast_->hwnd).top, static_cast<int>(c.height));
    }
}

// A chat message waits for its reader: other notices do not replace it and
// their actions are dropped, not kept for later; another chat message does.
TEST_F(Popups, AChatMessagesToastIsNotReplacedByOtherNotices) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> dropped = token;
    ASSERT_TRUE(toast_->Show(L"Ann \u00B7 Office", L"Hello", L"", kToastChat, [] {}));
    EXPECT_FALSE(toast_->Show(L"Tool.exe was updated", L"", L"C:\\Apps\\Tool.exe", kToastDone,
                              [t = std::move(token)] { ++*t; }));
    EXPECT_TRUE(dropped.expired()) << "the refused notice's action is not kept";
    EXPECT_EQ(toast_->title, L"Ann \u00B7 Office");
    EXPECT_EQ(toast_->kind, kToastChat);
    EXPECT_TRUE(toast_->action);

    ASSERT_TRUE(toast_->Show(L"Bob \u00B7 Office", L"Lunch?", L"", kToastChat, nullptr));
    EXPECT_EQ(toast_->title, L"Bob \u00B7 Office");

    ShowWindow(toast_->hwnd, SW_HIDE);
    EXPECT_TRUE(toast_->Show(L"Tool.exe was updated", L"", L"C:\\Apps\\Tool.exe", kToastDone, nullptr))
        << "once the chat message is closed";
    EXPECT_EQ(toast_->kind, kToastDone);

    InfoToast windowless;
    EXPECT_FALSE(windowless.Show(L"Title", L"Body", L"", kToastDone, nullptr));
    windowless.Place();
}

// The body runs the action (once, the toast hidden first); the close button
// only hides; a toast without an action ignores clicks on its body.
TEST_F(Popups, ClicksOnTheToast) {
    struct Case {
        const char* name;
        bool withAction;
        float x, y;  // from the toast's right edge and its top
        bool visibleAfter;
        int runs;
    } cases[] = {
        {"body with an action", true, 200, 50, false, 1},
        {"close button of a toast with an action", true, 24, 24, false, 0},
        {"body without an action", false, 200, 50, true, 0},
        {"close button without an action", false, 24, 24, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int runs = 0;
        bool hiddenWhenRun = false;
        std::function<void()> action;
        if (c.withAction)
            action = [&] {
                ++runs;
                hiddenWhenRun = !IsWindowVisible(toast_->hwnd);
            };
        ASSERT_TRUE(toast_->Show(L"Title", L"Body", L"C:\\Apps\\Tool.exe", kToastDone, std::move(action)));
        UpdateWindow(toast_->hwnd);
        ClickToast(kToastWidth - c.x, c.y);
        EXPECT_EQ(IsWindowVisible(toast_->hwnd) != FALSE, c.visibleAfter);
        EXPECT_EQ(runs, c.runs);
        if (c.runs) EXPECT_TRUE(hiddenWhenRun);
        ShowWindow(toast_->hwnd, SW_HIDE);
    }
}

// The program in front keeps the foreground and the keyboard when a notice
// shows and when the user clicks it.
TEST_F(Popups, ShowingOrClickingNeverTakesTheForeground) {
    ASSERT_EQ(GetForegroundWindow(), app_->hwnd);
    TestPopup* popup = MakePopup();
    popup->Place(360, 200, 0);
    ShowWindow(popup->hwnd, SW_SHOWNOACTIVATE);
    ASSERT_TRUE(toast_->Show(L"Title", L"Body", L"", kToastDone, nullptr));
    Pump();
    EXPECT_EQ(GetForegroundWindow(), app_->hwnd);
    UpdateWindow(toast_->hwnd);
    ClickToast(100, 50);
    winsim::SendClick(popup->hwnd, 20, 20);
    Pump();
    EXPECT_EQ(GetForegroundWindow(), app_->hwnd);
    EXPECT_EQ(GetActiveWindow(), app_->hwnd);
    EXPECT_TRUE(IsWindowVisible(toast_->hwnd));
}

}  // namespace
