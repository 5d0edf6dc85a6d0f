// The Desktop Window Manager: colours, window attributes and the frame.
#pragma once

#include "platform/base/win_types.h"

#define DWM_E_COMPOSITIONDISABLED ((HRESULT)0x80263001)

// The colour of window frames (0xAARRGGBB) and whether it is blended opaque.
HRESULT DwmGetColorizationColor(DWORD* colorization, BOOL* opaqueBlend);

// Window attributes (the values of DWMWINDOWATTRIBUTE the programs set).
#define DWMWA_USE_IMMERSIVE_DARK_MODE 20
#define DWMWA_WINDOW_CORNER_PREFERENCE 33
#define DWMWA_SYSTEMBACKDROP_TYPE 38
// DWM_WINDOW_CORNER_PREFERENCE
#define DWMWCP_DEFAULT 0
#define DWMWCP_DONOTROUND 1
#define DWMWCP_ROUND 2
#define DWMWCP_ROUNDSMALL 3
// DWM_SYSTEMBACKDROP_TYPE
#define DWMSBT_AUTO 0
#define DWMSBT_NONE 1
#define DWMSBT_MAINWINDOW 2
#define DWMSBT_TRANSIENTWINDOW 3
#define DWMSBT_TABBEDWINDOW 4

struct MARGINS {
    int cxLeftWidth;
    int cxRightWidth;
    int cyTopHeight;
    int cyBottomHeight;
};
typedef MARGINS* PMARGINS;

// As Windows does for the build the machine reports (RtlGetVersion): the
// corner preference needs build 22000, the backdrop type build 22621;
// before that they fail with E_INVALIDARG.
HRESULT DwmSetWindowAttribute(HWND window, DWORD attribute, LPCVOID value, DWORD size);
HRESULT DwmExtendFrameIntoClientArea(HWND window, const MARGINS* margins);
