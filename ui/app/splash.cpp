// The splash with its protection probe, and the update-progress window with
// its mode, its closing from another program and its copy of the program.
#include "ui/app/splash.h"

#include <thread>
#include <vector>

#include "shared/paths.h"
#include "shared/text.h"
#include "ui/app/admin_folder.h"
#include "ui/app/backend.h"
#include "ui/foundation/lang.h"

namespace {

constexpr const wchar_t* kSplashClass = L"Brackmoor.Splash";
constexpr const wchar_t* kProgressClass = L"Brackmoor.UpdateProgress";
constexpr const wchar_t* kTitle = L"Brackmoor";
constexpr const wchar_t* kCopyName = L"Brackmoor-update-progress.exe";
constexpr DWORD kProbeTimeoutMs = 1000;
constexpr size_t kVersionShown = 20;
constexpr float kSplashWidth = 340, kSplashHeight = 250;
constexpr float kProgressWidth = 460, kProgressHeight = 300;

// Fixed by design rather than taken from the palette: the splash is the
// product's picture, the same whatever the accent colour.
const D2D1_COLOR_F kDarkBackground{32 / 255.0f, 32 / 255.0f, 32 / 255.0f, 1};
const D2D1_COLOR_F kLightBackground{1, 1, 1, 1};
const D2D1_COLOR_F kDarkWordmark{1, 1, 1, 1};
const D2D1_COLOR_F kLightWordmark{35 / 255.0f, 31 / 255.0f, 32 / 255.0f, 1};

int Truncated(float v) { return static_cast<int>(v); }

TextStyle Centred(float size, uint32_t weight, uint32_t valign, bool wrap) {
    TextStyle s;
    s.size = size;
    s.weight = weight;
    s.halign = 1;
    s.valign = valign;
    s.wrap = wrap;
    return s;
}

void SetRendererScale(Renderer& renderer, HWND window, float scale) {
    renderer.hwnd = window;
    renderer.scale = scale;
    if (renderer.target) renderer.target->SetDpi(96.0f * scale, 96.0f * scale);
}

// Centres the window on the work area of the monitor under the cursor, at
// that monitor's DPI; the scale it was sized for.
float PlaceUnderCursor(HWND window, float width, float height) {
    POINT cursor{0, 0};
    GetCursorPos(&cursor);
    HMONITOR monitor = MonitorFromPoint(cursor, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (!GetMonitorInfoW(monitor, &info)) return 1.0f;
    const RECT& work = info.rcWork;
    // At the corner first, so that the window takes that monitor's DPI.
    SetWindowPos(window, nullptr, work.left, work.top, 1, 1, SWP_NOZORDER | SWP_NOACTIVATE);
    const UINT dpi = GetDpiForWindow(window);
    const float scale = dpi ? static_cast<float>(dpi) / 96.0f : 1.0f;
    const int w = Truncated(width * scale), h = Truncated(height * scale);
    SetWindowPos(window, nullptr, work.left + (work.right - work.left - w) / 2,
                 work.top + (work.bottom - work.top - h) / 2, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
    return scale;
}

void RoundCorners(HWND window) {
    DWORD corners = DWMWCP_ROUND;
    DwmSetWindowAttribute(window, DWMWA_WINDOW_CORNER_PREFERENCE, &corners, sizeof(corners));
}

void RegisterClassOnce(HINSTANCE instance, const wchar_t* name, WNDPROC proc) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_DROPSHADOW;
    wc.lpfnWndProc = proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = name;
    RegisterClassExW(&wc);
}

template <typename State>
State* StateOf(HWND window) {
    return reinterpret_cast<State*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

template <typename State>
void TakeState(HWND window, LPARAM lParam) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
}

void PaintSplash(HWND window, SplashState& s) {
    PAINTSTRUCT ps;
    BeginPaint(window, &ps);
    Renderer& r = s.renderer;
    if (r.BeginDraw()) {
        const Palette& p = s.palette;
        r.FillRect({0, 0, kSplashWidth, kSplashHeight}, p.dark ? kDarkBackground : kLightBackground);
        if (s.protectedShown)
            r.DrawLabel(Translate(L"You are protected by:"), {0, 16, kSplashWidth, 20}, p.textSecondary,
                        Centred(13, 400, 1, false));
        r.DrawLogoMark({118, 42, 104, 104}, p.brand);
        r.DrawWordmark({79.321724f, 162, 181.35655f, 30}, p.dark ? kDarkWordmark : kLightWordmark);
        r.DrawLabel(L"1.2.2 (48)  \u00B7  \u00A9 KORVELLAN s. r. o.", {0, 220, kSplashWidth, 18}, p.textTertiary,
                    Centred(11, 400, 1, false));
        r.EndDraw();
    }
    EndPaint(window, &ps);
}

void PaintProgress(HWND window, UpdateProgressState& s) {
    PAINTSTRUCT ps;
    BeginPaint(window, &ps);
    Renderer& r = s.renderer;
    if (r.BeginDraw()) {
        const Palette& p = s.palette;
        r.FillRect({0, 0, kProgressWidth, kProgressHeight}, p.dark ? kDarkBackground : kLightBackground);
        r.DrawLogoMark({194, 24, 72, 72}, p.brand);
        r.DrawLabel(TranslateFormat(L"Updating Brackmoor to version %s\u2026", s.version.c_str()), {24, 108, 412, 26},
                    p.textPrimary, Centred(17, 600, 1, false));
        r.DrawLabel(Translate(L"No need to worry: Brackmoor protects you even while it updates itself. Its filters "
                              L"stay on in Windows, so nothing you have not allowed gets out."),
                    {36, 144, 388, 70}, p.textSecondary, Centred(13, 400, 0, true));
        r.DrawLabel(Translate(L"The Brackmoor window opens again in a moment."), {24, 226, 412, 20}, p.textTertiary,
                    Centred(12, 400, 0, true));
        for (int i = 0; i < 3; ++i)
            r.FillRect({208.0f + 18.0f * static_cast<float>(i), 266, 8, 8},
                       i < s.step ? p.accent : WithAlpha(p.accent, 0.25f), 4);
        r.EndDraw();
    }
    EndPaint(window, &ps);
}

bool ThemeIsDark() {
    wchar_t theme[16] = {};
    DWORD size = sizeof(theme);
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Brackmoor", L"Theme", RRF_RT_REG_SZ, nullptr, theme, &size) ==
        ERROR_SUCCESS) {
        if (EqualsNoCase(theme, L"dark")) return true;
        if (EqualsNoCase(theme, L"light")) return false;
    }
    return SystemPrefersDark();
}

bool splashShown = true;

}  // namespace

void SetSplashShownForTesting(bool shown) { splashShown = shown; }

UINT SplashProtectedMessage() {
    static const UINT message = RegisterWindowMessageW(L"Brackmoor.SplashProtected");
    return message;
}

void ShowSplash(HINSTANCE instance, const Palette& palette) {
    if (!splashShown) return;
    // Registered before any probe can post it.
    const UINT protectedMessage = SplashProtectedMessage();
    (void)protectedMessage;
    RegisterClassOnce(instance, kSplashClass, &SplashWndProc);
    auto* state = new SplashState();
    state->palette = palette;
    HWND window = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST, kSplashClass, kTitle, WS_POPUP,
                                  0, 0, 1, 1, nullptr, nullptr, instance, state);
    if (!window) {
        DeleteSplashState(state);
        return;
    }
    const float scale = PlaceUnderCursor(window, kSplashWidth, kSplashHeight);
    RoundCorners(window);
    SetRendererScale(state->renderer, window, scale);
    ShowWindow(window, SW_SHOWNOACTIVATE);
    UpdateWindow(window);
    SetTimer(window, kSplashCloseTimer, kSplashCloseMs, nullptr);
    std::thread(SplashStatusProbe, new HWND(window)).detach();
}

void SplashStatusProbe(HWND* window) {
    Json request = Json::MakeObject();
    request["cmd"] = Json("status");
    Json reply;
    std::wstring error;
    if (CallService(request, reply, error, kProbeTimeoutMs)) {
        const Json& ok = reply.Get("ok");
        const Json& enabled = reply.Get("enabled");
        const Json& lastError = reply.Get("last_error");
        const bool noError = lastError.kind != Json::String || lastError.stringValue.empty();
        if (ok.kind == Json::Bool && ok.AsBool() && enabled.kind == Json::Bool && enabled.AsBool() && noError)
            PostMessageW(*window, SplashProtectedMessage(), 0, 0);  // the window may be gone: harmless
    }
    delete window;
}

LRESULT CALLBACK SplashWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message >= 0xC000 && message == SplashProtectedMessage()) {
        if (auto* state = StateOf<SplashState>(window)) {
            state->protectedShown = true;
            InvalidateRect(window, nullptr, FALSE);
        }
        return 0;
    }
    switch (message) {
    case WM_NCCREATE:
        TakeState<SplashState>(window, lParam);
        break;
    case WM_PAINT:
        if (auto* state = StateOf<SplashState>(window)) {
            PaintSplash(window, *state);
            return 0;
        }
        break;
    case WM_MOUSEACTIVATE:
        return MA_NOACTIVATE;
    case WM_TIMER:
    case WM_LBUTTONDOWN:
        DestroyWindow(window);
        return 0;
    case WM_NCDESTROY:
        DeleteSplashState(StateOf<SplashState>(window));
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        break;
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

void DeleteSplashState(SplashState* state) {
    if (!state) return;
    state->renderer.Discard();
    delete state;
}

int RunUpdateProgress(HINSTANCE instance, const std::wstring& version) {
    const bool dark = ThemeIsDark();
    RegisterClassOnce(instance, kProgressClass, &UpdateProgressWndProc);
    auto* state = new UpdateProgressState();
    state->palette = BuildPalette(dark);
    state->version = Utf16Prefix(version, kVersionShown);
    HWND window = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST, kProgressClass, kTitle,
                                  WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, instance, state);
    if (!window) {
        DeleteUpdateProgressState(state);
        return 1;
    }
    // The new program, elevated or not, may close it.
    ChangeWindowMessageFilterEx(window, WM_CLOSE, MSGFLT_ALLOW, nullptr);
    const float scale = PlaceUnderCursor(window, kProgressWidth, kProgressHeight);
    RoundCorners(window);
    SetRendererScale(state->renderer, window, scale);
    ShowWindow(window, SW_SHOWNOACTIVATE);
    UpdateWindow(window);
    SetTimer(window, kProgressAnimTimer, kProgressAnimMs, nullptr);
    SetTimer(window, kProgressGiveUpTimer, kProgressGiveUpMs, nullptr);
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}

LRESULT CALLBACK UpdateProgressWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_NCCREATE:
        TakeState<UpdateProgressState>(window, lParam);
        break;
    case WM_MOUSEACTIVATE:
        return MA_NOACTIVATE;
    case WM_PAINT:
        if (auto* state = StateOf<UpdateProgressState>(window)) {
            PaintProgress(window, *state);
            return 0;
        }
        break;
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        break;
    case WM_TIMER:
        if (wParam == kProgressGiveUpTimer) {
            DestroyWindow(window);
            return 0;
        }
        if (auto* state = StateOf<UpdateProgressState>(window)) {
            state->step = (state->step + 1) % 4;
            InvalidateRect(window, nullptr, FALSE);
        }
        return 0;
    case WM_NCDESTROY:
        DeleteUpdateProgressState(StateOf<UpdateProgressState>(window));
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        break;
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

void DeleteUpdateProgressState(UpdateProgressState* state) {
    if (!state) return;
    state->renderer.Discard();
    delete state;
}

void CloseUpdateProgressWindows() {
    // All found before any is closed: a window that closes meanwhile can no
    // longer name the place where the search goes on.
    std::vector<HWND> found;
    for (HWND w = FindWindowW(kProgressClass, nullptr); w; w = FindWindowExW(nullptr, w, kProgressClass, nullptr))
        found.push_back(w);
    for (HWND w : found) PostMessageW(w, WM_CLOSE, 0, 0);
}

std::wstring UpdateProgressFolder() { return DataDir() + L"\\update-progress"; }

std::wstring UpdateProgressCopyPath() { return UpdateProgressFolder() + L"\\" + kCopyName; }

bool PlaceUpdateProgressCopy(std::wstring& path, std::wstring& error) {
    path.clear();
    const std::wstring folder = UpdateProgressFolder();
    if (!MakeAdminOnlyFolder(folder, error)) return false;
    const std::wstring target = folder + L"\\" + kCopyName;
    if (!CopyFileW(ProgramPath().c_str(), target.c_str(), FALSE)) {
        error = ErrorText(GetLastError());
        return false;
    }
    path = target;
    return true;
}

void DeleteUpdateProgressCopy() { DeleteFileW(UpdateProgressCopyPath().c_str()); }
