// Windows and their message queues. Every window belongs to the thread that
// made it; its queue holds posted messages and input, and makes WM_PAINT and
// WM_TIMER when nothing else waits, as Windows does. Timers run on the
// machine's tick count, so a test that moves the simulated clock sees them
// fire without waiting.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <unistd.h>

#include "platform/base/win_errors.h"
#include "platform/base/win_strings.h"
#include "platform/base/win_sync.h"
#include "platform/graphics/present.h"
#include "platform/machine/win_time.h"
#include "platform/windows/activation.h"
#include "platform/windows/display.h"
#include "platform/windows/win_activate.h"
#include "platform/windows/monitors.h"
#include "platform/windows/sim_monitors.h"
#include "platform/windows/session.h"
#include "platform/windows/sim_windows.h"
#include "platform/windows/window_internal.h"

namespace {

// A registered class, shared by pointer between the class table and the windows made from it. Its
// atom lets callers name it by number, and its windows count is what UnregisterClassW checks
// before it lets the class go.
struct WindowClass {
    std::wstring name;
    ATOM atom = 0;
    UINT style = 0;
    WNDPROC proc = nullptr;
    HINSTANCE instance = nullptr;
    HCURSOR cursor = nullptr;
    // Live windows of this class: CreateWindowExW raises it under the lock and DestroyWindow
    // lowers it as its last step. While it is above zero UnregisterClassW refuses.
    int windows = 0;
};

// One timer of a window. The due time is an absolute GetTickCount64 value in milliseconds, not a
// remaining time, so moving the tick count makes the timer ready without touching it.
struct Timer {
    UINT period = 0;
    ULONGLONG due = 0;
};

struct Queue;

// The state of one window. The table holds it by shared_ptr and callers copy that pointer out, so
// the object survives its removal from the table while a call is still using it. Fields that
// several threads may touch are written under State::m, but procedures are called with the mutex
// released.
struct Window {
    HWND handle = nullptr;
    std::shared_ptr<WindowClass> cls;
    // Copied from the class at creation. SetWindowLongPtrW with GWLP_WNDPROC replaces it for this
    // window alone; the class and its other windows keep theirs.
    WNDPROC proc = nullptr;
    LONG_PTR userData = 0;
    HINSTANCE instance = nullptr;
    // Kept without WS_VISIBLE, which both CreateWindowExW and SetWindowLongPtrW mask out. The
    // visible, minimized and maximized flags hold that state, and GetWindowLongPtrW adds the
    // matching bits when the style is read.
    DWORD style = 0;
    DWORD exStyle = 0;
    // Null for a top-level window. Only those are registered with the session, take part in the
    // foreground, are asked for size limits and follow the DPI of the monitor they lie on.
    HWND parent = nullptr;
    std::wstring title;
    RECT rect{};    // screen coordinates, the frame included
    RECT insets{};  // the frame around the client area, as WM_NCCALCSIZE left it
    UINT dpi = USER_DEFAULT_SCREEN_DPI;
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    RECT normalRect{};  // where a maximised window returns to
    DWORD threadId = 0;
    // The window needs painting. There is no stored WM_PAINT: NextLocked makes one each time it
    // finds this flag set on a visible window that is not minimised, until BeginPaint or
    // ValidateRect clears it.
    bool invalid = false;
    // Set by DestroyLocked. From then on FindLocked answers null for the handle, and the searches
    // for paint and timer messages pass the window over.
    bool destroying = false;
    // Armed by TrackMouseEvent and good for one WM_MOUSELEAVE: PointerMovedLocked clears it when
    // it posts the message, so a window must ask again to hear of the next leave.
    bool trackingLeave = false;
    bool sized = false;  // WM_SIZE was sent
    SIZE lastSize{};     // the client size it last told
    std::map<UINT_PTR, Timer> timers;
    // The queue of the creating thread. Its owner is compared with the calling thread wherever a
    // call is allowed only to the window's own thread, as in DestroyWindow and SetTimer.
    std::shared_ptr<Queue> queue;
    winsim::WindowImage image;
    uint64_t presents = 0;
    void* native = nullptr;  // the display back end's window
};

// A message sent from one thread to another's window. In SendMessageW the sender and the receiving
// queue share it, so the receiver can still write the result after the sender has given up; result
// is to be read only once done is set, both under the lock.
struct SentMessage {
    MSG msg{};
    LRESULT result = 0;
    bool done = false;
};

// The messages of one thread. Sent messages are kept apart from posted ones because RunSent runs
// them straight into the window procedure and they are never returned by GetMessageW or
// PeekMessageW.
struct Queue {
    std::thread::id owner;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::condition_variable wake;
    // A flag rather than a posted message, so that WM_QUIT comes after the posted messages that
    // match the caller's filter, whatever was posted after PostQuitMessage.
    bool quit = false;
    int quitCode = 0;
    uint8_t keys[256] = {};  // bit 0x80 down, bit 0x01 toggled: as the thread has read them
};

// All state shared between threads, guarded by the one mutex m. Input has two views here: buttons
// and hardKeys change when input is injected, while Queue::keys changes only when a thread takes
// the message out of its queue.
struct State {
    std::mutex m;
    std::unordered_map<std::wstring, std::shared_ptr<WindowClass>> classes;  // lower-case name
    ATOM nextAtom = 0xC000;
    std::unordered_map<HWND, std::shared_ptr<Window>> windows;
    std::unordered_map<std::thread::id, std::shared_ptr<Queue>> queues;
    // Starts at 1 and only grows; it supplies the counter part of new window handles.
    uint64_t nextWindow = 1;
    HWND capture = nullptr;
    HWND focus = nullptr;  // the window with the keyboard focus
    HWND pointerWindow = nullptr;  // window under the simulated pointer
    // Far outside any ordinary screen until the first pointer call; SendMouseAway puts it back to
    // the same place.
    POINT pointer{-32000, -32000};  // screen
    bool buttons[3] = {};  // left, right, middle as the hardware has them
    bool hardKeys[256] = {};
    HCURSOR cursor = nullptr;
    // Zero means not determined yet: MonitorDpiLocked then works it out and keeps the answer here.
    UINT monitorDpi = 0;
    int nextX = 80;
};

// The first call makes the table, and the language guarantees that this happens once even when
// threads race. The mutex inside is not recursive: functions ending in Locked expect the caller to
// hold it, and those that take it themselves, such as Find or CallProc, must not be called while
// holding it.
State& S() {
    static State* s = new State;  // outlives every static destructor that may still touch windows
    return *s;
}

std::shared_ptr<Queue> QueueOfLocked(std::thread::id id) {
    // The subscript inserts an empty pointer for a thread not seen before, which the next lines
    // fill. Merely asking for a thread's queue therefore creates it.
    auto& q = S().queues[id];
    if (!q) {
        q = std::make_shared<Queue>();
        q->owner = id;
    }
    return q;
}

std::shared_ptr<Window> FindLocked(HWND h) {
    auto it = S().windows.find(h);
    // A window in destruction counts as gone even while it is still in the map, so no new call or
    // message can reach it through its handle.
    if (it == S().windows.end() || it->second->destroying) return nullptr;
    return it->second;
}

std::shared_ptr<Window> Find(HWND h) {
    std::lock_guard<std::mutex> lock(S().m);
    return FindLocked(h);
}

// Folds a name to lower case so that class names match whatever their case: "Button" and "BUTTON"
// give the same key. Null becomes the empty string.
std::wstring Lower(const wchar_t* text) {
    std::wstring s = text ? text : L"";
    for (auto& c : s) c = winsim::ToLowerChar(c);
    return s;
}

// Finds a class by name or by atom, as the Win32 calls allow either in one parameter.
// IS_INTRESOURCE tells them apart: an atom arrives as a small integer in the pointer's place and
// must not be read as text. Lock held.
std::shared_ptr<WindowClass> ClassLocked(LPCWSTR name) {
    if (IS_INTRESOURCE(name)) {
        ATOM atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
        // The map is keyed by name, so an atom needs a walk through all classes.
        for (auto& [k, c] : S().classes)
            if (c->atom == atom) return c;
        return nullptr;
    }
    auto it = S().classes.find(Lower(name));
    return it == S().classes.end() ? nullptr : it->second;
}

// The system DPI, settled at first use and then cached. WINSIM_DPI counts if it is from 48 to 960:
// "144" gives 144, while "20", "abc" (read as 0) or an unset variable give
// USER_DEFAULT_SCREEN_DPI. Changing the variable later has no effect while the cached value is
// non-zero.
UINT MonitorDpiLocked() {
    if (!S().monitorDpi) {
        const char* env = getenv("WINSIM_DPI");
        unsigned v = env ? static_cast<unsigned>(atoi(env)) : 0;
        S().monitorDpi = (v >= 48 && v <= 960) ? v : USER_DEFAULT_SCREEN_DPI;
    }
    return S().monitorDpi;
}

DWORD Now32() { return static_cast<DWORD>(GetTickCount64()); }

void PostLocked(const std::shared_ptr<Queue>& q, HWND h, UINT message, WPARAM w, LPARAM l) {
    // Time and pointer position are taken at posting, so the reader sees where the pointer was
    // then, not where it is when the message is read.
    MSG msg{h, message, w, l, Now32(), S().pointer};
    q->posted.push_back(msg);
    q->wake.notify_all();
}

// Keys and buttons as the reading thread sees them, updated when an input
// message is taken from the queue (GetKeyState is the synchronous state).
void TrackKeyState(Queue& q, const MSG& msg) {
    // Sets the down bit and flips the toggle bit only on a change from up to down, so auto-repeat
    // does not toggle. From 0x00 a press gives 0x81, a repeated press leaves 0x81, the release
    // gives 0x01, the next press 0x80 and its release 0x00.
    auto set = [&](int vk, bool down) {
        if (down && !(q.keys[vk] & 0x80)) q.keys[vk] ^= 0x01;
        q.keys[vk] = static_cast<uint8_t>((q.keys[vk] & 0x01) | (down ? 0x80 : 0));
    };
    switch (msg.message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYUP: {
        bool down = msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN;
        int vk = static_cast<int>(msg.wParam & 0xFF);
        // VK_PACKET carries a character, not a key, so it leaves the key state alone.
        if (vk == VK_PACKET) break;
        set(vk, down);
        // A left or right Shift also moves the general VK_SHIFT. When the key is VK_SHIFT itself
        // this second call changes nothing, since the down bit already has its new value and the
        // toggle is not flipped again.
        if (vk == VK_SHIFT || vk == VK_LSHIFT || vk == VK_RSHIFT) set(VK_SHIFT, down);
        if (vk == VK_CONTROL || vk == VK_LCONTROL || vk == VK_RCONTROL) set(VK_CONTROL, down);
        break;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        set(VK_LBUTTON, true);
        break;
    case WM_LBUTTONUP:
        set(VK_LBUTTON, false);
        break;
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK:
        set(VK_RBUTTON, true);
        break;
    case WM_RBUTTONUP:
        set(VK_RBUTTON, false);
        break;
    default:
        break;
    }
}

// Whether a message passes the caller's filter. A null window accepts messages of all windows and
// of the thread; a given window excludes thread messages, whose hwnd is null. Bounds of 0 and 0
// mean no range, otherwise both ends are included.
bool Matches(const MSG& msg, HWND filter, UINT lo, UINT hi) {
    if (filter && msg.hwnd != filter) return false;
    if (lo == 0 && hi == 0) return true;
    return msg.message >= lo && msg.message <= hi;
}

// Runs sent messages waiting for this thread. Called without the lock.
bool RunSent(const std::shared_ptr<Queue>& q) {
    bool any = false;
    for (;;) {
        std::shared_ptr<SentMessage> s;
        {
            std::lock_guard<std::mutex> lock(S().m);
            if (q->sent.empty()) break;
            // The message is taken off the queue before its procedure runs, so a nested RunSent,
            // as when that procedure calls SendMessageW itself, goes on with the next one and does
            // not run this one twice.
            s = q->sent.front();
            q->sent.pop_front();
        }
        LRESULT r = 0;
        // The window may have been destroyed since the message was sent. The result then stays 0
        // and the message is still marked done, so that its sender stops waiting.
        auto w = Find(s->msg.hwnd);
        if (w && w->proc) r = w->proc(s->msg.hwnd, s->msg.message, s->msg.wParam, s->msg.lParam);
        {
            // Result and done flag are written under the lock under which SendMessageW reads them,
            // so the sender never sees done without the result.
            std::lock_guard<std::mutex> lock(S().m);
            s->result = r;
            s->done = true;
        }
        q->wake.notify_all();
        // The sender waits on its own queue's condition.
        for (auto& [id, other] : S().queues) other->wake.notify_all();
        any = true;
    }
    return any;
}

// The next message for the calling thread, if one is ready. Lock held.
bool NextLocked(Queue& q, MSG& out, HWND filter, UINT lo, UINT hi, bool remove) {
    // Sources are tried in a fixed order: posted messages, then WM_QUIT, then WM_PAINT, then
    // WM_TIMER. The last three are made up on the spot, so a busy queue delays painting and timers
    // but does not pile them up.
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        if (!Matches(*it, filter, lo, hi)) continue;
        out = *it;
        if (remove) {
            // The message was copied to out first, because erasing invalidates the iterator. Key
            // state follows only a real removal; a peek leaves GetKeyState as it was.
            q.posted.erase(it);
            TrackKeyState(q, out);
        }
        return true;
    }
    // A quit is reported whatever the message range, but not to a caller that filters by window. A
    // peek without removal leaves the flag set.
    if (q.quit && !filter) {
        out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, Now32(), S().pointer};
        if (remove) q.quit = false;
        return true;
    }
    // The windows whose paint and timer messages this queue may make: those it owns, not in
    // destruction, and matching the window filter if there is one.
    auto mine = [&](const Window& w) { return w.queue.get() == &q && !w.destroying && (!filter || w.handle == filter); };
    // Tests a blank WM_PAINT against the message range alone; the window filter is applied by
    // mine.
    if (Matches(MSG{nullptr, WM_PAINT, 0, 0, 0, {}}, nullptr, lo, hi)) {
        for (auto& [h, w] : S().windows) {
            if (mine(*w) && w->invalid && w->visible && !w->minimized) {
                out = MSG{h, WM_PAINT, 0, 0, Now32(), S().pointer};
                // The invalid flag is left set even when remove is true. A procedure that handles
                // WM_PAINT without BeginPaint or ValidateRect is therefore handed the message
                // again.
                return true;  // stays until validated by BeginPaint
            }
        }
    }
    if (Matches(MSG{nullptr, WM_TIMER, 0, 0, 0, {}}, nullptr, lo, hi)) {
        ULONGLONG now = GetTickCount64();
        Window* best = nullptr;
        UINT_PTR bestId = 0;
        ULONGLONG bestDue = ~0ull;
        for (auto& [h, w] : S().windows) {
            if (!mine(*w)) continue;
            for (auto& [id, t] : w->timers) {
                // Picks the timer longest overdue among all windows of the queue, so one with a
                // short period cannot starve another. With the tick count at 500 and timers due at
                // 480 and 450, the one due at 450 goes first.
                if (t.due <= now && t.due < bestDue) {
                    best = w.get();
                    bestId = id;
                    bestDue = t.due;
                }
            }
        }
        if (best) {
            out = MSG{best->handle, WM_TIMER, bestId, 0, Now32(), S().pointer};
            // The next due time counts from now, not from the missed one, so lost periods are not
            // made up. A timer of period 100 due at 1000 and read at 1350 gives one message and is
            // next due at 1450. A peek leaves it due.
            if (remove) best->timers[bestId].due = now + best->timers[bestId].period;
            return true;
        }
    }
    return false;
}

// The earliest due time among the timers of this queue's windows, or the largest 64-bit value when
// there are none. GetMessageW uses it to bound its sleep. Lock held.
ULONGLONG NextTimerDueLocked(Queue& q) {
    ULONGLONG due = ~0ull;
    for (auto& [h, w] : S().windows)
        if (w->queue.get() == &q && !w->destroying)
            for (auto& [id, t] : w->timers) due = std::min(due, t.due);
    return due;
}

LRESULT CallProc(HWND h, UINT message, WPARAM w, LPARAM l) {
    // The lock is held only for the lookup. The procedure must run without it, because it may call
    // any function here and those take the mutex again; the local shared_ptr keeps the window
    // alive even if the procedure destroys it.
    auto win = Find(h);
    if (!win) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // NCCREATE may run before the window is in the table's visible state.
    return win->proc ? win->proc(h, message, w, l) : DefWindowProcW(h, message, w, l);
}

// The client area in screen coordinates.
RECT ClientLocked(const Window& w) {
    RECT c{w.rect.left + w.insets.left, w.rect.top + w.insets.top, w.rect.right - w.insets.right,
           w.rect.bottom - w.insets.bottom};
    // If the frame is larger than the window the client area becomes empty at its left or top
    // edge, never negative: a 10 wide window with insets of 8 on both sides gives left 8, right 2,
    // corrected to 8.
    c.right = std::max(c.right, c.left);
    c.bottom = std::max(c.bottom, c.top);
    return c;
}

// Mouse messages go to the window that holds the capture, else the one
// under the pointer; leaving a window with tracking armed posts WM_MOUSELEAVE.
void PointerMovedLocked(HWND over) {
    HWND old = S().pointerWindow;
    if (old == over) return;
    S().pointerWindow = over;
    // The old window may be null or already destroyed; FindLocked answers null for both and no
    // leave is posted. Entering a window posts nothing here.
    if (auto w = FindLocked(old); w && w->trackingLeave) {
        w->trackingLeave = false;
        PostLocked(w->queue, old, WM_MOUSELEAVE, 0, 0);
    }
}

// The button and key flags for the wParam of mouse messages, from the injected hardware state
// rather than from what the reading thread has seen so far. Lock held.
WPARAM ButtonFlagsLocked() {
    WPARAM f = 0;
    if (S().buttons[0]) f |= MK_LBUTTON;
    if (S().buttons[1]) f |= MK_RBUTTON;
    if (S().buttons[2]) f |= MK_MBUTTON;
    if (S().hardKeys[VK_SHIFT]) f |= MK_SHIFT;
    if (S().hardKeys[VK_CONTROL]) f |= MK_CONTROL;
    return f;
}

// Over the client area: the frame's own messages (WM_NCMOUSEMOVE...) are not made.
bool InsideLocked(const Window& w, POINT screen) {
    RECT c = ClientLocked(w);
    // Left and top edges belong to the area, right and bottom do not, so an empty client area
    // contains no point at all.
    return screen.x >= c.left && screen.x < c.right && screen.y >= c.top && screen.y < c.bottom;
}

// The path of injected mouse input: it updates the pointer and the buttons, works out which window
// the pointer is over, then posts to the capture window or else to that one. x and y are relative
// to the client area of h. Extra is used for the wheel distance only. Lock held.
void PointerLocked(HWND h, UINT message, int x, int y, WPARAM extra) {
    auto w = FindLocked(h);
    if (!w) return;
    RECT client = ClientLocked(*w);
    POINT screen{client.left + x, client.top + y};
    S().pointer = screen;
    bool inside = InsideLocked(*w, screen);
    if (message == WM_LBUTTONDOWN || message == WM_RBUTTONDOWN || message == WM_LBUTTONDBLCLK ||
        message == WM_RBUTTONDBLCLK || message == WM_MBUTTONDOWN)
        winsim::session::NoteUserInput();
    // Buttons change before the message is built, so a press carries its own button flag in wParam
    // and a release no longer does.
    switch (message) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        S().buttons[0] = true;
        break;
    case WM_LBUTTONUP:
        S().buttons[0] = false;
        break;
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK:
        S().buttons[1] = true;
        break;
    case WM_RBUTTONUP:
        S().buttons[1] = false;
        break;
    default:
        break;
    }
    // While a window holds the capture the pointer stays its own; the leave
    // comes when the capture ends.
    if (!S().capture || inside) PointerMovedLocked(inside ? h : nullptr);
    // Without a capture, a point outside the client area of h has no target. Pointer, buttons and
    // the leave message have been dealt with by then, but nothing more is posted.
    HWND target = S().capture ? S().capture : (inside ? h : nullptr);
    auto t = FindLocked(target);
    if (!t) return;
    // The distance goes into the high word as a signed 16-bit value: a delta of -120 is stored as
    // 0xFF88. The low word holds the button and key flags.
    if (message == WM_MOUSEWHEEL) {
        // Wheel messages carry screen coordinates and the key flags.
        WPARAM wp = MAKEWPARAM(ButtonFlagsLocked() & 0xFFFF, static_cast<WORD>(static_cast<short>(extra)));
        PostLocked(t->queue, target, message, wp, MAKELPARAM(screen.x, screen.y));
        return;
    }
    RECT tc = ClientLocked(*t);
    // Coordinates are made relative to the target, which under capture may be another window than
    // h. With the client area of h at (100,100), the point (10,20) is (110,120) on screen; for a
    // capture window whose client area starts at (300,100) it becomes (-190,20).
    int cx = screen.x - tc.left, cy = screen.y - tc.top;
    PostLocked(t->queue, target, message, ButtonFlagsLocked(), MAKELPARAM(cx, cy));
}

// The character a key gives on a US layout, or 0 for a key that gives none. TranslateMessage uses
// it from key to character, and KeyForChar searches it the other way, so the two agree by
// construction.
uint32_t CharForKey(UINT vk, bool shift) {
    // Letter key codes equal the upper-case ASCII letters, and adding 32 gives the lower-case one:
    // 'A' is 65 and 'a' is 97.
    if (vk >= 'A' && vk <= 'Z') return shift ? vk : vk + 32;
    // The string lists the shifted digits from 0 upwards, so '2' picks index 2 and gives '@'.
    if (vk >= '0' && vk <= '9') return shift ? static_cast<uint32_t>(")!@#$%^&*("[vk - '0']) : vk;
    struct Oem {
        UINT vk;
        char plain, shifted;
    };
    static const Oem oem[] = {{VK_SPACE, ' ', ' '},     {VK_OEM_1, ';', ':'},     {VK_OEM_PLUS, '=', '+'},
                              {VK_OEM_COMMA, ',', '<'}, {VK_OEM_MINUS, '-', '_'}, {VK_OEM_PERIOD, '.', '>'},
                              {VK_OEM_2, '/', '?'},     {0xC0, '`', '~'},         {0xDB, '[', '{'},
                              {VK_OEM_5, '\\', '|'},    {0xDD, ']', '}'},         {0xDE, '\'', '"'}};
    for (auto& o : oem)
        if (o.vk == vk) return static_cast<uint32_t>(shift ? o.shifted : o.plain);
    return 0;
}

// Finds the key and Shift state that type a character, by trying CharForKey for each key,
// unshifted first. Space, which is the same either way, therefore comes back without Shift. On
// false vk and shift are left unset, and SendText falls back to VK_PACKET.
bool KeyForChar(uint32_t c, UINT& vk, bool& shift) {
    for (UINT k = 0x20; k < 0xE0; ++k) {
        for (int s = 0; s < 2; ++s) {
            if (CharForKey(k, s != 0) == c) {
                vk = k;
                shift = s != 0;
                return true;
            }
        }
    }
    return false;
}

// Cuts the window's ties to the shared state: timers, capture, pointer, focus and messages still
// posted to it. The caller removes it from the table. Lock held; no message is sent from here, as
// a procedure must not run under the lock.
void DestroyLocked(const std::shared_ptr<Window>& w) {
    w->destroying = true;
    w->timers.clear();
    if (S().capture == w->handle) S().capture = nullptr;
    if (S().pointerWindow == w->handle) S().pointerWindow = nullptr;
    if (S().focus == w->handle) S().focus = nullptr;
    auto& posted = w->queue->posted;
    // Without this a message for the dead handle would still be returned by GetMessageW and fail
    // at dispatch.
    posted.erase(std::remove_if(posted.begin(), posted.end(), [&](const MSG& m) { return m.hwnd == w->handle; }),
                 posted.end());
}

RECT ClientOf(const Window& w) {
    std::lock_guard<std::mutex> lock(S().m);
    return ClientLocked(w);
}

// Asks the window where its client area lies in its new rectangle
// (WM_NCCALCSIZE, whose default answer leaves out the frame).
void CalcClient(HWND h, Window& w, bool created) {
    RECT window, client;
    {
        std::lock_guard<std::mutex> lock(S().m);
        window = w.rect;
        client = ClientLocked(w);
    }
    RECT result;
    // At creation the procedure gets a single RECT that holds the window rectangle and turns it
    // into the client rectangle. Later calls pass NCCALCSIZE_PARAMS, whose first rectangle plays
    // the same part.
    if (created) {
        result = window;
        CallProc(h, WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&result));
    } else {
        WINDOWPOS pos{h, nullptr, window.left, window.top, window.right - window.left, window.bottom - window.top, 0};
        NCCALCSIZE_PARAMS params{{window, window, client}, &pos};
        CallProc(h, WM_NCCALCSIZE, TRUE, reinterpret_cast<LPARAM>(&params));
        result = params.rgrc[0];
    }
    std::lock_guard<std::mutex> lock(S().m);
    // Only the distances from the window's edges are kept, so the client area follows when the
    // window moves. Window (100,100,500,400) with client (108,130,492,392) gives insets 8, 30, 8,
    // 8. ClientLocked does the reverse.
    w.insets = RECT{result.left - window.left, result.top - window.top, window.right - result.right,
                    window.bottom - result.bottom};
}

// The window's limits (WM_GETMINMAXINFO), as it answers them.
MINMAXINFO AskMinMax(HWND h, const Window& w, MINMAXINFO* defaults = nullptr) {
    // The procedure receives the defaults already filled in and changes what it wants, so one that
    // ignores the message keeps them. The caller may ask for the untouched defaults too, which
    // ShowWindow needs for a maximised window.
    MINMAXINFO info = winsim::frame::Defaults(w.style, w.exStyle, w.dpi);
    if (defaults) *defaults = info;
    CallProc(h, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    return info;
}

// The upper limit is first raised to the lower one. Clamp(500, 100, 400) gives 400, while
// Clamp(50, 100, 80) gives 100.
LONG Clamp(LONG v, LONG lo, LONG hi) { return std::max(lo, std::min(v, std::max(lo, hi))); }

// WM_SIZE and WM_MOVE, with the client area's size and place.
void SendSize(HWND h, Window& w, WPARAM kind) {
    RECT c = ClientOf(w);
    // Flag and size are recorded before the procedure runs. A procedure that moves or shows its
    // window while handling WM_SIZE thus finds it already told, and the same size is not sent
    // twice.
    w.sized = true;
    // Minimising sends a size of zero but keeps the last real one, against which SetWindowPos
    // later compares.
    if (kind != SIZE_MINIMIZED) w.lastSize = SIZE{c.right - c.left, c.bottom - c.top};
    CallProc(h, WM_SIZE, kind, kind == SIZE_MINIMIZED ? 0 : MAKELPARAM(c.right - c.left, c.bottom - c.top));
}

// Sends the screen position of the client area's corner, not of the frame. The coordinates are
// packed as 16-bit halves, so a position left of or above the origin must be read back as signed.
void SendMove(HWND h, Window& w) {
    RECT c = ClientOf(w);
    CallProc(h, WM_MOVE, 0, MAKELPARAM(c.left, c.top));
}

}  // namespace

// ---- classes and windows ----

ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
    // cbSize must match this build's structure, and a class without a name or procedure is refused
    // before the lock is taken.
    if (!wc || wc->cbSize != sizeof(WNDCLASSEXW) || !wc->lpszClassName || !wc->lpfnWndProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::mutex> lock(S().m);
    // The lower-case key makes names that differ only in case collide; the name as the caller
    // wrote it is kept in the class.
    std::wstring key = Lower(wc->lpszClassName);
    if (S().classes.count(key)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    auto c = std::make_shared<WindowClass>();
    c->name = wc->lpszClassName;
    // Atoms count up from 0xC000 and are not given out again when a class is unregistered.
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
    if (c->windows > 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    // The key is rebuilt from the stored name, because className may have been an atom.
    S().classes.erase(Lower(c->name.c_str()));
    return TRUE;
}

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
        // Process id above bit 24, counter shifted by two below it. Process 1000 (0x3E8) making
        // its first window gets 0x3E8000004. The counter starts at 1, so the low part is never
        // zero.
        w->handle = reinterpret_cast<HWND>(static_cast<uintptr_t>((static_cast<uint64_t>(getpid()) << 24) | (n << 2)));
        w->cls = c;
        w->proc = c->proc;
        w->instance = instance;
        w->style = style & ~static_cast<DWORD>(WS_VISIBLE);
        w->exStyle = exStyle;
        w->parent = parent;
        w->title = windowName ? windowName : L"";
        // Windows without a place of their own are staggered: x runs 80, 120, 160 up to 400, then
        // starts at 80 again, while y is 60 for each and the caller's y is ignored.
        if (x == CW_USEDEFAULT) {
            x = S().nextX;
            y = 60;
            S().nextX = S().nextX >= 400 ? 80 : S().nextX + 40;
        }
        // A default width replaces the height as well, whatever the caller gave for it.
        if (width == CW_USEDEFAULT) {
            width = 800;
            height = 600;
        }
        w->rect = RECT{x, y, x + std::max(width, 0), y + std::max(height, 0)};
        w->threadId = GetCurrentThreadId();
        // This ties the window to the calling thread for good: its messages, paints and timers
        // come from this queue.
        w->queue = QueueOfLocked(std::this_thread::get_id());
        c->windows++;
        // The window must be in the table before the first message, since CallProc finds it by
        // handle. It can therefore be found by other threads while it is still being created.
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
        // The lock is free while the procedure answers and is taken again only to apply the
        // limits. The top left corner stays; the right and bottom edges move.
        MINMAXINFO info = AskMinMax(h, *w);
        std::lock_guard<std::mutex> lock(S().m);
        RECT& r = w->rect;
        r.right = r.left + Clamp(r.right - r.left, info.ptMinTrackSize.x, info.ptMaxTrackSize.x);
        r.bottom = r.top + Clamp(r.bottom - r.top, info.ptMinTrackSize.y, info.ptMaxTrackSize.y);
    }
    // The fields follow the order of CREATESTRUCTW, where height comes before width and y before
    // x. The size is the one left after the limits were applied, not the one the caller asked for.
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
    // A zero answer stops the creation. The window is already in the table and counted in its
    // class, so it has to go through DestroyWindow; the error is set after that, so that nothing
    // done while destroying replaces it.
    if (!CallProc(h, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
        DestroyWindow(h);
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    CalcClient(h, *w, true);
    // Here -1 refuses the window, and any other answer accepts it. The client area was settled
    // just before, so the procedure can already ask for its size.
    if (CallProc(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(h);
        return nullptr;
    }
    // The procedure may have destroyed its own window during WM_CREATE and still returned success,
    // so the handle is checked before the session and the display hear of it.
    if (!IsWindow(h)) return nullptr;
    if (!parent) winsim::session::Register(h, w->cls->name, w->title, w->threadId);
    winsim::display::Created(h, ClientOf(*w), w->title);
    winsim::display::Styled(h, style, exStyle, w->cls->name);
    // WM_SIZE and WM_MOVE come when the window is first shown or sized.
    if (style & WS_VISIBLE) ShowWindow(h, SW_SHOW);
    return h;
}

// Takes a window down in order: capture and visibility, then WM_DESTROY and WM_NCDESTROY while the
// handle still works, then the display and the session, and last the table. The local shared_ptr
// keeps the window alive to the end.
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
    // Released through the normal call while the window still exists, so that it hears
    // WM_CAPTURECHANGED before WM_DESTROY.
    if (hadCapture == h) ReleaseCapture();
    if (w->visible) {
        w->visible = false;
        winsim::display::Shown(h, false);
    }
    // Both messages go to the procedure directly with the lock released. The window is not marked
    // as destroying yet, so the procedure can still use its handle, for instance to read its user
    // data.
    w->proc ? w->proc(h, WM_DESTROY, 0, 0) : 0;
    w->proc ? w->proc(h, WM_NCDESTROY, 0, 0) : 0;
    winsim::display::Destroyed(h);
    winsim::session::Unregister(h);
    if (!w->parent) winsim::session::ForegroundLost(h);
    winsim::dwm::Forget(h);
    std::lock_guard<std::mutex> lock(S().m);
    // The table changes come last and under one lock, so other threads see either a whole window
    // or none.
    DestroyLocked(w);
    w->cls->windows--;
    S().windows.erase(h);
    return TRUE;
}

BOOL IsWindow(HWND h) { return Find(h) != nullptr; }

// A window of this process answers from the table. For other handles the session is asked, and an
// entry under this process's own id is not believed, since the table has just said that the window
// is gone.
BOOL IsWindowVisible(HWND h) {
    auto w = Find(h);
    if (w) return w->visible;
    if (!h) return FALSE;
    // Another process's window of the session, as it last reported.
    winsim::session::WindowOwner other;
    return winsim::session::FindOwner(h, other) && other.pid != getpid() && other.visible;
}

// Changes what is shown in stages: visibility, then the minimised and maximised flags, then size,
// then activation, then the first WM_SIZE. Messages are sent between the stages with the lock
// released. The state before the call is saved first, because later steps act on what changed.
BOOL ShowWindow(HWND h, int command) {
    auto w = Find(h);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    bool was = w->visible;
    bool wasMinimized = w->minimized;
    bool show = command != SW_HIDE;
    bool minimize = command == SW_MINIMIZE || command == SW_SHOWMINIMIZED || command == SW_SHOWMINNOACTIVE;
    // The commands that show a window restored; SW_SHOW and SW_SHOWNA keep
    // it minimised or maximised as it is.
    bool restore = command == SW_SHOWNORMAL || command == SW_RESTORE || command == SW_SHOWNOACTIVATE;
    bool maximize = command == SW_SHOWMAXIMIZED;
    bool activate = command == SW_SHOWNORMAL || command == SW_SHOW || command == SW_RESTORE ||
                    command == SW_SHOWMAXIMIZED || command == SW_SHOWMINIMIZED;
    if (show != was) {
        // The procedure hears of the change before the flag moves, so during WM_SHOWWINDOW the
        // window still reports its old visibility.
        CallProc(h, WM_SHOWWINDOW, show, 0);
        std::lock_guard<std::mutex> lock(S().m);
        w->visible = show;
        if (show) w->invalid = true;
        // A newly shown window needs a WM_PAINT, which is made only when its thread looks; the
        // wake-up makes a waiting thread look.
        w->queue->wake.notify_all();
    }
    // Maximised where the window's limits and monitor put it: its borders
    // hang off the work area.
    RECT maximized{};
    if (maximize && !w->maximized) {
        MINMAXINFO defaults;
        // Asked before the lock is taken for the state change, since the procedure answers. Both
        // the answer and the defaults are needed to place the maximised window.
        MINMAXINFO asked = AskMinMax(h, *w, &defaults);
        RECT now;
        {
            std::lock_guard<std::mutex> lock(S().m);
            now = w->rect;
        }
        maximized = winsim::frame::MaximizedRect(asked, defaults, now);
    }
    RECT target{};
    bool resize = false;
    {
        std::lock_guard<std::mutex> lock(S().m);
        if (minimize) {
            w->minimized = true;
        } else if (restore || maximize) {
            w->minimized = false;
            if (maximize && !w->maximized) {
                // The present place is saved before the resize overwrites it. A window that is
                // maximised already skips this, so a second maximise cannot replace the normal
                // place with the maximised one.
                w->normalRect = w->rect;
                w->maximized = true;
                target = maximized;
                resize = true;
            } else if (restore && w->maximized && command != SW_RESTORE) {
                // SW_SHOWNORMAL and SW_SHOWNOACTIVATE leave the maximised state even from
                // minimised. SW_RESTORE is treated apart: a minimised window that was maximised
                // comes back maximised, and only a second restore brings its normal size.
                w->maximized = false;
                target = w->normalRect;
                resize = true;
            } else if (command == SW_RESTORE && !wasMinimized && w->maximized) {
                // Restore of a maximised window that is not minimised: back to its normal size.
                w->maximized = false;
                target = w->normalRect;
                resize = true;
            }
        }
        if (w->minimized != wasMinimized) w->invalid = true;
    }
    bool onScreen = w->visible && !w->minimized;
    // The display hears only a change of what is really on screen. A hidden window shown minimised
    // goes from not on screen to not on screen, so nothing is reported.
    if (onScreen != (was && !wasMinimized)) winsim::display::Shown(h, onScreen);
    if (resize)
        SetWindowPos(h, nullptr, target.left, target.top, target.right - target.left, target.bottom - target.top,
                     SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    if (w->minimized && !wasMinimized) SendSize(h, *w, SIZE_MINIMIZED);
    // Coming back from minimised at the same rectangle needs its WM_SIZE here. When the window
    // also changes its rectangle, SetWindowPos above deals with the size.
    if (!w->minimized && wasMinimized && !resize) SendSize(h, *w, w->maximized ? SIZE_MAXIMIZED : SIZE_RESTORED);
    if (!w->parent) {
        winsim::session::UpdateState(h, w->visible, w->minimized);
        if (!w->visible || w->minimized) {
            // Hidden or minimised, it is no longer active.
            if (winsim::session::ForegroundLost(h)) winsim::activation::Switch(h, nullptr, h);
        } else if (activate && !(w->exStyle & WS_EX_NOACTIVATE))
            SetForegroundWindow(h);  // refused while another process holds the foreground
    }
    // A window not sized since its creation learns its size and place when
    // first shown, after its activation.
    if (show && !w->sized) {
        // Minimised is tested first because a window can be minimised and maximised at once; the
        // maximised flag then only says what it returns to.
        SendSize(h, *w, w->minimized ? SIZE_MINIMIZED : w->maximized ? SIZE_MAXIMIZED : SIZE_RESTORED);
        SendMove(h, *w);
    }
    // The result tells whether the window was visible before, not whether the call worked: showing
    // a hidden window returns FALSE.
    return was ? TRUE : FALSE;
}

// Like IsWindowVisible, this answers for windows of other processes from what the session last
// recorded, and for null returns FALSE.
BOOL IsIconic(HWND h) {
    auto w = Find(h);
    if (w) return w->minimized;
    if (!h) return FALSE;
    winsim::session::WindowOwner other;
    return winsim::session::FindOwner(h, other) && other.pid != getpid() && other.minimized;
}

BOOL IsZoomed(HWND h) {
    auto w = Find(h);
    return w && w->maximized;
}

// The one place where a window's rectangle changes after creation; MoveWindow, ShowWindow and
// DeliverSize all come through here. It works the new rectangle out on a copy, asks for limits,
// stores it, then sends the messages that follow from the change. The window to insert after is
// ignored.
BOOL SetWindowPos(HWND h, HWND, int x, int y, int cx, int cy, UINT flags) {
    auto w = Find(h);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    RECT old, r, oldClient;
    bool maximized;
    {
        std::lock_guard<std::mutex> lock(S().m);
        // The old rectangles are kept for the whole call, as they decide afterwards which of
        // WM_MOVE, WM_DPICHANGED and WM_SIZE are due.
        old = r = w->rect;
        oldClient = ClientLocked(*w);
        maximized = w->maximized;
        if (!(flags & SWP_NOMOVE)) {
            // Moving keeps the size: the far edges are worked out from the old left and top, so
            // they must be set before those are overwritten.
            r.right = x + (r.right - r.left);
            r.bottom = y + (r.bottom - r.top);
            r.left = x;
            r.top = y;
        }
        if (!(flags & SWP_NOSIZE)) {
            // Sizing starts from the left and top already moved above, and a negative size counts
            // as zero.
            r.right = r.left + std::max(cx, 0);
            r.bottom = r.top + std::max(cy, 0);
        }
    }
    auto width = [](const RECT& q) { return q.right - q.left; };
    auto height = [](const RECT& q) { return q.bottom - q.top; };
    // Every change of size or place asks an overlapped or sizable window for
    // its limits and keeps a restored window within them (WM_WINDOWPOSCHANGING:
    // https://learn.microsoft.com/en-us/windows/win32/winmsg/wm-windowposchanging).
    bool changes = r.left != old.left || r.top != old.top || width(r) != width(old) || height(r) != height(old);
    if (changes && !w->parent && winsim::frame::AsksMinMax(w->style)) {
        MINMAXINFO info = AskMinMax(h, *w);
        // A maximised window is still asked but not held to the answer, because its rectangle was
        // worked out by ShowWindow and hangs over the work area.
        if (!maximized) {
            r.right = r.left + Clamp(width(r), info.ptMinTrackSize.x, info.ptMaxTrackSize.x);
            r.bottom = r.top + Clamp(height(r), info.ptMinTrackSize.y, info.ptMaxTrackSize.y);
        }
    }
    bool resized = width(r) != width(old) || height(r) != height(old);
    {
        std::lock_guard<std::mutex> lock(S().m);
        w->rect = r;
        if (resized) w->invalid = true;
    }
    // The new rectangle is stored first, since CalcClient reads it from the window.
    // SWP_FRAMECHANGED asks again even at the same size, as the frame itself may be different.
    if (resized || (flags & SWP_FRAMECHANGED)) CalcClient(h, *w, false);
    RECT client = ClientOf(*w);
    winsim::display::Moved(h, client);
    // Compared by client corner, so a change of frame alone can also cause a WM_MOVE.
    if (client.left != oldClient.left || client.top != oldClient.top) SendMove(h, *w);
    // Moved onto another monitor of another DPI: the window takes that DPI
    // and is told so with the size it would keep in logical units.
    bool crossed = !w->parent && winsim::monitors::IndexOf(r) != winsim::monitors::IndexOf(old);
    // The monitor is looked up again only when the window crossed to another one. Child windows
    // keep the DPI they have.
    UINT dpi = crossed ? winsim::monitors::DpiOf(r) : w->dpi;
    if (dpi != w->dpi) {
        RECT suggested;
        {
            std::lock_guard<std::mutex> lock(S().m);
            UINT was = w->dpi;
            w->dpi = dpi;
            // Scales the size and keeps the corner. An 800 by 600 window going from 96 to 144 DPI
            // is offered 1200 by 900. The product is formed in 64 bits so that it cannot overflow
            // before the division. This is a suggestion: nothing is resized unless the procedure
            // does it.
            suggested = RECT{r.left, r.top, r.left + static_cast<LONG>(width(r) * int64_t(dpi) / was),
                             r.top + static_cast<LONG>(height(r) * int64_t(dpi) / was)};
        }
        CallProc(h, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
    }
    // The client area's new size, unless the window was told it already
    // (by a placement its WM_DPICHANGED made).
    client = ClientOf(*w);
    bool clientResized = width(client) != width(oldClient) || height(client) != height(oldClient);
    bool told = w->sized && width(client) == w->lastSize.cx && height(client) == w->lastSize.cy;
    if (clientResized && !told && !w->minimized) SendSize(h, *w, w->maximized ? SIZE_MAXIMIZED : SIZE_RESTORED);
    // Showing and hiding come after the placement, so a window appears at its new place. SW_SHOWNA
    // is used because activation is decided separately on the last step.
    if (flags & SWP_SHOWWINDOW) ShowWindow(h, SW_SHOWNA);
    if (flags & SWP_HIDEWINDOW) ShowWindow(h, SW_HIDE);
    // Activation is the default; a caller who does not want it has to pass SWP_NOACTIVATE. Hiding
    // rules it out too.
    if (!(flags & (SWP_NOACTIVATE | SWP_HIDEWINDOW))) winsim::activation::Activate(h, winsim::activation::Cause::Position);
    return TRUE;
}

BOOL MoveWindow(HWND h, int x, int y, int width, int height, BOOL) {
    return SetWindowPos(h, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL GetClientRect(HWND h, LPRECT rect) {
    auto w = Find(h);
    if (!w && winsim::FallbackClientRect(h, rect)) return TRUE;
    if (!w || !rect) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(S().m);
    RECT c = ClientLocked(*w);
    *rect = RECT{0, 0, c.right - c.left, c.bottom - c.top};
    return TRUE;
}

BOOL GetWindowRect(HWND h, LPRECT rect) {
    auto w = Find(h);
    if (!w || !rect) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(S().m);
    *rect = w->rect;
    return TRUE;
}

// Shifts the point by the client area's corner, not by the window's, so the frame is accounted
// for. With the client area at (108,130), screen point (110,140) becomes (2,10). ClientToScreen
// adds the same corner back.
BOOL ScreenToClient(HWND h, LPPOINT p) {
    auto w = Find(h);
    if (!w || !p) return FALSE;
    RECT c = ClientOf(*w);
    p->x -= c.left;
    p->y -= c.top;
    return TRUE;
}

BOOL ClientToScreen(HWND h, LPPOINT p) {
    auto w = Find(h);
    if (!w || !p) return FALSE;
    RECT c = ClientOf(*w);
    p->x += c.left;
    p->y += c.top;
    return TRUE;
}

BOOL SetWindowTextW(HWND h, LPCWSTR text) {
    auto w = Find(h);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> lock(S().m);
        w->title = text ? text : L"";
    }
    winsim::display::Titled(h, w->title);
    // Registering again under the same handle is how the session gets the new title; only
    // top-level windows are known there.
    if (!w->parent) winsim::session::Register(h, w->cls->name, w->title, w->threadId);
    return TRUE;
}

int GetWindowTextW(HWND h, LPWSTR text, int maxCount) {
    auto w = Find(h);
    if (!w || !text || maxCount <= 0) return 0;
    std::lock_guard<std::mutex> lock(S().m);
    // Leaves room for the closing zero. "Hello" with a maxCount of 4 is copied as "Hel", and 3 is
    // returned, which does not count the zero.
    int n = std::min(static_cast<int>(w->title.size()), maxCount - 1);
    std::copy(w->title.begin(), w->title.begin() + n, text);
    text[n] = 0;
    return n;
}

LONG_PTR SetWindowLongPtrW(HWND h, int index, LONG_PTR value) {
    auto w = Find(h);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    std::lock_guard<std::mutex> lock(S().m);
    LONG_PTR old = 0;
    // The old value may rightly be 0, which is also the failure result. Clearing the last error
    // lets the caller tell the two apart.
    SetLastError(ERROR_SUCCESS);
    switch (index) {
    case GWLP_USERDATA:
        old = w->userData;
        w->userData = value;
        break;
    case GWLP_WNDPROC:
        old = reinterpret_cast<LONG_PTR>(w->proc);
        w->proc = reinterpret_cast<WNDPROC>(value);
        break;
    case GWL_STYLE:
        old = static_cast<LONG_PTR>(w->style);
        // WS_VISIBLE in the new value is dropped: visibility is changed by ShowWindow, not through
        // the style.
        w->style = static_cast<DWORD>(value) & ~static_cast<DWORD>(WS_VISIBLE);
        break;
    case GWL_EXSTYLE:
        old = static_cast<LONG_PTR>(w->exStyle);
        w->exStyle = static_cast<DWORD>(value);
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return old;
}

LONG_PTR GetWindowLongPtrW(HWND h, int index) {
    auto w = Find(h);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    std::lock_guard<std::mutex> lock(S().m);
    switch (index) {
    case GWLP_USERDATA:
        return w->userData;
    case GWLP_WNDPROC:
        return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE:
        return reinterpret_cast<LONG_PTR>(w->instance);
    case GWL_STYLE:
        // The stored style has no WS_VISIBLE, so it is added from the live flag, as are the
        // minimised and maximised bits.
        return static_cast<LONG_PTR>(w->style | (w->visible ? WS_VISIBLE : 0) | (w->minimized ? WS_MINIMIZE : 0) |
                                     (w->maximized ? WS_MAXIMIZE : 0));
    case GWL_EXSTYLE:
        return static_cast<LONG_PTR>(w->exStyle);
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
}

// The answers for messages a procedure does not handle itself. Some of them act, and creation
// relies on that: WM_NCCREATE must return non-zero, and WM_NCCALCSIZE must shrink the rectangle it
// is given.
LRESULT DefWindowProcW(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_NCCREATE:
        return TRUE;
    case WM_NCCALCSIZE: {
        // The client area is what the frame of the window's styles leaves.
        auto w = Find(h);
        if (!w || !lParam) return 0;
        RECT in = winsim::frame::Insets(w->style, w->exStyle, w->dpi);
        // Both forms of the message put the rectangle to change first, so one pointer serves for
        // either. Left and top are moved in before right and bottom are limited by them, which
        // leaves an empty area rather than an inverted one for a small window.
        RECT* r = wParam ? &reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam)->rgrc[0] : reinterpret_cast<RECT*>(lParam);
        r->left += in.left;
        r->top += in.top;
        r->right = std::max(r->left, r->right - in.right);
        r->bottom = std::max(r->top, r->bottom - in.bottom);
        return 0;
    }
    case WM_CLOSE:
        DestroyWindow(h);
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // Painting nothing still has to go through BeginPaint: it clears the invalid flag, without
        // which WM_PAINT would be made again and again.
        BeginPaint(h, &ps);
        EndPaint(h, &ps);
        return 0;
    }
    case WM_SETCURSOR: {
        if (LOWORD(lParam) == HTCLIENT) {
            auto w = Find(h);
            if (w && w->cls->cursor) SetCursor(w->cls->cursor);
            return TRUE;
        }
        return FALSE;
    }
    case WM_SETTEXT:
        SetWindowTextW(h, reinterpret_cast<LPCWSTR>(lParam));
        return TRUE;
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_SYSCOMMAND:
        // The low four bits of a system command are for the system's own use and are masked off:
        // 0xF022 is compared as 0xF020.
        switch (wParam & 0xFFF0) {
        case SC_MINIMIZE:
            ShowWindow(h, SW_MINIMIZE);
            break;
        case SC_MAXIMIZE:
            ShowWindow(h, SW_SHOWMAXIMIZED);
            break;
        case SC_RESTORE:
            ShowWindow(h, SW_RESTORE);
            break;
        case SC_CLOSE:
            // Sent rather than destroying directly, so the window's own procedure can decide what
            // closing means; WM_CLOSE left to this function destroys the window.
            SendMessageW(h, WM_CLOSE, 0, 0);
            break;
        default:
            break;
        }
        return 0;
    case WM_MOUSEACTIVATE:
        return MA_ACTIVATE;
    case WM_NCACTIVATE:
        return TRUE;
    case WM_ACTIVATE:
        // An activated window that is not minimised takes the keyboard focus
        // (https://learn.microsoft.com/en-us/windows/win32/inputdev/wm-activate).
        if (LOWORD(wParam) != WA_INACTIVE && !HIWORD(wParam)) SetFocus(h);
        return 0;
    default:
        return 0;
    }
}

// ---- the queue ----

BOOL PostMessageW(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    std::unique_lock<std::mutex> lock(S().m);
    if (!h) {
        // A null window means a message to the calling thread itself, made without a window.
        PostLocked(QueueOfLocked(std::this_thread::get_id()), nullptr, message, wParam, lParam);
        return TRUE;
    }
    auto w = FindLocked(h);
    if (!w) {
        // Unlocked before the session is asked, so the table is not held up by traffic to another
        // process.
        lock.unlock();
        switch (winsim::session::PostToOtherProcess(h, message, wParam, lParam)) {
        case winsim::session::PostResult::Posted:
            return TRUE;
        case winsim::session::PostResult::Denied:
            // Privilege isolation: the message is dropped.
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        default:
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
    }
    // A limit for a thread that no longer reads its queue: once 10000 messages wait, further posts
    // to its windows fail.
    if (w->queue->posted.size() >= 10000) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return FALSE;
    }
    PostLocked(w->queue, h, message, wParam, lParam);
    return TRUE;
}

LRESULT SendMessageW(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Window> w;
    std::shared_ptr<Queue> mine;
    {
        std::lock_guard<std::mutex> lock(S().m);
        w = FindLocked(h);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        mine = QueueOfLocked(std::this_thread::get_id());
    }
    // A window of the same thread is called directly, like a function. Queueing it would make the
    // thread wait for itself.
    if (w->queue == mine) return w->proc ? w->proc(h, message, wParam, lParam) : DefWindowProcW(h, message, wParam, lParam);
    // Another thread's window: its thread runs the message and this one waits,
    // still answering messages sent to it so two threads cannot deadlock.
    auto s = std::make_shared<SentMessage>();
    s->msg = MSG{h, message, wParam, lParam, Now32(), {}};
    {
        std::lock_guard<std::mutex> lock(S().m);
        w->queue->sent.push_back(s);
        // The target thread may be asleep in GetMessageW; the wake-up makes it run the message
        // now.
        w->queue->wake.notify_all();
    }
    for (;;) {
        RunSent(mine);
        std::unique_lock<std::mutex> lock(S().m);
        if (s->done) return s->result;
        // If the window is destroyed before the message was answered, the sender gives up with 0
        // and does not wait for ever.
        if (!FindLocked(h)) return 0;
        // The wait releases the lock while it sleeps. The 20 ms limit makes this thread look again
        // for an answer, a vanished window or a message sent to itself even when no wake-up comes.
        mine->wake.wait_for(lock, std::chrono::milliseconds(20));
    }
}

namespace winsim {

// Like SendMessageW, but it does not wait when the window belongs to another thread: the message
// is queued as sent and its result dropped. For a window of the calling thread the procedure has
// run by the time this returns. SetFocus uses it for the focus messages.
void SendNotify(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Window> w;
    {
        std::lock_guard<std::mutex> lock(S().m);
        w = FindLocked(h);
        if (!w) return;
        if (w->queue != QueueOfLocked(std::this_thread::get_id())) {
            auto s = std::make_shared<SentMessage>();
            s->msg = MSG{h, message, wParam, lParam, Now32(), {}};
            w->queue->sent.push_back(s);
            w->queue->wake.notify_all();
            return;
        }
    }
    CallProc(h, message, wParam, lParam);
}

}  // namespace winsim

// Stores the code in the calling thread's queue; NextLocked turns it into WM_QUIT once no matching
// posted message is left. A second call before that replaces the exit code.
void PostQuitMessage(int exitCode) {
    std::lock_guard<std::mutex> lock(S().m);
    auto q = QueueOfLocked(std::this_thread::get_id());
    q->quit = true;
    q->quitCode = exitCode;
    q->wake.notify_all();
}

BOOL PeekMessageW(LPMSG msg, HWND h, UINT lo, UINT hi, UINT remove) {
    std::shared_ptr<Queue> q;
    {
        std::lock_guard<std::mutex> lock(S().m);
        q = QueueOfLocked(std::this_thread::get_id());
    }
    for (;;) {
        // Sent messages run and display events are collected before the queue is searched, both
        // without the lock as they may call procedures or post input.
        RunSent(q);
        winsim::display::Poll();
        {
            std::lock_guard<std::mutex> lock(S().m);
            // The one way to FALSE: nothing matches now. A click that activation swallows leads to
            // another round, not to an empty answer.
            if (!NextLocked(*q, *msg, h, lo, hi, (remove & PM_REMOVE) != 0)) return FALSE;
        }
        // A click on an inactive window may activate it, or be eaten.
        if (!(remove & PM_REMOVE) || winsim::activation::BeforeButtonDown(*msg)) return TRUE;
    }
}

// Waits until a message matches, and returns FALSE for WM_QUIT alone, which ends the usual message
// loop. Each round runs sent messages and polls the display first, then searches and sleeps under
// one lock, so a post in between cannot be missed.
BOOL GetMessageW(LPMSG msg, HWND h, UINT lo, UINT hi) {
    std::shared_ptr<Queue> q;
    {
        std::lock_guard<std::mutex> lock(S().m);
        q = QueueOfLocked(std::this_thread::get_id());
    }
    for (;;) {
        RunSent(q);
        winsim::display::Poll();
        std::unique_lock<std::mutex> lock(S().m);
        if (NextLocked(*q, *msg, h, lo, hi, true)) {
            if (msg->message == WM_QUIT) return FALSE;
            // BeforeButtonDown is called without the lock, after the message has been removed. If
            // it answers false the message is dropped and the search goes on.
            lock.unlock();
            if (winsim::activation::BeforeButtonDown(*msg)) return TRUE;
            continue;
        }
        // The machine's clock can be moved or frozen by a test, so a timer's
        // due time is re-checked often rather than slept towards.
        ULONGLONG due = NextTimerDueLocked(*q);
        ULONGLONG now = GetTickCount64();
        // Sleeps until the next timer but 50 ms at most: due at 1030 with the clock at 1000 gives
        // 30, due at 5000 gives 50, and a time already past gives 0. With a display active the
        // limit is 5 ms, so its events are polled often enough.
        auto wait = std::chrono::milliseconds(due == ~0ull ? 50 : std::min<ULONGLONG>(due > now ? due - now : 0, 50));
        if (winsim::display::Active()) wait = std::min(wait, std::chrono::milliseconds(5));
        q->wake.wait_for(lock, wait);
    }
}

namespace winsim {

// Waits up to ms milliseconds for the calling thread to have a message and leaves it in the queue.
// Sent messages are run meanwhile but do not end the wait. With 0 it looks once and returns at
// once.
bool WaitForQueue(DWORD ms) {
    std::shared_ptr<Queue> q;
    {
        std::lock_guard<std::mutex> lock(S().m);
        q = QueueOfLocked(std::this_thread::get_id());
    }
    // The deadline runs on the steady clock, so it passes in real time even when the simulated
    // clock stands still.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        RunSent(q);
        display::Poll();
        std::unique_lock<std::mutex> lock(S().m);
        MSG ignored;
        // Looks without removing, so the key state stays as it was and a due timer remains due for
        // the caller's next read.
        if (NextLocked(*q, ignored, nullptr, 0, 0, false)) return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Timers run on the machine's clock, which a test may move: look often.
        auto step = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(
                                                                                      display::Active() ? 5 : 20));
        q->wake.wait_for(lock, step);
    }
}

}  // namespace winsim

// Turns a key press into WM_CHAR or WM_SYSCHAR. It uses the key state as the thread has read it,
// so it must be called after the press was taken from the queue and before later messages are.
// FALSE means the key gives no character.
BOOL TranslateMessage(const MSG* msg) {
    if (!msg || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN)) return FALSE;
    UINT vk = static_cast<UINT>(msg->wParam);
    uint32_t c = 0;
    if (vk == VK_PACKET) {
        c = HIWORD(msg->lParam);  // the UTF-16 unit of a Unicode packet
    } else {
        bool ctrl = GetKeyState(VK_CONTROL) < 0, shift = GetKeyState(VK_SHIFT) < 0, alt = GetKeyState(VK_MENU) < 0;
        // Ctrl and Alt together give no character.
        if (alt && ctrl) return FALSE;
        switch (vk) {
        case VK_BACK:
            c = ctrl ? 0x7F : 0x08;
            break;
        case VK_TAB:
            c = ctrl ? 0 : 0x09;
            break;
        case VK_RETURN:
            c = ctrl ? 0x0A : 0x0D;
            break;
        case VK_ESCAPE:
            c = 0x1B;
            break;
        default:
            if (ctrl) {
                // Ctrl with a letter gives the control characters from 1 on: Ctrl+C is 'C' - 'A' +
                // 1 = 3. Other keys with Ctrl give none here.
                c = (vk >= 'A' && vk <= 'Z') ? vk - 'A' + 1 : 0;
            } else {
                c = CharForKey(vk, shift);
            }
        }
    }
    if (!c) return FALSE;
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(msg->hwnd);
    if (!w) return FALSE;
    // Time, position and lParam are those of the key press, so the character looks as if it
    // happened together with it.
    MSG ch{msg->hwnd, static_cast<UINT>(msg->message == WM_SYSKEYDOWN ? WM_SYSCHAR : WM_CHAR), c, msg->lParam,
           msg->time, msg->pt};
    // The character comes before anything posted after the key.
    w->queue->posted.push_front(ch);
    return TRUE;
}

LRESULT DispatchMessageW(const MSG* msg) {
    // Thread messages have no window and so no procedure to go to; a loop has to handle them
    // before this call.
    if (!msg || !msg->hwnd) return 0;
    if (msg->message == WM_TIMER && msg->lParam) {
        reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, msg->time);
        return 0;
    }
    return CallProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

// ---- timers ----

UINT_PTR SetTimer(HWND h, UINT_PTR id, UINT elapse, TIMERPROC) {
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(h);
    // The window must belong to the calling thread, whose queue the timer's
    // messages come from.
    if (!w || w->queue->owner != std::this_thread::get_id()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Out-of-range periods are corrected, not refused: an elapse of 0 becomes 10 ms.
    UINT period = std::clamp<UINT>(elapse, 10, 0x7FFFFFFF);  // USER_TIMER_MINIMUM and _MAXIMUM
    // Setting an id the window already has replaces that timer and starts its period afresh.
    w->timers[id] = Timer{period, GetTickCount64() + period};
    // A thread already asleep worked out its wait without this timer; the wake-up makes it work it
    // out again.
    w->queue->wake.notify_all();
    return id ? id : 1;
}

BOOL KillTimer(HWND h, UINT_PTR id) {
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(h);
    if (!w || !w->timers.erase(id)) {
        // A known window without such a timer and an unknown window are told apart by the error.
        SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // A WM_TIMER already taken from the queue is not recalled, as on Windows.
    return TRUE;
}

// ---- painting ----

BOOL InvalidateRect(HWND h, const RECT*, BOOL) {
    RECT stand;
    if (!IsWindow(h) && winsim::FallbackClientRect(h, &stand)) {
        winsim::NoteFallbackInvalidation(h);
        return TRUE;
    }
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(h);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    w->invalid = true;
    w->queue->wake.notify_all();
    return TRUE;
}

BOOL ValidateRect(HWND h, const RECT*) {
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(h);
    if (!w) return FALSE;
    w->invalid = false;
    return TRUE;
}

BOOL UpdateWindow(HWND h) {
    auto w = Find(h);
    if (!w) return FALSE;
    // Calls the procedure directly, so the paint happens before this returns and ahead of anything
    // waiting in the queue.
    if (w->invalid && w->visible) CallProc(h, WM_PAINT, 0, 0);
    return TRUE;
}

HDC BeginPaint(HWND h, LPPAINTSTRUCT ps) {
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(h);
    if (!w || !ps) return nullptr;
    memset(ps, 0, sizeof(*ps));
    RECT c = ClientLocked(*w);
    // The whole client area is always reported as needing paint, in client coordinates starting at
    // 0,0.
    ps->rcPaint = RECT{0, 0, c.right - c.left, c.bottom - c.top};
    // Cleared at the start, so an InvalidateRect made during the painting is kept and leads to
    // another WM_PAINT.
    w->invalid = false;
    // The window handle itself serves as the device context, so there is nothing for EndPaint to
    // release.
    ps->hdc = reinterpret_cast<HDC>(h);
    return ps->hdc;
}

BOOL EndPaint(HWND, const PAINTSTRUCT*) { return TRUE; }

// ---- mouse, keyboard, cursors ----

HWND SetCapture(HWND h) {
    HWND old;
    {
        std::lock_guard<std::mutex> lock(S().m);
        // An unknown window leaves the present capture as it is.
        if (!FindLocked(h)) return nullptr;
        old = S().capture;
        S().capture = h;
    }
    // The old holder is told after the change and with the lock released, so GetCapture already
    // names the new one when its procedure runs. Setting the same window again sends nothing.
    if (old && old != h) CallProc(old, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(h));
    return old;
}

BOOL ReleaseCapture() {
    HWND old;
    {
        std::lock_guard<std::mutex> lock(S().m);
        old = S().capture;
        S().capture = nullptr;
        // The pointer may have left the window while it held the capture.
        if (auto w = FindLocked(old); w && !InsideLocked(*w, S().pointer)) PointerMovedLocked(nullptr);
    }
    if (old) CallProc(old, WM_CAPTURECHANGED, 0, 0);
    return TRUE;
}

HWND GetCapture() {
    std::lock_guard<std::mutex> lock(S().m);
    return S().capture;
}

// Arms or cancels a single WM_MOUSELEAVE. Requests without TME_LEAVE, hovering among them, succeed
// without doing anything.
BOOL TrackMouseEvent(LPTRACKMOUSEEVENT t) {
    if (!t || t->cbSize != sizeof(TRACKMOUSEEVENT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(t->hwndTrack);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (!(t->dwFlags & TME_LEAVE)) return TRUE;
    if (t->dwFlags & TME_CANCEL) {
        w->trackingLeave = false;
        return TRUE;
    }
    // Asked while the pointer is already elsewhere: the leave comes at once.
    if (S().pointerWindow != t->hwndTrack) {
        PostLocked(w->queue, t->hwndTrack, WM_MOUSELEAVE, 0, 0);
        return TRUE;
    }
    w->trackingLeave = true;
    return TRUE;
}

SHORT GetKeyState(int vk) {
    std::lock_guard<std::mutex> lock(S().m);
    auto q = QueueOfLocked(std::this_thread::get_id());
    uint8_t k = q->keys[vk & 0xFF];
    // Bit 0x80 of the stored byte becomes the sign bit of the result, which is why callers test
    // for a value below zero; the toggle stays in bit 0.
    return static_cast<SHORT>(((k & 0x80) ? 0x8000 : 0) | (k & 0x01));
}

BOOL GetCursorPos(LPPOINT p) {
    if (!p) return FALSE;
    // On a real display the pointer may be anywhere on the screen.
    int x, y;
    if (winsim::display::PointerPosition(x, y)) {
        *p = POINT{x, y};
        return TRUE;
    }
    std::lock_guard<std::mutex> lock(S().m);
    *p = S().pointer;
    return TRUE;
}

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name) {
    if (instance || !IS_INTRESOURCE(name)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    unsigned id = static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(name));
    switch (id) {
    case 32512: case 32513: case 32514: case 32515: case 32646: case 32648: case 32649: case 32650:
        // A shared system cursor: the same handle every time.
        return reinterpret_cast<HCURSOR>(static_cast<uintptr_t>(0x10000 + id));
    default:
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
}

HCURSOR SetCursor(HCURSOR cursor) {
    HCURSOR old;
    HWND over;
    {
        std::lock_guard<std::mutex> lock(S().m);
        old = S().cursor;
        S().cursor = cursor;
        // The display needs the window whose cursor shows: the capture holder if there is one,
        // else the window under the pointer.
        over = S().capture ? S().capture : S().pointerWindow;
    }
    // Called after the lock is released, because ShownCursorId takes it. Setting the same cursor
    // again does not reach the display.
    if (cursor != old) winsim::display::CursorChanged(over, winsim::ShownCursorId());
    return old;
}

// The window losing the keyboard focus hears WM_KILLFOCUS, then the one
// taking it WM_SETFOCUS (https://learn.microsoft.com/en-us/windows/win32/api/winuser/nf-winuser-setfocus).
HWND SetFocus(HWND h) {
    HWND old;
    {
        std::lock_guard<std::mutex> lock(S().m);
        old = S().focus;
        if (h && !FindLocked(h)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        // Setting the focus where it already is sends no messages, which also stops a WM_SETFOCUS
        // handler that calls SetFocus on its own window from looping.
        if (old == h) return old;
        S().focus = h;
    }
    // The new focus is stored before either message goes out, so GetFocus already answers with the
    // new window inside WM_KILLFOCUS.
    if (old) winsim::SendNotify(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(h), 0);
    if (h) winsim::SendNotify(h, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
    return old;
}

HWND GetFocus() {
    std::lock_guard<std::mutex> lock(S().m);
    return S().focus;
}

UINT GetDpiForWindow(HWND h) {
    auto w = Find(h);
    return w ? w->dpi : 0;
}

UINT GetDpiForSystem() {
    std::lock_guard<std::mutex> lock(S().m);
    return MonitorDpiLocked();
}

// ---- simulation controls ----

namespace winsim {

void SendMouseMove(HWND h, int x, int y) {
    std::lock_guard<std::mutex> lock(S().m);
    PointerLocked(h, WM_MOUSEMOVE, x, y, 0);
}

void SendMouseDown(HWND h, int x, int y) {
    std::lock_guard<std::mutex> lock(S().m);
    // The move goes first, so the window under the pointer is right before the press arrives, as
    // with a real mouse.
    PointerLocked(h, WM_MOUSEMOVE, x, y, 0);
    PointerLocked(h, WM_LBUTTONDOWN, x, y, 0);
}

void SendMouseUp(HWND h, int x, int y) {
    std::lock_guard<std::mutex> lock(S().m);
    PointerLocked(h, WM_MOUSEMOVE, x, y, 0);
    PointerLocked(h, WM_LBUTTONUP, x, y, 0);
}

void SendClick(HWND h, int x, int y) {
    SendMouseDown(h, x, y);
    SendMouseUp(h, x, y);
}

void SendDoubleClick(HWND h, int x, int y) {
    // This comes before the lock because SendClick takes it itself.
    SendClick(h, x, y);
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(h);
    // Classes without CS_DBLCLKS get a second plain press in place of the double-click message.
    bool dbl = w && (w->cls->style & CS_DBLCLKS);
    PointerLocked(h, dbl ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN, x, y, 0);
    PointerLocked(h, WM_LBUTTONUP, x, y, 0);
}

void SendWheel(HWND h, int x, int y, int delta) {
    std::lock_guard<std::mutex> lock(S().m);
    PointerLocked(h, WM_MOUSEMOVE, x, y, 0);
    PointerLocked(h, WM_MOUSEWHEEL, x, y, static_cast<WPARAM>(delta));
}

// Moves the pointer to a screen position. A real display does it itself if it can; otherwise the
// table is searched for a visible top-level window whose client area holds the point.
// PointerLocked wants client coordinates, so the screen position is converted back.
void SetCursorScreenPos(int x, int y) {
    if (display::MovePointer(x, y)) return;  // the server reports the motion
    std::lock_guard<std::mutex> lock(S().m);
    POINT p{x, y};
    HWND over = nullptr;
    for (auto& [h, w] : S().windows)
        if (!w->destroying && w->visible && !w->parent && InsideLocked(*w, p)) over = h;
    if (over) {
        auto w = FindLocked(over);
        RECT c = ClientLocked(*w);
        PointerLocked(over, WM_MOUSEMOVE, x - c.left, y - c.top, 0);
        return;
    }
    S().pointer = p;
    if (!S().capture) PointerMovedLocked(nullptr);
}

void SendMouseAway() {
    std::lock_guard<std::mutex> lock(S().m);
    S().pointer = POINT{-32000, -32000};
    if (auto c = FindLocked(S().capture)) {
        PostLocked(c->queue, c->handle, WM_MOUSEMOVE, ButtonFlagsLocked(),
                   MAKELPARAM(S().pointer.x - ClientLocked(*c).left, S().pointer.y - ClientLocked(*c).top));
        S().pointerWindow = nullptr;  // the leave comes when the capture ends
        return;
    }
    PointerMovedLocked(nullptr);
}

void SendKey(HWND h, UINT vk, bool down) {
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(h);
    if (!w) return;
    // The hardware state changes at once, so mouse messages injected next carry the right MK_SHIFT
    // or MK_CONTROL even before the thread reads the key.
    S().hardKeys[vk & 0xFF] = down;
    if (down) winsim::session::NoteUserInput();
    if (vk == VK_LSHIFT || vk == VK_RSHIFT) S().hardKeys[VK_SHIFT] = down;
    if (vk == VK_LCONTROL || vk == VK_RCONTROL) S().hardKeys[VK_CONTROL] = down;
    // lParam: repeat count 1, and for a release the previous-state and
    // transition bits.
    LPARAM l = down ? 1 : static_cast<LPARAM>(0xC0000001u);
    PostLocked(w->queue, h, down ? WM_KEYDOWN : WM_KEYUP, vk, l);
}

void SendKeyPress(HWND h, UINT vk, bool ctrl, bool shift) {
    // Modifiers go down before the key and come up after it in reverse order, so TranslateMessage
    // sees them held when it reads the press.
    if (ctrl) SendKey(h, VK_CONTROL, true);
    if (shift) SendKey(h, VK_SHIFT, true);
    SendKey(h, vk, true);
    SendKey(h, vk, false);
    if (shift) SendKey(h, VK_SHIFT, false);
    if (ctrl) SendKey(h, VK_CONTROL, false);
}

// Types text as key messages. Characters on the layout of CharForKey become real presses with
// Shift where needed; others go as VK_PACKET, with the UTF-16 unit in the high word of lParam,
// where TranslateMessage picks it up.
void SendText(HWND h, const std::wstring& text) {
    for (wchar_t wc : text) {
        uint32_t c = static_cast<uint32_t>(wc);
        UINT vk;
        bool shift;
        if (KeyForChar(c, vk, shift)) {
            SendKeyPress(h, vk, false, shift);
            continue;
        }
        uint16_t units[2];
        int n = 1;
        if (c >= 0x10000) {
            c -= 0x10000;
            // Characters beyond 16 bits are split into a surrogate pair: 0x1F600 less 0x10000 is
            // 0xF600, which gives 0xD83D and 0xDE00.
            units[0] = static_cast<uint16_t>(0xD800 + (c >> 10));
            units[1] = static_cast<uint16_t>(0xDC00 + (c & 0x3FF));
            n = 2;
        } else {
            units[0] = static_cast<uint16_t>(c);
        }
        std::lock_guard<std::mutex> lock(S().m);
        auto w = FindLocked(h);
        if (!w) return;
        for (int i = 0; i < n; ++i) {
            PostLocked(w->queue, h, WM_KEYDOWN, VK_PACKET, MAKELPARAM(1, units[i]));
            PostLocked(w->queue, h, WM_KEYUP, VK_PACKET, MAKELPARAM(1, units[i]) | static_cast<LPARAM>(0xC0000000u));
        }
    }
}

// Empties the calling thread's queue without waiting and returns how many messages were
// dispatched. What the handlers post meanwhile is handled in the same call.
int PumpMessages() {
    int n = 0;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // The peek took the quit flag away, so it is set again with the same code.
            PostQuitMessage(static_cast<int>(msg.wParam));  // left for the loop that owns the thread
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        if (++n > 100000) break;  // a window that repaints itself forever
    }
    return n;
}

bool GetWindowImage(HWND h, WindowImage& image) {
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(h);
    if (!w || w->image.pixels.empty()) return false;
    // The image is copied under the lock, so the caller's copy does not change when the next frame
    // arrives.
    image = w->image;
    return true;
}

unsigned ShownCursorId() {
    std::lock_guard<std::mutex> lock(S().m);
    auto v = reinterpret_cast<uintptr_t>(S().cursor);
    // The reverse of LoadCursorW, which adds 0x10000 to the id: 0x17F00 gives 32512. Smaller
    // values, null among them, give 0.
    return v >= 0x10000 ? static_cast<unsigned>(v - 0x10000) : 0;
}

UINT TimerPeriod(HWND h, UINT_PTR id) {
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(h);
    if (!w) return 0;
    auto it = w->timers.find(id);
    return it == w->timers.end() ? 0 : it->second.period;
}

bool TrackingLeave(HWND h) {
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(h);
    return w && w->trackingLeave;
}

// Acts as if the window had come to a monitor of another DPI. The new value is stored first, then
// WM_DPICHANGED offers a rectangle scaled by new over old with the corner unchanged; the window's
// rectangle moves only if the procedure applies it.
void SetWindowDpi(HWND h, UINT dpi) {
    auto w = Find(h);
    if (!w || !dpi) return;
    RECT suggested;
    {
        std::lock_guard<std::mutex> lock(S().m);
        UINT old = w->dpi;
        w->dpi = dpi;
        LONG width = static_cast<LONG>((w->rect.right - w->rect.left) * static_cast<int64_t>(dpi) / old);
        LONG height = static_cast<LONG>((w->rect.bottom - w->rect.top) * static_cast<int64_t>(dpi) / old);
        suggested = RECT{w->rect.left, w->rect.top, w->rect.left + width, w->rect.top + height};
    }
    CallProc(h, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
}

void SetMonitorDpi(UINT dpi) {
    std::lock_guard<std::mutex> lock(S().m);
    // Replaces the cached value, so GetDpiForSystem answers with it from now on. Zero makes the
    // next question read WINSIM_DPI again.
    S().monitorDpi = dpi;
}

// Takes a finished frame: it is copied into the window's image, combined with the backdrop if
// there is one, and handed to the display. CreateWindowExW installs this as the present handler.
void PresentWindowImage(HWND h, const void* bgra, int width, int height, int stride) {
    std::shared_ptr<Window> w;
    // The composed frame, presented outside the lock; its buffer is kept
    // from frame to frame (a frame is megabytes, a new block each time
    // faults in every page of it again).
    thread_local std::vector<uint32_t> shown;
    bool composed = false;
    {
        std::lock_guard<std::mutex> lock(S().m);
        w = FindLocked(h);
        if (!w || width <= 0 || height <= 0 || !bgra) return;
        auto& img = w->image;
        img.width = width;
        img.height = height;
        img.pixels.resize(static_cast<size_t>(width) * height);
        // Rows are copied one at a time because the source may have padding: with width 3 and
        // stride 16, the second row is read from byte 16 and stored at pixel 3. The image itself
        // has no gaps.
        for (int y = 0; y < height; ++y)
            memcpy(&img.pixels[static_cast<size_t>(y) * width], static_cast<const uint8_t*>(bgra) + static_cast<size_t>(y) * stride,
                   static_cast<size_t>(width) * 4);
        w->presents++;
        // What the desktop composes the frame with (the system backdrop
        // behind a transparent frame) is what the window shows.
        if (dwm::ComposeBackdrop(h, img.pixels.data(), width, height)) {
            // The composed pixels are copied out under the lock, as another thread may replace the
            // window's image once it is released.
            shown.assign(img.pixels.begin(), img.pixels.end());
            composed = true;
        }
    }
    if (composed) {
        display::Present(h, shown.data(), width, height, width * 4);
        return;
    }
    display::Present(h, bgra, width, height, stride);
}

void DeliverPointer(HWND h, UINT message, int x, int y, WPARAM extra) {
    std::lock_guard<std::mutex> lock(S().m);
    // A leave reported by the display is ignored during capture, when the pointer stays with the
    // capturing window.
    if (message == WM_MOUSELEAVE) {
        if (!S().capture) PointerMovedLocked(nullptr);
        return;
    }
    // A second press soon and near the first is a double click, for classes
    // that ask for them (500 ms, within 2 pixels: the system defaults).
    static ULONGLONG lastDown = 0;
    static int lastX = 0, lastY = 0;
    static HWND lastWindow = nullptr;
    if (message == WM_LBUTTONDOWN) {
        ULONGLONG now = GetTickCount64();
        auto w = FindLocked(h);
        // All conditions must hold: the class asks for double clicks, same window, at most 500 ms
        // apart and at most 2 pixels off in each direction. A press at (10,10) and one at (12,9)
        // 300 ms later make a double click; at (13,10) they do not.
        if (w && (w->cls->style & CS_DBLCLKS) && lastWindow == h && lastDown && now - lastDown <= 500 &&
            std::abs(x - lastX) <= 2 && std::abs(y - lastY) <= 2) {
            message = WM_LBUTTONDBLCLK;
            // Forgetting the press keeps a third quick click from counting as another double
            // click; it starts a new pair.
            lastDown = 0;
        } else {
            lastDown = now;
            lastX = x;
            lastY = y;
            lastWindow = h;
        }
    }
    PointerLocked(h, message, x, y, extra);
}

bool FillWindowImage(HWND h, const RECT& rect, uint32_t argb, bool windowCoordinates) {
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(h);
    if (!w) return false;
    auto& img = w->image;
    // The image is the client area; the frame is not in it.
    LONG dx = windowCoordinates ? w->insets.left : 0, dy = windowCoordinates ? w->insets.top : 0;
    // The rectangle is cut to the image, so parts outside are dropped, and a window without a
    // frame yet has width and height 0 and nothing is written.
    int x0 = std::max<int>(rect.left - dx, 0), y0 = std::max<int>(rect.top - dy, 0);
    int x1 = std::min<int>(rect.right - dx, img.width), y1 = std::min<int>(rect.bottom - dy, img.height);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) img.pixels[static_cast<size_t>(y) * img.width + x] = argb;
    return true;
}

DWORD OwnWindowThread(HWND h) {
    auto w = Find(h);
    return w ? w->threadId : 0;
}

std::vector<HWND> ProcessTopLevelWindows() {
    std::lock_guard<std::mutex> lock(S().m);
    std::vector<std::pair<uintptr_t, HWND>> all;
    for (auto& [h, w] : S().windows)
        if (!w->destroying && !w->parent) all.push_back({reinterpret_cast<uintptr_t>(h), h});
    // The map has no order of its own. Sorting by handle value gives a stable one, and since
    // handles of one process grow with the counter, older windows come first.
    std::sort(all.begin(), all.end());
    std::vector<HWND> out;
    for (auto& [k, h] : all) out.push_back(h);
    return out;
}

void DeliverKey(HWND h, UINT vk, bool down) { SendKey(h, vk, down); }

void DeliverChar(HWND h, uint32_t c) {
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(h);
    if (!w) return;
    if (c >= 0x10000) {
        // A character beyond 16 bits becomes two packets, high surrogate first, split in the same
        // way as in SendText.
        c -= 0x10000;
        PostLocked(w->queue, h, WM_KEYDOWN, VK_PACKET, MAKELPARAM(1, 0xD800 + (c >> 10)));
        PostLocked(w->queue, h, WM_KEYDOWN, VK_PACKET, MAKELPARAM(1, 0xDC00 + (c & 0x3FF)));
    } else {
        PostLocked(w->queue, h, WM_KEYDOWN, VK_PACKET, MAKELPARAM(1, c));
    }
}

void DeliverSize(HWND h, int width, int height) {
    auto w = Find(h);
    if (!w) return;
    // The display sized the client area; the frame goes around it.
    RECT c = ClientOf(*w), in;
    {
        std::lock_guard<std::mutex> lock(S().m);
        in = w->insets;
    }
    // Nothing to do when the size is already right. This stops the exchange in which a resize made
    // here is reported back by the display and would be applied once more.
    if (c.right - c.left == width && c.bottom - c.top == height) return;
    // The insets are added because SetWindowPos takes the outer size: a client width of 800 with 8
    // on each side asks for 816.
    SetWindowPos(h, nullptr, 0, 0, width + in.left + in.right, height + in.top + in.bottom,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Posted and not sent, so the window's thread deals with it in its turn and the caller does not
// wait.
void DeliverClose(HWND h) { PostMessageW(h, WM_CLOSE, 0, 0); }

void DeliverExpose(HWND h) { InvalidateRect(h, nullptr, FALSE); }

}  // namespace winsim

// ---- what activation needs of the table ----

namespace winsim::activation {

// Fills in what activation needs to know about the top-level window above h. It climbs the parents
// while they can be found and stops at the last living one. False means h itself is unknown, and f
// is then untouched. The facts are those of the window reached, not of h.
bool FactsOf(HWND h, Facts& f) {
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(h);
    while (w && w->parent) {
        auto up = FindLocked(w->parent);
        if (!up) break;
        w = up;
    }
    if (!w) return false;
    f.topLevel = w->handle;
    f.exStyle = w->exStyle;
    f.visible = w->visible;
    f.callerOwns = w->queue->owner == std::this_thread::get_id();
    return true;
}

}  // namespace winsim::activation

namespace {

// The beep counts have their own mutex, so MessageBeep does not depend on the window table's lock.
std::mutex& BeepLock() {
    static std::mutex m;
    return m;
}

std::map<UINT, int>& Beeps() {
    static std::map<UINT, int> beeps;
    return beeps;
}

}  // namespace

BOOL MessageBeep(UINT type) {
    std::lock_guard<std::mutex> g(BeepLock());
    // No sound is made: the call is counted by type, starting from zero for a type not seen
    // before, and MessageBeeps reads the count.
    ++Beeps()[type];
    return TRUE;
}

namespace winsim {

int MessageBeeps(UINT type) {
    std::lock_guard<std::mutex> g(BeepLock());
    // Looked up with find, so asking about a type that never beeped adds no entry.
    auto it = Beeps().find(type);
    return it == Beeps().end() ? 0 : it->second;
}

}  // namespace winsim
