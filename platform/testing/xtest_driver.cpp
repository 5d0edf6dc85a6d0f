#include "platform/testing/xtest_driver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace winsim::testing {

struct XTestDriver::State {
    Display* dpy = nullptr;
    bool xtest = false;
    Atom netWmName = 0, utf8 = 0, netWmPid = 0;
    std::vector<KeyCode> borrowed;  // empty keys given characters, emptied again at the end
};

namespace {

std::string Utf8Property(Display* dpy, Window w, Atom property, Atom type) {
    Atom actual;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(dpy, w, property, 0, 4096, False, type, &actual, &format, &count, &after, &data) ==
            Success &&
        data && format == 8)
        out.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return out;
}

bool Matches(const XWindow& w, const XWindowQuery& q) {
    return w.mapped && (q.className.empty() || w.className == q.className) && (q.title.empty() || w.title == q.title) &&
           (q.pid == 0 || w.pid == q.pid);
}

// Code points of UTF-8 text; malformed bytes are skipped.
std::vector<uint32_t> CodePoints(const std::string& s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) {
            ++i;
            continue;
        }
        uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

KeySym KeySymOf(uint32_t cp) {
    if (cp == '\n' || cp == '\r') return XK_Return;
    if (cp == '\t') return XK_Tab;
    if (cp == '\b') return XK_BackSpace;
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<KeySym>(cp);
    return static_cast<KeySym>(0x01000000 | cp);
}

}  // namespace

XTestDriver::XTestDriver(const std::string& display) : s_(new State) {
    s_->dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!s_->dpy) return;
    int event, error, major, minor;
    s_->xtest = XTestQueryExtension(s_->dpy, &event, &error, &major, &minor);
    s_->netWmName = XInternAtom(s_->dpy, "_NET_WM_NAME", False);
    s_->utf8 = XInternAtom(s_->dpy, "UTF8_STRING", False);
    s_->netWmPid = XInternAtom(s_->dpy, "_NET_WM_PID", False);
}

XTestDriver::~XTestDriver() {
    if (s_->dpy) {
        for (KeyCode k : s_->borrowed) {
            KeySym none[2] = {NoSymbol, NoSymbol};
            XChangeKeyboardMapping(s_->dpy, k, 2, none, 1);
        }
        XCloseDisplay(s_->dpy);
    }
    delete s_;
}

KeyCode XTestDriver::SpareKeyFor(unsigned long sym) {
    Display* dpy = s_->dpy;
    KeyCode code = XKeysymToKeycode(dpy, sym);
    if (code) return code;
    int minCode, maxCode, perCode = 0;
    XDisplayKeycodes(dpy, &minCode, &maxCode);
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
    KeyCode spare = 0;
    for (int k = maxCode; k >= minCode && map && !spare; --k) {
        bool empty = true;
        for (int j = 0; j < perCode; ++j) empty = empty && map[(k - minCode) * perCode + j] == NoSymbol;
        if (empty) spare = static_cast<KeyCode>(k);
    }
    if (map) XFree(map);
    if (!spare) return 0;
    KeySym both[2] = {sym, sym};
    XChangeKeyboardMapping(dpy, spare, 2, both, 1);
    XSync(dpy, False);
    s_->borrowed.push_back(spare);
    return spare;
}

bool XTestDriver::Ready() const { return s_->dpy && s_->xtest; }

std::vector<XWindow> XTestDriver::TopLevelWindows() {
    std::vector<XWindow> out;
    if (!s_->dpy) return out;
    Display* dpy = s_->dpy;
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
        XWindow w;
        w.id = children[i];
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(dpy, children[i], &attrs)) continue;
        w.mapped = attrs.map_state == IsViewable;
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(dpy, children[i], DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
        w.x = x;
        w.y = y;
        w.width = attrs.width;
        w.height = attrs.height;
        w.title = Utf8Property(dpy, children[i], s_->netWmName, s_->utf8);
        if (w.title.empty()) {
            char* name = nullptr;
            if (XFetchName(dpy, children[i], &name) && name) {
                w.title = name;
                XFree(name);
            }
        }
        XClassHint hint{};
        if (XGetClassHint(dpy, children[i], &hint)) {
            if (hint.res_class) w.className = hint.res_class;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        Atom actual;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, children[i], s_->netWmPid, 0, 1, False, XA_CARDINAL, &actual, &format, &count,
                               &after, &data) == Success &&
            data && count == 1 && format == 32)
            w.pid = *reinterpret_cast<long*>(data);
        if (data) XFree(data);
        out.push_back(w);
    }
    if (children) XFree(children);
    return out;
}

bool XTestDriver::WaitForWindow(const XWindowQuery& query, XWindow& found, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        for (const auto& w : TopLevelWindows()) {
            if (Matches(w, query)) {
                found = w;
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

bool XTestDriver::WaitForNoWindow(const XWindowQuery& query, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        bool any = false;
        for (const auto& w : TopLevelWindows()) any = any || Matches(w, query);
        if (!any) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

bool XTestDriver::MoveTo(int x, int y) {
    if (!Ready()) return false;
    XTestFakeMotionEvent(s_->dpy, -1, x, y, CurrentTime);
    XFlush(s_->dpy);
    return true;
}

bool XTestDriver::Press(int button) {
    if (!Ready()) return false;
    XTestFakeButtonEvent(s_->dpy, static_cast<unsigned>(button), True, CurrentTime);
    XFlush(s_->dpy);
    return true;
}

bool XTestDriver::Release(int button) {
    if (!Ready()) return false;
    XTestFakeButtonEvent(s_->dpy, static_cast<unsigned>(button), False, CurrentTime);
    XFlush(s_->dpy);
    return true;
}

bool XTestDriver::ClickScreen(int x, int y, int button) {
    // The move is handled before the press, as a hand moves, then clicks.
    if (!MoveTo(x, y)) return false;
    Sync();
    return Press(button) && Release(button);
}

bool XTestDriver::Click(const XWindow& window, int x, int y, int button) {
    return ClickScreen(window.x + x, window.y + y, button);
}

bool XTestDriver::Key(const std::string& name, const std::vector<std::string>& modifiers) {
    if (!Ready()) return false;
    KeySym sym = XStringToKeysym(name.c_str());
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(s_->dpy, sym);
    if (!code) return false;
    std::vector<KeyCode> held;
    for (const auto& m : modifiers) {
        KeySym ms = XStringToKeysym(m.c_str());
        KeyCode mc = ms == NoSymbol ? 0 : XKeysymToKeycode(s_->dpy, ms);
        if (!mc) return false;
        held.push_back(mc);
    }
    for (KeyCode m : held) XTestFakeKeyEvent(s_->dpy, m, True, CurrentTime);
    XTestFakeKeyEvent(s_->dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(s_->dpy, code, False, CurrentTime);
    for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(s_->dpy, *it, False, CurrentTime);
    XFlush(s_->dpy);
    return true;
}

bool XTestDriver::Type(const std::string& utf8) {
    if (!Ready()) return false;
    Display* dpy = s_->dpy;
    KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
    for (uint32_t cp : CodePoints(utf8)) {
        KeySym sym = KeySymOf(cp);
        KeyCode code = XKeysymToKeycode(dpy, sym);
        if (code) {
            // Shifted when the keysym is the key's second one.
            bool shifted = XkbKeycodeToKeysym(dpy, code, 0, 0) != sym && XkbKeycodeToKeysym(dpy, code, 0, 1) == sym;
            if (shifted) XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
            XTestFakeKeyEvent(dpy, code, True, CurrentTime);
            XTestFakeKeyEvent(dpy, code, False, CurrentTime);
            if (shifted) XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
            XFlush(dpy);
            continue;
        }
        // A key with nothing on it carries the character from now on: a
        // program reads a mapping change when it reads its events, which may
        // be later than the key.
        KeyCode spare = SpareKeyFor(sym);
        if (!spare) return false;
        XTestFakeKeyEvent(dpy, spare, True, CurrentTime);
        XTestFakeKeyEvent(dpy, spare, False, CurrentTime);
        XFlush(dpy);
    }
    return true;
}

unsigned long XTestDriver::FocusedWindow() {
    if (!s_->dpy) return 0;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(s_->dpy, &focus, &revert);
    return focus;
}

bool XTestDriver::Focus(unsigned long window) {
    if (!s_->dpy) return false;
    XSetInputFocus(s_->dpy, window, RevertToParent, CurrentTime);
    XSync(s_->dpy, False);
    return FocusedWindow() == window;
}

void XTestDriver::Sync() {
    if (s_->dpy) XSync(s_->dpy, False);
}

}  // namespace winsim::testing
