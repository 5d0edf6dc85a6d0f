// Activation: what a click on an inactive window asks of it, and what the
// window is told when it becomes active or inactive.
#pragma once

#include "platform/windows/win_user.h"

// Answers to WM_MOUSEACTIVATE.
#define MA_ACTIVATE 1
#define MA_ACTIVATEANDEAT 2
#define MA_NOACTIVATE 3
#define MA_NOACTIVATEANDEAT 4

// The low word of WM_ACTIVATE's wParam.
#define WA_INACTIVE 0
#define WA_ACTIVE 1
#define WA_CLICKACTIVE 2

HWND GetActiveWindow();
