/*
 * Sets up one simulated machine per program and runs an App against it on a head-less window.
 * MainWindowBench brings up the machine, then the window, then ties the App to that window; a
 * benchmark fills in its state and calls Settle before measuring. The clock stays frozen, so
 * Settle moves it by hand between its frames.
 */
#include "bench/support/headless.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/graphics/sim_graphics.h"
#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"
#include "platform/windows/sim_windows.h"
#include "ui/app/app.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

namespace bench {
namespace {

LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

constexpr wchar_t kClass[] = L"Bench.Window";

// Writable, as mkdtemp puts the final name over the X's; RemoveMachine reads that name at exit.
char g_machine[] = "/tmp/bm-bench-XXXXXX";

// Each run makes a machine of its own; none is left behind in /tmp.
void RemoveMachine() {
    std::error_code ignored;
    std::filesystem::remove_all(g_machine, ignored);
}

}  // namespace

// The static's initializer runs on the first call alone, so settleClock counts only there; later
// calls skip the setup whatever they pass.
void HeadlessMachine(bool settleClock) {
    static bool once = [settleClock] {
        if (!mkdtemp(g_machine)) std::abort();
        std::atexit(RemoveMachine);
        const std::string root = g_machine;
        winsim::CreateMachine(root, nullptr);
        winsim::SetMachineRoot(root);
        if (settleClock) {
            GetTickCount64();
            Sleep(2100);
        }
        setenv("WINSIM_DISPLAY", "headless", 1);
        winsim::FreezeClock(true);
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        InitLanguage(L"en");
        InitGraphics();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = Proc;
        wc.lpszClassName = kClass;
        RegisterClassExW(&wc);
        return true;
    }();
    (void)once;
}

HWND HeadlessWindow(int width, int height) {
    HeadlessMachine();
    HWND hwnd = CreateWindowExW(0, kClass, L"", WS_POPUP, 0, 0, width, height, nullptr, nullptr, nullptr, nullptr);
    ShowWindow(hwnd, SW_SHOW);
    return hwnd;
}

MainWindowBench::MainWindowBench(bool settleClock) : app(std::make_unique<App>()) {
    HeadlessMachine(settleClock);
    hwnd = HeadlessWindow(1180, 760);
    AttachApp(*app, hwnd);
}

MainWindowBench::~MainWindowBench() {
    // The App goes first, while the window whose handle it and its renderer hold still exists.
    app.reset();
    DestroyWindow(hwnd);
}

void MainWindowBench::Frame() { app->Frame(); }

void MainWindowBench::Settle() {
    for (int i = 0; i < 3; ++i) Frame();
    winsim::AdvanceClock(400);
    for (int i = 0; i < 3; ++i) Frame();
}

void MainWindowBench::PressFrame(float x, float y) {
    app->ui.mouseX = x;
    app->ui.mouseY = y;
    app->ui.pressed = true;
    app->ui.mouseDown = true;
    Frame();
    app->ui.mouseDown = false;
}

void AttachApp(App& app, HWND hwnd) {
    app.hwnd = hwnd;
    app.renderer.hwnd = hwnd;
    app.themePalette = BuildPalette(false);
    // Points into the App itself, so the App must stay at its address.
    app.palette = &app.themePalette;
}

}  // namespace bench
