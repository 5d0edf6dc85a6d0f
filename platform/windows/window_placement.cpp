// Where a window stands: shown or hidden, minimised or maximised, its place,
// size and the DPI of the monitor it is on.
#include <algorithm>
#include <cstdlib>

#include <unistd.h>

#include "platform/base/win_errors.h"
#include "platform/graphics/present.h"
#include "platform/windows/activation.h"
#include "platform/windows/display.h"
#include "platform/windows/monitors.h"
#include "platform/windows/session.h"
#include "platform/windows/win_activate.h"
#include "platform/windows/window_internal.h"
#include "platform/windows/window_table.h"

using namespace winsim::windows;

namespace {

// The caller holds S().m. The environment is read only while no value is stored, so a DPI from
// SetMonitorDpi takes precedence. "144" gives 144; text that is no number reads as 0 and, like 20
// or 2000, falls back to the default.
UINT MonitorDpiLocked() {
    if (!S().monitorDpi) {
        const char* env = getenv("WINSIM_DPI");
        unsigned v = env ? static_cast<unsigned>(atoi(env)) : 0;
        S().monitorDpi = (v >= 48 && v <= 960) ? v : USER_DEFAULT_SCREEN_DPI;
    }
    return S().monitorDpi;
}

// WM_SIZE and WM_MOVE, with the client area's size and place.
void SendSize(HWND h, Window& w, WPARAM kind) {
    RECT c = ClientOf(w);
    // Set before the call, so code the procedure runs in answer already sees the window as sized,
    // and ShowWindow does not send the first size twice.
    w.sized = true;
    // The last client size told is what SetWindowPos compares with to avoid repeating a WM_SIZE.
    // Minimising reports 0 by 0 and leaves the remembered size alone.
    if (kind != SIZE_MINIMIZED) w.lastSize = SIZE{c.right - c.left, c.bottom - c.top};
    CallProc(h, WM_SIZE, kind, kind == SIZE_MINIMIZED ? 0 : MAKELPARAM(c.right - c.left, c.bottom - c.top));
}

// Both coordinates are packed as 16-bit halves, x in the low one. A client area left of the
// primary monitor has a negative x, so -8 travels as 0xFFF8 and must be read back as signed.
void SendMove(HWND h, Window& w) {
    RECT c = ClientOf(w);
    CallProc(h, WM_MOVE, 0, MAKELPARAM(c.left, c.top));
}

}  // namespace

namespace winsim::windows {

// Asks the procedure where the client area lies and keeps the answer as insets. Must be called
// without S().m held: the lock is taken to copy the rectangles, released for the message, and
// taken again to store the result.
void CalcClient(HWND h, Window& w, bool created) {
    RECT window, client;
    {
        std::lock_guard<std::mutex> lock(S().m);
        window = w.rect;
        client = ClientLocked(w);
    }
    RECT result;
    if (created) {
        // In this form the message carries one rectangle: the window's going in, the client area's
        // coming out. A procedure that leaves it alone gets a client area as large as the window.
        result = window;
        CallProc(h, WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&result));
    } else {
        WINDOWPOS pos{h, nullptr, window.left, window.top, window.right - window.left, window.bottom - window.top, 0};
        // The three rectangles are the new window, the old window and the old client area. w.rect
        // already holds the new place by now, so it fills both window slots. The procedure answers
        // in the first.
        NCCALCSIZE_PARAMS params{{window, window, client}, &pos};
        CallProc(h, WM_NCCALCSIZE, TRUE, reinterpret_cast<LPARAM>(&params));
        result = params.rgrc[0];
    }
    std::lock_guard<std::mutex> lock(S().m);
    // Each inset is a distance inward from its own edge. A window from 100 to 900 with a client
    // area from 108 to 892 has 8 on the left and 8 on the right.
    w.insets = RECT{result.left - window.left, result.top - window.top, window.right - result.right,
                    window.bottom - result.bottom};
}

// The structure starts with the frame's defaults and the procedure edits it in place, so fields it
// leaves alone keep them. A caller that passes defaults gets the untouched copy too, as
// MaximizedRect needs both. Call it without S().m held, since it runs the procedure.
MINMAXINFO AskMinMax(HWND h, const Window& w, MINMAXINFO* defaults) {
    MINMAXINFO info = winsim::frame::Defaults(w.style, w.exStyle, w.dpi);
    if (defaults) *defaults = info;
    CallProc(h, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    return info;
}

// The lower limit wins when the two conflict: Clamp(500, 100, 80) first raises the upper limit to
// 100 and returns 100.
LONG Clamp(LONG v, LONG lo, LONG hi) { return std::max(lo, std::min(v, std::max(lo, hi))); }

}  // namespace winsim::windows

BOOL IsWindowVisible(HWND h) {
    auto w = Find(h);
    if (w) return w->visible;
    if (!h) return FALSE;
    // Another process's window of the session, as it last reported.
    winsim::session::WindowOwner other;
    // A session entry under this process's own id does not count: its windows are answered from
    // the table above, so a handle not found there is not one of them.
    return winsim::session::FindOwner(h, other) && other.pid != getpid() && other.visible;
}

// The steps run in a fixed order: WM_SHOWWINDOW, the state flags, the display, the resize, then
// session and activation, and last the first WM_SIZE and WM_MOVE. The result is whether the window
// was visible before, not whether the call worked.
BOOL ShowWindow(HWND h, int command) {
    auto w = Find(h);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Taken before any message goes out; the later steps compare against these to find what
    // changed.
    bool was = w->visible;
    bool wasMinimized = w->minimized;
    bool show = command != SW_HIDE;
    bool minimize = command == SW_MINIMIZE || command == SW_SHOWMINIMIZED || command == SW_SHOWMINNOACTIVE;
    // The commands that show a window restored; SW_SHOW and SW_SHOWNA keep
    // it minimised or maximised as it is.
    bool restore = command == SW_SHOWNORMAL || command == SW_RESTORE || command == SW_SHOWNOACTIVATE;
    bool maximize = command == SW_SHOWMAXIMIZED;
    bool activate = command == SW_SHOWNORMAL || command == SW_SHOW || command == SW_RESTORE ||
                    command == SW_SHOWMAXIMIZED || command == SW_SHOWMINIMIZED;
    if (show != was) {
        // Sent while w->visible still has the old value, so the procedure sees the state before
        // the change.
        CallProc(h, WM_SHOWWINDOW, show, 0);
        std::lock_guard<std::mutex> lock(S().m);
        w->visible = show;
        if (show) w->invalid = true;
        w->queue->Notify();
    }
    // Maximised where the window's limits and monitor put it: its borders
    // hang off the work area.
    RECT maximized{};
    // The limits are asked for here because the procedure cannot be called under the lock taken
    // below. A window already maximised keeps its place and is not asked.
    if (maximize && !w->maximized) {
        MINMAXINFO defaults;
        MINMAXINFO asked = AskMinMax(h, *w, &defaults);
        RECT now;
        {
            std::lock_guard<std::mutex> lock(S().m);
            now = w->rect;
        }
        maximized = winsim::frame::MaximizedRect(asked, defaults, now);
    }
    RECT target{};
    bool resize = false;
    {
        std::lock_guard<std::mutex> lock(S().m);
        if (minimize) {
            // The maximized flag is left as it is, so SW_RESTORE can later bring the window back
            // maximised.
            w->minimized = true;
        } else if (restore || maximize) {
            w->minimized = false;
            if (maximize && !w->maximized) {
                // Saved before SetWindowPos overwrites the rectangle; it is the place a later
                // restore returns to.
                w->normalRect = w->rect;
                w->maximized = true;
                target = maximized;
                resize = true;
            } else if (restore && w->maximized && command != SW_RESTORE) {
                // SW_SHOWNORMAL and SW_SHOWNOACTIVATE end the maximised state even from minimised.
                // SW_RESTORE is kept out here, since from minimised it returns to maximised and
                // only a second one reaches the normal size.
                w->maximized = false;
                target = w->normalRect;
                resize = true;
            } else if (command == SW_RESTORE && !wasMinimized && w->maximized) {
                // Restore of a maximised window that is not minimised: back to its normal size.
                w->maximized = false;
                target = w->normalRect;
                resize = true;
            }
        }
        if (w->minimized != wasMinimized) {
            w->invalid = true;
            w->queue->Notify();
        }
    }
    bool onScreen = w->visible && !w->minimized;
    // The display hears only of real changes: maximising a window already on screen does not show
    // it again, and showing one that stays minimised tells it nothing.
    if (onScreen != (was && !wasMinimized)) winsim::display::Shown(h, onScreen);
    // Runs after the lock is released, as SetWindowPos takes it itself. The maximized flag is
    // already up to date, so a maximised size escapes the tracking limits, and SWP_FRAMECHANGED
    // has the client area worked out again even at an unchanged size.
    if (resize)
        SetWindowPos(h, nullptr, target.left, target.top, target.right - target.left, target.bottom - target.top,
                     SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    if (w->minimized && !wasMinimized) SendSize(h, *w, SIZE_MINIMIZED);
    // When a resize took place, SetWindowPos has already dealt with WM_SIZE.
    if (!w->minimized && wasMinimized && !resize) SendSize(h, *w, w->maximized ? SIZE_MAXIMIZED : SIZE_RESTORED);
    // Only windows without a parent are known to the session or can take the foreground; child
    // windows skip this.
    if (!w->parent) {
        winsim::session::UpdateState(h, w->visible, w->minimized);
        if (!w->visible || w->minimized) {
            // Hidden or minimised, it is no longer active.
            if (winsim::session::ForegroundLost(h)) winsim::activation::Switch(h, nullptr, h);
        } else if (activate && !(w->exStyle & WS_EX_NOACTIVATE))
            SetForegroundWindow(h);  // refused while another process holds the foreground
    }
    // A window not sized since its creation learns its size and place when
    // first shown, after its activation.
    if (show && !w->sized) {
        // Minimised is tested first because both flags can be set at once.
        SendSize(h, *w, w->minimized ? SIZE_MINIMIZED : w->maximized ? SIZE_MAXIMIZED : SIZE_RESTORED);
        SendMove(h, *w);
    }
    return was ? TRUE : FALSE;
}

BOOL IsIconic(HWND h) {
    auto w = Find(h);
    if (w) return w->minimized;
    if (!h) return FALSE;
    winsim::session::WindowOwner other;
    return winsim::session::FindOwner(h, other) && other.pid != getpid() && other.minimized;
}

// Unlike IsIconic, this looks only at this process's windows and answers FALSE for others.
BOOL IsZoomed(HWND h) {
    auto w = Find(h);
    return w && w->maximized;
}

// Works out the new rectangle, limits it, stores it, and then tells the display and the procedure
// what changed. The window to insert after is ignored. Messages are sent with S().m released, and
// the procedure may call back into this function, which is why state is read again towards the
// end.
BOOL SetWindowPos(HWND h, HWND, int x, int y, int cx, int cy, UINT flags) {
    auto w = Find(h);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    RECT old, r, oldClient;
    bool maximized;
    {
        std::lock_guard<std::mutex> lock(S().m);
        // The old window and client rectangles are kept for the comparisons below, which decide
        // which messages are due.
        old = r = w->rect;
        oldClient = ClientLocked(*w);
        maximized = w->maximized;
        if (!(flags & SWP_NOMOVE)) {
            // The far edges are worked out first because they need the old left and top. Moving
            // 100..500 to x = 20 gives a right edge of 420, and only then does left become 20.
            r.right = x + (r.right - r.left);
            r.bottom = y + (r.bottom - r.top);
            r.left = x;
            r.top = y;
        }
        if (!(flags & SWP_NOSIZE)) {
            // Follows the move, so the size is measured from the new corner. A negative size
            // counts as 0.
            r.right = r.left + std::max(cx, 0);
            r.bottom = r.top + std::max(cy, 0);
        }
    }
    auto width = [](const RECT& q) { return q.right - q.left; };
    auto height = [](const RECT& q) { return q.bottom - q.top; };
    // Every change of size or place asks an overlapped or sizable window for
    // its limits and keeps a restored window within them (WM_WINDOWPOSCHANGING:
    // https://learn.microsoft.com/en-us/windows/win32/winmsg/wm-windowposchanging).
    bool changes = r.left != old.left || r.top != old.top || width(r) != width(old) || height(r) != height(old);
    if (changes && !w->parent && winsim::frame::AsksMinMax(w->style)) {
        MINMAXINFO info = AskMinMax(h, *w);
        // A maximised window is still asked, but its answer is not applied, as its rectangle may
        // reach past the work area.
        if (!maximized) {
            r.right = r.left + Clamp(width(r), info.ptMinTrackSize.x, info.ptMaxTrackSize.x);
            r.bottom = r.top + Clamp(height(r), info.ptMinTrackSize.y, info.ptMaxTrackSize.y);
        }
    }
    // Measured after the limits, so a request cut back to the present size does not count as a
    // resize.
    bool resized = width(r) != width(old) || height(r) != height(old);
    {
        std::lock_guard<std::mutex> lock(S().m);
        w->rect = r;
        if (resized) {
            w->invalid = true;
            w->queue->Notify();
        }
    }
    if (resized || (flags & SWP_FRAMECHANGED)) CalcClient(h, *w, false);
    RECT client = ClientOf(*w);
    winsim::display::Moved(h, client);
    // Compares client corners, not window corners, so a change of the left or top inset also sends
    // WM_MOVE.
    if (client.left != oldClient.left || client.top != oldClient.top) SendMove(h, *w);
    // Moved onto another monitor of another DPI: the window takes that DPI
    // and is told so with the size it would keep in logical units.
    bool crossed = !w->parent && winsim::monitors::IndexOf(r) != winsim::monitors::IndexOf(old);
    // A child window, or one still on the same monitor, keeps its DPI.
    UINT dpi = crossed ? winsim::monitors::DpiOf(r) : w->dpi;
    if (dpi != w->dpi) {
        RECT suggested;
        {
            std::lock_guard<std::mutex> lock(S().m);
            UINT was = w->dpi;
            w->dpi = dpi;
            // The corner stays and the size scales: 800 wide going from 96 to 144 DPI becomes
            // 1200. The product is taken in 64 bits so it cannot overflow. The rectangle is only a
            // suggestion; the procedure has to apply it.
            suggested = RECT{r.left, r.top, r.left + static_cast<LONG>(width(r) * int64_t(dpi) / was),
                             r.top + static_cast<LONG>(height(r) * int64_t(dpi) / was)};
        }
        CallProc(h, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
    }
    // The client area's new size, unless the window was told it already
    // (by a placement its WM_DPICHANGED made).
    client = ClientOf(*w);
    bool clientResized = width(client) != width(oldClient) || height(client) != height(oldClient);
    bool told = w->sized && width(client) == w->lastSize.cx && height(client) == w->lastSize.cy;
    if (clientResized && !told && !w->minimized) SendSize(h, *w, w->maximized ? SIZE_MAXIMIZED : SIZE_RESTORED);
    // SW_SHOWNA shows without activating, which leaves activation to the flags tested below.
    if (flags & SWP_SHOWWINDOW) ShowWindow(h, SW_SHOWNA);
    if (flags & SWP_HIDEWINDOW) ShowWindow(h, SW_HIDE);
    if (!(flags & (SWP_NOACTIVATE | SWP_HIDEWINDOW))) winsim::activation::Activate(h, winsim::activation::Cause::Position);
    return TRUE;
}

// The repaint argument is ignored, and the window is not activated.
BOOL MoveWindow(HWND h, int x, int y, int width, int height, BOOL) {
    return SetWindowPos(h, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL GetClientRect(HWND h, LPRECT rect) {
    auto w = Find(h);
    // A handle missing from the table gets a second chance here before the call fails.
    if (!w && winsim::FallbackClientRect(h, rect)) return TRUE;
    if (!w || !rect) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(S().m);
    // Only the size is taken from the screen rectangle; the client area's own origin is always 0,
    // 0.
    RECT c = ClientLocked(*w);
    *rect = RECT{0, 0, c.right - c.left, c.bottom - c.top};
    return TRUE;
}

BOOL GetWindowRect(HWND h, LPRECT rect) {
    auto w = Find(h);
    if (!w || !rect) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(S().m);
    *rect = w->rect;
    return TRUE;
}

BOOL ScreenToClient(HWND h, LPPOINT p) {
    auto w = Find(h);
    if (!w || !p) return FALSE;
    RECT c = ClientOf(*w);
    // Shifts by the client area's corner on the screen: with that corner at x = 108, screen x 150
    // becomes 42. ClientToScreen is the reverse.
    p->x -= c.left;
    p->y -= c.top;
    return TRUE;
}

BOOL ClientToScreen(HWND h, LPPOINT p) {
    auto w = Find(h);
    if (!w || !p) return FALSE;
    RECT c = ClientOf(*w);
    p->x += c.left;
    p->y += c.top;
    return TRUE;
}

UINT GetDpiForWindow(HWND h) {
    auto w = Find(h);
    return w ? w->dpi : 0;
}

UINT GetDpiForSystem() {
    std::lock_guard<std::mutex> lock(S().m);
    // The system value is separate from the DPI each window holds, so changing one does not alter
    // the other.
    return MonitorDpiLocked();
}

namespace winsim {

// Stores the new DPI and sends WM_DPICHANGED with the scaled size, even when the DPI is the same
// as before. The window's rectangle is not changed here; that is up to the procedure. A DPI of 0
// is ignored.
void SetWindowDpi(HWND h, UINT dpi) {
    auto w = Find(h);
    if (!w || !dpi) return;
    RECT suggested;
    {
        std::lock_guard<std::mutex> lock(S().m);
        UINT old = w->dpi;
        w->dpi = dpi;
        LONG width = static_cast<LONG>((w->rect.right - w->rect.left) * static_cast<int64_t>(dpi) / old);
        LONG height = static_cast<LONG>((w->rect.bottom - w->rect.top) * static_cast<int64_t>(dpi) / old);
        suggested = RECT{w->rect.left, w->rect.top, w->rect.left + width, w->rect.top + height};
    }
    CallProc(h, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
}

void SetMonitorDpi(UINT dpi) {
    std::lock_guard<std::mutex> lock(S().m);
    // Windows already open are not told. Storing 0 makes the next GetDpiForSystem read the
    // environment again.
    S().monitorDpi = dpi;
}

void DeliverSize(HWND h, int width, int height) {
    auto w = Find(h);
    if (!w) return;
    // The display sized the client area; the frame goes around it.
    RECT c = ClientOf(*w), in;
    {
        std::lock_guard<std::mutex> lock(S().m);
        in = w->insets;
    }
    // Ends the loop between the two sides: a size that SetWindowPos gave the display and that
    // comes back unchanged stops here.
    if (c.right - c.left == width && c.bottom - c.top == height) return;
    // Insets of 8 left, 8 right, 31 top and 8 bottom turn a 784 by 561 client area into an 800 by
    // 600 window. The zeros for the place are ignored because of SWP_NOMOVE.
    SetWindowPos(h, nullptr, 0, 0, width + in.left + in.right, height + in.top + in.bottom,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace winsim
