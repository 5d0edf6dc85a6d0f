// winsim post-message: another process of the session posts to a window, as
// a second program does when it finds a running one by its class.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/machine/machine.h"
#include "platform/tools/tool.h"
#include "platform/win.h"
#include "platform/windows/session.h"
#include "platform/windows/sim_windows.h"

namespace winsim::tool {
namespace {

bool Number(const std::string& text, unsigned long long& value) {
    char* end = nullptr;
    value = strtoull(text.c_str(), &end, 0);
    return !text.empty() && !*end;
}

int PostMessage(const Args& args) {
    if (args.size() < 2 || args.size() > 4) {
        fprintf(stderr, "winsim post-message: CLASS MESSAGE [WPARAM [LPARAM]]\n");
        return 2;
    }
    unsigned long long message = 0, wParam = 0, lParam = 0;
    if (!Number(args[1], message)) message = RegisterWindowMessageW(Widen(args[1]).c_str());
    if ((args.size() > 2 && !Number(args[2], wParam)) || (args.size() > 3 && !Number(args[3], lParam))) {
        fprintf(stderr, "winsim post-message: WPARAM and LPARAM are numbers\n");
        return 2;
    }
    HWND window = FindWindowW(Widen(args[0]).c_str(), nullptr);
    if (!window) {
        fprintf(stderr, "winsim post-message: no window of class %s in session %lu\n", args[0].c_str(),
                static_cast<unsigned long>(CurrentSessionId()));
        return 1;
    }
    if (!PostMessageW(window, static_cast<UINT>(message), static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam))) {
        fprintf(stderr, "winsim post-message: the window did not take the message (%lu)\n",
                static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    printf("posted 0x%04llx to %s\n", message, args[0].c_str());
    return 0;
}

LRESULT CALLBACK HeldWindowProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m >= WM_USER) {
        printf("got 0x%04x %llu\n", m, static_cast<unsigned long long>(w));
        fflush(stdout);
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

// A window of this process, held while standard input stays open; each
// line of input is a command, each answer a line of output.
int HoldWindow(const Args& args) {
    if (args.size() != 1 && args.size() != 2) {
        fprintf(stderr, "winsim window: CLASS [TITLE]\n");
        return 2;
    }
    std::wstring cls = Widen(args[0]);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = HeldWindowProc;
    wc.lpszClassName = cls.c_str();
    RegisterClassExW(&wc);
    HWND window = CreateWindowExW(0, cls.c_str(), args.size() > 1 ? Widen(args[1]).c_str() : L"", WS_OVERLAPPEDWINDOW,
                                  CW_USEDEFAULT, CW_USEDEFAULT, 320, 200, nullptr, nullptr, nullptr, nullptr);
    if (!window) {
        fprintf(stderr, "winsim window: the window was not made (%lu)\n", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    printf("window %llu %lu\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window)),
           static_cast<unsigned long>(GetCurrentProcessId()));
    fflush(stdout);
    std::string pending;
    for (;;) {
        PumpMessages();
        pollfd in{0, POLLIN, 0};
        if (poll(&in, 1, 10) <= 0) continue;
        char buf[256];
        ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::istringstream line(pending.substr(0, eol));
            pending.erase(0, eol + 1);
            std::string command, value;
            line >> command >> value;
            if (command == "show") {
                ShowWindow(window, SW_SHOW);
                printf("shown\n");
            } else if (command == "minimize") {
                ShowWindow(window, SW_MINIMIZE);
                printf("minimized\n");
            } else if (command == "front") {
                printf("front %d\n", SetForegroundWindow(window) ? 1 : 0);
            } else if (command == "allow") {
                BOOL ok = AllowSetForegroundWindow(static_cast<DWORD>(strtoul(value.c_str(), nullptr, 10)));
                printf("allow %d %lu\n", ok ? 1 : 0, ok ? 0ul : static_cast<unsigned long>(GetLastError()));
            } else if (command == "filter") {
                unsigned long long message = 0;
                if (!Number(value, message)) message = RegisterWindowMessageW(Widen(value).c_str());
                printf("filter %d\n",
                       ChangeWindowMessageFilterEx(window, static_cast<UINT>(message), MSGFLT_ALLOW, nullptr) ? 1 : 0);
            } else if (command == "click") {
                SendClick(window, 5, 5);
                PumpMessages();
                printf("clicked\n");
            } else {
                printf("unknown %s\n", command.c_str());
            }
            fflush(stdout);
        }
    }
    DestroyWindow(window);
    return 0;
}

// The picture of another program's window as a PNG file: what the window
// shows, head-less or on X11.
int Screenshot(const Args& args) {
    if (args.size() != 2) {
        fprintf(stderr, "winsim screenshot: CLASS FILE.png\n");
        return 2;
    }
    HWND window = FindWindowW(Widen(args[0]).c_str(), nullptr);
    if (!window) {
        fprintf(stderr, "winsim screenshot: no window of class %s in session %lu\n", args[0].c_str(),
                static_cast<unsigned long>(CurrentSessionId()));
        return 1;
    }
    std::string picture = session::RequestPicture(window);
    std::string png;
    if (picture.empty() || !ReadFileWhole(picture, png) || !WriteFileWhole(args[1], png)) {
        fprintf(stderr, "winsim screenshot: the window has no picture yet\n");
        return 1;
    }
    unlink(picture.c_str());
    printf("%s\n", args[1].c_str());
    return 0;
}

int Foreground(const Args& args) {
    if (!args.empty()) {
        fprintf(stderr, "winsim foreground: no arguments\n");
        return 2;
    }
    HWND window = GetForegroundWindow();
    if (!window) {
        printf("no foreground window\n");
        return 0;
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    printf("window %llu of process %lu\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window)),
           static_cast<unsigned long>(pid));
    return 0;
}

int DwmColor(const Args& args) {
    if (args.size() != 1) {
        fprintf(stderr, "winsim dwm-color: 0xAARRGGBB or none\n");
        return 2;
    }
    if (args[0] == "none") {
        SetColorizationColor(nullptr);
        printf("no colorization colour\n");
        return 0;
    }
    unsigned long long v = 0;
    if (!Number(args[0], v) || v > 0xFFFFFFFFull) {
        fprintf(stderr, "winsim dwm-color: 0xAARRGGBB or none\n");
        return 2;
    }
    uint32_t c = static_cast<uint32_t>(v);
    SetColorizationColor(&c);
    printf("colorization colour 0x%08X\n", c);
    return 0;
}

int Clipboard(const Args& args) {
    if (args.size() > 1) {
        fprintf(stderr, "winsim clipboard: [TEXT]\n");
        return 2;
    }
    if (args.size() == 1)
        SetClipboardText(Widen(args[0]));
    else
        printf("%s\n", Narrow(ClipboardText()).c_str());
    return 0;
}

Registration g_dwm("dwm-color", "dwm-color 0xAARRGGBB|none\n    the desktop's colorization colour (none: the call fails)",
                   DwmColor);
Registration g_clip("clipboard", "clipboard [TEXT]\n    shows the session's clipboard text, or puts TEXT there", Clipboard);
Registration g_window("window",
                      "window CLASS [TITLE]\n"
                      "    holds a window of CLASS while standard input is open; input lines: show, minimize,\n"
                      "    front, allow PID, filter MESSAGE, click; prints the messages from WM_USER up it gets",
                      HoldWindow);
Registration g_screenshot("screenshot",
                          "screenshot CLASS FILE.png\n    writes what the session's first window of CLASS shows",
                          Screenshot);
Registration g_foreground("foreground", "foreground\n    the session's foreground window and its process", Foreground);
Registration g_post("post-message",
                    "post-message CLASS MESSAGE [WPARAM [LPARAM]]\n"
                    "    posts to the session's first window of CLASS; MESSAGE is a number or a registered name",
                    PostMessage);

}  // namespace
}  // namespace winsim::tool
