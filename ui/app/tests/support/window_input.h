// Input to the main window as Windows delivers it, in the window's logical
// units, and its size: what the main window's tests do as a user would.
#pragma once

#include "platform/win.h"
#include "ui/app/app.h"

namespace window_input {

inline LPARAM Point(const App& app, float x, float y) {
    return MAKELPARAM(static_cast<int>(x * app.scale), static_cast<int>(y * app.scale));
}

// The pointer comes to (x, y), which the frame takes as hovered.
inline void MoveTo(App& app, float x, float y) { SendMessageW(app.hwnd, WM_MOUSEMOVE, 0, Point(app, x, y)); }

// A click where the pointer already rests after moving there.
inline void Click(App& app, float x, float y) {
    MoveTo(app, x, y);
    SendMessageW(app.hwnd, WM_LBUTTONDOWN, MK_LBUTTON, Point(app, x, y));
    SendMessageW(app.hwnd, WM_LBUTTONUP, 0, Point(app, x, y));
}

inline void Key(App& app, UINT vk) { SendMessageW(app.hwnd, WM_KEYDOWN, vk, 0); }

// Sizes the window so that its client area is w x h logical units.
inline void SetClientSize(App& app, float w, float h) {
    RECT r{0, 0, static_cast<LONG>(w * app.scale), static_cast<LONG>(h * app.scale)};
    AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, GetDpiForWindow(app.hwnd));
    SetWindowPos(app.hwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace window_input
