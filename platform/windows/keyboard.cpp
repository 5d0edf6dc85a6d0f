// The keyboard: keys posted to a window's queue, the key state as the reading
// thread sees it, the focus, and keys turned into characters as a US layout
// types them.

#include "platform/base/win_errors.h"
#include "platform/windows/session.h"
#include "platform/windows/window_internal.h"
#include "platform/windows/window_table.h"

using namespace winsim::windows;

namespace {

// Turns key presses and text into window messages, and key messages back into characters. SendKey
// records the physical key state and posts key messages; the reading thread then runs
// TranslateMessage, which asks GetKeyState for the modifiers and puts a character message at the
// head of the window's queue. Text that the US layout cannot type travels as VK_PACKET keys with a
// UTF-16 unit in the high word of lParam. The state is shared under S().m, a mutex that is not
// recursive, so a function here must not call another locking one while holding it.
uint32_t CharForKey(UINT vk, bool shift) {
    if (vk >= 'A' && vk <= 'Z') return shift ? vk : vk + 32;
    // The string is indexed by digit in key order 0 to 9: shift with '1' gives index 1, '!', and
    // shift with '0' gives index 0, ')'.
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
    // Zero means the key types no character, which TranslateMessage takes as nothing to post.
    return 0;
}

// Inverts CharForKey by trying each key plain and then shifted, so the two cannot disagree about
// the layout. Plain comes first, so a space is found without shift; 'A' is found at key 0x41 with
// shift.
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

}  // namespace

BOOL TranslateMessage(const MSG* msg) {
    if (!msg || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN)) return FALSE;
    UINT vk = static_cast<UINT>(msg->wParam);
    uint32_t c = 0;
    if (vk == VK_PACKET) {
        // The modifiers are not consulted for a packet, since the unit is already the finished
        // character.
        c = HIWORD(msg->lParam);  // the UTF-16 unit of a Unicode packet
    } else {
        // GetKeyState locks S().m itself, so these calls have to come before the lock taken
        // further down.
        bool ctrl = GetKeyState(VK_CONTROL) < 0, shift = GetKeyState(VK_SHIFT) < 0, alt = GetKeyState(VK_MENU) < 0;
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
                // Ctrl with a letter gives the control codes 1 to 26: for C, 0x43 - 0x41 + 1 = 3.
                // Ctrl with another key that reaches this point gives no character.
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
    MSG ch{msg->hwnd, static_cast<UINT>(msg->message == WM_SYSKEYDOWN ? WM_SYSCHAR : WM_CHAR), c, msg->lParam,
           msg->time, msg->pt};
    // The character comes before anything posted after the key.
    w->queue->posted.push_front(ch);
    return TRUE;
}

SHORT GetKeyState(int vk) {
    std::lock_guard<std::mutex> lock(S().m);
    auto q = QueueOfLocked(std::this_thread::get_id());
    uint8_t k = q->keys[vk & 0xFF];
    // Bit 15 makes the SHORT negative while the key is down, which is what the "< 0" tests in
    // TranslateMessage rely on. The low bit is passed through as stored.
    return static_cast<SHORT>(((k & 0x80) ? 0x8000 : 0) | (k & 0x01));
}

// The window losing the keyboard focus hears WM_KILLFOCUS, then the one
// taking it WM_SETFOCUS (https://learn.microsoft.com/en-us/windows/win32/api/winuser/nf-winuser-setfocus).
HWND SetFocus(HWND h) {
    HWND old;
    {
        std::lock_guard<std::mutex> lock(S().m);
        old = S().focus;
        // An unknown handle leaves the focus where it was. A null handle is accepted and clears
        // the focus, so only WM_KILLFOCUS goes out.
        if (h && !FindLocked(h)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        if (old == h) return old;
        S().focus = h;
    }
    // Both notices go out after the lock is released and the new focus stored, so a handler that
    // calls GetFocus can take the mutex and sees the new window.
    if (old) winsim::SendNotify(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(h), 0);
    if (h) winsim::SendNotify(h, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
    return old;
}

HWND GetFocus() {
    std::lock_guard<std::mutex> lock(S().m);
    return S().focus;
}

namespace winsim {

void SendKey(HWND h, UINT vk, bool down) {
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(h);
    if (!w) return;
    // Recorded before the check for a disabled window, so the physical state changes even when no
    // message is posted.
    S().hardKeys[vk & 0xFF] = down;
    if (down) winsim::session::NoteUserInput();
    // The left and right keys also set the general code, so a query for VK_SHIFT or VK_CONTROL
    // sees them.
    if (vk == VK_LSHIFT || vk == VK_RSHIFT) S().hardKeys[VK_SHIFT] = down;
    if (vk == VK_LCONTROL || vk == VK_RCONTROL) S().hardKeys[VK_CONTROL] = down;
    // A disabled window gets no keyboard input (EnableWindow's documentation).
    if (!TakesInputLocked(*w)) return;
    // lParam: repeat count 1, and for a release the previous-state and
    // transition bits.
    LPARAM l = down ? 1 : static_cast<LPARAM>(0xC0000001u);
    PostLocked(w->queue, h, down ? WM_KEYDOWN : WM_KEYUP, vk, l);
}

// The modifiers go down before the key and come up after it, in reverse order, so the key's
// message lies between theirs in the queue.
void SendKeyPress(HWND h, UINT vk, bool ctrl, bool shift) {
    if (ctrl) SendKey(h, VK_CONTROL, true);
    if (shift) SendKey(h, VK_SHIFT, true);
    SendKey(h, vk, true);
    SendKey(h, vk, false);
    if (shift) SendKey(h, VK_SHIFT, false);
    if (ctrl) SendKey(h, VK_CONTROL, false);
}

void SendText(HWND h, const std::wstring& text) {
    for (wchar_t wc : text) {
        uint32_t c = static_cast<uint32_t>(wc);
        UINT vk;
        bool shift;
        if (KeyForChar(c, vk, shift)) {
            // SendKeyPress locks for each key, so this branch must run before the lock below is
            // taken.
            SendKeyPress(h, vk, false, shift);
            continue;
        }
        uint16_t units[2];
        int n = 1;
        if (c >= 0x10000) {
            // Splits a character above 0xFFFF into a surrogate pair: 0x1F600 leaves 0xF600, whose
            // upper bits 0x3D give 0xD83D and whose low ten bits 0x200 give 0xDE00.
            c -= 0x10000;
            units[0] = static_cast<uint16_t>(0xD800 + (c >> 10));
            units[1] = static_cast<uint16_t>(0xDC00 + (c & 0x3FF));
            n = 2;
        } else {
            units[0] = static_cast<uint16_t>(c);
        }
        // Held over both units, so another thread posting under this lock cannot get between the
        // halves of a pair.
        std::lock_guard<std::mutex> lock(S().m);
        auto w = FindLocked(h);
        if (!w || !TakesInputLocked(*w)) return;
        for (int i = 0; i < n; ++i) {
            PostLocked(w->queue, h, WM_KEYDOWN, VK_PACKET, MAKELPARAM(1, units[i]));
            PostLocked(w->queue, h, WM_KEYUP, VK_PACKET, MAKELPARAM(1, units[i]) | static_cast<LPARAM>(0xC0000000u));
        }
    }
}

void DeliverKey(HWND h, UINT vk, bool down) { SendKey(h, vk, down); }

// Unlike SendText, this sends each character as a packet, even one that a US key could type, and
// posts key-down messages alone.
void DeliverChar(HWND h, uint32_t c) {
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(h);
    if (!w || !TakesInputLocked(*w)) return;
    if (c >= 0x10000) {
        c -= 0x10000;
        PostLocked(w->queue, h, WM_KEYDOWN, VK_PACKET, MAKELPARAM(1, 0xD800 + (c >> 10)));
        PostLocked(w->queue, h, WM_KEYDOWN, VK_PACKET, MAKELPARAM(1, 0xDC00 + (c & 0x3FF)));
    } else {
        PostLocked(w->queue, h, WM_KEYDOWN, VK_PACKET, MAKELPARAM(1, c));
    }
}

}  // namespace winsim
