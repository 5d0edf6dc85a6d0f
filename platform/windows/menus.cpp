// Pop-up menus. A menu shows in a window of its own (class "#32768", never
// activated) drawn here with cairo and pango, and TrackPopupMenuEx runs a
// modal loop until an item is chosen or the menu dismissed. The loop keeps
// serving the thread's timers and posted messages; it takes the mouse
// (capture, and on X11 a grab, so clicks on other programs dismiss it) and
// the keyboard (arrows, Enter, Escape, access keys). Tests answer for the
// user with a script in the process or an answer file of the session.
#include <cairo.h>
#include <pango/pangocairo.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/base/win_errors.h"
#include "platform/graphics/sim_graphics.h"
#include "platform/graphics/system_text.h"
#include "platform/machine/machine.h"
#include "platform/windows/activation.h"
#include "platform/windows/display.h"
#include "platform/windows/monitors.h"
#include "platform/windows/session.h"
#include "platform/windows/sim_menus.h"
#include "platform/windows/win_activate.h"
#include "platform/windows/win_monitor.h"
#include "platform/windows/window_internal.h"

namespace winsim {
namespace {

// Keeps pop-up menus by handle and runs them on screen. TrackPopupMenuEx copies a menu's items
// into a Tracking, lays them out, creates a window whose procedure finds that Tracking through its
// user data, and loops until done is set. Mouse, keys and scripted answers all end the menu
// through Choose or Dismiss, which set done and the chosen id. What was shown is kept in the Store
// and written to a session file for other processes to read. The Store's mutex guards the menus
// and records, and is released before window messages are sent or scripts run.
struct Item {
    UINT flags = 0;
    UINT id = 0;
    std::wstring text;
};

struct MenuData {
    std::vector<Item> items;
    // A position in items, separators counted; -1 means no default.
    int defaultIndex = -1;
};

// The mutex also covers the contents of each MenuData, not just the map: the functions that add,
// count or copy items take it again after MenuOf has returned.
struct Store {
    std::mutex m;
    std::map<HMENU, std::shared_ptr<MenuData>> menus;
    uintptr_t next = 0x0E070000;
    std::vector<MenuShown> shown;
    std::function<MenuAnswer(const MenuShown&)> script;
};

Store& St() {
    // Allocated once and not deleted, so the store stays usable while other static objects are
    // being destroyed at exit.
    static Store* s = new Store;
    return *s;
}

// One open menu per thread: a handler run by the menu loop that tries to open a second one gets
// ERROR_POPUP_ALREADY_ACTIVE.
thread_local bool t_tracking = false;

// Hands out shared ownership, so the data survives a DestroyMenu on another thread while the
// caller uses it. It locks by itself, so callers must not hold the store's mutex here and must
// take it afterwards to touch the items.
std::shared_ptr<MenuData> MenuOf(HMENU h) {
    std::lock_guard<std::mutex> lock(St().m);
    auto it = St().menus.find(h);
    return it == St().menus.end() ? nullptr : it->second;
}

// "E&xit" shows as "Exit" with x as its access key; "&&" is one "&".
std::wstring Shown(const std::wstring& text, wchar_t* accessKey) {
    std::wstring out;
    if (accessKey) *accessKey = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // A lone "&" at the very end has nothing after it to mark and is kept as text. In "&&" the
        // index moves to the second one, which is then added below. The first marked letter wins
        // as access key, in upper case to match virtual key codes.
        if (text[i] == L'&' && i + 1 < text.size()) {
            ++i;
            if (text[i] != L'&' && accessKey && !*accessKey) *accessKey = static_cast<wchar_t>(towupper(text[i]));
        }
        // "Save\tCtrl+S" thus yields "Save", which is also the text that ChooseText answers are
        // compared with.
        if (text[i] == L'\t') break;  // accelerator texts are not drawn
        out += text[i];
    }
    return out;
}

bool Choosable(const MenuItemShown& i) { return !i.separator && !i.grayed; }

// One open menu: its items, its window and what happened.
struct Tracking {
    std::shared_ptr<MenuData> data;
    MenuShown record;
    // The place of this menu in the store's shown list, where UpdateRecord puts the final state.
    size_t recordIndex = 0;
    float scale = 1.f;
    // An index into the items, or -1 when none is highlighted.
    int hover = -1;
    bool done = false;
    // Zero stands for no choice.
    UINT chosen = 0;
    // Runs parallel to record.items, with 0 for an item that has no access key.
    std::vector<wchar_t> accessKeys;
    std::vector<RECT> rects;  // the items in client pixels
};

// ---- the session's record and answers ----

std::string RecordPath() { return SessionStateDir() + "/menus-" + std::to_string(getpid()); }
// One file for the whole session, without a process id, so whichever menu loop reads it first gets
// the answer.
std::string AnswerPath() { return SessionStateDir() + "/menu-answer"; }

std::string Hex(const void* p) {
    char b[32];
    snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return b;
}

// The caller holds the store's mutex. The file is built anew each time from the last 20 menus at
// most: with 25 shown, it starts at index 5.
void WriteSessionRecordLocked() {
    std::ostringstream out;
    size_t first = St().shown.size() > 20 ? St().shown.size() - 20 : 0;
    for (size_t k = first; k < St().shown.size(); ++k) {
        const MenuShown& m = St().shown[k];
        out << "menu of process " << getpid() << ", owner " << Hex(m.owner) << ", at " << m.at.x << "," << m.at.y
            << ", owner in front: " << (m.ownerForeground ? "yes" : "no") << ", ";
        if (m.open)
            out << "open";
        else if (m.chosen)
            out << "chosen " << m.chosen;
        else
            out << "dismissed";
        out << "\n";
        for (const auto& i : m.items) {
            if (i.separator) {
                out << "  -\n";
                continue;
            }
            out << "  " << i.id << "  " << Narrow(i.text) << "  [" << i.rect.left << "," << i.rect.top << ","
                << i.rect.right << "," << i.rect.bottom << "]";
            if (i.isDefault) out << " default";
            if (i.grayed) out << " grayed";
            if (i.checked) out << " checked";
            out << "\n";
        }
    }
    WriteFileWhole(RecordPath(), out.str());
}

bool TakeSessionAnswer(MenuAnswer& answer) {
    std::string path = AnswerPath();
    // AnswerMenu takes the same lock file, so an answer is not read half written or removed while
    // a new one is being put there.
    MachineFileLock lock(path + ".lock");
    std::string text;
    if (!ReadFileWhole(path, text)) return false;
    // Removed before it is parsed, so an answer in an unknown form is used up too and is not read
    // again on each pass of the loop.
    unlink(path.c_str());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text == "dismiss") {
        answer = MenuAnswer{MenuAnswer::Dismiss, 0, L""};
    } else if (text.rfind("id ", 0) == 0) {
        // The offset skips "id ", so "id 42" gives 42.
        answer = MenuAnswer{MenuAnswer::ChooseId, static_cast<UINT>(strtoul(text.c_str() + 3, nullptr, 10)), L""};
    } else if (text.rfind("text ", 0) == 0) {
        answer = MenuAnswer{MenuAnswer::ChooseText, 0, Widen(text.substr(5))};
    } else {
        return false;
    }
    return true;
}

// ---- drawing ----

struct Metrics {
    int pad, itemHeight, separatorHeight, textLeft, textRight, minWidth;
    double fontPx;
};

Metrics MetricsFor(float s) {
    // Sizes are given for 96 DPI and rounded to whole pixels: at scale 1.5 an item is 42 high and
    // a separator 13.5, rounded to 14.
    auto px = [s](double v) { return static_cast<int>(std::lround(v * s)); };
    return Metrics{px(4), px(28), px(9), px(32), px(28), px(150), 12.0 * s};
}

// Item rectangles in client pixels, and the menu's size.
void Layout(Tracking& t, int& width, int& height) {
    Metrics m = MetricsFor(t.scale);
    // A one-pixel surface is enough, as it only gives Pango a context to measure text in.
    cairo_surface_t* probe = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(probe);
    int textWidth = 0;
    for (const auto& i : t.record.items) {
        if (i.separator) continue;
        // Measured with the same font size and default flag that Draw uses, so the width fits the
        // text as drawn.
        PangoLayout* l = SystemTextLayout(cr, i.text, m.fontPx, i.isDefault);
        int w = 0, h = 0;
        pango_layout_get_pixel_size(l, &w, &h);
        g_object_unref(l);
        textWidth = std::max(textWidth, w);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(probe);
    // At scale 1, text 100 wide gives 32 + 100 + 28 = 160, while text 80 wide gives 140 and is
    // raised to the minimum of 150.
    width = std::max(m.minWidth, m.textLeft + textWidth + m.textRight);
    int y = m.pad;
    t.rects.clear();
    for (auto& i : t.record.items) {
        int h = i.separator ? m.separatorHeight : m.itemHeight;
        // Separators get a rectangle too, which keeps rects in step with record.items for Draw and
        // ItemAt. At scale 1 an item, a separator and an item span 4 to 32, 32 to 41 and 41 to 69,
        // and the height is 73.
        t.rects.push_back(RECT{m.pad, y, width - m.pad, y + h});
        y += h;
    }
    height = y + m.pad;
}

void Draw(HWND window, const Tracking& t) {
    RECT client;
    if (!GetClientRect(window, &client) || client.right <= 0 || client.bottom <= 0) return;
    int w = client.right, h = client.bottom;
    Metrics m = MetricsFor(t.scale);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0.976, 0.976, 0.976);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0.8, 0.8, 0.8);
    cairo_set_line_width(cr, 1);
    // The half-pixel offset centres the one-pixel line on pixels, so the border comes out sharp
    // and not smeared over two rows.
    cairo_rectangle(cr, 0.5, 0.5, w - 1, h - 1);
    cairo_stroke(cr);
    for (size_t k = 0; k < t.record.items.size(); ++k) {
        const auto& i = t.record.items[k];
        const RECT& r = t.rects[k];
        if (i.separator) {
            double y = (r.top + r.bottom) / 2.0;
            cairo_set_source_rgb(cr, 0.86, 0.86, 0.86);
            // The middle of a separator from 32 to 41 is 36.5; rounding down to 36 puts the line
            // on one full pixel row.
            cairo_rectangle(cr, r.left + m.pad, std::floor(y), r.right - r.left - 2 * m.pad, 1);
            cairo_fill(cr);
            continue;
        }
        if (static_cast<int>(k) == t.hover) {
            cairo_set_source_rgb(cr, 0.90, 0.90, 0.90);
            cairo_rectangle(cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
            cairo_fill(cr);
        }
        double grey = i.grayed ? 0.62 : 0.1;
        cairo_set_source_rgb(cr, grey, grey, grey);
        if (i.checked) {
            // The tick is drawn in the space left of the text, with arms that grow with the scale.
            double cx = r.left + m.textLeft / 2.0, cy = (r.top + r.bottom) / 2.0, u = 4 * t.scale;
            cairo_move_to(cr, cx - u, cy);
            cairo_line_to(cr, cx - u / 3, cy + u * 0.7);
            cairo_line_to(cr, cx + u, cy - u * 0.8);
            cairo_set_line_width(cr, 1.5 * t.scale);
            cairo_stroke(cr);
        }
        PangoLayout* l = SystemTextLayout(cr, i.text, m.fontPx, i.isDefault);
        int tw = 0, th = 0;
        pango_layout_get_pixel_size(l, &tw, &th);
        // r.left already contains the padding, so it is taken off again; the text starts at
        // textLeft, as Layout assumed for the width.
        cairo_move_to(cr, r.left + m.textLeft - m.pad, (r.top + r.bottom - th) / 2.0);
        pango_cairo_show_layout(cr, l);
        g_object_unref(l);
    }
    cairo_destroy(cr);
    // Cairo must finish pending drawing before the pixels are read directly, and the surface must
    // live until they have been presented because it owns them.
    cairo_surface_flush(surface);
    PresentWindowImage(window, cairo_image_surface_get_data(surface), w, h, cairo_image_surface_get_stride(surface));
    cairo_surface_destroy(surface);
}

// ---- the menu's window ----

int ItemAt(const Tracking& t, int x, int y) {
    for (size_t k = 0; k < t.rects.size(); ++k) {
        const RECT& r = t.rects[k];
        // The right and bottom edges are excluded, so a point on the border of two items belongs
        // to the lower one alone. The padding around the items gives -1.
        if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return static_cast<int>(k);
    }
    return -1;
}

void Choose(Tracking& t, int index) {
    // Callers pass on -1 from ItemAt or from an empty hover without checking, so a click on the
    // padding or Enter with nothing highlighted does nothing.
    if (index < 0 || index >= static_cast<int>(t.record.items.size())) return;
    const auto& i = t.record.items[index];
    if (!Choosable(i)) return;  // grayed items and separators keep the menu open
    t.chosen = i.id;
    t.done = true;
}

void Dismiss(Tracking& t) {
    t.chosen = 0;
    t.done = true;
}

void SetHover(HWND window, Tracking& t, int index) {
    // Repaints only on a change, so moving the mouse within one item costs no redraw.
    if (index == t.hover) return;
    t.hover = index;
    InvalidateRect(window, nullptr, FALSE);
}

void Key(HWND window, Tracking& t, UINT vk) {
    int n = static_cast<int>(t.record.items.size());
    auto step = [&](int dir) {
        int k = t.hover;
        // Moves past separators and wraps at both ends: with three items, up from 0 gives (0 - 1 +
        // 3) % 3 = 2. With nothing highlighted it starts at the first or last item. The count of
        // tries ends the search in a menu made of separators alone. Grayed items can be
        // highlighted.
        for (int tries = 0; tries < n; ++tries) {
            k = k < 0 ? (dir > 0 ? 0 : n - 1) : (k + dir + n) % n;
            if (!t.record.items[k].separator) break;
        }
        SetHover(window, t, k);
    };
    switch (vk) {
    case VK_DOWN: step(1); break;
    case VK_UP: step(-1); break;
    // Clearing the highlight makes step start from the end it is heading away from, still skipping
    // separators there.
    case VK_HOME: t.hover = -1; step(1); break;
    case VK_END: t.hover = -1; step(-1); break;
    case VK_RETURN: Choose(t, t.hover); break;
    case VK_ESCAPE: Dismiss(t); break;
    default: {
        // The item whose access key it is; with several, the next of them.
        std::vector<int> matches;
        for (int k = 0; k < n; ++k)
            if (t.accessKeys[k] && t.accessKeys[k] == static_cast<wchar_t>(vk) && !t.record.items[k].separator)
                matches.push_back(k);
        // A single match is chosen at once; if that item is grayed, Choose refuses it and the menu
        // stays open.
        if (matches.size() == 1)
            Choose(t, matches[0]);
        else if (!matches.empty())
            SetHover(window, t, matches[(std::find(matches.begin(), matches.end(), t.hover) - matches.begin() + 1) %
                                        matches.size()]);
    }
    }
}

// The owner was brought to the front, hidden as a tray program's window may be.
bool OwnerInFront(HWND owner) {
    return GetForegroundWindow() == owner || session::ForegroundRecorded() == owner;
}

LRESULT CALLBACK MenuProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    auto* t = reinterpret_cast<Tracking*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    // The Tracking arrives as the creation parameter and is stored here; messages that come
    // earlier find a null pointer and get the default handling. TrackPopupMenuEx owns it and
    // destroys the window first.
    if (m == WM_NCCREATE) {
        SetWindowLongPtrW(h, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams));
        return TRUE;
    }
    if (!t) return DefWindowProcW(h, m, w, l);
    RECT client{};
    GetClientRect(h, &client);
    // Signed, because under capture the mouse may be left of or above the window. The values mean
    // something only for the mouse messages below.
    int x = GET_X_LPARAM(l), y = GET_Y_LPARAM(l);
    bool inside = x >= 0 && y >= 0 && x < client.right && y < client.bottom;
    bool rightSelects = (t->record.flags & TPM_RIGHTBUTTON) != 0;
    switch (m) {
    case WM_MOUSEACTIVATE:
        // Keeps a click on the menu from taking activation away from the owner.
        return MA_NOACTIVATE;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        BeginPaint(h, &ps);
        Draw(h, *t);
        EndPaint(h, &ps);
        return 0;
    }
    case WM_MOUSEMOVE:
        SetHover(h, *t, inside ? ItemAt(*t, x, y) : -1);
        return 0;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
        // Elsewhere: the menu goes, but only while its owner is in front;
        // otherwise Windows leaves it standing.
        if (!inside && OwnerInFront(t->record.owner)) Dismiss(*t);
        return 0;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
        // An item is chosen on release of the button, and by the right button only if the caller
        // asked for TPM_RIGHTBUTTON.
        if (inside && (m == WM_LBUTTONUP || rightSelects)) Choose(*t, ItemAt(*t, x, y));
        return 0;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
        Key(h, *t, static_cast<UINT>(w));
        return 0;
    // Swallowed because Key has already acted on the key-down; the character that TranslateMessage
    // makes from it has nothing left to do.
    case WM_CHAR:
    case WM_KEYUP:
    case WM_SYSKEYUP:
    case WM_SYSCHAR:
        return 0;
    default:
        return DefWindowProcW(h, m, w, l);
    }
}

ATOM MenuClass() {
    // The static initialiser registers the class on the first call only, also when several threads
    // open menus at once.
    static ATOM atom = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = MenuProc;
        wc.lpszClassName = L"#32768";
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        return RegisterClassExW(&wc);
    }();
    return atom;
}

// The range takes in key-down, key-up and character messages, both plain and system ones.
bool IsKey(UINT m) { return m >= WM_KEYDOWN && m <= WM_SYSCHAR; }

// The result tells the loop whether there was an answer to act on, not whether the menu closed: a
// grayed item is highlighted but leaves it open. Wait gives false, and the loop goes on to its
// next source or sleeps.
bool ApplyAnswer(HWND window, Tracking& t, const MenuAnswer& a) {
    switch (a.kind) {
    case MenuAnswer::Wait:
        return false;
    case MenuAnswer::Dismiss:
        Dismiss(t);
        return true;
    case MenuAnswer::ChooseId:
    case MenuAnswer::ChooseText:
        for (size_t k = 0; k < t.record.items.size(); ++k) {
            const auto& i = t.record.items[k];
            if (i.separator) continue;
            if ((a.kind == MenuAnswer::ChooseId && i.id == a.id) || (a.kind == MenuAnswer::ChooseText && i.text == a.text)) {
                SetHover(window, t, static_cast<int>(k));
                Choose(t, static_cast<int>(k));
                return true;
            }
        }
        return true;
    }
    return false;
}

void UpdateRecord(const Tracking& t) {
    std::lock_guard<std::mutex> lock(St().m);
    // The index is checked because ClearShownMenus may have emptied the list while the menu was
    // open.
    if (t.recordIndex < St().shown.size()) St().shown[t.recordIndex] = t.record;
    WriteSessionRecordLocked();
}

}  // namespace

std::vector<MenuShown> ShownMenus() {
    std::lock_guard<std::mutex> lock(St().m);
    return St().shown;
}

void ClearShownMenus() {
    std::lock_guard<std::mutex> lock(St().m);
    St().shown.clear();
    WriteSessionRecordLocked();
}

// The loop fetches the script anew on each pass, so one set while a menu is open still takes
// effect.
void SetMenuScript(std::function<MenuAnswer(const MenuShown&)> script) {
    std::lock_guard<std::mutex> lock(St().m);
    St().script = std::move(script);
}

// Writes the forms that TakeSessionAnswer parses. Wait has no such form and is refused.
bool AnswerMenu(const MenuAnswer& answer) {
    std::string text;
    switch (answer.kind) {
    case MenuAnswer::Dismiss: text = "dismiss"; break;
    case MenuAnswer::ChooseId: text = "id " + std::to_string(answer.id); break;
    case MenuAnswer::ChooseText: text = "text " + Narrow(answer.text); break;
    case MenuAnswer::Wait: return false;
    }
    std::string path = SessionStateDir() + "/menu-answer";
    MachineFileLock lock(path + ".lock");
    return WriteFileWhole(path, text + "\n");
}

std::string SessionMenusText() {
    std::string dir = SessionStateDir(), all;
    DIR* d = opendir(dir.c_str());
    if (!d) return all;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // Temporary files are passed over, and the answer file "menu-answer" does not match the
        // prefix.
        if (n.rfind("menus-", 0) == 0 && n.find(".tmp") == std::string::npos) names.push_back(n);
    }
    closedir(d);
    // readdir promises no order, so sorting keeps the result stable. It compares text, so
    // "menus-10" comes before "menus-9".
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        std::string text;
        if (ReadFileWhole(dir + "/" + n, text)) all += text;
    }
    return all;
}

}  // namespace winsim

using namespace winsim;

HMENU CreatePopupMenu() {
    std::lock_guard<std::mutex> lock(St().m);
    // The counter is raised first and only goes up, so the first handle is 0x0E070004 and a
    // destroyed menu's handle is not handed to the next one.
    auto h = reinterpret_cast<HMENU>(St().next += 4);
    St().menus[h] = std::make_shared<MenuData>();
    return h;
}

BOOL DestroyMenu(HMENU menu) {
    std::lock_guard<std::mutex> lock(St().m);
    // Drops the store's reference only; a menu being tracked holds its own and stays open.
    if (!St().menus.erase(menu)) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text) {
    auto data = MenuOf(menu);
    if (!data) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    // Submenus, owner-drawn items and bitmaps are refused outright, since drawing and layout
    // handle text items and separators alone.
    if (flags & (MF_POPUP | MF_OWNERDRAW | MF_BITMAP)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    Item item;
    item.flags = flags;
    item.id = static_cast<UINT>(id);
    if (!(flags & MF_SEPARATOR)) item.text = text ? text : L"";
    // Taken only now because MenuOf locks the same mutex.
    std::lock_guard<std::mutex> lock(St().m);
    data->items.push_back(item);
    return TRUE;
}

BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition) {
    auto data = MenuOf(menu);
    if (!data) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(St().m);
    if (item == static_cast<UINT>(-1)) {
        data->defaultIndex = -1;
        return TRUE;
    }
    for (size_t k = 0; k < data->items.size(); ++k) {
        // A position counts separators, while a search by id skips them and stops at the first
        // match.
        bool match = byPosition ? k == item : (!(data->items[k].flags & MF_SEPARATOR) && data->items[k].id == item);
        if (match) {
            data->defaultIndex = static_cast<int>(k);
            return TRUE;
        }
    }
    SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
    return FALSE;
}

int GetMenuItemCount(HMENU menu) {
    auto data = MenuOf(menu);
    if (!data) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        // Tells a bad handle apart from an empty menu, which gives 0.
        return -1;
    }
    std::lock_guard<std::mutex> lock(St().m);
    return static_cast<int>(data->items.size());
}

// Runs the menu on the calling thread and returns when it is closed. With TPM_RETURNCMD the result
// is the chosen id, or 0 if none; otherwise the choice goes to the owner as WM_COMMAND, unless
// TPM_NONOTIFY is set.
BOOL TrackPopupMenuEx(HMENU menu, UINT flags, int x, int y, HWND owner, LPTPMPARAMS) {
    auto data = MenuOf(menu);
    if (!data) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    if (!IsWindow(owner)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (t_tracking) {
        SetLastError(ERROR_POPUP_ALREADY_ACTIVE);
        return FALSE;
    }
    auto t = std::make_unique<Tracking>();
    {
        // The items are copied under the lock, so later changes to the menu by a handler or
        // another thread do not disturb the open one, whose arrays must keep equal lengths.
        std::lock_guard<std::mutex> lock(St().m);
        t->data = data;
        for (size_t k = 0; k < data->items.size(); ++k) {
            const Item& i = data->items[k];
            MenuItemShown s;
            s.id = i.id;
            s.separator = (i.flags & MF_SEPARATOR) != 0;
            wchar_t key = 0;
            s.text = s.separator ? L"" : Shown(i.text, &key);
            s.grayed = (i.flags & (MF_GRAYED | MF_DISABLED)) != 0;
            s.checked = (i.flags & MF_CHECKED) != 0;
            s.isDefault = static_cast<int>(k) == data->defaultIndex;
            t->record.items.push_back(s);
            t->accessKeys.push_back(key);
        }
    }
    // Leaves before any message is sent or the thread is marked as tracking, so nothing has to be
    // undone.
    if (t->record.items.empty()) return (flags & TPM_RETURNCMD) ? 0 : TRUE;
    t_tracking = true;
    t->record.owner = owner;
    t->record.flags = flags;
    t->record.at = POINT{x, y};
    t->record.ownerForeground = OwnerInFront(owner);
    SendMessageW(owner, WM_ENTERMENULOOP, TRUE, 0);
    SendMessageW(owner, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), 0);

    // Size at the DPI of the monitor at the point, placed as asked and kept
    // on that monitor.
    t->scale = monitors::DpiOf(RECT{x, y, x + 1, y + 1}) / 96.f;
    int w = 0, h = 0;
    Layout(*t, w, h);
    // For x = 500 and a width of 160, right alignment gives 340 and centring 420.
    int left = (flags & TPM_RIGHTALIGN) ? x - w : (flags & TPM_CENTERALIGN) ? x - w / 2 : x;
    int top = (flags & TPM_BOTTOMALIGN) ? y - h : (flags & TPM_VCENTERALIGN) ? y - h / 2 : y;
    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    if (GetMonitorInfoW(MonitorFromPoint(POINT{x, y}, MONITOR_DEFAULTTONEAREST), &mi)) {
        const RECT& area = mi.rcMonitor;
        // The left edge is checked after the right one, so a menu wider than the monitor keeps its
        // left side visible.
        if (left + w > area.right) left = area.right - w;
        if (left < area.left) left = area.left;
        // A menu that would run off the bottom flips above the point: with y = 1060, height 73 and
        // a monitor ending at 1080, the top becomes 987. One already aligned upwards is just moved
        // up.
        if (top + h > area.bottom) top = (flags & TPM_BOTTOMALIGN) ? area.bottom - h : y - h;
        if (top < area.top) top = area.top;
    }
    MenuClass();
    HWND window = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, L"#32768", L"", WS_POPUP, left,
                                  top, w, h, owner, nullptr, nullptr, t.get());
    if (!window) {
        // The owner has been told that a menu loop began, so a failure must end it and free the
        // thread for another menu.
        t_tracking = false;
        SendMessageW(owner, WM_EXITMENULOOP, TRUE, 0);
        return FALSE;
    }
    t->record.window = window;
    t->record.rect = RECT{left, top, left + w, top + h};
    for (size_t k = 0; k < t->rects.size(); ++k) {
        const RECT& r = t->rects[k];
        // The record holds screen coordinates, while t->rects stays in client pixels for hit
        // testing and drawing.
        t->record.items[k].rect = RECT{r.left + left, r.top + top, r.right + left, r.bottom + top};
    }
    {
        std::lock_guard<std::mutex> lock(St().m);
        // Index and insertion share one lock, so menus opened on other threads cannot shift the
        // position.
        t->recordIndex = St().shown.size();
        St().shown.push_back(t->record);
        WriteSessionRecordLocked();
    }
    ShowWindow(window, SW_SHOWNA);
    UpdateWindow(window);
    SetCapture(window);
    display::GrabInput(window);
    activation::SetMenuLoop(true);

    bool quit = false;
    int quitCode = 0;
    while (!t->done) {
        MSG msg;
        // Testing done after each message leaves the rest of the queue to the caller's own loop
        // once a choice is made.
        while (!t->done && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                // The quit message has been taken off the queue, so its code is kept and posted
                // again once the menu is cleaned up; otherwise the outer loop would miss it.
                quit = true;
                quitCode = static_cast<int>(msg.wParam);
                Dismiss(*t);
                break;
            }
            // Keys meant for other windows of the thread are acted on here, and their releases and
            // characters are dropped, so nothing is typed behind the menu.
            if (msg.hwnd != window && IsKey(msg.message)) {
                // The open menu has the keyboard.
                if (msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN) Key(window, *t, static_cast<UINT>(msg.wParam));
                continue;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (t->done) break;
        // A dispatched message may have destroyed either window; without this test the loop would
        // wait for a menu that can no longer be answered.
        if (!IsWindow(owner) || !IsWindow(window)) {
            Dismiss(*t);
            break;
        }
        MenuShown now = t->record;
        MenuAnswer answer;
        // The session's answer file is asked before the script in the process.
        if (TakeSessionAnswer(answer) && ApplyAnswer(window, *t, answer)) continue;
        std::function<MenuAnswer(const MenuShown&)> script;
        {
            std::lock_guard<std::mutex> lock(St().m);
            // Copied under the lock and called outside it, so the script may itself use ShownMenus
            // or SetMenuScript without a deadlock.
            script = St().script;
        }
        if (script && ApplyAnswer(window, *t, script(now))) continue;
        // The wait is bounded because an answer file does not wake the queue and has to be looked
        // for again.
        WaitForQueue(20);
    }

    activation::SetMenuLoop(false);
    display::ReleaseInput();
    // Capture is released only if the menu still has it; a handler may have moved it to another
    // window.
    if (GetCapture() == window) ReleaseCapture();
    if (IsWindow(window)) DestroyWindow(window);
    t->record.open = false;
    t->record.window = nullptr;
    t->record.chosen = t->chosen;
    UpdateRecord(*t);
    // Cleared before the owner hears that the menu is gone, so its handler can open another one.
    t_tracking = false;
    if (IsWindow(owner)) {
        SendMessageW(owner, WM_UNINITMENUPOPUP, reinterpret_cast<WPARAM>(menu), 0);
        SendMessageW(owner, WM_EXITMENULOOP, TRUE, 0);
    }
    if (quit) PostQuitMessage(quitCode);
    if (flags & TPM_RETURNCMD) return static_cast<BOOL>(t->chosen);
    // Posted and not sent, so the command is handled after this call has returned.
    if (t->chosen && !(flags & TPM_NONOTIFY)) PostMessageW(owner, WM_COMMAND, MAKEWPARAM(t->chosen, 0), 0);
    return TRUE;
}
