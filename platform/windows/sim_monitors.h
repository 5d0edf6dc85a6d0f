// The monitors of the session's desktop, for tests and the tool. The system's
// code never includes this header.
#pragma once

#include <vector>

#include "platform/windows/win_monitor.h"

namespace winsim {

struct Monitor {
    RECT area{};   // screen coordinates; the primary monitor has its top-left at 0,0
    RECT work{};   // the area less the taskbar
    UINT dpi = USER_DEFAULT_SCREEN_DPI;  // effective DPI (96 = 100 %)
    bool primary = false;
};

// Replaces the layout for every process of the session. One monitor must be
// primary, with its area's top-left at 0,0; every work area lies within its
// monitor; DPIs are 96 to 480. False (nothing changed) otherwise. An empty
// list restores the default: one primary monitor of the X server's screen
// size (head-less $WINSIM_SCREEN, else 1920 x 1080) at the system DPI, its
// work area less a taskbar of 48 pixels at 100 % along the bottom.
bool SetMonitors(const std::vector<Monitor>& monitors);
std::vector<Monitor> Monitors();

// Puts the pointer at a point of the screen, as a mouse moved over the
// desktop would (GetCursorPos reports it).
void SetCursorScreenPos(int x, int y);

}  // namespace winsim
