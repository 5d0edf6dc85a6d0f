// The program's one icon in the notification area.
#pragma once

#include <string>

#include "platform/win.h"

// Messages of the icon arrive as WM_APP + 4.
constexpr UINT kTrayCallbackMessage = WM_APP + 4;

class TrayIcon {
public:
    HWND window = nullptr;
    HICON icon = nullptr;  // owned by the caller
    std::wstring tip;
    bool added = false;

    // The tip is cut to 127 UTF-16 units; the result is that of NIM_SETVERSION.
    bool Add(HWND window, HICON icon, const std::wstring& tip);
    void Remove();
    // Title cut to 63 and text to 255 UTF-16 units; only while the icon is shown.
    void Balloon(const std::wstring& title, const std::wstring& text);
};
