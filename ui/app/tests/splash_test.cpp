// The splash at a start (where it appears, how long it stays, the line that
// a status probe adds) and the update-progress window a copy of the program
// shows (its theme, its title, its dots, how other programs close it), and
// the place of that copy, which no unelevated program may write.
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"
#include "platform/registry/sim_registry.h"
#include "platform/windows/sim_monitors.h"
#include "platform/windows/sim_windows.h"
#include "shared/paths.h"
#include "ui/app/splash.h"
#include "ui/app/tests/support/fake_service.h"
#include "ui/foundation/theme.h"

namespace {

const std::wstring kBrackmoorKey = L"HKCU\\Software\\Brackmoor";
const std::wstring kPersonalize = L"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

RECT WindowRect(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    return r;
}

// Two monitors: the primary at 100 % and one on its right at 150 %.
void TwoMonitors() {
    winsim::Monitor primary;
    primary.area = {0, 0, 1920, 1080};
    primary.work = {0, 0, 1920, 1032};
    primary.primary = true;
    winsim::Monitor right;
    right.area = {1920, 0, 3840, 1080};
    right.work = {1920, 0, 3840, 1040};
    right.dpi = 144;
    ASSERT_TRUE(winsim::SetMonitors({primary, right}));
}

class Splash : public MirrorTest {
protected:
    void SetUp() override {
        MirrorTest::SetUp();
        SetSplashShownForTesting(true);
        TwoMonitors();
    }
    void TearDown() override {
        for (HWND w = FindWindowW(L"Brackmoor.Splash", nullptr); w; w = FindWindowW(L"Brackmoor.Splash", nullptr))
            DestroyWindow(w);
        MirrorTest::TearDown();
        winsim::SetMonitors({});
    }
    static SplashState* StateOf(HWND window) {
        return reinterpret_cast<SplashState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    }
};

// Centred on the work area of the monitor under the pointer at its DPI;
// never in front of the user's program; gone after 1300 ms or at a click.
TEST_F(Splash, ShowsWhereThePointerIsAndGoesAfterItsTimeOrAClick) {
    struct Case {
        POINT cursor;
        RECT want;
    } cases[] = {
        {{2500, 500}, {1920 + 705, 332, 1920 + 705 + 510, 332 + 375}},  // 150 %: 510 x 375
        {{100, 100}, {790, 391, 790 + 340, 391 + 250}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cursor.x);
        winsim::SetCursorScreenPos(c.cursor.x, c.cursor.y);
        Options tray;
        tray.tray = true;
        ASSERT_TRUE(Start(tray));
        HWND splash = FindWindowW(L"Brackmoor.Splash", nullptr);
        ASSERT_NE(splash, nullptr);
        EXPECT_TRUE(IsWindowVisible(splash));
        const RECT r = WindowRect(splash);
        EXPECT_EQ(r.left, c.want.left);
        EXPECT_EQ(r.top, c.want.top);
        EXPECT_EQ(r.right, c.want.right);
        EXPECT_EQ(r.bottom, c.want.bottom);
        const LONG_PTR ex = GetWindowLongPtrW(splash, GWL_EXSTYLE);
        EXPECT_EQ(ex & (WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST),
                  WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST);
        EXPECT_NE(GetForegroundWindow(), splash);
        winsim::DwmWindowState dwm;
        ASSERT_TRUE(winsim::GetDwmState(splash, dwm));
        EXPECT_EQ(dwm.corner, static_cast<DWORD>(DWMWCP_ROUND));
        EXPECT_EQ(winsim::TimerPeriod(splash, 1), 1300u);
        Advance(1299);
        EXPECT_TRUE(IsWindow(splash));
        Advance(1);
        EXPECT_FALSE(IsWindow(splash)) << "gone after 1300 ms";
        app_.reset();
        Pump();
    }

    ASSERT_TRUE(Start());
    HWND splash = FindWindowW(L"Brackmoor.Splash", nullptr);
    ASSERT_NE(splash, nullptr);
    EXPECT_EQ(GetForegroundWindow(), app_->hwnd) << "the main window is in front, not the splash";
    winsim::SendClick(splash, 20, 20);
    Pump();
    EXPECT_FALSE(IsWindow(splash)) << "a click closes it at once";
    EXPECT_EQ(GetForegroundWindow(), app_->hwnd);
    app_.reset();
    Pump();

    Options updated;
    updated.updated = true;
    ASSERT_TRUE(Start(updated));
    EXPECT_EQ(FindWindowW(L"Brackmoor.Splash", nullptr), nullptr) << "no splash after an update";
}

// The protection line only when the service answers in time that it
// protects the computer without an error.
TEST_F(Splash, TheProbeAddsTheProtectionLineOnlyForAProtectingService) {
    service_ = std::make_unique<FakeService>();
    struct Case {
        const char* reply;
        bool shown;
    } cases[] = {
        {R"({"ok":true,"enabled":true,"last_error":""})", true},
        {R"({"ok":true,"enabled":true})", true},
        {R"({"ok":true,"enabled":true,"last_error":7})", true},
        {R"({"ok":true,"enabled":false,"last_error":""})", false},
        {R"({"ok":true,"enabled":true,"last_error":"the filters could not be applied"})", false},
        {R"({"ok":false,"enabled":true})", false},
        {R"({"enabled":true})", false},
        {R"({"ok":"true","enabled":true})", false},
        {R"({"ok":true,"enabled":1})", false},
        {R"(not json)", false},
    };
    // A splash as the program makes it, once, for its class.
    ShowSplash(GetModuleHandleW(nullptr), BuildPalette(false));
    ASSERT_TRUE(Until([&] { return service_->Count("status") == 1; }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        service_->Answer("status", c.reply);
        auto* state = new SplashState();
        state->palette = BuildPalette(false);
        HWND splash = CreateWindowExW(WS_EX_NOACTIVATE, L"Brackmoor.Splash", L"Brackmoor", WS_POPUP, 0, 0, 340, 250,
                                      nullptr, nullptr, GetModuleHandleW(nullptr), state);
        ASSERT_NE(splash, nullptr);
        SplashStatusProbe(new HWND(splash));
        Pump();
        EXPECT_EQ(StateOf(splash)->protectedShown, c.shown);
        DestroyWindow(splash);
    }

    // The service has gone, or answers after the splash closed: nothing.
    service_.reset();
    auto* state = new SplashState();
    HWND splash = CreateWindowExW(WS_EX_NOACTIVATE, L"Brackmoor.Splash", L"Brackmoor", WS_POPUP, 0, 0, 340, 250,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), state);
    SplashStatusProbe(new HWND(splash));
    Pump();
    EXPECT_FALSE(StateOf(splash)->protectedShown);
    DestroyWindow(splash);
    SplashStatusProbe(new HWND(splash));
    Pump();
}

// Through the program's start: the probe runs beside the splash.
TEST_F(Splash, AtAStartTheSplashLearnsThatTheServiceProtects) {
    service_ = std::make_unique<FakeService>();
    ASSERT_TRUE(Start());
    HWND splash = FindWindowW(L"Brackmoor.Splash", nullptr);
    ASSERT_NE(splash, nullptr);
    ASSERT_TRUE(Until([&] { return StateOf(splash)->protectedShown; }));
    EXPECT_TRUE(IsWindow(splash));
}

// The update-progress window runs its own message loop: here on a thread
// of its own, as in the copy of the program.
class UpdateProgress : public AppTest {
protected:
    void TearDown() override {
        CloseUpdateProgressWindows();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        AppTest::TearDown();
        winsim::SetMonitors({});
    }
    // Starts a window for the version; its exit code arrives in `code`.
    HWND Run(const std::wstring& version, std::atomic<int>& code) {
        const size_t before = Count();
        code = -1;
        threads_.emplace_back([&code, version] { code = RunUpdateProgress(GetModuleHandleW(nullptr), version); });
        for (int i = 0; i < 5000 && Count() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        HWND newest = nullptr;
        for (HWND w = FindWindowW(L"Brackmoor.UpdateProgress", nullptr); w;
             w = FindWindowExW(nullptr, w, L"Brackmoor.UpdateProgress", nullptr))
            newest = w;
        // Shown and placed: its last step before the loop sets the timers.
        Wait([&] { return newest && winsim::TimerPeriod(newest, 3) != 0; });
        return newest;
    }
    static size_t Count() {
        size_t n = 0;
        for (HWND w = FindWindowW(L"Brackmoor.UpdateProgress", nullptr); w;
             w = FindWindowExW(nullptr, w, L"Brackmoor.UpdateProgress", nullptr))
            ++n;
        return n;
    }
    static UpdateProgressState* StateOf(HWND window) {
        return reinterpret_cast<UpdateProgressState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    }
    static bool Wait(const std::function<bool()>& condition) {
        for (int i = 0; i < 10000; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return condition();
    }
    std::vector<std::thread> threads_;
};

TEST_F(UpdateProgress, ItsThemeIsTheProgramsSettingOrWindows) {
    struct Case {
        const wchar_t* theme;  // null: no value
        DWORD appsLight;
        bool dark;
    } cases[] = {
        {L"dark", 1, true}, {L"DARK", 1, true}, {L"light", 0, false}, {L"Light", 0, false},
        {nullptr, 0, true}, {nullptr, 1, false}, {L"system", 0, true}, {L"", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.theme ? winsim::Narrow(c.theme) : "(none)") << " " << c.appsLight);
        if (c.theme)
            winsim::reg::PutString(kBrackmoorKey, L"Theme", c.theme);
        else
            winsim::reg::DeleteValue(kBrackmoorKey, L"Theme");
        winsim::reg::PutDword(kPersonalize, L"AppsUseLightTheme", c.appsLight);
        std::atomic<int> code{-1};
        HWND window = Run(L"1.3.0", code);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(StateOf(window)->palette.dark, c.dark);
        CloseUpdateProgressWindows();
        ASSERT_TRUE(Wait([&] { return code != -1; }));
        EXPECT_EQ(code, 0);
    }
}

// Centred where the pointer is, 460 x 300 at that monitor's scale; the
// title's version cut to 20 characters; the dots light up every 400 ms.
TEST_F(UpdateProgress, PlacementVersionAndDots) {
    TwoMonitors();
    winsim::SetCursorScreenPos(3000, 200);
    std::atomic<int> code{-1};
    HWND window = Run(std::wstring(L"1.2.3-") + std::wstring(24, L'9'), code);
    ASSERT_NE(window, nullptr);
    const RECT r = WindowRect(window);
    EXPECT_EQ(r.right - r.left, 690);
    EXPECT_EQ(r.bottom - r.top, 450);
    EXPECT_EQ(r.left, 1920 + (1920 - 690) / 2);
    EXPECT_EQ(r.top, (1040 - 450) / 2);
    EXPECT_EQ(GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_NOACTIVATE, WS_EX_NOACTIVATE);
    EXPECT_EQ(StateOf(window)->version, L"1.2.3-" + std::wstring(14, L'9'));
    EXPECT_EQ(winsim::TimerPeriod(window, 2), 400u);
    EXPECT_EQ(winsim::TimerPeriod(window, 3), 600000u);

    for (int want : {1, 2, 3, 0, 1}) {
        winsim::AdvanceClock(400);
        EXPECT_TRUE(Wait([&] { return StateOf(window)->step == want; })) << want;
    }
    // Ten minutes at the latest.
    winsim::AdvanceClock(600000 - 5 * 400);
    ASSERT_TRUE(Wait([&] { return code != -1; }));
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(IsWindow(window));
}

// The new program's start closes every update-progress window of the
// session, and each copy's loop ends with 0: also when the copies close
// while it still looks for the next one.
TEST_F(UpdateProgress, AStartAfterTheUpdateClosesEveryCopysWindow) {
    std::atomic<int> codes[6];
    for (auto& code : codes) ASSERT_NE(Run(L"1.3.0", code), nullptr);
    ASSERT_EQ(Count(), 6u);
    Options updated;
    updated.updated = true;
    ASSERT_TRUE(Start(updated));
    EXPECT_TRUE(Wait([&] {
        for (auto& code : codes)
            if (code == -1) return false;
        return true;
    }));
    for (auto& code : codes) EXPECT_EQ(code, 0);
    EXPECT_EQ(Count(), 0u);
}

// The copy lives in a folder of the data folder that only the system and
// the administrators may write, re-secured when someone else made it.
TEST_F(UpdateProgress, TheCopyIsPlacedWhereOnlyAdministratorsWrite) {
    ASSERT_TRUE(CreateDirectoryW(DataDir().c_str(), nullptr));
    std::string folder;
    ASSERT_TRUE(winsim::HostPathOf(UpdateProgressFolder(), folder));
    // A folder made beforehand by anyone, open to all.
    ASSERT_TRUE(CreateDirectoryW(UpdateProgressFolder().c_str(), nullptr));
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);

    std::wstring path, error;
    ASSERT_TRUE(PlaceUpdateProgressCopy(path, error)) << winsim::Narrow(error);
    EXPECT_EQ(path, UpdateProgressCopyPath());
    EXPECT_EQ(path.substr(path.rfind(L'\\') + 1), L"Brackmoor-update-progress.exe");
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "only the system and the administrators";
    EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);

    // Placed again over an old copy; the next start deletes it.
    ASSERT_TRUE(PlaceUpdateProgressCopy(path, error)) << winsim::Narrow(error);
    DeleteUpdateProgressCopy();
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    DeleteUpdateProgressCopy();
}

}  // namespace
