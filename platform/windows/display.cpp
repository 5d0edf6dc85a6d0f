// The display back end: head-less (nothing to do, the window's image is what
// tests read) or an X server, where each top-level window is a real X window
// that shows the presented image and whose events become window messages.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/windows/display.h"
#include "platform/windows/sim_windows.h"
#include "platform/windows/window_internal.h"
#include "platform/windows/window_table.h"

namespace winsim::display {
namespace {

struct XState {
    bool decided = false;
    Display* dpy = nullptr;
    Atom deleteWindow = 0;
    Atom netWmName = 0;
    Atom utf8 = 0;
    std::unordered_map<HWND, ::Window> byHandle;
    std::unordered_map<::Window, HWND> byWindow;
    std::unordered_map<HWND, std::vector<uint32_t>> lastImage;
    std::unordered_map<HWND, std::pair<int, int>> imageSize;
    std::unordered_map<unsigned, Cursor> cursors;
    // The clipboard: a hidden window owns the CLIPBOARD selection for us.
    ::Window helper = 0;
    Atom clipboard = 0;
    Atom targets = 0;
    Atom transfer = 0;
    bool ownClipboard = false;
    std::string clipboardText;
    std::vector<XEvent> deferred;  // arrived while a paste waited
    std::unordered_map<HWND, bool> topmost;
};

std::recursive_mutex g_m;

XState& X() {
    static XState* x = new XState;
    return *x;
}

// A request that waits for the server's answer reads the events that came
// before it into Xlib's queue, and a paste sets events aside: poll() on the
// connection no longer sees them. Whoever leaves them there wakes the
// threads that wait, one of which moves them into the queues.
struct WakeIfEventsWait {
    ~WakeIfEventsWait() {
        auto& x = X();
        if (x.dpy && (!x.deferred.empty() || XEventsQueued(x.dpy, QueuedAlready) > 0)) windows::NotifyAll();
    }
};

// The back end's lock, for a call that may read from the connection.
struct Guard {
    std::lock_guard<std::recursive_mutex> lock{g_m};
    WakeIfEventsWait wake;  // left first, under the lock
};

bool DecideLocked() {
    auto& x = X();
    if (x.decided) return x.dpy != nullptr;
    x.decided = true;
    const char* choice = getenv("WINSIM_DISPLAY");
    std::string c = choice ? choice : "";
    if (c == "headless") return false;
    if (c != "x11" && !getenv("DISPLAY")) return false;
    x.dpy = XOpenDisplay(nullptr);
    // Asked for by name, the server may still be taking its first clients
    // (a busy machine, a server just started): give it a second.
    for (int tries = 0; !x.dpy && c == "x11" && tries < 50; ++tries) {
        usleep(20000);
        x.dpy = XOpenDisplay(nullptr);
    }
    if (!x.dpy) return false;
    x.deleteWindow = XInternAtom(x.dpy, "WM_DELETE_WINDOW", False);
    x.netWmName = XInternAtom(x.dpy, "_NET_WM_NAME", False);
    x.utf8 = XInternAtom(x.dpy, "UTF8_STRING", False);
    x.clipboard = XInternAtom(x.dpy, "CLIPBOARD", False);
    x.targets = XInternAtom(x.dpy, "TARGETS", False);
    x.transfer = XInternAtom(x.dpy, "WINSIM_CLIPBOARD", False);
    // A request about a window that the server has just let go (a focus
    // change racing an unmap) must not end the program, as it would not on
    // Windows.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    return true;
}

UINT VirtualKeyOf(KeySym s) {
    if (s >= XK_a && s <= XK_z) return static_cast<UINT>('A' + (s - XK_a));
    if (s >= XK_A && s <= XK_Z) return static_cast<UINT>('A' + (s - XK_A));
    if (s >= XK_0 && s <= XK_9) return static_cast<UINT>('0' + (s - XK_0));
    switch (s) {
    case XK_BackSpace: return VK_BACK;
    case XK_Tab: case XK_ISO_Left_Tab: return VK_TAB;
    case XK_Return: case XK_KP_Enter: return VK_RETURN;
    case XK_Escape: return VK_ESCAPE;
    case XK_space: return VK_SPACE;
    case XK_Left: return VK_LEFT;
    case XK_Right: return VK_RIGHT;
    case XK_Up: return VK_UP;
    case XK_Down: return VK_DOWN;
    case XK_Home: return VK_HOME;
    case XK_End: return VK_END;
    case XK_Prior: return VK_PRIOR;
    case XK_Next: return VK_NEXT;
    case XK_Insert: return VK_INSERT;
    case XK_Delete: return VK_DELETE;
    // Key messages carry the generic codes; only the key state tells sides.
    case XK_Shift_L: case XK_Shift_R: return VK_SHIFT;
    case XK_Control_L: case XK_Control_R: return VK_CONTROL;
    case XK_Alt_L: case XK_Alt_R: return VK_MENU;
    case XK_semicolon: case XK_colon: return VK_OEM_1;
    case XK_equal: case XK_plus: return VK_OEM_PLUS;
    case XK_comma: case XK_less: return VK_OEM_COMMA;
    case XK_minus: case XK_underscore: return VK_OEM_MINUS;
    case XK_period: case XK_greater: return VK_OEM_PERIOD;
    case XK_slash: case XK_question: return VK_OEM_2;
    case XK_backslash: case XK_bar: return VK_OEM_5;
    default: return 0;
    }
}

// Characters typed on keys that have no virtual key of the US layout, as a
// code point (Latin-1 keysyms are code points; Unicode keysyms carry one).
uint32_t CodePointOf(KeySym s) {
    if (s >= 0x20 && s <= 0xFF) return static_cast<uint32_t>(s);
    if ((s & 0xFF000000) == 0x01000000) return static_cast<uint32_t>(s & 0x00FFFFFF);
    return 0;
}

HWND HandleOf(::Window w) {
    auto it = X().byWindow.find(w);
    return it == X().byWindow.end() ? nullptr : it->second;
}

void PutImageLocked(HWND h) {
    auto& x = X();
    auto it = x.byHandle.find(h);
    auto img = x.lastImage.find(h);
    if (it == x.byHandle.end() || img == x.lastImage.end()) return;
    auto [w, hgt] = x.imageSize[h];
    int screen = DefaultScreen(x.dpy);
    XImage* xi = XCreateImage(x.dpy, DefaultVisual(x.dpy, screen), static_cast<unsigned>(DefaultDepth(x.dpy, screen)),
                              ZPixmap, 0, reinterpret_cast<char*>(img->second.data()), static_cast<unsigned>(w),
                              static_cast<unsigned>(hgt), 32, w * 4);
    if (!xi) return;
    XPutImage(x.dpy, it->second, DefaultGC(x.dpy, screen), xi, 0, 0, 0, 0, static_cast<unsigned>(w),
              static_cast<unsigned>(hgt));
    xi->data = nullptr;  // the pixels stay ours
    XDestroyImage(xi);
    XFlush(x.dpy);
}

bool HelperLocked() {
    auto& x = X();
    if (!x.helper) {
        int screen = DefaultScreen(x.dpy);
        x.helper = XCreateSimpleWindow(x.dpy, RootWindow(x.dpy, screen), -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(x.dpy, x.helper, PropertyChangeMask);
    }
    return x.helper != 0;
}

// Another program pastes what we copied: the text as UTF-8, or the list
// of forms we offer.
void AnswerSelectionLocked(const XSelectionRequestEvent& r) {
    auto& x = X();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = r.display;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = None;
    Atom property = r.property != None ? r.property : r.target;
    if (r.selection == x.clipboard && x.ownClipboard) {
        if (r.target == x.targets) {
            Atom offered[2] = {x.targets, x.utf8};
            XChangeProperty(x.dpy, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(offered), 2);
            reply.property = property;
        } else if (r.target == x.utf8 || r.target == XA_STRING) {
            XChangeProperty(x.dpy, r.requestor, property, r.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(x.clipboardText.data()),
                            static_cast<int>(x.clipboardText.size()));
            reply.property = property;
        }
    }
    XSendEvent(x.dpy, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(x.dpy);
}

}  // namespace

// Asks nothing of the server: may be called under the windows' lock.
bool Active() {
    std::lock_guard<std::recursive_mutex> lock(g_m);
    return DecideLocked();
}

bool ScreenSize(int& width, int& height) {
    std::lock_guard<std::recursive_mutex> lock(g_m);
    if (!DecideLocked()) return false;
    int screen = DefaultScreen(X().dpy);
    width = DisplayWidth(X().dpy, screen);
    height = DisplayHeight(X().dpy, screen);
    return true;
}

void Created(HWND h, const RECT& r, const std::wstring& title) {
    Guard lock;
    if (!DecideLocked()) return;
    auto& x = X();
    int screen = DefaultScreen(x.dpy);
    ::Window w = XCreateSimpleWindow(x.dpy, RootWindow(x.dpy, screen), r.left, r.top,
                                     static_cast<unsigned>(std::max<LONG>(r.right - r.left, 1)),
                                     static_cast<unsigned>(std::max<LONG>(r.bottom - r.top, 1)), 0,
                                     BlackPixel(x.dpy, screen), BlackPixel(x.dpy, screen));
    XSelectInput(x.dpy, w,
                 ExposureMask | StructureNotifyMask | PointerMotionMask | ButtonPressMask | ButtonReleaseMask |
                     KeyPressMask | KeyReleaseMask | LeaveWindowMask | EnterWindowMask | FocusChangeMask);
    XSetWMProtocols(x.dpy, w, &x.deleteWindow, 1);
    x.byHandle[h] = w;
    x.byWindow[w] = h;
    Titled(h, title);
}

void Shown(HWND h, bool visible) {
    Guard lock;
    if (!DecideLocked()) return;
    auto it = X().byHandle.find(h);
    if (it == X().byHandle.end()) return;
    if (visible && X().topmost[h])
        XMapRaised(X().dpy, it->second);
    else if (visible)
        XMapWindow(X().dpy, it->second);
    else
        XUnmapWindow(X().dpy, it->second);
    XFlush(X().dpy);
}

void Styled(HWND h, DWORD style, DWORD exStyle, const std::wstring& className) {
    Guard lock;
    if (!DecideLocked()) return;
    auto& x = X();
    auto it = x.byHandle.find(h);
    if (it == x.byHandle.end()) return;
    ::Window w = it->second;
    // Found by class and process, as a test driving the server looks for it.
    std::string cls = Narrow(className);
    XClassHint hint;
    hint.res_name = cls.data();
    hint.res_class = cls.data();
    XSetClassHint(x.dpy, w, &hint);
    long pid = static_cast<long>(getpid());
    XChangeProperty(x.dpy, w, XInternAtom(x.dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XWMHints* wm = XAllocWMHints();
    if (wm) {
        wm->flags = InputHint;
        wm->input = (exStyle & WS_EX_NOACTIVATE) ? False : True;
        XSetWMHints(x.dpy, w, wm);
        XFree(wm);
    }
    if (style & WS_POPUP) {
        XSetWindowAttributes attrs;
        attrs.override_redirect = True;
        XChangeWindowAttributes(x.dpy, w, CWOverrideRedirect, &attrs);
    }
    x.topmost[h] = (exStyle & WS_EX_TOPMOST) != 0;
    XFlush(x.dpy);
}

void Focus(HWND h) {
    Guard lock;
    if (!DecideLocked()) return;
    auto it = X().byHandle.find(h);
    if (it == X().byHandle.end()) return;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(X().dpy, it->second, &attrs) || attrs.map_state != IsViewable) return;
    XRaiseWindow(X().dpy, it->second);
    XSetInputFocus(X().dpy, it->second, RevertToParent, CurrentTime);
    XFlush(X().dpy);
}

void GrabInput(HWND h) {
    Guard lock;
    if (!DecideLocked()) return;
    auto it = X().byHandle.find(h);
    if (it == X().byHandle.end()) return;
    XSync(X().dpy, False);  // mapped before it grabs
    XGrabPointer(X().dpy, it->second, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                 GrabModeAsync, None, None, CurrentTime);
    XGrabKeyboard(X().dpy, it->second, True, GrabModeAsync, GrabModeAsync, CurrentTime);
    XFlush(X().dpy);
}

void ReleaseInput() {
    Guard lock;
    if (!DecideLocked()) return;
    XUngrabPointer(X().dpy, CurrentTime);
    XUngrabKeyboard(X().dpy, CurrentTime);
    XFlush(X().dpy);
}

void Moved(HWND h, const RECT& r) {
    Guard lock;
    if (!DecideLocked()) return;
    auto it = X().byHandle.find(h);
    if (it == X().byHandle.end()) return;
    XMoveResizeWindow(X().dpy, it->second, r.left, r.top, static_cast<unsigned>(std::max<LONG>(r.right - r.left, 1)),
                      static_cast<unsigned>(std::max<LONG>(r.bottom - r.top, 1)));
    XFlush(X().dpy);
}

void Titled(HWND h, const std::wstring& title) {
    Guard lock;
    if (!DecideLocked()) return;
    auto it = X().byHandle.find(h);
    if (it == X().byHandle.end()) return;
    std::string t = Narrow(title);
    XStoreName(X().dpy, it->second, t.c_str());
    XChangeProperty(X().dpy, it->second, X().netWmName, X().utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
}

void Destroyed(HWND h) {
    Guard lock;
    if (!DecideLocked()) return;
    auto it = X().byHandle.find(h);
    if (it == X().byHandle.end()) return;
    XDestroyWindow(X().dpy, it->second);
    XFlush(X().dpy);
    X().byWindow.erase(it->second);
    X().byHandle.erase(it);
    X().lastImage.erase(h);
    X().imageSize.erase(h);
    X().topmost.erase(h);
}

void Present(HWND h, const void* bgra, int width, int height, int stride) {
    Guard lock;
    if (!DecideLocked() || !X().byHandle.count(h)) return;
    auto& img = X().lastImage[h];
    img.resize(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        memcpy(&img[static_cast<size_t>(y) * width], static_cast<const uint8_t*>(bgra) + static_cast<size_t>(y) * stride,
               static_cast<size_t>(width) * 4);
    X().imageSize[h] = {width, height};
    PutImageLocked(h);
}

bool Shows(HWND h) {
    Guard lock;
    return DecideLocked() && X().byHandle.count(h);
}

void CursorChanged(HWND h, unsigned id) {
    Guard lock;
    if (!DecideLocked()) return;
    auto it = X().byHandle.find(h);
    if (it == X().byHandle.end()) return;
    auto& c = X().cursors[id];
    if (!c) {
        unsigned shape = XC_left_ptr;
        if (id == 32513) shape = XC_xterm;
        if (id == 32649) shape = XC_hand2;
        if (id == 32514 || id == 32650) shape = XC_watch;
        if (id == 32515) shape = XC_crosshair;
        c = XCreateFontCursor(X().dpy, shape);
    }
    XDefineCursor(X().dpy, it->second, c);
    XFlush(X().dpy);
}

// One event from the server; the lock is held and may be let go around
// calls that run window procedures.
void HandleEventLocked(std::unique_lock<std::recursive_mutex>& lock, XEvent& e) {
    auto& x = X();
    if (e.type == SelectionRequest) {
        AnswerSelectionLocked(e.xselectionrequest);
        return;
    }
    if (e.type == SelectionClear) {
        if (e.xselectionclear.selection == x.clipboard) x.ownClipboard = false;
        return;
    }
    if (e.type == MappingNotify) {
        // Keys were given other characters: read them anew.
        XRefreshKeyboardMapping(&e.xmapping);
        return;
    }
    HWND h = HandleOf(e.xany.window);
    if (!h) return;
    switch (e.type) {
    case Expose:
        if (e.xexpose.count == 0) {
            if (x.lastImage.count(h))
                PutImageLocked(h);
            else
                DeliverExpose(h);
        }
        break;
    case ConfigureNotify:
        lock.unlock();
        DeliverSize(h, e.xconfigure.width, e.xconfigure.height);
        lock.lock();
        break;
    case MotionNotify:
    case EnterNotify:
        DeliverPointer(h, WM_MOUSEMOVE, e.xmotion.x, e.xmotion.y, 0);
        break;
    case LeaveNotify:
        DeliverPointer(h, WM_MOUSELEAVE, 0, 0, 0);
        break;
    case ButtonPress:
    case ButtonRelease: {
        bool down = e.type == ButtonPress;
        int bx = e.xbutton.x, by = e.xbutton.y;
        switch (e.xbutton.button) {
        case Button1: DeliverPointer(h, down ? WM_LBUTTONDOWN : WM_LBUTTONUP, bx, by, 0); break;
        case Button3: DeliverPointer(h, down ? WM_RBUTTONDOWN : WM_RBUTTONUP, bx, by, 0); break;
        case Button4: if (down) DeliverPointer(h, WM_MOUSEWHEEL, bx, by, WHEEL_DELTA); break;
        case Button5: if (down) DeliverPointer(h, WM_MOUSEWHEEL, bx, by, static_cast<WPARAM>(-WHEEL_DELTA)); break;
        default: break;
        }
        break;
    }
    case KeyPress:
    case KeyRelease: {
        char buf[16];
        KeySym sym = 0;
        XLookupString(&e.xkey, buf, sizeof(buf), &sym, nullptr);
        UINT vk = VirtualKeyOf(sym);
        if (vk) {
            DeliverKey(h, vk, e.type == KeyPress);
        } else if (e.type == KeyPress) {
            if (uint32_t cp = CodePointOf(sym)) DeliverChar(h, cp);
        }
        break;
    }
    case ClientMessage:
        if (static_cast<Atom>(e.xclient.data.l[0]) == x.deleteWindow) DeliverClose(h);
        break;
    case FocusIn:
    case FocusOut: {
        if (e.xfocus.mode != NotifyNormal || e.xfocus.detail == NotifyInferior) break;
        // Another program took the keyboard, or gave it to this window.
        ::Window focus = 0;
        int revert = 0;
        XGetInputFocus(x.dpy, &focus, &revert);
        HWND now = HandleOf(focus);
        lock.unlock();
        if (e.type == FocusOut && !now) DeliverFocusLost(h);
        if (e.type == FocusIn && now == h) DeliverFocusGained(h);
        lock.lock();
        break;
    }
    default:
        break;
    }
}

void Poll() {
    std::unique_lock<std::recursive_mutex> lock(g_m);
    if (!DecideLocked()) return;
    while (!X().deferred.empty()) {
        XEvent e = X().deferred.front();
        X().deferred.erase(X().deferred.begin());
        HandleEventLocked(lock, e);
    }
    while (XPending(X().dpy)) {
        XEvent e;
        XNextEvent(X().dpy, &e);
        HandleEventLocked(lock, e);
    }
}

int PrepareWait(bool& pending) {
    std::lock_guard<std::recursive_mutex> lock(g_m);
    pending = false;
    if (!DecideLocked()) return -1;
    auto& x = X();
    // Requests made since the last look (a title, a cursor) reach the server
    // before the thread sleeps; sending may read events too.
    XFlush(x.dpy);
    pending = !x.deferred.empty() || XEventsQueued(x.dpy, QueuedAlready) > 0;
    return ConnectionNumber(x.dpy);
}

bool ClipboardOwn(const std::string& utf8) {
    Guard lock;
    if (!DecideLocked() || !HelperLocked()) return false;
    auto& x = X();
    x.clipboardText = utf8;
    XSetSelectionOwner(x.dpy, x.clipboard, x.helper, CurrentTime);
    x.ownClipboard = XGetSelectionOwner(x.dpy, x.clipboard) == x.helper;
    XFlush(x.dpy);
    return x.ownClipboard;
}

int ClipboardFetch(std::string& utf8) {
    std::unique_lock<std::recursive_mutex> lock(g_m);
    WakeIfEventsWait wake;
    if (!DecideLocked() || !HelperLocked()) return -1;
    auto& x = X();
    ::Window owner = XGetSelectionOwner(x.dpy, x.clipboard);
    if (owner == None) return -1;
    if (owner == x.helper) {
        utf8 = x.clipboardText;
        return 1;
    }
    XDeleteProperty(x.dpy, x.helper, x.transfer);
    XConvertSelection(x.dpy, x.clipboard, x.utf8, x.transfer, x.helper, CurrentTime);
    XFlush(x.dpy);
    // The owner answers through the server. An owner that never answers is
    // given up after two seconds, as a paste must not hang the window.
    for (int i = 0; i < 400; ++i) {
        while (XPending(x.dpy)) {
            XEvent e;
            XNextEvent(x.dpy, &e);
            if (e.type == SelectionNotify && e.xselection.requestor == x.helper) {
                if (e.xselection.property == None) return 0;
                Atom type;
                int format;
                unsigned long count, after;
                unsigned char* data = nullptr;
                if (XGetWindowProperty(x.dpy, x.helper, x.transfer, 0, 1 << 24, True, AnyPropertyType, &type, &format,
                                       &count, &after, &data) != Success)
                    return 0;
                bool ok = data && format == 8 && type == x.utf8;
                if (ok) utf8.assign(reinterpret_cast<char*>(data), count);
                if (data) XFree(data);
                return ok ? 1 : 0;
            }
            // Window procedures must not run inside a paste (they may paste
            // themselves): their events wait for the next look at the queue.
            if (e.type == SelectionRequest || e.type == SelectionClear)
                HandleEventLocked(lock, e);
            else
                x.deferred.push_back(e);
        }
        lock.unlock();
        usleep(5000);
        lock.lock();
    }
    return 0;
}

bool ScreenImage(HWND h, WindowImage& image) {
    Guard lock;
    if (!DecideLocked()) return false;
    auto it = X().byHandle.find(h);
    if (it == X().byHandle.end()) return false;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(X().dpy, it->second, &attrs)) return false;
    XSync(X().dpy, False);
    XImage* xi = XGetImage(X().dpy, it->second, 0, 0, static_cast<unsigned>(attrs.width),
                           static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
    if (!xi) return false;
    image.width = attrs.width;
    image.height = attrs.height;
    image.pixels.resize(static_cast<size_t>(image.width) * image.height);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            image.pixels[static_cast<size_t>(y) * image.width + x] =
                static_cast<uint32_t>(XGetPixel(xi, x, y)) | 0xFF000000u;
    XDestroyImage(xi);
    return true;
}

bool PointerPosition(int& x, int& y) {
    Guard lock;
    if (!DecideLocked()) return false;
    ::Window root, child;
    int wx, wy;
    unsigned mask;
    return XQueryPointer(X().dpy, DefaultRootWindow(X().dpy), &root, &child, &x, &y, &wx, &wy, &mask) != 0;
}

bool MovePointer(int x, int y) {
    Guard lock;
    if (!DecideLocked()) return false;
    XWarpPointer(X().dpy, None, DefaultRootWindow(X().dpy), 0, 0, 0, 0, x, y);
    XFlush(X().dpy);
    return true;
}

}  // namespace winsim::display

namespace winsim {

DisplayKind ActiveDisplay() { return display::Active() ? DisplayKind::X11 : DisplayKind::Headless; }

bool GetScreenImage(HWND window, WindowImage& image) { return display::ScreenImage(window, image); }

bool StartXServer(const std::string& screen, XServer& server) {
    server = XServer();
    if (access("/usr/bin/Xvfb", X_OK) != 0) return false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        // Only the write end crosses the exec. Without -noreset the server
        // starts over when its last client leaves and writes its number to
        // the descriptor again; that write fails once we stop listening, and
        // the server exits between a probe and the test's first window.
        std::string fd = std::to_string(dup(fds[1]));
        execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-screen", "0", screen.c_str(), "-nolisten",
              "tcp", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return false;
    }
    server.pid = pid;
    // The server may write its number and the line feed separately, and
    // dies of a broken pipe if a write finds nobody reading: read the whole
    // line and keep the descriptor open while the server runs.
    server.numberFd = fds[0];
    std::string number;
    char c = 0;
    while (number.size() < 16 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    if (!number.empty() && c == '\n') {
        server.display = ":" + number;
        for (int waited = 0; waited <= 20000; waited += 20) {
            if (Display* d = XOpenDisplay(server.display.c_str())) {
                XCloseDisplay(d);
                return true;
            }
            usleep(20000);
        }
    }
    StopXServer(server);
    return false;
}

void StopXServer(XServer& server) {
    if (server.pid > 0) {
        kill(server.pid, SIGTERM);
        waitpid(server.pid, nullptr, 0);
    }
    if (server.numberFd >= 0) close(server.numberFd);
    server = XServer();
}

}  // namespace winsim
