// The display back end behind the windows: nothing (head-less: a window is
// its image) or an X server. Internal to the platform layer.
#pragma once

#include <string>

#include "platform/windows/sim_windows.h"
#include "platform/windows/win_user.h"

namespace winsim::display {

// True when windows appear on an X server.
bool Active();
// The X server's screen in pixels; false head-less.
bool ScreenSize(int& width, int& height);
void Created(HWND window, const RECT& rect, const std::wstring& title);
void Shown(HWND window, bool visible);
void Moved(HWND window, const RECT& rect);
void Titled(HWND window, const std::wstring& title);
void Destroyed(HWND window);
// The window's styles, before it is first shown: a WS_EX_NOACTIVATE window
// never takes the keyboard focus, a pop-up is left alone by a window manager.
void Styled(HWND window, DWORD style, DWORD exStyle, const std::wstring& className);
// The window takes the keyboard focus and comes to the top.
void Focus(HWND window);
// While a menu is open it has the pointer and the keyboard: clicks on other
// programs reach it (outside its area) and keys come to it, without moving
// the focus.
void GrabInput(HWND window);
void ReleaseInput();
void Present(HWND window, const void* bgra, int width, int height, int stride);
// Whether the server shows the window (and so takes its frames).
bool Shows(HWND window);
void CursorChanged(HWND window, unsigned cursorId);
// Moves events that arrived from the server into the queues.
void Poll();
// Before a thread sleeps: sends the requests still buffered, and gives the
// connection's descriptor to wait on (-1 head-less). `pending` when events
// were already read from it and wait for Poll.
int PrepareWait(bool& pending);
// The X server's CLIPBOARD selection: owned with a text, or read from the
// program that owns it (1 text, 0 none or refused, -1 no owner or no server).
bool ClipboardOwn(const std::string& utf8);
int ClipboardFetch(std::string& utf8);
// What the X server shows of a window, read back from the server.
bool ScreenImage(HWND window, WindowImage& image);
// Where the server's pointer is, and moving it there; false head-less.
bool PointerPosition(int& x, int& y);
bool MovePointer(int x, int y);

}  // namespace winsim::display
