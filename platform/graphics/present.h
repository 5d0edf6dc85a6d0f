// Internal seam between drawing and the windows area: a window render target
// hands every finished frame to the present handler, which shows it (X11) or
// keeps it as the window's picture (head-less).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/base/win_types.h"

namespace winsim {

// Pixels are 32-bit BGRA, premultiplied, rows `stride` bytes apart; a target
// made with D2D1_ALPHA_MODE_IGNORE hands over alpha 255 everywhere. The
// pointer is valid during the call only.
using PresentHandler = void (*)(HWND hwnd, const void* bgraPremultiplied, int width, int height, int stride);

// Null restores the default keeper (winsim::LastPresented, sim_graphics.h).
void SetPresentHandler(PresentHandler handler);

// Blocks of 32-bit pixels that window targets and window images let go,
// kept for the next one of at most their size: a frame is megabytes, and a
// new block faults in every page of it again (a new window's first frames,
// each change of size). TakePixels gives `count` pixels of unspecified
// value; GivePixels keeps a few of the largest blocks.
std::vector<uint32_t> TakePixels(size_t count);
void GivePixels(std::vector<uint32_t>&& pixels);

// Handles that drawing tests stand in for windows (SetFallbackClientSize):
// the windows area answers for them from here, so those tests draw the same
// with the windows area linked in.
bool FallbackClientRect(HWND hwnd, RECT* rect);
void NoteFallbackInvalidation(HWND hwnd);

}  // namespace winsim
