// Activation of top-level windows. Internal to the platform layer.
#pragma once

#include "platform/windows/win_user.h"

namespace winsim::activation {

enum class Cause { Click, Position };

// A click or a placement without SWP_NOACTIVATE brings the window to the
// front (SetForegroundWindow, under the foreground lock), unless it is a
// child, gone, or a WS_EX_NOACTIVATE window, which only an explicit
// SetForegroundWindow activates. Call without the windows' lock.
bool Activate(HWND window, Cause cause);

// A button-down message taken from the queue of the calling thread: an
// inactive top-level window is asked with WM_MOUSEACTIVATE first. False when
// the message is to be dropped (MA_ACTIVATEANDEAT, MA_NOACTIVATEANDEAT).
bool BeforeButtonDown(const MSG& msg);

// The foreground moved from `previous` (any process's) to another window:
// `from` is this process's window that lost it, `to` this process's that
// took it (either null when another process's). They hear, as Windows sends
// them: WM_NCACTIVATE and WM_ACTIVATE (WA_INACTIVE) to the one left,
// WM_ACTIVATEAPP to this process's windows when the foreground enters or
// leaves the process, WM_NCACTIVATE and WM_ACTIVATE (WA_ACTIVE, or
// WA_CLICKACTIVE for a click) to the one taking it, whose default answer
// gives it the keyboard focus (WM_KILLFOCUS, WM_SETFOCUS).
void Switch(HWND from, HWND to, HWND previous);

// While a menu's loop runs on the calling thread, clicks activate nothing:
// the menu decides what they do.
void SetMenuLoop(bool running);

// What activation needs to know of a window, from the windows' table.
struct Facts {
    HWND topLevel = nullptr;  // the window itself, or its top-level ancestor
    DWORD exStyle = 0;        // the top-level window's
    bool visible = false;
    bool callerOwns = false;  // the calling thread made the top-level window
};
bool FactsOf(HWND window, Facts& facts);

}  // namespace winsim::activation
