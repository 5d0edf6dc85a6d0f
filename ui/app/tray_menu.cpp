// The notification-area icon: its four state icons drawn from the emblems,
// the icon and tooltip kept in step with the service, and its context menu
// with leaving the program, with or without protection.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/app/status.h"
#include "ui/app/config_requests.h"
#include "ui/dialogs/confirm.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

namespace {

constexpr UINT kCmdOpen = 1;
constexpr UINT kCmdProtection = 2;
constexpr UINT kCmdExit = 3;
constexpr UINT kCmdExitAndTurnOff = 4;

constexpr size_t kIconProtected = 0;
constexpr size_t kIconOff = 1;
constexpr size_t kIconNotConnected = 2;
constexpr size_t kIconAttention = 3;

// The emblems' x offset in their unit square, as the renderer builds them.
constexpr float kEmblemOffset = 0.032359987f;
// The alert emblem's height in units of the plain emblem's, and how far its
// alert element reaches above it.
constexpr float kAlertEmblemHeight = 1.1965799f;
constexpr float kAlertReach = 0.19658f;

struct Rgb {
    uint8_t r, g, b;
};
// By icon: on a light taskbar, on a dark one.
constexpr Rgb kLightColours[4] = {{10, 143, 232}, {237, 28, 36}, {107, 112, 121}, {237, 28, 36}};
constexpr Rgb kDarkColours[4] = {{63, 174, 245}, {255, 90, 95}, {166, 172, 179}, {255, 90, 95}};

bool TaskbarIsLight() {
    DWORD value = 0, size = sizeof(value);
    return RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                        L"SystemUsesLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS &&
           value != 0;
}

// The program stays: leaving now would keep the filters in force although
// the user asked to turn them off.
void NotTurnedOff(App& app, const std::wstring& reason) {
    app.ShowMain();
    app.ShowBanner(kBannerError, Translate(L"Could not turn off protection."), reason, false);
}

template <typename T>
void Release(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

// Whatever premultiplied pixels the target gave, as the straight alpha an
// icon's colour bitmap holds.
void ToStraightAlpha(std::vector<uint8_t>& pixels) {
    for (size_t i = 0; i + 3 < pixels.size(); i += 4) {
        const unsigned a = pixels[i + 3];
        if (a == 0 || a == 255) continue;
        for (size_t c = 0; c < 3; ++c) pixels[i + c] = static_cast<uint8_t>(std::min(255u, pixels[i + c] * 255u / a));
    }
}

// The "off" emblem is struck through from corner to corner, with a clear
// gap on either side of the bar: in the icon's one colour, at 16 pixels it
// would otherwise differ from the attention emblem only by a few pixels of
// its alert element. Works on straight-alpha BGRA rows of the icon's colour.
void StrikeThrough(std::vector<uint8_t>& pixels, int size, const Rgb& rgb) {
    const float unit = static_cast<float>(size) / 16.0f;
    const float halfBar = 0.9f * unit, gap = 1.0f * unit;
    const float x0 = 1.5f * unit, y0 = 1.5f * unit, x1 = size - 1.5f * unit, y1 = size - 1.5f * unit;
    const float dx = x1 - x0, dy = y1 - y0, length2 = dx * dx + dy * dy;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const float px = x + 0.5f, py = y + 0.5f;
            const float t = std::clamp(((px - x0) * dx + (py - y0) * dy) / length2, 0.0f, 1.0f);
            const float ex = px - (x0 + t * dx), ey = py - (y0 + t * dy);
            const float d = std::sqrt(ex * ex + ey * ey);
            const float bar = std::clamp(halfBar + 0.5f - d, 0.0f, 1.0f);
            const float kept = std::clamp(d - (halfBar + gap) + 0.5f, 0.0f, 1.0f);
            uint8_t* p = &pixels[(static_cast<size_t>(y) * size + x) * 4];
            const float alpha = bar + p[3] / 255.0f * kept * (1.0f - bar);
            p[3] = static_cast<uint8_t>(std::lround(alpha * 255.0f));
            if (p[3] == 0) {
                p[0] = p[1] = p[2] = 0;
            } else {
                p[0] = rgb.b;
                p[1] = rgb.g;
                p[2] = rgb.r;
            }
        }
}

// The emblem in the icon's colour on a transparent square, as BGRA rows
// with straight alpha; false when it cannot be drawn.
bool DrawEmblem(size_t index, int size, bool lightTaskbar, std::vector<uint8_t>& pixels) {
    if (!WicFactory || !D2DFactory) return false;
    ID2D1PathGeometry* geometry =
        index == kIconAttention ? BuildPathGeometry(LogoAlertMarkCommands, LogoAlertMarkCommandCount, kEmblemOffset)
                                : BuildPathGeometry(LogoMarkCommands, LogoMarkCommandCount, kEmblemOffset);
    IWICBitmap* bitmap = nullptr;
    ID2D1RenderTarget* target = nullptr;
    ID2D1SolidColorBrush* brush = nullptr;
    bool ok = false;
    const UINT side = static_cast<UINT>(size);
    if (geometry &&
        SUCCEEDED(WicFactory->CreateBitmap(side, side, GUID_WICPixelFormat32bppPBGRA, WICBitmapCacheOnLoad, &bitmap)) &&
        bitmap) {
        D2D1_RENDER_TARGET_PROPERTIES props = D2D1::RenderTargetProperties(
            D2D1_RENDER_TARGET_TYPE_DEFAULT,
            D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED), 96.f, 96.f);
        if (SUCCEEDED(D2DFactory->CreateWicBitmapRenderTarget(bitmap, &props, &target)) && target) {
            const Rgb& rgb = (lightTaskbar ? kLightColours : kDarkColours)[index];
            D2D1_COLOR_F colour{rgb.r / 255.0f, rgb.g / 255.0f, rgb.b / 255.0f, 1.0f};
            if (SUCCEEDED(target->CreateSolidColorBrush(&colour, nullptr, &brush)) && brush) {
                const float fsize = static_cast<float>(size);
                const float m = size < 24 ? 0.0f : 0.04f * fsize;
                const float a = fsize - 2 * m;
                const float s = a / kAlertEmblemHeight;
                target->BeginDraw();
                D2D1_COLOR_F clear{0, 0, 0, 0};
                target->Clear(&clear);
                D2D1_MATRIX_3X2_F placement =
                    D2D1::Matrix3x2F::Scale(s, s) * D2D1::Matrix3x2F::Translation((a - s) / 2 + m, kAlertReach * s + m);
                target->SetTransform(&placement);
                target->FillGeometry(geometry, brush, nullptr);
                ok = SUCCEEDED(target->EndDraw());
            }
        }
        if (ok) {
            const UINT stride = 4 * side;
            pixels.assign(static_cast<size_t>(stride) * side, 0);
            ok = SUCCEEDED(bitmap->CopyPixels(nullptr, stride, static_cast<UINT>(pixels.size()), pixels.data()));
            if (ok) ToStraightAlpha(pixels);
            if (ok && index == kIconOff) StrikeThrough(pixels, size, (lightTaskbar ? kLightColours : kDarkColours)[index]);
        }
    }
    Release(brush);
    Release(target);
    Release(bitmap);
    Release(geometry);
    return ok;
}

// An icon of the pixels: a 32-bit colour bitmap with its alpha and an
// empty mask, so the alpha alone shapes it.
HICON IconFromPixels(const std::vector<uint8_t>& pixels, int size) {
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof(header);
    header.bV5Width = size;
    header.bV5Height = -size;  // top-down
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
    if (screen) ReleaseDC(nullptr, screen);
    if (!colour || !bits) {
        if (colour) DeleteObject(colour);
        return nullptr;
    }
    std::memcpy(bits, pixels.data(), pixels.size());

    const size_t maskRow = static_cast<size_t>((size + 15) / 16) * 2;
    std::vector<uint8_t> zeros(maskRow * static_cast<size_t>(size), 0);
    HBITMAP mask = CreateBitmap(size, size, 1, 1, zeros.data());
    HICON icon = nullptr;
    if (mask) {
        ICONINFO info{};
        info.fIcon = TRUE;
        info.hbmMask = mask;
        info.hbmColor = colour;
        icon = CreateIconIndirect(&info);
        DeleteObject(mask);
    }
    DeleteObject(colour);
    return icon;
}

// Copies a text cut to `capacity - 1` UTF-16 units into a fixed field.
template <size_t N>
void CopyField(WCHAR (&field)[N], const std::wstring& text) {
    const std::wstring cut = Utf16Prefix(text, N - 1);
    const size_t n = std::min(cut.size(), N - 1);
    for (size_t i = 0; i < n; ++i) field[i] = static_cast<WCHAR>(cut[i]);
    field[n] = 0;
}

}  // namespace

void App::BuildTrayIcons() {
    UINT dpi = hwnd ? GetDpiForWindow(hwnd) : 0;
    const int size = GetSystemMetricsForDpi(SM_CXSMICON, dpi ? dpi : GetDpiForSystem());
    const bool light = TaskbarIsLight();
    std::vector<uint8_t> pixels;
    for (size_t i = 0; i < trayIcons.size(); ++i) {
        HICON icon = size > 0 && DrawEmblem(i, size, light, pixels) ? IconFromPixels(pixels, size) : nullptr;
        if (trayIcons[i]) DestroyIcon(trayIcons[i]);
        trayIcons[i] = icon;
    }
}

void App::UpdateTray() {
    std::wstring tip = L"Brackmoor \u2014 ";
    size_t index = kIconNotConnected;
    const StatusTold status = StatusOf(view);
    tip += status.title;
    if (status.standing == Standing::Protected || status.standing == Standing::Emergency) {
        index = kIconProtected;
    } else if (status.standing == Standing::ProtectionOff) {
        index = kIconOff;
    } else if (status.standing == Standing::ConfigUnreadable && view.statusKnown) {
        // The service runs and filters by what it could load; only the
        // status tells whether that protects.
        index = view.status.enabled ? kIconProtected : kIconOff;
    }
    tip += L"\n";
    if (notificationShowing) {
        tip += Translate(L"A notification is waiting for you.");
        tip += L"\n";
        index = kIconAttention;
    }
    tip += Translate(L"Closing this window does not stop protection.");

    if (!tray.window) return;
    HICON icon = trayIcons[index];
    if (tray.added && icon == tray.icon && tip == tray.tip) return;
    tray.icon = icon;
    tray.tip = tip;
    if (!tray.added) {
        tray.Add(tray.window, icon, tip);
        return;
    }
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof(d);
    d.hWnd = tray.window;
    d.uID = 1;
    d.uFlags = NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    d.hIcon = icon;
    CopyField(d.szTip, tip);
    Shell_NotifyIconW(NIM_MODIFY, &d);
}

void App::ShowTrayMenu() {
    const bool on = view.haveConfig && view.config.enabled;
    const bool canChange = CanChange();
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    AppendMenuW(menu, MF_STRING, kCmdOpen, Translate(L"Open Brackmoor"));
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING | (canChange ? 0 : MF_GRAYED), kCmdProtection,
                on ? Translate(L"Turn off protection\u2026") : Translate(L"Turn on protection"));
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kCmdExit, Translate(L"Exit (protection keeps running)"));
    AppendMenuW(menu, MF_STRING | (on && !canChange ? MF_GRAYED : 0), kCmdExitAndTurnOff,
                Translate(L"Exit and turn off protection\u2026"));
    SetMenuDefaultItem(menu, kCmdOpen, FALSE);

    POINT at{0, 0};
    GetCursorPos(&at);
    // The menu closes at a click elsewhere only while its owner is in front.
    SetForegroundWindow(hwnd);
    const UINT chosen = static_cast<UINT>(
        TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, hwnd, nullptr));
    DestroyMenu(menu);
    PostMessageW(hwnd, WM_NULL, 0, 0);

    switch (chosen) {
    case kCmdOpen:
        ShowMain();
        break;
    case kCmdProtection:
        // The state may have changed while the menu was open.
        if (view.haveConfig && view.config.enabled) {
            ShowMain();
            SetPage(kPageOverview);
            SetProtection(false);
        } else {
            SetProtection(true);
        }
        break;
    case kCmdExit:
        Quit();
        break;
    case kCmdExitAndTurnOff:
        ExitAndTurnOff();
        break;
    default:
        break;
    }
}

void App::ExitAndTurnOff() {
    if (!view.haveConfig) {
        // Whether protection is on is not known: quitting now could leave
        // the filters in force without a word. The configuration first.
        if (view.connState != kConnConnected) {
            NotTurnedOff(*this, Translate(L"The Brackmoor service is not available."));
            return;
        }
        FetchConfig([this](bool ok, const std::wstring& error) {
            if (!ok) {
                NotTurnedOff(*this, error);
                return;
            }
            if (view.haveConfig) ExitAndTurnOff();
        });
        return;
    }
    if (!view.config.enabled) {
        Quit();
        return;
    }
    if (!CanChange()) {
        // The menu offered it, but the connection went while it was open.
        if (view.connState != kConnConnected)
            NotTurnedOff(*this, Translate(L"The Brackmoor service is not available."));
        return;
    }
    ShowMain();
    SetPage(kPageOverview);
    ConfirmSpec spec;
    spec.title = Translate(L"Turn off protection and exit?");
    spec.text = Translate(
        L"Brackmoor will stop filtering and close: every application \u2014 including unknown and blocked ones \u2014 "
        L"can freely connect to the internet and accept incoming connections, without any notification.\n\n"
        L"Protection stays off, even after a restart, until you turn it back on in Brackmoor.");
    spec.confirmText = Translate(L"Turn off and exit");
    spec.danger = true;
    spec.confirmDelay = 1500;
    spec.onConfirm = [this] {
        Config next = view.config;
        next.enabled = false;
        ApplyConfig(next, std::wstring(), [this](bool applied) {
            // Refused or failed: the program stays, and the banner says why.
            if (applied) Quit();
        });
    };
    OpenDialog(MakeConfirmDialog(*this, std::move(spec)));
}

