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

// The top-level windows of this process, oldest first.
std::vector<HWND> ProcessTopLevelWindows();

// The machine folder's directory for this session's shared window state.
std::string SessionStateDir();

}  // namespace winsim
