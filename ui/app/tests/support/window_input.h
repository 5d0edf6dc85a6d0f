// Input to the main window as the mouse and the keyboard deliver it, in
// the window's logical units, and its size: what the main window's tests do
// as a user would.
#pragma once

#include "platform/win.h"
#include "platform/windows/sim_monitors.h"
#include "platform/windows/sim_windows.h"
#include "ui/app/app.h"

namespace window_input {

inline int Px(const App& app, float v) { return static_cast<int>(v * app.scale); }

// The pointer comes to (x, y), which the next frames take as hovered.
inline void MoveTo(App& app, float x, float y) {
    winsim::SendMouseMove(app.hwnd, Px(app, x), Px(app, y));
    winsim::PumpMessages();
}

// A click where the pointer already rests after moving there.
inline void Click(App& app, float x, float y) {
    MoveTo(app, x, y);
    winsim::SendClick(app.hwnd, Px(app, x), Px(app, y));
    winsim::PumpMessages();
}

inline void Key(App& app, UINT vk) {
    winsim::SendKeyPress(app.hwnd, vk);
    winsim::PumpMessages();
}

// Sizes the window so that its client area is w x h logical units. Below
// the program's least size Windows keeps the window at that size unless
// the screen is smaller (the least size never exceeds the work area), and
// no window grows past the screen: the window is then on a screen just
// that size, as on a small display or at a large zoom, or on a tall one
// that shows a whole page. A later size the usual screen holds brings that
// back.
inline bool smallScreen = false;
inline void SetClientSize(App& app, float w, float h) {
    const LONG cw = static_cast<LONG>(w * app.scale), ch = static_cast<LONG>(h * app.scale);
    RECT r{0, 0, cw, ch};
    const UINT dpi = GetDpiForWindow(app.hwnd);
    AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
    const int width = r.right - r.left, height = r.bottom - r.top;
    if (smallScreen) {
        winsim::SetMonitors({});
        smallScreen = false;
    }
    SetWindowPos(app.hwnd, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    RECT client{};
    GetClientRect(app.hwnd, &client);
    const bool held = client.right > cw || client.bottom > ch;         // at the least size
    const bool cut = client.right < cw - 1 || client.bottom < ch - 1;  // at the screen's size
    if (!held && !cut) return;
    winsim::Monitor screen;
    const int taskbar = static_cast<int>(48 * dpi / USER_DEFAULT_SCREEN_DPI);
    screen.area = RECT{0, 0, width, height + taskbar};
    screen.work = RECT{0, 0, width, height};
    screen.dpi = dpi;
    screen.primary = true;
    smallScreen = winsim::SetMonitors({screen});
    SetWindowPos(app.hwnd, nullptr, 0, 0, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace window_input
