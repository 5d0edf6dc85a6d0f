// The non-client frame Windows draws around a top-level window, from the
// system metrics of its DPI: a sizing border and the padding of captioned
// windows on every side, the caption along the top. The client area is what
// is left inside; a maximised window is placed so that its borders hang off
// the work area and only the caption and client area show.
// AdjustWindowRectExForDpi:
// https://learn.microsoft.com/en-us/windows/win32/api/winuser/nf-winuser-adjustwindowrectexfordpi
// WM_NCCALCSIZE:
// https://learn.microsoft.com/en-us/windows/win32/winmsg/wm-nccalcsize
// MINMAXINFO and how ptMaxSize and ptMaxPosition are moved to the window's monitor:
// https://learn.microsoft.com/en-us/windows/win32/api/winuser/ns-winuser-minmaxinfo
#include <algorithm>
#include <cmath>

#include "platform/base/win_errors.h"
#include "platform/windows/win_monitor.h"
#include "platform/windows/window_internal.h"

namespace winsim::frame {
namespace {

int Scaled(int value, UINT dpi) {
    return static_cast<int>(std::lround(value * static_cast<double>(dpi ? dpi : USER_DEFAULT_SCREEN_DPI) / 96.0));
}

// WS_CAPTION is WS_BORDER | WS_DLGFRAME; a frame of its own only with both.
constexpr DWORD kBorder = 0x00800000L;
constexpr DWORD kDialogFrame = 0x00400000L;

}  // namespace

RECT Insets(DWORD style, DWORD, UINT dpi) {
    if (style & WS_CHILD) return RECT{};
    int side = 0;
    if (style & WS_THICKFRAME)
        side = GetSystemMetricsForDpi(SM_CXSIZEFRAME, dpi);
    else if (style & kDialogFrame)
        side = Scaled(3, dpi);  // SM_CXFIXEDFRAME
    else if (style & kBorder)
        side = Scaled(1, dpi);  // SM_CXBORDER
    bool captioned = (style & WS_CAPTION) == WS_CAPTION;
    // The padding that Windows adds to the border of captioned and sizable windows.
    if (captioned || (style & WS_THICKFRAME)) side += GetSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi);
    int top = side + (captioned ? GetSystemMetricsForDpi(SM_CYCAPTION, dpi) : 0);
    return RECT{side, top, side, side};
}

bool AsksMinMax(DWORD style) { return !(style & (WS_POPUP | WS_CHILD)) || (style & WS_THICKFRAME); }

MINMAXINFO Defaults(DWORD style, DWORD exStyle, UINT dpi) {
    RECT in = Insets(style, exStyle, dpi);
    MINMAXINFO info{};
    RECT primary = PrimaryWorkArea();
    info.ptMaxSize = POINT{primary.right - primary.left + in.left + in.right,
                           primary.bottom - primary.top + in.left + in.bottom};
    info.ptMaxPosition = POINT{-in.left, -in.left};
    // SM_CXMINTRACK and SM_CYMINTRACK: room for the caption's buttons.
    info.ptMinTrackSize = POINT{Scaled(136, dpi), in.top + in.bottom};
    int vx = GetSystemMetricsForDpi(SM_CXVIRTUALSCREEN, dpi), vy = GetSystemMetricsForDpi(SM_CYVIRTUALSCREEN, dpi);
    info.ptMaxTrackSize = POINT{vx + in.left + in.right, vy + in.left + in.bottom};
    return info;
}

RECT MaximizedRect(const MINMAXINFO& asked, const MINMAXINFO& defaults, const RECT& windowRect) {
    // Given for the primary monitor's work area, moved to the window's.
    RECT primary = PrimaryWorkArea();
    RECT work = primary;
    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    if (GetMonitorInfoW(MonitorFromRect(&windowRect, MONITOR_DEFAULTTOPRIMARY), &mi)) work = mi.rcWork;
    LONG width = asked.ptMaxSize.x, height = asked.ptMaxSize.y;
    // A size left at least as large as the primary's grows with a larger monitor.
    if (width >= defaults.ptMaxSize.x) width += (work.right - work.left) - (primary.right - primary.left);
    if (height >= defaults.ptMaxSize.y) height += (work.bottom - work.top) - (primary.bottom - primary.top);
    LONG left = work.left + asked.ptMaxPosition.x, top = work.top + asked.ptMaxPosition.y;
    return RECT{left, top, left + width, top + height};
}

}  // namespace winsim::frame

BOOL AdjustWindowRectExForDpi(LPRECT rect, DWORD style, BOOL menu, DWORD exStyle, UINT dpi) {
    if (!rect) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!dpi) dpi = USER_DEFAULT_SCREEN_DPI;
    RECT in = winsim::frame::Insets(style, exStyle, dpi);
    rect->left -= in.left;
    rect->top -= in.top;
    rect->right += in.right;
    rect->bottom += in.bottom;
    // A menu bar of one line (SM_CYMENU).
    if (menu) rect->top -= static_cast<LONG>(std::lround(20.0 * dpi / 96.0));
    return TRUE;
}
