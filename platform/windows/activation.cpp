// How a window becomes active beside SetForegroundWindow and showing
// (foreground.cpp, ShowWindow): a click on an inactive window asks it with
// WM_MOUSEACTIVATE, and positioning without SWP_NOACTIVATE activates it; a
// WS_EX_NOACTIVATE window never takes the foreground except when a program
// asks for it by name (SetForegroundWindow). Pop-ups, menus and notices can
// therefore be shown and clicked while the user keeps typing into another
// program.
#include "platform/windows/activation.h"

#include "platform/windows/display.h"
#include "platform/windows/session.h"
#include "platform/windows/win_activate.h"
#include "platform/windows/window_internal.h"

namespace winsim::activation {

namespace {
thread_local bool t_menuLoop = false;
thread_local bool t_click = false;  // the activation under way comes from a click
}

bool Activate(HWND window, Cause cause) {
    Facts f;
    if (!FactsOf(window, f) || f.topLevel != window || (f.exStyle & WS_EX_NOACTIVATE)) return false;
    if (GetForegroundWindow() == window) return true;
    t_click = cause == Cause::Click;
    bool done = SetForegroundWindow(window) != FALSE;
    t_click = false;
    return done;
}

// The order of the messages: https://learn.microsoft.com/en-us/windows/win32/winmsg/wm-activateapp
// and https://learn.microsoft.com/en-us/windows/win32/inputdev/wm-activate.
void Switch(HWND from, HWND to, HWND previous) {
    auto appChange = [](BOOL active, DWORD otherThread) {
        for (HWND w : ProcessTopLevelWindows())
            SendNotify(w, WM_ACTIVATEAPP, active, static_cast<LPARAM>(otherThread));
    };
    DWORD previousThread = 0;
    if (previous && !from) {
        session::WindowOwner owner;
        if (session::FindOwner(previous, owner)) previousThread = owner.threadId;
    }
    if (from) {
        SendNotify(from, WM_NCACTIVATE, FALSE, 0);
        SendNotify(from, WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, IsIconic(from) ? 1 : 0), reinterpret_cast<LPARAM>(to));
        if (!to) {
            appChange(FALSE, 0);
            SetFocus(nullptr);
        }
    }
    if (to) {
        if (!from) appChange(TRUE, previousThread);
        SendNotify(to, WM_NCACTIVATE, TRUE, 0);
        WORD how = t_click ? WA_CLICKACTIVE : WA_ACTIVE;
        SendNotify(to, WM_ACTIVATE, MAKEWPARAM(how, IsIconic(to) ? 1 : 0), reinterpret_cast<LPARAM>(previous));
    }
}

void SetMenuLoop(bool running) { t_menuLoop = running; }

bool BeforeButtonDown(const MSG& msg) {
    if (t_menuLoop) return true;
    switch (msg.message) {
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDBLCLK:
        break;
    default:
        return true;
    }
    Facts f;
    if (!FactsOf(msg.hwnd, f) || !f.callerOwns || GetForegroundWindow() == f.topLevel) return true;
    LRESULT answer = SendMessageW(msg.hwnd, WM_MOUSEACTIVATE, reinterpret_cast<WPARAM>(f.topLevel),
                                  MAKELPARAM(HTCLIENT, msg.message));
    if (answer == MA_ACTIVATE || answer == MA_ACTIVATEANDEAT) Activate(f.topLevel, Cause::Click);
    return answer != MA_ACTIVATEANDEAT && answer != MA_NOACTIVATEANDEAT;
}

}  // namespace winsim::activation

namespace winsim {

void DeliverFocusLost(HWND window) {
    activation::Facts f;
    if (!activation::FactsOf(window, f) || GetForegroundWindow() != f.topLevel) return;
    session::ForegroundLost(f.topLevel);
    activation::Switch(f.topLevel, nullptr, f.topLevel);
}

void DeliverFocusGained(HWND window) {
    activation::Facts f;
    if (!activation::FactsOf(window, f) || GetForegroundWindow() == f.topLevel) return;
    // The user gave it the keyboard (through a window manager, say).
    session::NoteUserInput();
    SetForegroundWindow(f.topLevel);
}

}  // namespace winsim

HWND GetActiveWindow() {
    // The active window is the foreground one when the caller's thread made it.
    HWND h = GetForegroundWindow();
    winsim::activation::Facts f;
    return h && winsim::activation::FactsOf(h, f) && f.callerOwns ? h : nullptr;
}
