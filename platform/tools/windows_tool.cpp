// winsim post-message: another process of the session posts to a window, as
// a second program does when it finds a running one by its class.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/machine/machine.h"
#include "platform/tools/tool.h"
#include "platform/win.h"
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
Registration g_post("post-message",
                    "post-message CLASS MESSAGE [WPARAM [LPARAM]]\n"
                    "    posts to the session's first window of CLASS; MESSAGE is a number or a registered name",
                    PostMessage);

}  // namespace
}  // namespace winsim::tool
