// GDI on a window's device context: a rectangle filled with a stock brush
// lands in the window's image (a window here is all client area).
#include "platform/base/win_errors.h"
#include "platform/windows/win_gdi.h"
#include "platform/windows/window_internal.h"

namespace {

// Stock objects are fixed pseudo handles; a brush's colour is in its low bits.
constexpr uintptr_t kStockTag = 0x5700000000ull;
// A window DC carries its window.
constexpr uintptr_t kWindowDcTag = 1;

bool BrushColour(HBRUSH brush, uint32_t& argb) {
    uintptr_t v = reinterpret_cast<uintptr_t>(brush);
    if ((v & ~uintptr_t{0xFF}) != kStockTag) return false;
    switch (v & 0xFF) {
    case WHITE_BRUSH:
        argb = 0xFFFFFFFFu;
        return true;
    case GRAY_BRUSH:
        argb = 0xFF808080u;
        return true;
    case BLACK_BRUSH:
        argb = 0xFF000000u;
        return true;
    default:
        return false;
    }
}

}  // namespace

HGDIOBJ GetStockObject(int object) {
    if (object != WHITE_BRUSH && object != GRAY_BRUSH && object != BLACK_BRUSH && object != NULL_BRUSH) return nullptr;
    return reinterpret_cast<HGDIOBJ>(kStockTag | static_cast<uintptr_t>(object));
}

HDC GetWindowDC(HWND window) {
    if (!IsWindow(window)) return nullptr;
    return reinterpret_cast<HDC>(reinterpret_cast<uintptr_t>(window) | kWindowDcTag);
}

int ReleaseDC(HWND window, HDC dc) {
    return dc && reinterpret_cast<uintptr_t>(dc) == (reinterpret_cast<uintptr_t>(window) | kWindowDcTag) ? 1 : 0;
}

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
    uintptr_t v = reinterpret_cast<uintptr_t>(dc);
    uint32_t argb = 0;
    if (!dc || !rect || !(v & kWindowDcTag)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (reinterpret_cast<uintptr_t>(brush) == (kStockTag | NULL_BRUSH)) return 1;
    if (!BrushColour(brush, argb)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    HWND window = reinterpret_cast<HWND>(v & ~kWindowDcTag);
    return winsim::FillWindowImage(window, *rect, argb) ? 1 : 0;
}
