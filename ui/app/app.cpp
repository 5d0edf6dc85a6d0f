// App's construction, initialisation, theme, window procedure, showing,
// quitting and destruction, and the chat module's stream.
#include "ui/app/app.h"

#include <algorithm>
#include <cmath>

#include "shared/text.h"
#include "ui/app/chat_backend.h"
#include "ui/app/logon_task.h"
#include "ui/app/popups.h"
#include "ui/app/splash.h"
#include "ui/app/status.h"
#include "ui/foundation/lang.h"

namespace {

constexpr const wchar_t* kMainClass = L"Brackmoor.Main";
constexpr const wchar_t* kMainTitle = L"Brackmoor 1.2.2";
// Any process that registers this same text gets the same message number for the session, so
// another program can ask the window to come forward without sharing a constant.
constexpr const wchar_t* kShowMainMessage = L"Brackmoor.ShowMain";
// Sizes of the client area at scale 1; Init and WM_GETMINMAXINFO multiply them by the scale. At
// 144 DPI and 100 percent zoom, 1180 x 760 becomes 1770 x 1140 pixels, before the frame is added.
constexpr float kClientWidth = 1180, kClientHeight = 760;
constexpr float kMinClientWidth = 900, kMinClientHeight = 600;
// A chat message's text in its toast: longer ones are cut to the first part
// and an ellipsis of three dots.
constexpr size_t kChatToastText = 160;
// The cut part and the three dots together fill the limit: 157 + 3 = 160. A text of exactly 160 is
// shown whole, one of 161 ends up 160 long; change both constants together.
constexpr size_t kChatToastCut = 157;

// A library's export as the function type it has.
template <typename Function>
Function ExportAs(FARPROC proc) {
    // The step through void (*)() keeps compilers from warning about a cast between unlike
    // function types. A null export stays null, so callers can test the result before calling it.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(proc));
}

bool ReadDword(const wchar_t* name, DWORD& value) {
    DWORD size = sizeof(value);
    // A value of another registry type fails here instead of being misread. Callers reuse one
    // variable for several settings, so they may look at it only after true.
    return RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size) ==
           ERROR_SUCCESS;
}

// The Windows build, asked once per process (0 when unknown).
DWORD WindowsBuildNumber() {
    // RtlGetVersion reports the real build, while the documented GetVersionEx answers by the
    // program's manifest. A failure gives 0, which is below every build ApplyTheme compares with,
    // so the newer features stay off.
    static const DWORD build = [] {
        using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        auto get = ntdll ? ExportAs<RtlGetVersionFn>(GetProcAddress(ntdll, "RtlGetVersion")) : nullptr;
        RTL_OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof(info);
        return get && get(&info) >= 0 ? info.dwBuildNumber : 0;
    }();
    return build;
}

// Lets the process's menus follow the dark mode: uxtheme.dll's exports 135
// (the preferred app mode, 1 = allow dark) and 136 (flush the menu themes).
void AllowDarkMenus() {
    // The flag limits the search to the system directory, so a file of the same name beside the
    // program is not loaded.
    HMODULE uxtheme = LoadLibraryExW(L"uxtheme.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!uxtheme) return;
    using PreferredAppModeFn = INT_PTR(WINAPI*)(INT_PTR);
    using FlushMenuThemesFn = INT_PTR(WINAPI*)();
    // Both exports are found by number; where one is missing the pointer is null and that step is
    // skipped. The mode is set before the flush, so that the menus are themed again under the new
    // mode.
    if (auto mode = ExportAs<PreferredAppModeFn>(GetProcAddress(uxtheme, MAKEINTRESOURCEA(135)))) mode(1);
    if (auto flush = ExportAs<FlushMenuThemesFn>(GetProcAddress(uxtheme, MAKEINTRESOURCEA(136)))) flush();
}

UINT ShowMainMessage() {
    // A failed registration gives 0. WindowMessage compares only numbers from 0xC000 on with it,
    // so 0 cannot make WM_NULL look like a request to show the window.
    static const UINT message = RegisterWindowMessageW(kShowMainMessage);
    return message;
}

int Truncated(float v) { return static_cast<int>(v); }

// The height of the band above a maximised window's client area that the
// frame leaves when the backdrop reaches into it.
int TopBand(HWND window) {
    UINT dpi = GetDpiForWindow(window);
    // Both metrics are taken at the window's own DPI, so the band stays right on a monitor with
    // another scaling. With the usual metrics at 96 DPI it is 4 + 4 = 8 pixels.
    return GetSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi) + GetSystemMetricsForDpi(SM_CYSIZEFRAME, dpi);
}

}  // namespace

// Defined here and not in the header, where NotifyPopup and InfoToast are only declared: the
// unique_ptr members need the complete types that popups.h brings in.
App::App() = default;

App::~App() {
    // The hook holds this App's pointer, so it goes before the parts it would reach. The clients
    // are stopped next, while the window they were started with may still exist.
    SignedPathHook = nullptr;
    service.Stop();
    chatClient.Stop();
    if (tray.added) {
        NOTIFYICONDATAW d{};
        d.cbSize = sizeof(d);
        d.hWnd = tray.window;
        d.uID = 1;
        Shell_NotifyIconW(NIM_DELETE, &d);
        tray.added = false;
    }
    for (HICON& icon : trayIcons) {
        if (icon) DestroyIcon(icon);
        icon = nullptr;
    }
    // A window still open here (Init stopped after making it, or the loop
    // never ran) must not call into the App any more.
    if (hwnd && IsWindow(hwnd)) {
        // Destroying a window discards its queued messages but not the heap objects their
        // parameters point to, so those are freed first.
        DropQueuedRecords();
        // With the pointer cleared, WndProc passes WM_DESTROY and what follows to DefWindowProcW.
        // The WM_DESTROY case below therefore does not run on this path, and no quit message is
        // posted.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        DestroyWindow(hwnd);
    }
    // Freed after the window, whose class uses these two icons while it is open.
    if (bigIcon) DestroyIcon(bigIcon);
    if (smallIcon) DestroyIcon(smallIcon);
}

// The order matters: the stored zoom is read before the scale is computed, the window exists
// before the theme, the tray icon and the clients that need its handle, and the theme is applied
// before the splash takes its palette.
bool App::Init(HINSTANCE inst, const Options& opts) {
    instance = inst;
    options = opts;

    wchar_t theme[16] = {};
    DWORD size = sizeof(theme);
    // The buffer holds 15 characters and the terminator. A longer text or a value of another type
    // fails the call, which leaves mode 0, following Windows.
    if (RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, L"Theme", RRF_RT_REG_SZ, nullptr, theme, &size) ==
        ERROR_SUCCESS) {
        std::wstring t = theme;
        themeMode = EqualsNoCase(t, L"light") ? 1 : EqualsNoCase(t, L"dark") ? 2 : 0;
    }
    DWORD value = 0;
    // A stored 200 becomes 125 and a stored 50 becomes 80; without the value the default of 100
    // stays.
    if (ReadDword(L"UiZoom", value)) uiZoom = std::clamp<DWORD>(value, 80, 125);
    if (ReadDword(L"NotifySound", value)) notifySound = value != 0;

    AllowDarkMenus();

    // The program icon; a build without it shows the system's default.
    bigIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(101), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                            GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
    smallIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(101), IMAGE_ICON,
                                              GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                              LR_DEFAULTCOLOR));

    // No background brush is set, so Windows erases nothing before the renderer draws, which would
    // flicker.
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = &App::WndProc;
    wc.hInstance = instance;
    wc.hIcon = bigIcon;
    wc.hIconSm = smallIcon;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kMainClass;
    RegisterClassExW(&wc);
    // WM_NCCREATE arrives inside this call and sets hwnd from the last argument, so hwnd is valid
    // once it returns. The window is made hidden, and 1200 x 800 is provisional: the real size
    // needs the DPI of the monitor it landed on.
    HWND window = CreateWindowExW(0, kMainClass, kMainTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 1200,
                                  800, nullptr, nullptr, instance, this);
    if (!window) return false;

    UINT dpi = GetDpiForWindow(hwnd);
    // DPI and zoom multiply: 144 DPI at 110 percent gives 1.5 * 1.1 = 1.65. The same product is
    // formed again in WM_DPICHANGED and must stay alike.
    SetScale((dpi ? dpi / 96.0f : 1.0f) * static_cast<float>(uiZoom) / 100.0f);
    renderer.transparent = false;

    RECT rect{0, 0, Truncated(kClientWidth * scale), Truncated(kClientHeight * scale)};
    AdjustWindowRectExForDpi(&rect, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi ? dpi : GetDpiForSystem());
    int width = rect.right - rect.left, height = rect.bottom - rect.top;
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    if (GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
        const RECT& work = monitor.rcWork;
        // The window is cut to the work area and then centred in it. In a work area of 1920 x 1040
        // at 0, 0, a window of 1200 x 800 goes to 360, 120.
        width = std::min<int>(width, work.right - work.left);
        height = std::min<int>(height, work.bottom - work.top);
        SetWindowPos(hwnd, nullptr, work.left + (work.right - work.left - width) / 2,
                     work.top + (work.bottom - work.top - height) / 2, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    }

    // This also sets the palette pointer, from which point WindowMessage lets Surface handle
    // messages.
    ApplyTheme();

    if (options.updated) {
        CloseUpdateProgressWindows();
    } else {
        ShowSplash(instance, themePalette);
        // The copy of the last update has ended by now.
        DeleteUpdateProgressCopy();
    }

    // The elevated window takes these two from the taskbar and from the
    // programs of the session, which run at a lower integrity level.
    taskbarCreatedMessage = RegisterWindowMessageW(L"TaskbarCreated");
    UINT showMain = RegisterWindowMessageW(kShowMainMessage);
    if (taskbarCreatedMessage) ChangeWindowMessageFilterEx(hwnd, taskbarCreatedMessage, MSGFLT_ALLOW, nullptr);
    if (showMain) ChangeWindowMessageFilterEx(hwnd, showMain, MSGFLT_ALLOW, nullptr);

    BuildTrayIcons();
    // Index 2 is the icon for not connected, which holds until the service is heard from.
    tray.Add(hwnd, trayIcons[2], L"Brackmoor");

    popup = std::make_unique<NotifyPopup>();
    popup->Create(*this, L"Brackmoor.Popup");
    toast = std::make_unique<InfoToast>();
    toast->Create(*this, L"Brackmoor.Toast");

    // The id given to each client comes back in its stream records; TakeStreamRecords uses it to
    // choose between the chat and the service handler.
    service.Start(hwnd, std::make_unique<PipeBackend>(), kServiceStreamId);
    chatClient.Start(hwnd, std::make_unique<ChatBackend>(), kChatStreamId);

    // Display names trust a file's version information only once the
    // service vouched for its signature.
    SignedPathHook = [this](const std::wstring& spec) {
        // The first question about a path may only start the look-up. Until its reply is in, done
        // is false and the file counts as unsigned.
        const PubInfo& info = PublisherOf(spec);
        return info.done && info.signed_;
    };

    SetTimer(hwnd, kTickTimer, 1000, nullptr);
    StartAutostartQuery(hwnd);

    if (ReadDword(L"CloseHintShown", value)) closeHintShown = value != 0;

    // Started for the tray, the window stays hidden but exists, so timers, replies and tray clicks
    // already reach it.
    if (options.tray) return true;
    ShowWindow(hwnd, SW_SHOW);
    UpdateWindow(hwnd);
    return true;
}

void App::ApplyTheme() {
    bool dark = themeMode == 1 ? false : themeMode == 2 ? true : SystemPrefersDark();
    themePalette = BuildPalette(dark);
    BOOL darkFrame = dark ? TRUE : FALSE;
    DwmSetWindowAttribute(hwnd, DWMWA_USE_IMMERSIVE_DARK_MODE, &darkFrame, sizeof(darkFrame));

    // Decided anew on each call and true only when Windows accepts the attribute; WM_NCCALCSIZE
    // and the non-client painting depend on it. Build 22621 is the first to support this backdrop
    // attribute.
    backdrop = false;
    if (WindowsBuildNumber() >= 22621) {
        DWORD type = DWMSBT_MAINWINDOW;
        if (SUCCEEDED(DwmSetWindowAttribute(hwnd, DWMWA_SYSTEMBACKDROP_TYPE, &type, sizeof(type)))) {
            // Margins of -1 extend the frame over the whole client area, so the backdrop can show
            // behind everything drawn there.
            MARGINS glass{-1, -1, -1, -1};
            DwmExtendFrameIntoClientArea(hwnd, &glass);
            backdrop = true;
        }
    }
    // BuildPalette has just replaced the whole palette, so the flag must be stored in it again
    // each time.
    themePalette.backdrop = backdrop;
    if (backdrop != renderer.transparent) {
        // The render target's alpha mode follows: it is made again.
        renderer.transparent = backdrop;
        renderer.Discard();
    }
    palette = &themePalette;

    Surface* sides[] = {popup.get(), toast.get()};
    for (Surface* side : sides) {
        // Init applies the theme before the pop-up and the toast are made, so both are null on the
        // first call.
        if (!side || !side->hwnd) continue;
        side->palette = &themePalette;
        DwmSetWindowAttribute(side->hwnd, DWMWA_USE_IMMERSIVE_DARK_MODE, &darkFrame, sizeof(darkFrame));
        InvalidateRect(side->hwnd, nullptr, FALSE);
    }
    if (!hwnd) return;
    Repaint();
    // Nothing moves or changes size; SWP_FRAMECHANGED makes Windows send WM_NCCALCSIZE again, so
    // that the client area follows a changed backdrop.
    SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                 SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

LRESULT CALLBACK App::WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    App* app = nullptr;
    if (message == WM_NCCREATE) {
        // The pointer Init passed to CreateWindowExW. It is stored in the window for later
        // messages, and hwnd is set here because messages arrive before that call returns.
        app = static_cast<App*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(app));
        app->hwnd = window;
        app->renderer.hwnd = window;
    } else {
        app = reinterpret_cast<App*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    }
    // Windows sends WM_GETMINMAXINFO before WM_NCCREATE, when no pointer is stored yet; the
    // destructor brings about the same state on purpose.
    if (!app) return DefWindowProcW(window, message, wParam, lParam);
    return app->WindowMessage(message, wParam, lParam);
}

LRESULT App::WindowMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    // Registered messages are numbered from 0xC000 on.
    if (message >= 0xC000 && message == ShowMainMessage()) {
        ShowWindow(hwnd, IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
        SetForegroundWindow(hwnd);
        return 0;
    }
    if (taskbarCreatedMessage && message == taskbarCreatedMessage) {
        // The new taskbar has lost the icon.
        tray.added = false;
        // The tray object still knows its window, icon and tip, so the same icon can be added
        // again; UpdateTray then brings it to the current state.
        if (tray.window) tray.Add(tray.window, tray.icon, tray.tip);
        UpdateTray();
        return 0;
    }
    if (palette) {
        LRESULT result = 0;
        // What Surface handles ends here and does not reach the switch below. Before the first
        // ApplyTheme there is no palette to draw with, so it is passed over.
        if (Surface::HandleMessage(message, wParam, lParam, result)) return result;
    }
    switch (message) {
    case WM_GETMINMAXINFO: {
        UINT dpi = GetDpiForWindow(hwnd);
        RECT r{0, 0, Truncated(kMinClientWidth * scale), Truncated(kMinClientHeight * scale)};
        AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
        auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
        info->ptMinTrackSize.x = r.right - r.left;
        info->ptMinTrackSize.y = r.bottom - r.top;
        // Never larger than the screen it is on: at a large zoom on a small
        // screen Windows would keep the window beyond the work area.
        MONITORINFO monitor{};
        monitor.cbSize = sizeof(monitor);
        if (GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
            const RECT& work = monitor.rcWork;
            info->ptMinTrackSize.x = std::min<LONG>(info->ptMinTrackSize.x, work.right - work.left);
            info->ptMinTrackSize.y = std::min<LONG>(info->ptMinTrackSize.y, work.bottom - work.top);
        }
        return 0;
    }
    case WM_NCCALCSIZE:
        // lParam points to NCCALCSIZE_PARAMS only when wParam is true, otherwise to a plain RECT.
        // The default calculation runs first and then the client's top is moved down by the band,
        // which the painting below must match.
        if (wParam && backdrop && IsZoomed(hwnd)) {
            LRESULT result = DefWindowProcW(hwnd, message, wParam, lParam);
            reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam)->rgrc[0].top += TopBand(hwnd);
            return result;
        }
        return DefWindowProcW(hwnd, message, wParam, lParam);
    case WM_NCPAINT:
    case WM_NCACTIVATE:
        if (backdrop && IsZoomed(hwnd)) {
            LRESULT result = DefWindowProcW(hwnd, message, wParam, lParam);
            RECT windowRect;
            GetWindowRect(hwnd, &windowRect);
            POINT clientTop{0, 0};
            ClientToScreen(hwnd, &clientTop);
            // A window DC counts from the window's corner, not the screen's. With the window's top
            // at -8 and the client's at 31, bottom is 39 and a band of 8 covers 31 to 39.
            int bottom = clientTop.y - windowRect.top;
            RECT band{0, bottom - TopBand(hwnd), windowRect.right - windowRect.left, bottom};
            if (HDC dc = GetWindowDC(hwnd)) {
                // GDI's black leaves the alpha at 0, which the desktop compositor shows as the
                // backdrop inside an extended frame. It comes after the default painting, which
                // would cover it.
                FillRect(dc, &band, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
                ReleaseDC(hwnd, dc);
            }
            return result;
        }
        return DefWindowProcW(hwnd, message, wParam, lParam);
    case WM_SETTINGCHANGE:
        // lParam may be null, and many other settings use this message too; this name is sent when
        // the light or dark mode or the colours change.
        if (lParam && std::wstring(reinterpret_cast<const wchar_t*>(lParam)) == L"ImmersiveColorSet") {
            ApplyTheme();
            BuildTrayIcons();
            UpdateTray();
        }
        return 0;
    case WM_DWMCOLORIZATIONCOLORCHANGED:
        ApplyTheme();
        return 0;
    case WM_ENDSESSION:
        // wParam is false when the end of the session was called off. When it is true the process
        // may be ended soon after this returns, so the tray icon is taken away now.
        if (wParam) {
            ending = true;
            tray.Remove();
        }
        return 0;
    case WM_CLOSE:
        // Closing only hides the window unless the session is ending; Quit does not come this way
        // but destroys the window directly.
        if (ending) return DefWindowProcW(hwnd, message, wParam, lParam);
        ShowWindow(hwnd, SW_HIDE);
        if (!closeHintShown) {
            // Set in memory first, so the hint comes at most once in a run even if the registry
            // cannot be written.
            closeHintShown = true;
            DWORD one = 1;
            RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKey, L"CloseHintShown", REG_DWORD, &one, sizeof(one));
            tray.Balloon(Translate(L"Brackmoor keeps protecting your PC"),
                         Translate(L"The window was closed, but the firewall keeps running. Open Brackmoor from this "
                                   L"icon."));
        }
        return 0;
    case WM_DESTROY:
        KillTimer(hwnd, kTickTimer);
        KillTimer(hwnd, kStreamTimer);
        KillTimer(hwnd, kBurstEndTimer);
        tray.Remove();
        DropQueuedRecords();
        PostQuitMessage(0);
        return 0;
    case WM_ACTIVATE:
        Repaint();
        return DefWindowProcW(hwnd, message, wParam, lParam);
    case WM_TIMER:
        if (wParam == kTickTimer) {
            OnTick();
        } else if (wParam == kBurstEndTimer) {
            // A window timer repeats until it is killed; this and the stream timer are used as
            // single shots.
            KillTimer(hwnd, kBurstEndTimer);
            Surface::PaceFrames(false);
            Repaint();
        } else if (wParam == kStreamTimer) {
            KillTimer(hwnd, kStreamTimer);
            std::vector<std::shared_ptr<StreamInbox>> owed;
            // Taken out of the member first: TakeStreamRecords may put the same inbox back into
            // owedInboxes_ and start the timer again, which would upset a loop over the member
            // itself.
            owed.swap(owedInboxes_);
            for (const std::shared_ptr<StreamInbox>& inbox : owed) TakeStreamRecords(inbox);
        }
        return 0;
    case WM_DPICHANGED: {
        // The scale changes before the window does, because resizing can ask for the minimum size,
        // which is computed from it. 192 DPI at 110 percent gives 2.2.
        SetScale(static_cast<float>(uiZoom) / 100.0f * (HIWORD(wParam) / 96.0f));
        const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
        SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        Repaint();
        return 0;
    }
    case kMsgPipeReply: {
        auto* reply = reinterpret_cast<Reply*>(lParam);
        // The callback runs on the UI thread and the reply is freed right after it, so a callback
        // must copy what it wants to keep.
        if (reply && reply->done) reply->done(*reply);
        DeleteReply(reply);
        Repaint();
        return 0;
    }
    case kMsgStreamEvent:
        if (std::shared_ptr<StreamInbox> inbox = TakeInboxParam(lParam)) TakeStreamRecords(inbox);
        return 0;
    case kMsgRunDeferred:
        RunDeferred();
        return 0;
    case kTrayCallbackMessage:
        switch (LOWORD(lParam)) {
        case WM_CONTEXTMENU:
            ShowTrayMenu();
            break;
        case NIN_SELECT:
        case NIN_KEYSELECT:
        case WM_LBUTTONUP:
            ShowMain();
            break;
        default:
            break;
        }
        return 0;
    case kMsgAutostartResult: {
        view.autostartBusy = false;
        // The state travels one higher because WPARAM is unsigned: 0 arrives as -1, 1 as 0 and 2
        // as 1. lParam is an error text on the heap, or null, and is freed here once shown.
        view.autostartState = static_cast<int32_t>(wParam) - 1;
        if (auto* error = reinterpret_cast<std::wstring*>(lParam)) {
            ShowBanner(kBannerError, Translate(L"Could not change the startup setting."),
                       Translate(L"Windows did not accept the change. Try again; if it still fails, restart the "
                                 L"computer.") +
                           std::wstring(L"\n") + *error,
                       false);
            delete error;
        }
        Repaint();
        return 0;
    }
    case kMsgServiceStartResult:
        ServiceStartEnded();
        // A service that was running already is as good as one just started, so neither case
        // raises a banner.
        if (wParam != 0 && wParam != ERROR_SERVICE_ALREADY_RUNNING)
            ShowBanner(kBannerError, Translate(L"The Brackmoor service could not be started."),
                       Translate(L"Restart the computer. If the service still does not start, reinstall Brackmoor.") +
                           std::wstring(L"\n") + ErrorText(static_cast<DWORD>(wParam)),
                       false);
        Repaint();
        return 0;
    default:
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

void App::ShowMain() {
    ShowWindow(hwnd, IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(hwnd);
}

void App::Quit() {
    ending = true;
    service.Stop();
    chatClient.Stop();
    Surface* sides[] = {popup.get(), toast.get()};
    for (Surface* side : sides)
        if (side && side->hwnd) ShowWindow(side->hwnd, SW_HIDE);
    // WM_DESTROY is handled inside this call: it removes the tray icon, frees the queued records
    // and posts the quit message that ends the loop.
    DestroyWindow(hwnd);
}

void App::DropQueuedRecords() {
    owedInboxes_.clear();
    Surface::PaceFrames(false);
    MSG msg;
    // The range may hold only these two messages: anything in it that is not a reply is taken for
    // an inbox. Giving another message a number between them would break this.
    while (PeekMessageW(&msg, hwnd, kMsgPipeReply, kMsgStreamEvent, PM_REMOVE)) {
        if (msg.message == kMsgPipeReply)
            DeleteReply(reinterpret_cast<Reply*>(msg.lParam));
        else
            TakeInboxParam(msg.lParam);
    }
    while (PeekMessageW(&msg, hwnd, kMsgAutostartResult, kMsgAutostartResult, PM_REMOVE))
        delete reinterpret_cast<std::wstring*>(msg.lParam);
}

bool App::MainInFront() const {
    return hwnd && IsWindowVisible(hwnd) && !IsIconic(hwnd) && GetForegroundWindow() == hwnd;
}

void App::Repaint() {
    // This only marks the window; several calls before the next paint give one frame.
    if (hwnd) InvalidateRect(hwnd, nullptr, FALSE);
}

void App::TakeStreamRecords(const std::shared_ptr<StreamInbox>& inbox) {
    std::vector<std::unique_ptr<StreamMsg>> slice;
    // At most 256 records are taken at once: with 600 waiting, three slices of 256, 256 and 88 are
    // handled, with other messages in between.
    const bool more = inbox->Take(slice, kStreamSlice);
    takingStream = true;
    for (const std::unique_ptr<StreamMsg>& msg : slice) {
        if (msg->stream == kChatStreamId)
            OnChatStream(msg.get());
        else
            OnServiceEvent(*msg);
    }
    takingStream = false;
    // Entries go from the front, so the last kLogLimit stay.
    if (view.log.size() > kLogLimit) view.log.erase(view.log.begin(), view.log.end() - kLogLimit);
    UpdateTray();
    // In a burst the windows draw a few frames a second: a frame costs far
    // more than a slice, and one after every slice would let the burst
    // outrun the window.
    const uint64_t now = GetTickCount64();
    if (now - recordsSinceTick_ >= Surface::kPacedFrameMs) {
        recordsSinceTick_ = now;
        recordsSince_ = 0;
    }
    recordsSince_ += slice.size();
    // Records left over mean a burst at once; otherwise 65 within the time of one paced frame do,
    // and 64 do not. Setting the timer again restarts its wait, so pacing lasts until no such
    // slice has come for that time.
    if (more || recordsSince_ > kBurstRecords) {
        Surface::PaceFrames(true);
        SetTimer(hwnd, kBurstEndTimer, static_cast<UINT>(Surface::kPacedFrameMs), nullptr);
    }
    Repaint();
    if (!more) return;
    // Not posted again: a posted message would come before the user's
    // input and the frames, and a timer comes after them. 0 asks for the
    // shortest wait Windows allows.
    if (std::find(owedInboxes_.begin(), owedInboxes_.end(), inbox) == owedInboxes_.end())
        owedInboxes_.push_back(inbox);
    SetTimer(hwnd, kStreamTimer, 0, nullptr);
}

void App::OnChatStream(StreamMsg* msg) {
    if (msg->kind == kStreamConnected) {
        chat.connected = true;
        // What happened while the connection was down was not streamed, so the whole state is
        // asked for again.
        ChatRefresh();
        return;
    }
    if (msg->kind == kStreamLost) {
        chat.connected = false;
        return;
    }
    if (msg->kind != kStreamMessage) return;
    std::wstring type = msg->message.Get("type").AsWString();
    if (type == L"state") {
        ChatRefresh();
    } else if (type == L"message") {
        std::wstring code = msg->message.Get("code").AsWString();
        ChatMessageItem item = ParseChatMessage(msg->message.Get("msg"));
        auto group = std::find_if(chat.groups.begin(), chat.groups.end(),
                                  [&](const ChatGroupItem& g) { return g.code == code; });
        // A message for a conversation not in the list is dropped here.
        if (group == chat.groups.end()) return;
        for (const auto& m : group->messages)
            if (m.id == item.id && m.mine == item.mine) return;  // a repeat
        // Read before the item is moved into the group, after which it must not be used.
        bool mine = item.mine;
        group->messages.push_back(std::move(item));
        if (group->messages.size() > kChatMessagesKept)
            group->messages.erase(group->messages.begin(),
                                  group->messages.end() - static_cast<ptrdiff_t>(kChatMessagesKept));
        // Read means the window is in front with this very conversation open; otherwise a message
        // from someone else is counted as unread and announced.
        bool seen = MainInFront() && page == kPageModule && modulePage == L"lan-messages" && chat.selected == code;
        if (!mine && !seen) {
            ++chat.unread[code];
            if (toast) ShowChatToast(*group);
        }
        if (chat.selected == code) chatScrollToEnd = true;
    } else if (type == L"delivered") {
        std::wstring code = msg->message.Get("code").AsWString();
        std::wstring id = msg->message.Get("id").AsWString();
        std::wstring by = Utf16Prefix(msg->message.Get("by").AsWString(), 64);
        for (auto& group : chat.groups) {
            if (group.code != code) continue;
            for (auto& m : group.messages) {
                if (!m.mine || m.id != id) continue;
                // Each name is noted once per message, so a repeated confirmation changes nothing.
                if (std::find(m.delivered.begin(), m.delivered.end(), by) == m.delivered.end())
                    m.delivered.push_back(by);
            }
        }
    }
}

void App::ShowChatToast(const ChatGroupItem& group) {
    const ChatMessageItem& message = group.messages.back();
    std::wstring text = message.text;
    if (Utf16Length(text) > kChatToastText) text = Utf16Prefix(text, kChatToastCut) + L"...";
    // The action keeps a copy of the group's code, not the group: the list may have been replaced
    // by the time the toast is clicked.
    toast->Show(message.from + L" \u00B7 " + group.name, text, std::wstring(), kToastChat, [this, code = group.code] {
        chat.selected = code;
        ShowMain();
        // The conversation in front, read.
        modulePage = L"lan-messages";
        menuOpen = false;
        page = kPageModule;
        ui.focusId = 0;
        chat.unread[code] = 0;
        chatScrollToEnd = true;
        Repaint();
    });
    toast->key = group.code;
}
