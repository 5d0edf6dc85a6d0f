// A window's title, whether it takes input, and the values GetWindowLongPtrW
// reads: its user data, procedure, instance and styles.
#include <algorithm>

#include "platform/base/win_errors.h"
#include "platform/windows/display.h"
#include "platform/windows/session.h"
#include "platform/windows/window_table.h"

using namespace winsim::windows;

BOOL SetWindowTextW(HWND h, LPCWSTR text) {
    auto w = Find(h);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> lock(S().m);
        // Null clears the title.
        w->title = text ? text : L"";
    }
    winsim::display::Titled(h, w->title);
    // Registers again with the same call as at creation, so the session gets the new title. Child
    // windows are not registered.
    if (!w->parent) winsim::session::Register(h, w->cls->name, w->title, w->threadId);
    return TRUE;
}

int GetWindowTextW(HWND h, LPWSTR text, int maxCount) {
    auto w = Find(h);
    if (!w || !text || maxCount <= 0) return 0;
    std::lock_guard<std::mutex> lock(S().m);
    // One place is kept for the terminating zero. "Untitled" with maxCount 5 copies "Unti" and
    // returns 4, the length without the zero.
    int n = std::min(static_cast<int>(w->title.size()), maxCount - 1);
    std::copy(w->title.begin(), w->title.begin() + n, text);
    text[n] = 0;
    return n;
}

// Returns the value replaced. As 0 may be a genuine old value, the last error is cleared first,
// and a caller can tell failure from success by it.
LONG_PTR SetWindowLongPtrW(HWND h, int index, LONG_PTR value) {
    auto w = Find(h);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    std::lock_guard<std::mutex> lock(S().m);
    LONG_PTR old = 0;
    SetLastError(ERROR_SUCCESS);
    switch (index) {
    case GWLP_USERDATA:
        old = w->userData;
        w->userData = value;
        break;
    case GWLP_WNDPROC:
        old = reinterpret_cast<LONG_PTR>(w->proc);
        // Affects this window only; the class and its other windows keep their procedure.
        w->proc = reinterpret_cast<WNDPROC>(value);
        break;
    case GWL_STYLE:
        old = static_cast<LONG_PTR>(w->style);
        // WS_VISIBLE is dropped, so writing a style never shows or hides the window; ShowWindow
        // does that.
        w->style = static_cast<DWORD>(value) & ~static_cast<DWORD>(WS_VISIBLE);
        break;
    case GWL_EXSTYLE:
        old = static_cast<LONG_PTR>(w->exStyle);
        w->exStyle = static_cast<DWORD>(value);
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return old;
}

LONG_PTR GetWindowLongPtrW(HWND h, int index) {
    auto w = Find(h);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    std::lock_guard<std::mutex> lock(S().m);
    switch (index) {
    case GWLP_USERDATA:
        return w->userData;
    case GWLP_WNDPROC:
        return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE:
        return reinterpret_cast<LONG_PTR>(w->instance);
    case GWL_STYLE:
        // Visible, minimised and maximised are separate fields, so their style bits are added when
        // the style is read.
        return static_cast<LONG_PTR>(w->style | (w->visible ? WS_VISIBLE : 0) | (w->minimized ? WS_MINIMIZE : 0) |
                                     (w->maximized ? WS_MAXIMIZE : 0));
    case GWL_EXSTYLE:
        return static_cast<LONG_PTR>(w->exStyle);
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
}

// https://learn.microsoft.com/en-us/windows/win32/api/winuser/nf-winuser-enablewindow:
// WM_CANCELMODE when disabled, then WM_ENABLE, both sent before the call
// returns; nothing when the state stays. The answer is the state before.
BOOL EnableWindow(HWND h, BOOL enable) {
    bool wasDisabled;
    {
        std::lock_guard<std::mutex> lock(S().m);
        auto w = FindLocked(h);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        wasDisabled = (w->style & WS_DISABLED) != 0;
        // Both sides are true when the window is disabled and is to be disabled, and both false
        // when it is enabled and stays so. No message is sent then.
        if (wasDisabled == !enable) return wasDisabled;
        if (enable)
            w->style &= ~static_cast<DWORD>(WS_DISABLED);
        else
            w->style |= WS_DISABLED;
    }
    if (!enable) {
        SendMessageW(h, WM_CANCELMODE, 0, 0);
        // A disabled window cannot keep the keyboard focus.
        bool hadFocus = false;
        {
            std::lock_guard<std::mutex> lock(S().m);
            // Climbs from the focused window through its parents, so focus on a child inside the
            // window counts as well. The climb ends at the first window without WS_CHILD, so an
            // owner is not reached.
            for (auto f = FindLocked(S().focus); f && !hadFocus; f = f->style & WS_CHILD ? FindLocked(f->parent) : nullptr)
                hadFocus = f->handle == h;
        }
        // Called once the lock is released, as are the messages around it.
        if (hadFocus) SetFocus(nullptr);
    }
    SendMessageW(h, WM_ENABLE, enable ? TRUE : FALSE, 0);
    return wasDisabled;
}

BOOL IsWindowEnabled(HWND h) {
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(h);
    // A child inside a disabled parent reports FALSE even when its own style is enabled.
    return w && TakesInputLocked(*w);
}

namespace winsim::windows {

// The caller holds S().m. A window takes input when neither it nor any parent up to the first
// window without WS_CHILD is disabled. A parent no longer in the table ends the climb and counts
// as enabled.
bool TakesInputLocked(const Window& w) {
    for (const Window* at = &w; at;) {
        if (at->style & WS_DISABLED) return false;
        if (!(at->style & WS_CHILD)) return true;
        // This pointer ends with each round, but the table still owns the parent, and the held
        // lock keeps it there while it is examined.
        auto up = FindLocked(at->parent);
        at = up.get();
    }
    return true;
}

}  // namespace winsim::windows
