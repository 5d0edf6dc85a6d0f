// The simulated notification area, for tests: every Shell_NotifyIconW call
// as it was made, the icons shown, the taskbar's restart and clicks on icons.
#pragma once

#include <string>
#include <vector>

#include "platform/tray/win_tray.h"

namespace winsim {

struct TrayCall {
    DWORD message;
    NOTIFYICONDATAW data;  // a copy of what the caller passed
    BOOL result;
};
std::vector<TrayCall> TrayCalls();
void ClearTrayCalls();

// An icon in the notification area, with what it was last given.
struct TrayIconState {
    HWND window;
    UINT id;
    UINT callbackMessage;
    HICON icon;
    std::wstring tip;
    bool showTip;
    UINT version;
    std::wstring balloonTitle, balloonText;
    DWORD balloonFlags;
};
std::vector<TrayIconState> TrayIcons();

// No taskbar (Explorer not running): adding icons fails.
void SetTaskbarPresent(bool present);
// Explorer starts again: every icon is gone and each top-level window of
// this process receives the registered message "TaskbarCreated", from a
// process of medium integrity (so an elevated program's window only when
// its message filter allows it).
void RestartTaskbar();
// The user acts on an icon: its callback message, shaped by the version the
// icon asked for (with version 4: the event in the low word of lParam and
// the icon id in the high word, the anchor point in wParam).
bool SendTrayEvent(HWND window, UINT id, UINT event, int x = 0, int y = 0);

}  // namespace winsim
