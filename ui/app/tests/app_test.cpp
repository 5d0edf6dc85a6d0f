// The controller's start (its settings, its window, the tray icon, the
// message filter), the theme with the system backdrop, and the messages of
// its window procedure.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/base/sim_libraries.h"
#include "platform/registry/sim_registry.h"
#include "platform/tray/sim_tray.h"
#include "platform/windows/sim_menus.h"
#include "platform/wfp/wfp_testing.h"
#include "platform/windows/sim_windows.h"
#include "ui/app/tests/support/app_harness.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

namespace {

class AppInit : public AppTest {};

TEST_F(AppInit, TheUsersSettingsAreReadWithTheirLimits) {
    struct Case {
        const char* name;
        const wchar_t* theme;  // null: missing
        DWORD themeAsNumber;   // used when theme is null and this is not 0
        int zoom;              // -1 missing
        int sound;             // -1 missing
        uint32_t themeMode, uiZoom;
        bool notifySound;
    };
    const Case cases[] = {
        {"nothing stored", nullptr, 0, -1, -1, 0, 100, false},
        {"dark in capitals", L"DARK", 0, 100, 1, 2, 100, true},
        {"light", L"light", 0, 80, 0, 1, 80, false},
        {"anything else follows Windows", L"sepia", 0, 125, 7, 0, 125, true},
        {"zoom above the range", L"Dark", 0, 200, -1, 2, 125, false},
        {"zoom below the range", nullptr, 0, 50, -1, 0, 80, false},
        {"a theme of another type", nullptr, 2, -1, -1, 0, 100, false},
        {"a name longer than the buffer", L"darkdarkdarkdarkdarkdark", 0, -1, -1, 0, 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        winsim::reg::DeleteKey(L"HKCU\\Software\\Brackmoor");
        if (c.theme) PutString(L"Theme", c.theme);
        if (!c.theme && c.themeAsNumber) PutDword(L"Theme", c.themeAsNumber);
        if (c.zoom >= 0) PutDword(L"UiZoom", static_cast<DWORD>(c.zoom));
        if (c.sound >= 0) PutDword(L"NotifySound", static_cast<DWORD>(c.sound));
        ASSERT_TRUE(Start());
        EXPECT_EQ(app_->themeMode, c.themeMode);
        EXPECT_EQ(app_->uiZoom, c.uiZoom);
        EXPECT_EQ(app_->notifySound, c.notifySound);
        EXPECT_EQ(app_->themePalette.dark, c.themeMode == 2);
        app_.reset();
    }
}

// The window's client area is 1180 x 760 at the zoom and DPI, inside the
// frame Windows draws, limited to the work area and centred in it; its
// least size never exceeds the work area either.
TEST_F(AppInit, TheWindowIsSizedForItsScaleAndCentredInTheWorkArea) {
    struct Case {
        UINT dpi;
        int zoom;
        float scale;
        RECT rect;  // the window's; the work area is 1920 x (1080 - taskbar)
        SIZE client;
    };
    const Case cases[] = {
        {96, 100, 1.0f, {362, 116, 362 + 1196, 116 + 799}, {1180, 760}},
        {96, 125, 1.25f, {214, 21, 214 + 1491, 21 + 989}, {1475, 950}},
        {144, 100, 1.5f, {63, 0, 63 + 1794, 1008}, {1770, 1008 - 47 - 12}},
        {144, 125, 1.875f, {0, 0, 1920, 1008}, {1920 - 24, 1008 - 47 - 12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dpi * 1000 + c.zoom);
        winsim::SetMonitorDpi(c.dpi);
        PutDword(L"UiZoom", static_cast<DWORD>(c.zoom));
        ASSERT_TRUE(Start());
        EXPECT_FLOAT_EQ(app_->scale, c.scale);
        EXPECT_FLOAT_EQ(app_->renderer.scale, c.scale);
        RECT r;
        GetWindowRect(app_->hwnd, &r);
        EXPECT_EQ(r.left, c.rect.left);
        EXPECT_EQ(r.top, c.rect.top);
        EXPECT_EQ(r.right, c.rect.right);
        EXPECT_EQ(r.bottom, c.rect.bottom);
        RECT client;
        GetClientRect(app_->hwnd, &client);
        EXPECT_EQ(client.right, c.client.cx);
        EXPECT_EQ(client.bottom, c.client.cy);
        MINMAXINFO info{};
        info.ptMaxTrackSize = POINT{100000, 100000};
        Send(WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
        EXPECT_LE(info.ptMinTrackSize.y, c.rect.bottom - c.rect.top) << "no least size beyond the work area";
        app_.reset();
    }
    winsim::SetMonitorDpi(96);
}

TEST_F(AppInit, ItStartsShownInFrontWithItsTrayIconTimerAndDarkMenus) {
    ASSERT_TRUE(Start());
    EXPECT_EQ(FindWindowW(L"Brackmoor.Main", nullptr), app_->hwnd);
    wchar_t title[64];
    GetWindowTextW(app_->hwnd, title, 64);
    EXPECT_STREQ(title, L"Brackmoor 1.2.2");
    EXPECT_TRUE(IsWindowVisible(app_->hwnd));
    EXPECT_EQ(GetForegroundWindow(), app_->hwnd);
    EXPECT_EQ(winsim::TimerPeriod(app_->hwnd, 1), 1000u);
    auto icons = winsim::TrayIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].window, app_->hwnd);
    EXPECT_EQ(icons[0].callbackMessage, static_cast<UINT>(WM_APP + 4));
    auto calls = winsim::TrayCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].message, static_cast<DWORD>(NIM_ADD));
    EXPECT_EQ(std::wstring(calls[0].data.szTip), L"Brackmoor") << "added before the service's state is known";
    EXPECT_EQ(calls[0].data.hIcon, app_->trayIcons[2]);
    EXPECT_NE(app_->trayIcons[2], nullptr);
    EXPECT_EQ(icons[0].tip, app_->tray.tip) << "then the state, once the stream reported";
    auto ux = winsim::UxthemeCalls();
    ASSERT_EQ(ux.size(), 2u);
    EXPECT_EQ(ux[0].ordinal, 135);
    EXPECT_EQ(ux[0].argument, 1);
    EXPECT_EQ(ux[1].ordinal, 136);
    EXPECT_EQ(app_->bigIcon, nullptr) << "no program icon in this build: the system's default";

    Options tray;
    tray.tray = true;
    app_.reset();
    ASSERT_TRUE(Start(tray));
    EXPECT_FALSE(IsWindowVisible(app_->hwnd)) << "started for the tray";
    EXPECT_EQ(winsim::TrayIcons().size(), 1u);
}

// The elevated window hears "Brackmoor.ShowMain" from the session's
// programs and "TaskbarCreated" from the taskbar, both of lower integrity.
TEST_F(AppInit, TheMessageFilterLetsTheTwoMessagesOfLowerProcessesThrough) {
    Options tray;
    tray.tray = true;
    ASSERT_TRUE(Start(tray));
    std::string post = "WINSIM_IDENTITY=user:alice '" + winsim::wfp::testing::WinsimPath() +
                       "' post-message Brackmoor.Main Brackmoor.ShowMain >/dev/null 2>&1";
    ASSERT_EQ(std::system(post.c_str()), 0);
    for (int i = 0; i < 400 && !IsWindowVisible(app_->hwnd); ++i) {
        Pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(IsWindowVisible(app_->hwnd));

    winsim::ClearTrayCalls();
    winsim::RestartTaskbar();
    Pump();
    auto icons = winsim::TrayIcons();
    ASSERT_EQ(icons.size(), 1u) << "added again after the taskbar's restart";
    EXPECT_EQ(icons[0].tip, L"Brackmoor \u2014 Service not running\nClosing this window does not stop protection.")
        << "with the tooltip it had";
    EXPECT_TRUE(app_->tray.added);

    // Without the filter the same post from below fails.
    ChangeWindowMessageFilterEx(app_->hwnd, RegisterWindowMessageW(L"Brackmoor.ShowMain"), MSGFLT_RESET, nullptr);
    EXPECT_NE(std::system(post.c_str()), 0);
}

class Theme : public AppTest {};

TEST_F(Theme, LightOrDarkFollowsTheSettingOrWindows) {
    struct Case {
        const wchar_t* theme;
        DWORD appsUseLight;
        bool dark;
    };
    const Case cases[] = {{L"", 1, false}, {L"", 0, true}, {L"light", 0, false}, {L"dark", 1, true}};
    for (const auto& c : cases) {
        winsim::reg::PutDword(L"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                              L"AppsUseLightTheme", c.appsUseLight);
        PutString(L"Theme", c.theme);
        ASSERT_TRUE(Start());
        EXPECT_EQ(app_->themePalette.dark, c.dark);
        EXPECT_EQ(app_->palette, &app_->themePalette);
        winsim::DwmWindowState dwm;
        ASSERT_TRUE(winsim::GetDwmState(app_->hwnd, dwm));
        EXPECT_EQ(dwm.darkMode, c.dark);
        app_.reset();
    }
}

// Windows changes its colours: the window follows when told
// "ImmersiveColorSet", and only then.
TEST_F(Theme, TheSystemsColourChangeReachesTheWindow) {
    const std::wstring personalize = L"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
    winsim::reg::PutDword(personalize, L"AppsUseLightTheme", 1);
    ASSERT_TRUE(Start());
    ASSERT_FALSE(app_->themePalette.dark);
    winsim::reg::PutDword(personalize, L"AppsUseLightTheme", 0);
    const wchar_t* other = L"Policy";
    EXPECT_EQ(Send(WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(other)), 0);
    EXPECT_FALSE(app_->themePalette.dark);
    EXPECT_EQ(Send(WM_SETTINGCHANGE, 0, 0), 0);
    EXPECT_FALSE(app_->themePalette.dark);
    const wchar_t* colours = L"ImmersiveColorSet";
    EXPECT_EQ(Send(WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(colours)), 0);
    EXPECT_TRUE(app_->themePalette.dark);
    winsim::reg::PutDword(personalize, L"AppsUseLightTheme", 1);
    Send(WM_DWMCOLORIZATIONCOLORCHANGED);
    EXPECT_FALSE(app_->themePalette.dark);
}

// From Windows 11 22H2 the window asks for the system backdrop: the frame
// is drawn transparent over it, and a maximised window keeps a dark band
// where its frame would be.
TEST_F(Theme, TheBackdropOnWindowsThatHaveIt) {
    ASSERT_TRUE(Start());
    ASSERT_TRUE(app_->backdrop) << "the machine reports build 22631";
    EXPECT_TRUE(app_->themePalette.backdrop);
    EXPECT_TRUE(app_->renderer.transparent);
    winsim::DwmWindowState dwm;
    ASSERT_TRUE(winsim::GetDwmState(app_->hwnd, dwm));
    EXPECT_EQ(dwm.backdrop, static_cast<DWORD>(DWMSBT_MAINWINDOW));
    EXPECT_TRUE(dwm.sheetOfGlass);

    NCCALCSIZE_PARAMS params{};
    params.rgrc[0] = RECT{0, 0, 800, 600};
    Send(WM_NCCALCSIZE, TRUE, reinterpret_cast<LPARAM>(&params));
    EXPECT_EQ(params.rgrc[0].top, 8 + 23) << "only a maximised window: the frame's own";
    ShowWindow(app_->hwnd, SW_SHOWMAXIMIZED);
    params.rgrc[0] = RECT{0, 0, 800, 600};
    Send(WM_NCCALCSIZE, TRUE, reinterpret_cast<LPARAM>(&params));
    EXPECT_EQ(params.rgrc[0].top, 8 + 23 + 8) << "padded border and sizing frame at 96 DPI below the caption";

    // Maximised, the client area lies inside the work area, below the
    // caption and the band.
    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(app_->hwnd, MONITOR_DEFAULTTONEAREST), &mi));
    RECT client;
    GetClientRect(app_->hwnd, &client);
    POINT origin{0, 0};
    ClientToScreen(app_->hwnd, &origin);
    EXPECT_EQ(origin.x, mi.rcWork.left);
    EXPECT_EQ(origin.y, mi.rcWork.top + 23 + 8);
    EXPECT_EQ(origin.x + client.right, mi.rcWork.right);
    EXPECT_EQ(origin.y + client.bottom, mi.rcWork.bottom);
    winsim::PumpMessages();
    winsim::WindowImage image;
    ASSERT_TRUE(winsim::GetWindowImage(app_->hwnd, image));
    EXPECT_EQ(image.width, client.right) << "drawn for the client area";
    EXPECT_EQ(image.height, client.bottom);

}

// Before Windows 11 22H2 no backdrop is asked for and the frame is drawn
// opaque. The build is asked once per process: the check runs in a process
// of its own.
TEST_F(Theme, NoBackdropOnOlderWindows) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            winsim::SetWindowsBuild(19045);
            int code = 1;
            {
                App app;
                bool ok = app.Init(GetModuleHandleW(nullptr), Options());
                winsim::DwmWindowState state;
                winsim::GetDwmState(app.hwnd, state);
                bool opaque = !app.backdrop && !app.themePalette.backdrop && !app.renderer.transparent;
                code = ok && opaque && state.backdrop == 0 && !state.sheetOfGlass ? 0 : 1;
            }
            // The window drew text: the graphics give back what they keep,
            // as the program does before it ends.
            ShutdownGraphics();
            std::exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

class WindowProcedure : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        ASSERT_TRUE(Start());
    }
    int Balloons() {
        int n = 0;
        for (const auto& c : winsim::TrayCalls()) n += c.message == NIM_MODIFY && (c.data.uFlags & NIF_INFO);
        return n;
    }
};

TEST_F(WindowProcedure, ClosingHidesAndTellsOnceWhereTheProgramWent) {
    winsim::ClearTrayCalls();
    EXPECT_EQ(Send(WM_CLOSE), 0);
    EXPECT_TRUE(IsWindow(app_->hwnd));
    EXPECT_FALSE(IsWindowVisible(app_->hwnd));
    DWORD hint = 0;
    EXPECT_TRUE(GetDword(L"CloseHintShown", hint));
    EXPECT_EQ(hint, 1u);
    ASSERT_EQ(Balloons(), 1);
    auto icon = winsim::TrayIcons().at(0);
    EXPECT_EQ(icon.balloonTitle, L"Brackmoor keeps protecting your PC");
    EXPECT_EQ(icon.balloonText,
              L"The window was closed, but the firewall keeps running. Open Brackmoor from this icon.");
    app_->ShowMain();
    Send(WM_CLOSE);
    EXPECT_FALSE(IsWindowVisible(app_->hwnd));
    EXPECT_EQ(Balloons(), 1) << "only the first time ever";

    // A later run of the program remembers it.
    app_.reset();
    winsim::ClearTrayCalls();
    ASSERT_TRUE(Start());
    Send(WM_CLOSE);
    EXPECT_EQ(Balloons(), 0);
}

TEST_F(WindowProcedure, TheBalloonSpeaksTheUsersLanguage) {
    InitLanguage(L"de");
    winsim::ClearTrayCalls();
    Send(WM_CLOSE);
    auto icon = winsim::TrayIcons().at(0);
    EXPECT_NE(icon.balloonTitle, L"Brackmoor keeps protecting your PC");
    EXPECT_EQ(icon.balloonTitle, Translate(L"Brackmoor keeps protecting your PC"));
    InitLanguage(L"en");
}

// Windows ends the session: the window closes for real and the loop ends
// with 0.
TEST_F(WindowProcedure, AfterTheSessionEndsClosingDestroysTheWindow) {
    HWND window = app_->hwnd;
    Send(WM_ENDSESSION, FALSE);
    EXPECT_FALSE(app_->ending) << "the session goes on";
    Send(WM_ENDSESSION, TRUE);
    EXPECT_TRUE(app_->ending);
    EXPECT_TRUE(winsim::TrayIcons().empty()) << "the tray icon is removed";
    Send(WM_CLOSE);
    EXPECT_FALSE(IsWindow(window));
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(msg.wParam, 0u);
}

TEST_F(WindowProcedure, QuittingEndsTheLoopWithoutTheTrayIcon) {
    HWND window = app_->hwnd;
    app_->Quit();
    EXPECT_TRUE(app_->ending);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_TRUE(winsim::TrayIcons().empty());
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 0u);
}

TEST_F(WindowProcedure, ShowMainRestoresAMinimisedWindowAndBringsItToTheFront) {
    struct Case {
        const char* name;
        int command;
    };
    for (Case c : {Case{"minimised", SW_MINIMIZE}, Case{"hidden", SW_HIDE}}) {
        SCOPED_TRACE(c.name);
        ShowWindow(app_->hwnd, c.command);
        EXPECT_EQ(GetForegroundWindow(), nullptr);
        EXPECT_EQ(Send(RegisterWindowMessageW(L"Brackmoor.ShowMain")), 0);
        EXPECT_TRUE(IsWindowVisible(app_->hwnd));
        EXPECT_FALSE(IsIconic(app_->hwnd));
        EXPECT_EQ(GetForegroundWindow(), app_->hwnd);
    }
    // The tray icon's click does the same; its menu is not this.
    ShowWindow(app_->hwnd, SW_MINIMIZE);
    ASSERT_TRUE(winsim::SendTrayEvent(app_->hwnd, 1, NIN_SELECT));
    Pump();
    EXPECT_FALSE(IsIconic(app_->hwnd));
    ShowWindow(app_->hwnd, SW_HIDE);
    winsim::SetMenuScript([](const winsim::MenuShown&) { return winsim::MenuAnswer{winsim::MenuAnswer::Dismiss}; });
    ASSERT_TRUE(winsim::SendTrayEvent(app_->hwnd, 1, WM_CONTEXTMENU, 10, 10));
    Pump();
    winsim::SetMenuScript(nullptr);
    EXPECT_FALSE(IsWindowVisible(app_->hwnd));
    ASSERT_TRUE(winsim::SendTrayEvent(app_->hwnd, 1, WM_LBUTTONUP));
    Pump();
    EXPECT_TRUE(IsWindowVisible(app_->hwnd));
}

TEST_F(WindowProcedure, RepliesRunTheirCallbackOnceAndAreFreed) {
    int calls = 0;
    auto* reply = new Reply;
    reply->ok = true;
    reply->done = [&](const Reply& r) {
        ++calls;
        EXPECT_TRUE(r.ok);
    };
    ASSERT_TRUE(PostMessageW(app_->hwnd, kMsgPipeReply, 0, reinterpret_cast<LPARAM>(reply)));
    PostMessageW(app_->hwnd, kMsgPipeReply, 0, reinterpret_cast<LPARAM>(new Reply));  // no callback
    Pump();
    EXPECT_EQ(calls, 1);
    // The service's events are freed too (LeakSanitizer watches).
    auto* event = new StreamMsg;
    event->kind = kStreamMessage;
    event->message = Json::MakeObject();
    PostMessageW(app_->hwnd, kMsgStreamEvent, 0, OneRecord(event));
    Pump();
}

// Replies and events still queued when the window goes are never handled:
// they are freed with it, on either road to the end.
TEST_F(WindowProcedure, RecordsStillQueuedAreFreedWhenTheWindowGoes) {
    for (bool quit : {true, false}) {
        SCOPED_TRACE(quit ? "quit" : "destroyed with the App");
        if (!app_) ASSERT_TRUE(Start());
        auto held = std::make_shared<int>(0);
        auto* reply = new Reply;
        reply->done = [held](const Reply&) {};
        PostMessageW(app_->hwnd, kMsgPipeReply, 0, reinterpret_cast<LPARAM>(reply));
        PostMessageW(app_->hwnd, kMsgStreamEvent, 0, OneRecord(new StreamMsg));
        EXPECT_EQ(held.use_count(), 2);
        if (quit)
            app_->Quit();
        else
            app_.reset();
        EXPECT_EQ(held.use_count(), 1);
        app_.reset();
    }
}

TEST_F(WindowProcedure, TheLogonTasksStateAndItsFailureArrive) {
    struct Case {
        WPARAM wParam;
        const wchar_t* error;
        int32_t state;
    };
    const Case cases[] = {{2, nullptr, 1}, {1, nullptr, 0}, {0, L"schtasks /Create failed (exit code -1)", -1}};
    for (const auto& c : cases) {
        app_->view.autostartBusy = true;
        app_->view.bannerVisible = false;
        LPARAM l = c.error ? reinterpret_cast<LPARAM>(new std::wstring(c.error)) : 0;
        PostMessageW(app_->hwnd, kMsgAutostartResult, c.wParam, l);
        Pump();
        EXPECT_FALSE(app_->view.autostartBusy);
        EXPECT_EQ(app_->view.autostartState, c.state);
        EXPECT_EQ(app_->view.bannerVisible, c.error != nullptr);
        if (c.error) {
            EXPECT_EQ(app_->view.bannerKind, kBannerError);
            EXPECT_EQ(app_->view.bannerTitle, L"Could not change the startup setting.");
            // What to do first; the tool's own words as the detail line.
            EXPECT_EQ(app_->view.bannerText,
                      std::wstring(L"Windows did not accept the change. Try again; if it still fails, restart the "
                                   L"computer.\n") +
                          c.error);
            EXPECT_FALSE(app_->view.bannerAutoHide);
        }
    }
}

TEST_F(WindowProcedure, AnotherMonitorsDpiRescalesAndMovesTheWindow) {
    app_->uiZoom = 80;
    winsim::SetWindowDpi(app_->hwnd, 192);
    EXPECT_FLOAT_EQ(app_->scale, 1.6f);
    EXPECT_FLOAT_EQ(app_->renderer.scale, 1.6f);
    RECT r;
    GetWindowRect(app_->hwnd, &r);
    // The suggested rectangle (the window of 1196 x 799 at 96 DPI, doubled),
    // within the largest size Windows lets a window track: the screen and
    // the frame of 16 pixels a side at 192 DPI.
    EXPECT_EQ(r.right - r.left, std::min(1196 * 2, 1920 + 2 * 16));
    MINMAXINFO info{};
    Send(WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    EXPECT_EQ(info.ptMinTrackSize.x, 1440 + 2 * 16);
    EXPECT_EQ(info.ptMinTrackSize.y, 1080 - 48) << "960 and the frame would not fit the work area";
}

}  // namespace
