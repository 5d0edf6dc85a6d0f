#include "ui/foundation/tray.h"

#include "shared/text.h"

namespace {

// Copies a text cut to `capacity - 1` UTF-16 units into a fixed field with
// its terminator, whatever the width of wchar_t.
template <size_t N>
void CopyField(WCHAR (&field)[N], const std::wstring& text) {
    std::wstring cut = text;
    // A pair that no longer fits is dropped whole rather than halved.
    while (Utf16Length(cut) > N - 1) cut.pop_back();
    size_t n = std::min(cut.size(), N - 1);
    for (size_t i = 0; i < n; ++i) field[i] = cut[i];
    field[n] = 0;
}

NOTIFYICONDATAW Base(HWND window) {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof(NOTIFYICONDATAW);
    d.hWnd = window;
    d.uID = 1;
    return d;
}

}  // namespace

bool TrayIcon::Add(HWND w, HICON i, const std::wstring& t) {
    window = w;
    icon = i;
    tip = t;
    NOTIFYICONDATAW d = Base(window);
    d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    d.uCallbackMessage = kTrayCallbackMessage;
    d.hIcon = icon;
    CopyField(d.szTip, tip);
    added = Shell_NotifyIconW(NIM_ADD, &d) != FALSE;
    NOTIFYICONDATAW v = Base(window);
    v.uVersion = NOTIFYICON_VERSION_4;
    return Shell_NotifyIconW(NIM_SETVERSION, &v) != FALSE;
}

void TrayIcon::Remove() {
    if (!added) return;
    NOTIFYICONDATAW d = Base(window);
    Shell_NotifyIconW(NIM_DELETE, &d);
    added = false;
}

void TrayIcon::Balloon(const std::wstring& title, const std::wstring& text) {
    if (!added) return;
    NOTIFYICONDATAW d = Base(window);
    d.uFlags = NIF_INFO;
    d.dwInfoFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;
    CopyField(d.szInfoTitle, title);
    CopyField(d.szInfo, text);
    Shell_NotifyIconW(NIM_MODIFY, &d);
}
