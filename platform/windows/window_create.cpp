// Window classes, and windows made and destroyed: a window belongs to the
// thread that made it and takes its procedure and cursor from its class.
#include <algorithm>

#include <unistd.h>

#include "platform/base/win_errors.h"
#include "platform/base/win_strings.h"
#include "platform/base/win_sync.h"
#include "platform/graphics/present.h"
#include "platform/windows/display.h"
#include "platform/windows/monitors.h"
#include "platform/windows/session.h"
#include "platform/windows/window_internal.h"
#include "platform/windows/window_table.h"

using namespace winsim::windows;

namespace {

// Null becomes an empty string. The class table is keyed by this lowered form, so names that
// differ only in case meet in one entry.
std::wstring Lower(const wchar_t* text) {
    std::wstring s = text ? text : L"";
    for (auto& c : s) c = winsim::ToLowerChar(c);
    return s;
}

// The caller holds S().m. A class can be named by string or by atom, the number RegisterClassExW
// returned, passed in place of the pointer. The table has no index by atom, so that case walks the
// classes. A null name takes the atom path as atom 0.
std::shared_ptr<WindowClass> ClassLocked(LPCWSTR name) {
    if (IS_INTRESOURCE(name)) {
        ATOM atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
        for (auto& [k, c] : S().classes)
            if (c->atom == atom) return c;
        return nullptr;
    }
    auto it = S().classes.find(Lower(name));
    return it == S().classes.end() ? nullptr : it->second;
}

// The caller holds S().m. This clears what would still lead to the handle, but leaves the table
// entry and the class's window count to DestroyWindow, which settles both under the same lock.
void DestroyLocked(const std::shared_ptr<Window>& w) {
    w->destroying = true;
    w->timers.clear();
    if (S().capture == w->handle) S().capture = nullptr;
    if (S().pointerWindow == w->handle) S().pointerWindow = nullptr;
    if (S().focus == w->handle) S().focus = nullptr;
    // The queue is shared by all windows of the thread, so only this window's messages go; the
    // rest keep their order.
    auto& posted = w->queue->posted;
    posted.erase(std::remove_if(posted.begin(), posted.end(), [&](const MSG& m) { return m.hwnd == w->handle; }),
                 posted.end());
}

}  // namespace

ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
    if (!wc || wc->cbSize != sizeof(WNDCLASSEXW) || !wc->lpszClassName || !wc->lpfnWndProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::mutex> lock(S().m);
    // The key is lowered while c->name keeps the spelling given, so lookups ignore case and the
    // session still sees the original name.
    std::wstring key = Lower(wc->lpszClassName);
    if (S().classes.count(key)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    auto c = std::make_shared<WindowClass>();
    c->name = wc->lpszClassName;
    c->atom = S().nextAtom++;
    c->style = wc->style;
    c->proc = wc->lpfnWndProc;
    c->instance = wc->hInstance;
    c->cursor = wc->hCursor;
    S().classes[key] = c;
    return c->atom;
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) {
    std::lock_guard<std::mutex> lock(S().m);
    auto c = ClassLocked(className);
    if (!c) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // CreateWindowExW raises this count and DestroyWindow lowers it, so a class can go only once
    // its last window has gone.
    if (c->windows > 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    // className may have been an atom, so the key is rebuilt from the class's own name.
    S().classes.erase(Lower(c->name.c_str()));
    return TRUE;
}

// The window enters the table first and is then told about itself through its procedure. S().m is
// released before each such call, because the procedure may call functions that take this mutex,
// and it is not recursive. If the procedure refuses, DestroyWindow undoes the table entry and the
// class count.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
    // Frames drawn for a window become its image (and reach the display).
    static bool presenting = [] {
        winsim::SetPresentHandler(&winsim::PresentWindowImage);
        return true;
    }();
    (void)presenting;
    auto w = std::make_shared<Window>();
    {
        std::lock_guard<std::mutex> lock(S().m);
        auto c = ClassLocked(className);
        if (!c) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        // Handles carry the process id, so they stay unique across the
        // session's processes and are never reused.
        uint64_t n = S().nextWindow++;
        // The process id sits above bit 24 and the counter is shifted past two zero bits. Process
        // 1000 (0x3E8) with n = 1 gives 0x3E8000004.
        w->handle = reinterpret_cast<HWND>(static_cast<uintptr_t>((static_cast<uint64_t>(getpid()) << 24) | (n << 2)));
        w->cls = c;
        // Each window has its own copy, so SetWindowLongPtrW can replace one window's procedure
        // without touching the class.
        w->proc = c->proc;
        w->instance = instance;
        // Visibility lives in w->visible, which starts apart from the style. The WS_VISIBLE the
        // caller passed is still in the local style and is acted on by ShowWindow at the end.
        w->style = style & ~static_cast<DWORD>(WS_VISIBLE);
        w->exStyle = exStyle;
        w->parent = parent;
        w->title = windowName ? windowName : L"";
        // A default x also replaces y. Successive windows step right by 40, and after one placed
        // at 400 or beyond the next starts again at 80.
        if (x == CW_USEDEFAULT) {
            x = S().nextX;
            y = 60;
            S().nextX = S().nextX >= 400 ? 80 : S().nextX + 40;
        }
        // A default width decides the height too, whatever height was passed.
        if (width == CW_USEDEFAULT) {
            width = 800;
            height = 600;
        }
        w->rect = RECT{x, y, x + std::max(width, 0), y + std::max(height, 0)};
        w->threadId = GetCurrentThreadId();
        // The queue ties the window to the calling thread; DestroyWindow compares its owner with
        // its own caller.
        w->queue = QueueOfLocked(std::this_thread::get_id());
        c->windows++;
        S().windows[w->handle] = w;
    }
    HWND h = w->handle;
    {
        // The monitor it opens on decides its DPI (read outside the lock).
        UINT dpi = winsim::monitors::DpiOf(w->rect);
        std::lock_guard<std::mutex> lock(S().m);
        w->dpi = dpi;
    }
    // Creation asks an overlapped or sizable window for its limits first, and
    // where its client area lies before WM_CREATE (CreateWindowExW's remarks).
    if (!parent && winsim::frame::AsksMinMax(style)) {
        MINMAXINFO info = AskMinMax(h, *w);
        std::lock_guard<std::mutex> lock(S().m);
        RECT& r = w->rect;
        r.right = r.left + Clamp(r.right - r.left, info.ptMinTrackSize.x, info.ptMaxTrackSize.x);
        r.bottom = r.top + Clamp(r.bottom - r.top, info.ptMinTrackSize.y, info.ptMaxTrackSize.y);
    }
    // The structure lists height before width and top before left. Place and size come from the
    // rectangle after defaults and limits, while the style is the one the caller passed,
    // WS_VISIBLE included.
    CREATESTRUCTW cs{param,
                     instance,
                     menu,
                     parent,
                     static_cast<int>(w->rect.bottom - w->rect.top),
                     static_cast<int>(w->rect.right - w->rect.left),
                     static_cast<int>(w->rect.top),
                     static_cast<int>(w->rect.left),
                     static_cast<LONG>(style),
                     windowName,
                     className,
                     exStyle};
    if (!CallProc(h, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
        DestroyWindow(h);
        // Set after DestroyWindow, since the calls made in there could replace the last error.
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    CalcClient(h, *w, true);
    if (CallProc(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(h);
        return nullptr;
    }
    // The procedure may have destroyed the window while handling WM_CREATE. The shared pointer
    // keeps the object alive, but the handle is no longer in the table.
    if (!IsWindow(h)) return nullptr;
    if (!parent) winsim::session::Register(h, w->cls->name, w->title, w->threadId);
    winsim::display::Created(h, ClientOf(*w), w->title);
    winsim::display::Styled(h, style, exStyle, w->cls->name);
    // WM_SIZE and WM_MOVE come when the window is first shown or sized.
    if (style & WS_VISIBLE) ShowWindow(h, SW_SHOW);
    return h;
}

// The window stays in the table while its procedure handles WM_DESTROY and WM_NCDESTROY, so the
// handle still works in calls made from there. Only afterwards is it removed, and the local shared
// pointer keeps the object valid to the end.
BOOL DestroyWindow(HWND h) {
    std::shared_ptr<Window> w;
    {
        std::lock_guard<std::mutex> lock(S().m);
        w = FindLocked(h);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // Only the thread that made a window may destroy it.
        if (w->queue->owner != std::this_thread::get_id()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    HWND hadCapture = GetCapture();
    if (hadCapture == h) ReleaseCapture();
    if (w->visible) {
        w->visible = false;
        winsim::display::Shown(h, false);
    }
    w->proc ? w->proc(h, WM_DESTROY, 0, 0) : 0;
    // The procedure is read again here, so one installed during WM_DESTROY receives this last
    // message.
    w->proc ? w->proc(h, WM_NCDESTROY, 0, 0) : 0;
    winsim::display::Destroyed(h);
    winsim::session::Unregister(h);
    if (!w->parent) winsim::session::ForegroundLost(h);
    winsim::dwm::Forget(h);
    // References, class count and table entry change under one lock, so no other thread that takes
    // it sees a half-removed window.
    std::lock_guard<std::mutex> lock(S().m);
    DestroyLocked(w);
    w->cls->windows--;
    S().windows.erase(h);
    // Its picture's pixels serve the next window.
    winsim::GivePixels(std::move(w->image.pixels));
    return TRUE;
}

BOOL IsWindow(HWND h) { return Find(h) != nullptr; }
