// Input to the main window as the mouse and the keyboard deliver it, in
// the window's logical units, and its size: what the main window's tests do
// as a user would.
#pragma once

#include "platform/win.h"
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

// Sizes the window so that its client area is w x h logical units.
inline void SetClientSize(App& app, float w, float h) {
    RECT r{0, 0, static_cast<LONG>(w * app.scale), static_cast<LONG>(h * app.scale)};
    AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, GetDpiForWindow(app.hwnd));
    SetWindowPos(app.hwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace window_input
