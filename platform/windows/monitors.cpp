// One monitor, the primary: the X server's screen, or head-less the size
// $WINSIM_SCREEN gives ("1280x800"), else 1920 x 1080; its work area leaves
// out a taskbar of 48 pixels at 100 % along the bottom. System metrics at a
// DPI are Windows' defaults scaled to it.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/base/win_errors.h"
#include "platform/windows/display.h"
#include "platform/windows/win_monitor.h"
#include "platform/windows/window_internal.h"

namespace {

const HMONITOR kPrimary = reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(0x10001));

RECT ScreenRect() {
    int w = 0, h = 0;
    if (!winsim::display::ScreenSize(w, h)) {
        const char* env = getenv("WINSIM_SCREEN");
        if (!env || sscanf(env, "%dx%d", &w, &h) != 2 || w < 320 || h < 240 || w > 16384 || h > 16384) {
            w = 1920;
            h = 1080;
        }
    }
    return RECT{0, 0, w, h};
}

int Scaled(int value, UINT dpi) {
    return static_cast<int>(std::lround(value * static_cast<double>(dpi ? dpi : USER_DEFAULT_SCREEN_DPI) / 96.0));
}

}  // namespace

namespace winsim {

RECT PrimaryWorkArea() {
    RECT r = ScreenRect();
    r.bottom -= Scaled(48, GetDpiForSystem());
    return r;
}

}  // namespace winsim

HMONITOR MonitorFromWindow(HWND window, DWORD flags) {
    RECT r;
    if (!GetWindowRect(window, &r)) return flags == MONITOR_DEFAULTTONULL ? nullptr : kPrimary;
    RECT screen = ScreenRect();
    bool overlaps = r.left < screen.right && r.right > screen.left && r.top < screen.bottom && r.bottom > screen.top;
    if (!overlaps && flags == MONITOR_DEFAULTTONULL) return nullptr;
    return kPrimary;
}

HMONITOR MonitorFromPoint(POINT point, DWORD flags) {
    RECT screen = ScreenRect();
    bool inside = point.x >= screen.left && point.x < screen.right && point.y >= screen.top && point.y < screen.bottom;
    if (!inside && flags == MONITOR_DEFAULTTONULL) return nullptr;
    return kPrimary;
}

BOOL GetMonitorInfoW(HMONITOR monitor, LPMONITORINFO info) {
    if (monitor != kPrimary || !info || info->cbSize < sizeof(MONITORINFO)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    info->rcMonitor = ScreenRect();
    info->rcWork = winsim::PrimaryWorkArea();
    info->dwFlags = MONITORINFOF_PRIMARY;
    return TRUE;
}

int GetSystemMetricsForDpi(int index, UINT dpi) {
    switch (index) {
    case SM_CXSCREEN:
        return ScreenRect().right;
    case SM_CYSCREEN:
        return ScreenRect().bottom;
    case SM_CYCAPTION:
        return Scaled(23, dpi);
    case SM_CXICON:
    case SM_CYICON:
        return Scaled(32, dpi);
    case SM_CXSMICON:
    case SM_CYSMICON:
        return Scaled(16, dpi);
    case SM_CXFRAME:
    case SM_CYFRAME:
        return Scaled(4, dpi);
    case SM_CXPADDEDBORDER:
        return Scaled(4, dpi);
    default:
        return 0;
    }
}

int GetSystemMetrics(int index) { return GetSystemMetricsForDpi(index, GetDpiForSystem()); }

BOOL AdjustWindowRectExForDpi(LPRECT rect, DWORD, BOOL, DWORD, UINT) {
    if (!rect) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}
