// Pictures of the small windows and the tray: the four tray icons at 16 and
// 24 pixels on a light and a dark taskbar (each also magnified), the tray
// menu, the splash, the update-progress window and the toast's kinds, light
// and dark, at 100 % and 150 %. They go to $BM_SCREENSHOTS (else
// "screenshots"); scripts/screenshots.sh collects them.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/graphics/sim_graphics.h"
#include "platform/machine/sim_clock.h"
#include "platform/registry/sim_registry.h"
#include "platform/shell/sim_shell.h"
#include "platform/tray/sim_tray.h"
#include "platform/windows/sim_menus.h"
#include "platform/windows/sim_monitors.h"
#include "platform/windows/sim_windows.h"
#include "ui/app/popups.h"
#include "ui/app/splash.h"
#include "ui/app/tests/support/app_harness.h"
#include "ui/foundation/theme.h"

namespace {

// TrayIcons writes SystemUsesLightTheme under this key to choose between the light and the dark
// taskbar.
const std::wstring kPersonalize = L"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// An unset and an empty variable both give "screenshots", relative to the working directory. The
// result of mkdir is ignored because the folder usually exists already. It makes only the last
// part of a path, so a missing parent shows up as a failed write in Screenshot.
std::string Folder() {
    const char* env = getenv("BM_SCREENSHOTS");
    std::string dir = env && *env ? env : "screenshots";
    mkdir(dir.c_str(), 0755);
    return dir;
}

// A failed ASSERT returns from this helper only: the test is marked as failed, but its caller goes
// on to the next picture.
void Screenshot(const winsim::Image& image, const std::string& name) {
    ASSERT_TRUE(winsim::WritePng(Folder() + "/" + name + ".png", image));
}

void Screenshot(HWND window, const std::string& name) {
    winsim::WindowImage shown;
    ASSERT_TRUE(winsim::GetWindowImage(window, shown));
    ASSERT_TRUE(winsim::WritePng(shown, Folder() + "/" + name + ".png"));
}

// A monitor at the DPI with the pointer on it.
void OneMonitor(UINT dpi) {
    winsim::Monitor m;
    m.area = {0, 0, 1920, 1080};
    m.work = {0, 0, 1920, 1032};
    m.dpi = dpi;
    m.primary = true;
    ASSERT_TRUE(winsim::SetMonitors({m}));
    winsim::SetCursorScreenPos(960, 540);
}

class PopupPictures : public AppTest {
protected:
    // The menu script goes first because the one TrayMenu installs refers to locals of the test
    // body, which have ended by now. The monitors and the DPI are put back last, after the base
    // has torn down, so that 144 DPI does not carry over into the next test.
    void TearDown() override {
        winsim::SetMenuScript(nullptr);
        AppTest::TearDown();
        winsim::SetMonitors({});
        winsim::SetMonitorDpi(96);
    }
};

// The icons as the taskbar shows them: on its colour, at their size and
// eight times larger, protected, off, not connected and attention.
TEST_F(PopupPictures, TrayIcons) {
    for (bool light : {true, false}) {
        for (UINT dpi : {96u, 144u}) {
            winsim::SetMonitorDpi(dpi);
            // Written before Start, like the DPI above, so that the app of this pass already finds
            // both when it starts.
            winsim::reg::PutDword(kPersonalize, L"SystemUsesLightTheme", light ? 1 : 0);
            ASSERT_TRUE(Start());
            app_->service.Stop();
            Pump();
            // 16 pixels at 96 DPI become 24 at 144. The strip holds four enlarged icons, then the
            // four at their own size, with a gap around each. For 16 pixels that is 12 + 4 * (128
            // + 12) + 4 * (16 + 12) = 684 wide and 128 + 24 = 152 high.
            const int size = dpi == 96 ? 16 : 24, zoom = 8, gap = 12;
            winsim::Image strip;
            strip.width = gap + 4 * (size * zoom + gap) + 4 * (size + gap);
            strip.height = size * zoom + 2 * gap;
            strip.pixels.assign(static_cast<size_t>(strip.width) * strip.height, light ? 0xFFEEEEEEu : 0xFF1C1C1Cu);
            for (int i = 0; i < 4; ++i) {
                winsim::Image icon;
                ASSERT_TRUE(winsim::shell::IconImage(app_->trayIcons[i], &icon));
                const uint32_t back = light ? 0xEE : 0x1C;
                for (int y = 0; y < size; ++y)
                    for (int x = 0; x < size; ++x) {
                        // Premultiplied over the taskbar's colour.
                        const uint32_t p = icon.Pixel(x, y), a = p >> 24;
                        // The icon's channel already carries its alpha, so only the backdrop is
                        // weighted. With alpha 128, channel 100 and backdrop 238 the result is 100
                        // + 238 * 127 / 255 = 218. A premultiplied channel is at most its alpha,
                        // so the sum stays within 255 and does not spill into the next channel
                        // when shifted.
                        auto over = [&](int shift) { return ((p >> shift) & 0xFF) + back * (255 - a) / 255; };
                        const uint32_t c = 0xFF000000u | over(16) << 16 | over(8) << 8 | over(0);
                        // One icon pixel fills a block of 8 by 8. For icon 1 at 16 pixels, x = 2
                        // starts at column 12 + 140 + 16 = 168.
                        for (int dy = 0; dy < zoom; ++dy)
                            for (int dx = 0; dx < zoom; ++dx)
                                strip.pixels[static_cast<size_t>(gap + y * zoom + dy) * strip.width + gap +
                                             i * (size * zoom + gap) + x * zoom + dx] = c;
                        // The copies at their own size start right of the four enlarged ones: at
                        // 16 pixels, icon 0 at column 572 and icon 1 at 600.
                        strip.pixels[static_cast<size_t>(gap + y) * strip.width + gap + 4 * (size * zoom + gap) +
                                     i * (size + gap) + x] = c;
                    }
            }
            ::Screenshot(strip, std::string("tray-icons-") + std::to_string(size) + "px-" +
                                  (light ? "light" : "dark") + "-taskbar");
            app_.reset();
            Pump();
        }
    }
}

// The view is filled in by hand only after the service is stopped and the queue pumped, so that
// nothing still queued overwrites it. The picture is taken from inside the menu script, while the
// menu is open.
TEST_F(PopupPictures, TrayMenu) {
    ASSERT_TRUE(Start());
    app_->service.Stop();
    Pump();
    app_->view.connState = kConnConnected;
    app_->view.haveConfig = true;
    app_->view.config.enabled = true;
    bool taken = false;
    winsim::SetMenuScript([&](const winsim::MenuShown& menu) {
        winsim::MenuAnswer answer;
        if (!taken && menu.window) {
            ::Screenshot(menu.window, "tray-menu-protected");
            taken = true;
        }
        // Each call is answered with a dismissal, pictured or not, so the menu closes without a
        // command being chosen.
        answer.kind = winsim::MenuAnswer::Dismiss;
        return answer;
    });
    ASSERT_TRUE(winsim::SendTrayEvent(app_->hwnd, 1, WM_CONTEXTMENU, 1800, 1000));
    // Waits about a second at least, and ends as soon as the script has taken its picture.
    for (int i = 0; i < 200 && !taken; ++i) {
        Pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(taken);
}

TEST_F(PopupPictures, Splash) {
    SetSplashShownForTesting(true);
    for (bool dark : {false, true}) {
        for (UINT dpi : {96u, 144u}) {
            OneMonitor(dpi);
            ShowSplash(GetModuleHandleW(nullptr), BuildPalette(dark));
            HWND splash = FindWindowW(L"Brackmoor.Splash", nullptr);
            ASSERT_NE(splash, nullptr);
            // The state behind the window is changed directly, which by itself repaints nothing;
            // hence the invalidation and the immediate update before the picture.
            reinterpret_cast<SplashState*>(GetWindowLongPtrW(splash, GWLP_USERDATA))->protectedShown = true;
            InvalidateRect(splash, nullptr, FALSE);
            UpdateWindow(splash);
            ::Screenshot(splash, std::string("splash-") + (dark ? "dark" : "light") + (dpi == 144 ? "-150" : ""));
            // Destroyed in each pass, so that the next FindWindowW can only find the new splash.
            DestroyWindow(splash);
        }
    }
    // Without the line, when the service did not confirm protection.
    OneMonitor(96);
    ShowSplash(GetModuleHandleW(nullptr), BuildPalette(false));
    HWND splash = FindWindowW(L"Brackmoor.Splash", nullptr);
    ASSERT_NE(splash, nullptr);
    UpdateWindow(splash);
    ::Screenshot(splash, "splash-unconfirmed-light");
    DestroyWindow(splash);
}

TEST_F(PopupPictures, UpdateProgress) {
    for (bool dark : {false, true}) {
        for (UINT dpi : {96u, 144u}) {
            OneMonitor(dpi);
            // RunUpdateProgress is given no palette, unlike ShowSplash, so the theme is set in the
            // registry before it starts.
            winsim::reg::PutString(L"HKCU\\Software\\Brackmoor", L"Theme", dark ? L"dark" : L"light");
            std::atomic<int> code{-1};
            // The call returns only once its window is closed, so it gets its own thread while
            // this one moves the clock and takes the picture. The initial -1 cannot be mistaken
            // for the expected 0.
            std::thread loop([&] { code = RunUpdateProgress(GetModuleHandleW(nullptr), L"1.3.0"); });
            HWND window = nullptr;
            // Waits for the timer as well as the window: time that passes before the timer is set
            // would not count towards its first tick.
            for (int i = 0; i < 5000; ++i) {
                window = FindWindowW(L"Brackmoor.UpdateProgress", nullptr);
                if (window && winsim::TimerPeriod(window, 3)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_NE(window, nullptr);
            // Each 400 ms one more dot, once painted: two lit.
            for (int step = 0; step < 2; ++step) {
                winsim::WindowImage before, now;
                // The picture before the tick is what the loop below compares with, since the
                // painting happens on the other thread. Waiting for a change after each 400 ms
                // keeps the two ticks apart; pending WM_TIMER messages of one timer do not pile
                // up, so a single step of 800 ms could light just one dot.
                for (int i = 0; i < 5000 && !winsim::GetWindowImage(window, before); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                winsim::AdvanceClock(400);
                for (int i = 0; i < 5000; ++i) {
                    if (winsim::GetWindowImage(window, now) && now.pixels != before.pixels) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            ::Screenshot(window, std::string("update-progress-") + (dark ? "dark" : "light") + (dpi == 144 ? "-150" : ""));
            // Has to come before the join, which would otherwise wait for a loop nobody ends.
            CloseUpdateProgressWindows();
            loop.join();
            EXPECT_EQ(code, 0);
        }
    }
}

// The three kinds, light and dark, at 100 % and 150 %.
TEST_F(PopupPictures, Toasts) {
    for (bool dark : {false, true}) {
        for (UINT dpi : {96u, 144u}) {
            OneMonitor(dpi);
            ASSERT_TRUE(Start());
            app_->service.Stop();
            app_->themeMode = dark ? 2 : 1;
            app_->ApplyTheme();
            Pump();
            // Completes the file name, for example "toast-chat-dark-150" at 144 DPI.
            const std::string suffix = std::string(dark ? "-dark" : "-light") + (dpi == 144 ? "-150" : "");
            struct Notice {
                const char* name;
                const wchar_t* title;
                const wchar_t* body;
                int32_t kind;
            } notices[] = {
                {"toast-updated", L"Tool.exe was updated \u2014 access kept",
                 L"New version at C:\\Program Files\\Tool\\2.0\\Tool.exe\nVerified publisher: Contoso Ltd", kToastDone},
                {"toast-expired", L"Temporary permissions ended",
                 L"one.exe, two.exe, three.exe\nBrackmoor will ask the next time it tries to connect.",
                 kToastAttention},
                {"toast-chat", L"Ann \u00B7 Office", L"Lunch at noon? The usual place, I booked a table for four.",
                 kToastChat},
            };
            for (const Notice& n : notices) {
                app_->toast->Show(n.title, n.body, L"C:\\Program Files\\Tool\\2.0\\Tool.exe", n.kind, nullptr);
                UpdateWindow(app_->toast->hwnd);
                Pump();
                ::Screenshot(app_->toast->hwnd, n.name + suffix);
                // A visible chat toast refuses other notices, so hiding each one lets the next be
                // shown whatever the order of the list.
                ShowWindow(app_->toast->hwnd, SW_HIDE);
            }
            // The app is let go in each pass, so that the next Start begins afresh at the new DPI.
            app_.reset();
            Pump();
        }
    }
}

}  // namespace
