// Inside the platform layer: how drawn pixels reach a window, and the
// display back end's hooks. Not for the system's code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/windows/win_user.h"

namespace winsim {

// A finished frame of a window's client area (premultiplied BGRA): kept as
// the window's image and, on X11, shown on the real window.
void PresentWindowImage(HWND window, const void* bgra, int width, int height, int stride);

// Posts input that arrived from a real display into the owner's queue, with
// the pointer and key state bookkeeping that injected input gets.
void DeliverPointer(HWND window, UINT message, int x, int y, WPARAM extra);
void DeliverKey(HWND window, UINT vk, bool down);
void DeliverChar(HWND window, uint32_t codePoint);
void DeliverSize(HWND window, int width, int height);
void DeliverClose(HWND window);
void DeliverExpose(HWND window);
// The display gave the keyboard to another program, or to this window.
void DeliverFocusLost(HWND window);
void DeliverFocusGained(HWND window);

// Waits up to `ms` for a message the calling thread could read (posted,
// input, paint, a due timer); false when none came. Modal loops use it.
bool WaitForQueue(DWORD ms);

// How many times the thread that owns the window woke from a sleep in
// GetMessageW or WaitForQueue, since it first slept: what an idle window
// costs the machine.
uint64_t WakeUpsOf(HWND window);

// A message sent to a window: run at once on its own thread, else queued
// for its thread ahead of posted messages without waiting for the answer
// (activation and focus, which Windows delivers to the window's thread).
void SendNotify(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The top-level windows of this process, oldest first.
std::vector<HWND> ProcessTopLevelWindows();

// The thread that made a window of this process (its GetCurrentThreadId), 0
// for a handle that is not one.
DWORD OwnWindowThread(HWND window);

// Paints a rectangle of the window's image (the client area's) in one
// opaque colour, as GDI paints on a window's device context: given in
// window coordinates (GetWindowDC) or client coordinates (GetDC), clipped.
bool FillWindowImage(HWND window, const RECT& rect, uint32_t argb, bool windowCoordinates);

// The primary monitor's work area (monitors.cpp).
RECT PrimaryWorkArea();

// The non-client frame (frame.cpp).
namespace frame {
// The frame's thickness around the client area of a window of these styles
// at a DPI: left, top (the caption included), right and bottom.
RECT Insets(DWORD style, DWORD exStyle, UINT dpi);
// Windows asks overlapped and sizable windows for their limits
// (WM_GETMINMAXINFO) before it sizes, moves or maximises them.
bool AsksMinMax(DWORD style);
// The limits a window is asked with before it answers.
MINMAXINFO Defaults(DWORD style, DWORD exStyle, UINT dpi);
// Where a window maximises on the monitor that holds `windowRect`, from the
// limits it answered (given for the primary monitor) and their defaults.
RECT MaximizedRect(const MINMAXINFO& asked, const MINMAXINFO& defaults, const RECT& windowRect);
}  // namespace frame

namespace dwm {
// The colour of the system backdrop that the desktop puts behind a
// presented frame, when the window asked for one and extended its frame
// into the client area; false when it did not.
bool Backdrop(HWND window, uint32_t* colour);
// Puts premultiplied BGRA pixels over a backdrop of that colour.
void ComposeOver(uint32_t* pixels, size_t count, uint32_t colour);
// Forgets a destroyed window's attributes.
void Forget(HWND window);
}  // namespace dwm

// The machine folder's directory for this session's shared window state.
std::string SessionStateDir();

}  // namespace winsim
