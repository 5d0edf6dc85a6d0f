// The mouse: where the pointer is, the capture, mouse-leave tracking, and the
// pointer's input as tests and the display deliver it.
#include <cstdlib>

#include "platform/base/win_errors.h"
#include "platform/machine/win_time.h"
#include "platform/windows/display.h"
#include "platform/windows/session.h"
#include "platform/windows/sim_monitors.h"
#include "platform/windows/window_internal.h"
#include "platform/windows/window_table.h"

using namespace winsim::windows;

namespace {

// Mouse messages go to the window that holds the capture, else the one
// under the pointer; leaving a window with tracking armed posts WM_MOUSELEAVE.
void PointerMovedLocked(HWND over) {
    HWND old = S().pointerWindow;
    if (old == over) return;
    S().pointerWindow = over;
    if (auto w = FindLocked(old); w && w->trackingLeave) {
        w->trackingLeave = false;
        PostLocked(w->queue, old, WM_MOUSELEAVE, 0, 0);
    }
}

WPARAM ButtonFlagsLocked() {
    WPARAM f = 0;
    if (S().buttons[0]) f |= MK_LBUTTON;
    if (S().buttons[1]) f |= MK_RBUTTON;
    if (S().buttons[2]) f |= MK_MBUTTON;
    if (S().hardKeys[VK_SHIFT]) f |= MK_SHIFT;
    if (S().hardKeys[VK_CONTROL]) f |= MK_CONTROL;
    return f;
}

// Over the client area: the frame's own messages (WM_NCMOUSEMOVE...) are not made.
bool InsideLocked(const Window& w, POINT screen) {
    RECT c = ClientLocked(w);
    return screen.x >= c.left && screen.x < c.right && screen.y >= c.top && screen.y < c.bottom;
}

void PointerLocked(HWND h, UINT message, int x, int y, WPARAM extra) {
    auto w = FindLocked(h);
    if (!w) return;
    RECT client = ClientLocked(*w);
    POINT screen{client.left + x, client.top + y};
    S().pointer = screen;
    bool inside = InsideLocked(*w, screen);
    if (message == WM_LBUTTONDOWN || message == WM_RBUTTONDOWN || message == WM_LBUTTONDBLCLK ||
        message == WM_RBUTTONDBLCLK || message == WM_MBUTTONDOWN)
        winsim::session::NoteUserInput();
    switch (message) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        S().buttons[0] = true;
        break;
    case WM_LBUTTONUP:
        S().buttons[0] = false;
        break;
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK:
        S().buttons[1] = true;
        break;
    case WM_RBUTTONUP:
        S().buttons[1] = false;
        break;
    default:
        break;
    }
    // While a window holds the capture the pointer stays its own; the leave
    // comes when the capture ends.
    if (!S().capture || inside) PointerMovedLocked(inside ? h : nullptr);
    HWND target = S().capture ? S().capture : (inside ? h : nullptr);
    auto t = FindLocked(target);
    // A disabled window gets no mouse input
    // (https://learn.microsoft.com/en-us/windows/win32/api/winuser/nf-winuser-enablewindow).
    if (!t || !TakesInputLocked(*t)) return;
    if (message == WM_MOUSEWHEEL) {
        // Wheel messages carry screen coordinates and the key flags.
        WPARAM wp = MAKEWPARAM(ButtonFlagsLocked() & 0xFFFF, static_cast<WORD>(static_cast<short>(extra)));
        PostLocked(t->queue, target, message, wp, MAKELPARAM(screen.x, screen.y));
        return;
    }
    RECT tc = ClientLocked(*t);
    int cx = screen.x - tc.left, cy = screen.y - tc.top;
    PostLocked(t->queue, target, message, ButtonFlagsLocked(), MAKELPARAM(cx, cy));
}

}  // namespace

HWND SetCapture(HWND h) {
    HWND old;
    {
        std::lock_guard<std::mutex> lock(S().m);
        if (!FindLocked(h)) return nullptr;
        old = S().capture;
        S().capture = h;
    }
    if (old && old != h) CallProc(old, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(h));
    return old;
}

BOOL ReleaseCapture() {
    HWND old;
    {
        std::lock_guard<std::mutex> lock(S().m);
        old = S().capture;
        S().capture = nullptr;
        // The pointer may have left the window while it held the capture.
        if (auto w = FindLocked(old); w && !InsideLocked(*w, S().pointer)) PointerMovedLocked(nullptr);
    }
    if (old) CallProc(old, WM_CAPTURECHANGED, 0, 0);
    return TRUE;
}

HWND GetCapture() {
    std::lock_guard<std::mutex> lock(S().m);
    return S().capture;
}

BOOL TrackMouseEvent(LPTRACKMOUSEEVENT t) {
    if (!t || t->cbSize != sizeof(TRACKMOUSEEVENT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(t->hwndTrack);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (!(t->dwFlags & TME_LEAVE)) return TRUE;
    if (t->dwFlags & TME_CANCEL) {
        w->trackingLeave = false;
        return TRUE;
    }
    // Asked while the pointer is already elsewhere: the leave comes at once.
    if (S().pointerWindow != t->hwndTrack) {
        PostLocked(w->queue, t->hwndTrack, WM_MOUSELEAVE, 0, 0);
        return TRUE;
    }
    w->trackingLeave = true;
    return TRUE;
}

BOOL GetCursorPos(LPPOINT p) {
    if (!p) return FALSE;
    // On a real display the pointer may be anywhere on the screen.
    int x, y;
    if (winsim::display::PointerPosition(x, y)) {
        *p = POINT{x, y};
        return TRUE;
    }
    std::lock_guard<std::mutex> lock(S().m);
    *p = S().pointer;
    return TRUE;
}

namespace winsim {

void SendMouseMove(HWND h, int x, int y) {
    std::lock_guard<std::mutex> lock(S().m);
    PointerLocked(h, WM_MOUSEMOVE, x, y, 0);
}

void SendMouseDown(HWND h, int x, int y) {
    std::lock_guard<std::mutex> lock(S().m);
    PointerLocked(h, WM_MOUSEMOVE, x, y, 0);
    PointerLocked(h, WM_LBUTTONDOWN, x, y, 0);
}

void SendMouseUp(HWND h, int x, int y) {
    std::lock_guard<std::mutex> lock(S().m);
    PointerLocked(h, WM_MOUSEMOVE, x, y, 0);
    PointerLocked(h, WM_LBUTTONUP, x, y, 0);
}

void SendClick(HWND h, int x, int y) {
    SendMouseDown(h, x, y);
    SendMouseUp(h, x, y);
}

void SendDoubleClick(HWND h, int x, int y) {
    SendClick(h, x, y);
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(h);
    bool dbl = w && (w->cls->style & CS_DBLCLKS);
    PointerLocked(h, dbl ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN, x, y, 0);
    PointerLocked(h, WM_LBUTTONUP, x, y, 0);
}

void SendWheel(HWND h, int x, int y, int delta) {
    std::lock_guard<std::mutex> lock(S().m);
    PointerLocked(h, WM_MOUSEMOVE, x, y, 0);
    PointerLocked(h, WM_MOUSEWHEEL, x, y, static_cast<WPARAM>(delta));
}

void SetCursorScreenPos(int x, int y) {
    if (display::MovePointer(x, y)) return;  // the server reports the motion
    std::lock_guard<std::mutex> lock(S().m);
    POINT p{x, y};
    HWND over = nullptr;
    for (auto& [h, w] : S().windows)
        if (!w->destroying && w->visible && !w->parent && InsideLocked(*w, p)) over = h;
    if (over) {
        auto w = FindLocked(over);
        RECT c = ClientLocked(*w);
        PointerLocked(over, WM_MOUSEMOVE, x - c.left, y - c.top, 0);
        return;
    }
    S().pointer = p;
    if (!S().capture) PointerMovedLocked(nullptr);
}

void SendMouseAway() {
    std::lock_guard<std::mutex> lock(S().m);
    S().pointer = POINT{-32000, -32000};
    if (auto c = FindLocked(S().capture)) {
        PostLocked(c->queue, c->handle, WM_MOUSEMOVE, ButtonFlagsLocked(),
                   MAKELPARAM(S().pointer.x - ClientLocked(*c).left, S().pointer.y - ClientLocked(*c).top));
        S().pointerWindow = nullptr;  // the leave comes when the capture ends
        return;
    }
    PointerMovedLocked(nullptr);
}

bool TrackingLeave(HWND h) {
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(h);
    return w && w->trackingLeave;
}

void DeliverPointer(HWND h, UINT message, int x, int y, WPARAM extra) {
    std::lock_guard<std::mutex> lock(S().m);
    if (message == WM_MOUSELEAVE) {
        if (!S().capture) PointerMovedLocked(nullptr);
        return;
    }
    // A second press soon and near the first is a double click, for classes
    // that ask for them (500 ms, within 2 pixels: the system defaults).
    static ULONGLONG lastDown = 0;
    static int lastX = 0, lastY = 0;
    static HWND lastWindow = nullptr;
    if (message == WM_LBUTTONDOWN) {
        ULONGLONG now = GetTickCount64();
        auto w = FindLocked(h);
        if (w && (w->cls->style & CS_DBLCLKS) && lastWindow == h && lastDown && now - lastDown <= 500 &&
            std::abs(x - lastX) <= 2 && std::abs(y - lastY) <= 2) {
            message = WM_LBUTTONDBLCLK;
            lastDown = 0;
        } else {
            lastDown = now;
            lastX = x;
            lastY = y;
            lastWindow = h;
        }
    }
    PointerLocked(h, message, x, y, extra);
}

}  // namespace winsim
