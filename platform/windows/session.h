// What the windows of one session share across its processes: registered
// message names, the list of top-level windows (FindWindowW), each window's
// message filter, the processes' integrity levels, the foreground window
// and messages posted to another process's window. Internal to the platform
// layer.
#pragma once

#include <string>
#include <sys/types.h>

#include "platform/windows/win_user.h"

namespace winsim::session {

// Integrity levels (the mandatory label's RID).
constexpr DWORD kLowIntegrity = 0x1000;
constexpr DWORD kMediumIntegrity = 0x2000;
constexpr DWORD kHighIntegrity = 0x3000;
constexpr DWORD kSystemIntegrity = 0x4000;
// This process's: LocalSystem is system, an elevated administrator high,
// anyone else (a standard user, an administrator's limited token) medium.
DWORD ProcessIntegrity();
// User interface privilege isolation: whether a message from a process of
// `sender` level reaches a window of `receiver` level whose filter allows
// (or not) the message: upwards or sideways, through the window's filter,
// or when it is one of the few below WM_USER that only ask (WM_NULL,
// WM_GETTEXT, WM_GETTEXTLENGTH, WM_GETICON).
bool MessagePasses(DWORD sender, DWORD receiver, UINT message, bool allowedByFilter);

void Register(HWND window, const std::wstring& className, const std::wstring& title, DWORD threadId);
// A top-level window of this process was shown, hidden, minimised or restored.
void UpdateState(HWND window, bool visible, bool minimized);
void Unregister(HWND window);
// The window's filter (ChangeWindowMessageFilterEx): this process's windows only.
bool FilterAllows(HWND window, UINT message);

enum class PostResult { Posted, NoWindow, Denied };
// A window of another process of the session: the message goes to that
// process's queue, unless privilege isolation drops it.
PostResult PostToOtherProcess(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// A message from a process of the given level to a window of this process
// (the taskbar's "TaskbarCreated", for one), as isolation lets it through.
PostResult PostFrom(DWORD senderIntegrity, HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Asks the process that owns a window of the session to write the window's
// picture as a PNG file; the file's path once it is there, empty when the
// window has no picture or its process did not answer within 10 s.
std::string RequestPicture(HWND window);

// A listed top-level window of any process of the session.
struct WindowOwner {
    pid_t pid = 0;
    DWORD threadId = 0;
    bool visible = false;
    bool minimized = false;
};
bool FindOwner(HWND window, WindowOwner& owner);

// The foreground (foreground.cpp): a window of this process became hidden,
// minimised or destroyed, or received input from the user.
// True when it was in front.
bool ForegroundLost(HWND window);
void NoteUserInput();
// The window last brought to the front, also while it is hidden (a tray
// program's window is the foreground one for its menu), or null.
HWND ForegroundRecorded();

}  // namespace winsim::session
