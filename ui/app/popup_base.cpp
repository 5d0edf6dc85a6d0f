// The pop-up base (class, styles, placement in the corner of the primary
// monitor's work area, a window procedure that refuses activation) and the
// short-notice toast drawn on it.
#include "ui/app/popup_base.h"

#include <algorithm>
#include <cmath>

#include "ui/app/app.h"
#include "ui/app/page_kit.h"
#include "ui/app/popups.h"
#include "ui/foundation/lang.h"

namespace {

constexpr float kPopupMarginDip = 12;
constexpr float kToastAbovePopupDip = 10;
constexpr float kToastMinHeight = 84;
constexpr float kToastBodyWidth = 276;
// Above the body: title and gaps; below it: the bottom padding.
constexpr float kToastBodyTop = 42;
constexpr float kToastBodyBottom = 18;

template <typename Function>
Function ExportAs(FARPROC proc) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(proc));
}

using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, MONITOR_DPI_TYPE, UINT*, UINT*);

// Windows 8.1's shcore.dll has it; looked up once, thread-safely.
GetDpiForMonitorFn DpiForMonitor() {
    static const GetDpiForMonitorFn fn = [] {
        HMODULE shcore = LoadLibraryW(L"shcore.dll");
        return shcore ? ExportAs<GetDpiForMonitorFn>(GetProcAddress(shcore, "GetDpiForMonitor")) : nullptr;
    }();
    return fn;
}

float MonitorDpiFactor(HMONITOR monitor) {
    GetDpiForMonitorFn get = DpiForMonitor();
    UINT dpiX = 0, dpiY = 0;
    if (!get || FAILED(get(monitor, MDT_EFFECTIVE_DPI, &dpiX, &dpiY)) || dpiX == 0) return 1.0f;
    return static_cast<float>(dpiX) / 96.0f;
}

int Truncated(float v) { return static_cast<int>(v); }

TextStyle Style(float size, uint32_t weight, uint32_t valign, bool wrap) {
    TextStyle s;
    s.size = size;
    s.weight = weight;
    s.halign = 0;
    s.valign = valign;
    s.wrap = wrap;
    return s;
}

}  // namespace

PopupBase::~PopupBase() {
    if (hwnd && IsWindow(hwnd)) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        DestroyWindow(hwnd);
    }
}

bool PopupBase::Create(App& app, const wchar_t* className) {
    HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &PopupBase::StaticWndProc;
    wc.hInstance = module;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = className;
    RegisterClassExW(&wc);

    owner = &app;
    HWND window = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, className, L"Brackmoor",
                                  WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, module, this);
    if (!window) {
        hwnd = nullptr;
        return false;
    }

    DWORD corners = DWMWCP_ROUND;
    DwmSetWindowAttribute(hwnd, DWMWA_WINDOW_CORNER_PREFERENCE, &corners, sizeof(corners));
    renderer.hwnd = hwnd;
    renderer.transparent = false;

    palette = &app.themePalette;
    BOOL dark = palette->dark ? TRUE : FALSE;
    DwmSetWindowAttribute(hwnd, DWMWA_USE_IMMERSIVE_DARK_MODE, &dark, sizeof(dark));
    InvalidateRect(hwnd, nullptr, FALSE);
    return true;
}

void PopupBase::Place(float width, float h, float bottomOffset) {
    height = h;
    if (!hwnd) return;
    POINT origin{0, 0};
    HMONITOR monitor = MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (!GetMonitorInfoW(monitor, &info)) return;
    const RECT& work = info.rcWork;

    float zoom = owner ? static_cast<float>(owner->uiZoom) / 100.0f : 1.0f;
    SetScale(zoom * MonitorDpiFactor(monitor));

    int w = Truncated(scale * width), hp = Truncated(scale * h), margin = Truncated(scale * kPopupMarginDip);
    SetWindowPos(hwnd, HWND_TOPMOST, work.right - margin - w, work.bottom - Truncated(bottomOffset) - margin - hp, w,
                 hp, SWP_NOACTIVATE);
    renderer.Resize();
}

float PopupBase::MaxHeight() const {
    POINT origin{0, 0};
    HMONITOR monitor = MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (!GetMonitorInfoW(monitor, &info)) return 0;
    const float zoom = owner ? static_cast<float>(owner->uiZoom) / 100.0f : 1.0f;
    const float factor = zoom * MonitorDpiFactor(monitor);
    const float work = static_cast<float>(info.rcWork.bottom - info.rcWork.top) / factor;
    return std::max(0.0f, std::floor(work - 2 * kPopupMarginDip));
}

LRESULT CALLBACK PopupBase::StaticWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    PopupBase* self = nullptr;
    if (message == WM_NCCREATE) {
        self = static_cast<PopupBase*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        if (self) self->hwnd = window;
    } else {
        self = reinterpret_cast<PopupBase*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    }
    if (!self) return DefWindowProcW(window, message, wParam, lParam);
    return self->WndProc(message, wParam, lParam);
}

LRESULT PopupBase::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_MOUSEACTIVATE:
        // A click never activates it: the program in front keeps the keyboard.
        return MA_NOACTIVATE;
    case kMsgRelayoutPopup:
        Relayout();
        return 0;
    case WM_DPICHANGED:
        // The next placement computes the size for the monitor's DPI.
        InvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    default:
        break;
    }
    if (palette) {
        LRESULT result = 0;
        if (HandleMessage(message, wParam, lParam, result)) return result;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

bool InfoToast::Show(const std::wstring& newTitle, const std::wstring& newBody, const std::wstring& newDetail,
                     int32_t newKind, std::function<void()> newAction) {
    // A chat message waits for its reader; other notices do not push it away.
    if (hwnd && IsWindowVisible(hwnd) && kind == kToastChat && newKind != kToastChat) return false;
    title = newTitle;
    body = newBody;
    detail = newDetail;
    kind = newKind;
    action = std::move(newAction);
    shown = GetTickCount64();
    height = std::max(MeasureTextHeight(body, 400, 12, kToastBodyWidth) + kToastBodyTop + kToastBodyBottom,
                      kToastMinHeight);
    if (!hwnd) return false;
    Place();
    ShowWindow(hwnd, SW_SHOWNOACTIVATE);
    SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE);
    InvalidateRect(hwnd, nullptr, FALSE);
    return true;
}

void InfoToast::Place() {
    float offset = 0;
    if (owner && owner->popup && owner->popup->hwnd && IsWindowVisible(owner->popup->hwnd)) {
        RECT r{};
        GetWindowRect(owner->popup->hwnd, &r);
        offset = static_cast<float>(r.bottom - r.top) + kToastAbovePopupDip * owner->popup->scale;
    }
    PopupBase::Place(kToastWidth, height, offset);
}

void InfoToast::Draw() {
    if (!palette) return;
    const Palette& p = *palette;
    const float W = ui.width, H = ui.height;
    const bool drawing = !ui.layoutPass;

    if (drawing) {
        renderer.FillRect({0, 0, W, H}, p.solidFill);
        D2D1_COLOR_F edge = p.dark ? D2D1_COLOR_F{1, 1, 1, 0.2f} : D2D1_COLOR_F{0, 0, 0, 0.12156863f};
        renderer.StrokeRect({0, 0, W, H}, edge, 0, 1);
    }

    if (action) {
        Interaction body = ui.Interact(Ui::Id("toast.body"), {0, 0, W - 44, H}, true, false);
        if (body.hot && drawing) renderer.FillRect({0, 0, W, H}, p.subtleFillHover);
        if (body.clicked) {
            // The action may show another notice in this very toast.
            std::function<void()> run = action;
            ShowWindow(hwnd, SW_HIDE);
            run();
            return;
        }
    }

    const RectF icon{16, 18, 36, 36};
    if (kind == kToastChat) {
        if (drawing) {
            renderer.FillRect(icon, WithAlpha(p.accent, 0.16f), 8);
            renderer.DrawGlyph(0xE8BD, icon, p.accentText, 18);
        }
    } else if (owner) {
        DrawAppIcon(*owner, ui, detail, icon);
    }

    if (drawing) {
        if (kind != kToastChat) {
            // The badge says what the notice is: done, waiting for the
            // user, or a new version to download.
            D2D1_COLOR_F badge = p.success;
            wchar_t mark = 0xE73E;
            float size = 9.0f;
            if (kind == kToastAttention) {
                renderer.FillCircle(p.solidFill, 48, 50, 9);
                badge = p.caution;
                mark = 0xE823;
                size = 10.0f;
            } else if (kind == kToastUpdate) {
                renderer.FillCircle(p.solidFill, 48, 50, 9);
                badge = p.accent;
                mark = 0xE896;
            }
            renderer.FillCircle(badge, 48, 50, 8);
            D2D1_COLOR_F glyph = p.dark ? D2D1_COLOR_F{28 / 255.0f, 28 / 255.0f, 28 / 255.0f, 1} : D2D1_COLOR_F{1, 1, 1, 1};
            if (kind == kToastUpdate) glyph = p.textOnAccent;
            renderer.DrawGlyph(mark, {40, 42, 16, 16}, glyph, size);
        }
        renderer.DrawLabel(title, {68, 14, W - 112, 22}, p.textPrimary, Style(14, 600, 1, false));
        renderer.DrawLabel(body, {68, 40, W - 108, H - 48}, p.textSecondary, Style(12, 400, 0, true));
    }

    if (ui.IconButton(Ui::Id("toast.close"), {W - 38, 10, 28, 28}, 0xE711, Translate(L"Close"), true, nullptr, 11))
        ShowWindow(hwnd, SW_HIDE);
}
