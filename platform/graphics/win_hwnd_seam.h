// The two window calls that drawing makes. The windows area owns and
// implements them; they are declared here so that drawing builds on its own.
#pragma once

#include "platform/base/win_types.h"

BOOL GetClientRect(HWND hwnd, LPRECT rect);
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
