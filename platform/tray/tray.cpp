// The notification area: icons keyed by window and id, as Explorer keeps
// them, with a record of every call for tests.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/base/win_errors.h"
#include "platform/tray/sim_tray.h"
#include "platform/windows/session.h"
#include "platform/windows/session.h"
#include "platform/windows/window_internal.h"

namespace {

struct Tray {
    std::mutex m;
    std::vector<winsim::TrayCall> calls;
    std::vector<winsim::TrayIconState> icons;
    bool present = true;
};

Tray& T() {
    static Tray* t = new Tray;
    return *t;
}

std::wstring Field(const WCHAR* text, size_t capacity) {
    size_t n = 0;
    while (n < capacity && text[n]) ++n;
    return std::wstring(text, n);
}

BOOL Apply(DWORD message, const NOTIFYICONDATAW& d) {
    auto& icons = T().icons;
    auto it = std::find_if(icons.begin(), icons.end(),
                           [&](const winsim::TrayIconState& s) { return s.window == d.hWnd && s.id == d.uID; });
    auto fill = [&](winsim::TrayIconState& s) {
        if (d.uFlags & NIF_MESSAGE) s.callbackMessage = d.uCallbackMessage;
        if (d.uFlags & NIF_ICON) s.icon = d.hIcon;
        if (d.uFlags & NIF_TIP) s.tip = Field(d.szTip, 128);
        if (d.uFlags & NIF_SHOWTIP) s.showTip = true;
        if (d.uFlags & NIF_INFO) {
            s.balloonTitle = Field(d.szInfoTitle, 64);
            s.balloonText = Field(d.szInfo, 256);
            s.balloonFlags = d.dwInfoFlags;
        }
    };
    switch (message) {
    case NIM_ADD: {
        if (!T().present || it != icons.end() || !IsWindow(d.hWnd)) return FALSE;
        winsim::TrayIconState s{d.hWnd, d.uID, 0, nullptr, L"", false, 0, L"", L"", 0};
        fill(s);
        icons.push_back(s);
        return TRUE;
    }
    case NIM_MODIFY:
        if (it == icons.end()) return FALSE;
        fill(*it);
        return TRUE;
    case NIM_DELETE:
        if (it == icons.end()) return FALSE;
        icons.erase(it);
        return TRUE;
    case NIM_SETVERSION:
        if (it == icons.end() || d.uVersion > NOTIFYICON_VERSION_4) return FALSE;
        it->version = d.uVersion;
        return TRUE;
    case NIM_SETFOCUS:
        return it != icons.end();
    default:
        return FALSE;
    }
}

}  // namespace

BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data) {
    if (!data || data->cbSize != sizeof(NOTIFYICONDATAW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(T().m);
    BOOL ok = Apply(message, *data);
    winsim::TrayCall call;
    call.message = message;
    memcpy(&call.data, data, sizeof(NOTIFYICONDATAW));
    call.result = ok;
    T().calls.push_back(call);
    return ok;
}

namespace winsim {

std::vector<TrayCall> TrayCalls() {
    std::lock_guard<std::mutex> lock(T().m);
    return T().calls;
}

void ClearTrayCalls() {
    std::lock_guard<std::mutex> lock(T().m);
    T().calls.clear();
}

std::vector<TrayIconState> TrayIcons() {
    std::lock_guard<std::mutex> lock(T().m);
    // Icons of windows that are gone leave the area, as Explorer finds them.
    auto& icons = T().icons;
    icons.erase(std::remove_if(icons.begin(), icons.end(), [](const TrayIconState& s) { return !IsWindow(s.window); }),
                icons.end());
    return icons;
}

void SetTaskbarPresent(bool present) {
    std::lock_guard<std::mutex> lock(T().m);
    T().present = present;
    if (!present) T().icons.clear();
}

void RestartTaskbar() {
    {
        std::lock_guard<std::mutex> lock(T().m);
        T().icons.clear();
        T().present = true;
    }
    // Explorer, which owns the taskbar, runs at medium integrity: an elevated
    // program hears of it only through its message filter.
    UINT created = RegisterWindowMessageW(L"TaskbarCreated");
    for (HWND h : ProcessTopLevelWindows())
        session::PostFrom(session::kMediumIntegrity, h, created, 0, 0);
}

bool SendTrayEvent(HWND window, UINT id, UINT event, int x, int y) {
    TrayIconState icon{};
    {
        std::lock_guard<std::mutex> lock(T().m);
        auto it = std::find_if(T().icons.begin(), T().icons.end(),
                               [&](const TrayIconState& s) { return s.window == window && s.id == id; });
        if (it == T().icons.end() || !it->callbackMessage) return false;
        icon = *it;
    }
    // The user acted on the icon: the taskbar lets its program come to the
    // front (its menu needs that to close when the user clicks elsewhere).
    session::NoteUserInput();
    if (icon.version >= NOTIFYICON_VERSION_4)
        return PostMessageW(window, icon.callbackMessage, MAKEWPARAM(x, y), MAKELPARAM(event, id));
    return PostMessageW(window, icon.callbackMessage, id, event);
}

}  // namespace winsim
