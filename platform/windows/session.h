// What the windows of one session share across its processes: registered
// message names, the list of top-level windows (FindWindowW) and messages
// posted to another process's window. Internal to the platform layer.
#pragma once

#include <string>

#include "platform/windows/win_user.h"

namespace winsim::session {

void Register(HWND window, const std::wstring& className, const std::wstring& title);
void Unregister(HWND window);
// A window of another process of the session: the message goes to that
// process's queue. False when no such window is listed.
bool PostToOtherProcess(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace winsim::session
