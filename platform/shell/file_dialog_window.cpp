// The file dialog's window: drawn with cairo and pango like the machine's
// menus, a top-level window of class "#32770" titled as the program asked.
// Mouse: a click selects a row (a file's name goes into the name box), a
// double click opens a folder or takes a file, the type row steps through
// the types, the wheel scrolls. Keyboard: typed text edits the name box,
// Up and Down move through the list, Enter opens the selected folder or
// presses the button, Backspace in an empty name box goes up a folder,
// Escape cancels. A name that is a folder opens it.
#include "platform/shell/file_dialog_window.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cwctype>
#include <vector>

#include "platform/files/win_files.h"
#include "platform/files/win_find.h"
#include "platform/base/win_strings.h"
#include "platform/graphics/sim_graphics.h"
#include "platform/graphics/system_text.h"
#include "platform/machine/machine.h"
#include "platform/windows/monitors.h"
#include "platform/windows/win_monitor.h"
#include "platform/windows/window_internal.h"

namespace winsim::shell {

namespace {

struct Entry {
    std::wstring name;
    bool folder = false;
    bool up = false;  // the parent folder
};

std::wstring Join(const std::wstring& folder, const std::wstring& name) {
    return folder + (!folder.empty() && folder.back() == L'\\' ? L"" : L"\\") + name;
}

std::wstring Parent(const std::wstring& folder) {
    size_t slash = folder.find_last_of(L'\\');
    if (slash == std::wstring::npos || (slash == 2 && folder.size() == 3)) return L"";
    std::wstring p = folder.substr(0, slash);
    if (p.size() == 2 && p[1] == L':') p += L'\\';
    return p;
}

bool IsFolder(const std::wstring& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// A type's pattern ("*.json", "*.exe;*.com", "*.*") against a name, without
// regard to case.
bool Matches(const std::wstring& name, const std::wstring& pattern) {
    auto one = [](const std::wstring& n, const std::wstring& p) {
        size_t i = 0, j = 0, star = std::wstring::npos, mark = 0;
        while (i < n.size()) {
            if (j < p.size() && (p[j] == L'?' || towlower(p[j]) == towlower(n[i]))) {
                ++i;
                ++j;
            } else if (j < p.size() && p[j] == L'*') {
                star = j++;
                mark = i;
            } else if (star != std::wstring::npos) {
                j = star + 1;
                i = ++mark;
            } else {
                return false;
            }
        }
        while (j < p.size() && p[j] == L'*') ++j;
        return j == p.size();
    };
    size_t start = 0;
    while (start <= pattern.size()) {
        size_t end = pattern.find(L';', start);
        std::wstring part = pattern.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        while (!part.empty() && part[0] == L' ') part.erase(0, 1);
        if (part == L"*.*" || one(name, part)) return true;
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    return false;
}

}  // namespace

struct DialogWindow::State {
    FileDialogShown& record;
    HWND window = nullptr;
    float scale = 1.f;
    std::vector<Entry> entries;
    int selected = -1;
    int top = 0;  // the first row shown
    std::wstring message;
    bool askReplace = false;
    bool replaceConfirmed = false;
    Action action = Action::None;
    // In client pixels.
    RECT titleBar{}, folderRow{}, list{}, nameBox{}, typeRow{}, ok{}, cancel{}, messageRow{};
    int rowHeight = 0;

    explicit State(FileDialogShown& r) : record(r) {}

    int Px(double v) const { return static_cast<int>(std::lround(v * scale)); }
    int VisibleRows() const { return rowHeight ? std::max(1, static_cast<int>((list.bottom - list.top) / rowHeight)) : 1; }
    const std::wstring& Pattern() const {
        static const std::wstring all = L"*.*";
        UINT t = record.typeIndex;
        return t >= 1 && t <= record.filters.size() ? record.filters[t - 1].second : all;
    }

    void Load() {
        entries.clear();
        if (!Parent(record.folder).empty()) entries.push_back(Entry{L"..", true, true});
        std::vector<Entry> folders, files;
        WIN32_FIND_DATAW found{};
        HANDLE find = FindFirstFileW(Join(record.folder, L"*").c_str(), &found);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = found.cFileName;
                if (name == L"." || name == L".." ||
                    (found.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)))
                    continue;
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    folders.push_back(Entry{name, true, false});
                else if (Matches(name, Pattern()))
                    files.push_back(Entry{name, false, false});
            } while (FindNextFileW(find, &found));
            FindClose(find);
        }
        auto byName = [](const Entry& a, const Entry& b) {
            return CompareStringOrdinal(a.name.c_str(), -1, b.name.c_str(), -1, TRUE) == CSTR_LESS_THAN;
        };
        std::sort(folders.begin(), folders.end(), byName);
        std::sort(files.begin(), files.end(), byName);
        entries.insert(entries.end(), folders.begin(), folders.end());
        entries.insert(entries.end(), files.begin(), files.end());
        selected = -1;
        top = 0;
    }

    void Layout() {
        RECT c{};
        GetClientRect(window, &c);
        const int pad = Px(12), w = c.right, h = c.bottom, line = Px(28);
        rowHeight = Px(24);
        titleBar = RECT{0, 0, w, Px(36)};
        folderRow = RECT{pad, titleBar.bottom + Px(6), w - pad, titleBar.bottom + Px(6) + line};
        ok = RECT{w - pad - Px(180) - Px(8), h - pad - Px(32), w - pad - Px(90) - Px(8), h - pad};
        cancel = RECT{w - pad - Px(90), h - pad - Px(32), w - pad, h - pad};
        messageRow = RECT{pad, ok.top - Px(8) - Px(22), w - pad, ok.top - Px(8)};
        typeRow = RECT{pad + Px(90), messageRow.top - Px(6) - line, w - pad, messageRow.top - Px(6)};
        nameBox = RECT{pad + Px(90), typeRow.top - Px(8) - line, w - pad, typeRow.top - Px(8)};
        list = RECT{pad, folderRow.bottom + Px(6), w - pad, nameBox.top - Px(10)};
    }

    void Changed() {
        if (window) InvalidateRect(window, nullptr, FALSE);
    }
    void SetMessage(const std::wstring& text) {
        message = text;
        askReplace = false;
        replaceConfirmed = false;
    }
    void Go(const std::wstring& folder) {
        record.folder = folder;
        SetMessage(L"");
        Load();
        Changed();
    }
    void Select(int index) {
        if (entries.empty()) return;
        selected = std::clamp(index, 0, static_cast<int>(entries.size()) - 1);
        if (selected < top) top = selected;
        if (selected >= top + VisibleRows()) top = selected - VisibleRows() + 1;
        if (!entries[selected].folder) {
            record.fileName = entries[selected].name;
            SetMessage(L"");
        }
        Changed();
    }
    void OpenEntry(int index) {
        if (index < 0 || index >= static_cast<int>(entries.size())) return;
        const Entry& e = entries[index];
        if (e.up)
            Go(Parent(record.folder));
        else if (e.folder)
            Go(Join(record.folder, e.name));
        else
            Press();
    }
    // The button: a selected folder with no name typed opens; a name that
    // is a folder opens it; anything else goes to the dialog to check.
    void Press() {
        std::wstring name = record.fileName;
        for (auto& ch : name)
            if (ch == L'/') ch = L'\\';
        if (name.empty() && selected >= 0 && entries[selected].folder) {
            OpenEntry(selected);
            return;
        }
        if (!name.empty()) {
            bool absolute = (name.size() > 2 && name[1] == L':' && name[2] == L'\\') || name.rfind(L"\\\\", 0) == 0;
            std::wstring path = absolute ? name : Join(record.folder, name);
            if (name == L"..") path = Parent(record.folder);
            if (!path.empty() && IsFolder(path)) {
                while (path.size() > 3 && path.back() == L'\\') path.pop_back();
                record.fileName.clear();
                Go(path);
                return;
            }
        }
        if (askReplace) replaceConfirmed = true;
        action = Action::Ok;
    }
    void NextType() {
        if (record.filters.size() < 2) return;
        record.typeIndex = record.typeIndex % static_cast<UINT>(record.filters.size()) + 1;
        Load();
        Changed();
    }
};

namespace {

bool In(const RECT& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

PangoLayout* Text(cairo_t* cr, const std::wstring& text, double px, bool bold, int width, PangoEllipsizeMode cut) {
    PangoLayout* layout = SystemTextLayout(cr, text, px, bold);
    if (width > 0) {
        pango_layout_set_width(layout, width * PANGO_SCALE);
        pango_layout_set_ellipsize(layout, cut);
    }
    return layout;
}

void Colour(cairo_t* cr, uint32_t rgb) {
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

void Fill(cairo_t* cr, const RECT& r, uint32_t rgb) {
    Colour(cr, rgb);
    cairo_rectangle(cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
    cairo_fill(cr);
}

void Frame(cairo_t* cr, const RECT& r, uint32_t rgb) {
    Colour(cr, rgb);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, r.left + 0.5, r.top + 0.5, r.right - r.left - 1, r.bottom - r.top - 1);
    cairo_stroke(cr);
}

// Text at the left of a rectangle, centred in its height.
void Put(cairo_t* cr, const std::wstring& text, const RECT& r, int indent, double px, uint32_t rgb, bool bold = false,
         PangoEllipsizeMode cut = PANGO_ELLIPSIZE_END) {
    PangoLayout* l = Text(cr, text, px, bold, r.right - r.left - 2 * indent, cut);
    int tw = 0, th = 0;
    pango_layout_get_pixel_size(l, &tw, &th);
    Colour(cr, rgb);
    cairo_move_to(cr, r.left + indent, (r.top + r.bottom - th) / 2.0);
    pango_cairo_show_layout(cr, l);
    g_object_unref(l);
}

void Centred(cairo_t* cr, const std::wstring& text, const RECT& r, double px, uint32_t rgb) {
    PangoLayout* l = Text(cr, text, px, false, 0, PANGO_ELLIPSIZE_NONE);
    int tw = 0, th = 0;
    pango_layout_get_pixel_size(l, &tw, &th);
    Colour(cr, rgb);
    cairo_move_to(cr, (r.left + r.right - tw) / 2.0, (r.top + r.bottom - th) / 2.0);
    pango_cairo_show_layout(cr, l);
    g_object_unref(l);
}

void Draw(DialogWindow::State& s) {
    RECT c{};
    if (!GetClientRect(s.window, &c) || c.right <= 0 || c.bottom <= 0) return;
    s.Layout();
    const double font = 13.0 * s.scale;
    const int pad = s.Px(8);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, c.right, c.bottom);
    cairo_t* cr = cairo_create(surface);
    Fill(cr, c, 0xF3F3F3);
    Frame(cr, c, 0x8A8A8A);

    Fill(cr, s.titleBar, 0xE1E6EE);
    Put(cr, s.record.title.empty() ? std::wstring(s.record.save ? L"Save As" : L"Open") : s.record.title, s.titleBar,
        s.Px(12), font, 0x1A1A1A, true);

    RECT label{s.folderRow.left, s.folderRow.top, s.folderRow.left + s.Px(90), s.folderRow.bottom};
    Put(cr, L"Folder:", label, 0, font, 0x404040);
    RECT path{label.right, s.folderRow.top, s.folderRow.right, s.folderRow.bottom};
    Put(cr, s.record.folder, path, 0, font, 0x1A1A1A, false, PANGO_ELLIPSIZE_START);

    Fill(cr, s.list, 0xFFFFFF);
    Frame(cr, s.list, 0xB0B0B0);
    const int rows = s.VisibleRows();
    if (s.entries.empty()) {
        RECT note{s.list.left, s.list.top, s.list.right, s.list.top + s.rowHeight};
        Put(cr, L"This folder holds no items of this type.", note, pad, font, 0x707070);
    }
    for (int k = 0; k < rows && s.top + k < static_cast<int>(s.entries.size()); ++k) {
        const Entry& e = s.entries[s.top + k];
        RECT row{s.list.left + 1, s.list.top + 1 + k * s.rowHeight, s.list.right - 1,
                 s.list.top + 1 + (k + 1) * s.rowHeight};
        if (s.top + k == s.selected) Fill(cr, row, 0xCCE4F7);
        // A folder's mark: a small tab-topped box; a file's: a sheet.
        const double u = s.scale, x = row.left + pad, y = row.top + s.rowHeight / 2.0;
        if (e.folder) {
            Colour(cr, 0xE3B341);
            cairo_rectangle(cr, x, y - 5 * u, 16 * u, 11 * u);
            cairo_rectangle(cr, x, y - 7 * u, 7 * u, 3 * u);
            cairo_fill(cr);
        } else {
            Colour(cr, 0x7A8699);
            cairo_set_line_width(cr, 1.2 * u);
            cairo_rectangle(cr, x + 2 * u, y - 7 * u, 11 * u, 14 * u);
            cairo_stroke(cr);
        }
        RECT name{row.left + pad + s.Px(24), row.top, row.right, row.bottom};
        Put(cr, e.up ? std::wstring(L".. (up one folder)") : e.name, name, 0, font, 0x1A1A1A);
    }
    if (static_cast<int>(s.entries.size()) > rows) {
        // Where the rows shown lie in the whole list.
        const double track = s.list.bottom - s.list.top - 2, n = static_cast<double>(s.entries.size());
        Colour(cr, 0xA0A0A0);
        cairo_rectangle(cr, s.list.right - s.Px(5), s.list.top + 1 + track * s.top / n, s.Px(3), track * rows / n);
        cairo_fill(cr);
    }

    RECT nameLabel{s.list.left, s.nameBox.top, s.nameBox.left, s.nameBox.bottom};
    Put(cr, L"File name:", nameLabel, 0, font, 0x404040);
    Fill(cr, s.nameBox, 0xFFFFFF);
    Frame(cr, s.nameBox, 0x0067C0);
    {
        PangoLayout* l = Text(cr, s.record.fileName, font, false, 0, PANGO_ELLIPSIZE_NONE);
        int tw = 0, th = 0;
        pango_layout_get_pixel_size(l, &tw, &th);
        const int room = s.nameBox.right - s.nameBox.left - 2 * pad;
        // The end of a long name stays in sight, where the caret is.
        const double x = s.nameBox.left + pad - std::max(0, tw - room);
        cairo_save(cr);
        cairo_rectangle(cr, s.nameBox.left + 1, s.nameBox.top + 1, s.nameBox.right - s.nameBox.left - 2,
                        s.nameBox.bottom - s.nameBox.top - 2);
        cairo_clip(cr);
        Colour(cr, 0x1A1A1A);
        cairo_move_to(cr, x, (s.nameBox.top + s.nameBox.bottom - th) / 2.0);
        pango_cairo_show_layout(cr, l);
        cairo_rectangle(cr, x + tw + 1, s.nameBox.top + s.Px(6), std::max(1, s.Px(1)),
                        s.nameBox.bottom - s.nameBox.top - 2 * s.Px(6));
        cairo_fill(cr);
        cairo_restore(cr);
        g_object_unref(l);
    }

    RECT typeLabel{s.list.left, s.typeRow.top, s.typeRow.left, s.typeRow.bottom};
    Put(cr, L"Type:", typeLabel, 0, font, 0x404040);
    Fill(cr, s.typeRow, 0xFBFBFB);
    Frame(cr, s.typeRow, 0xB0B0B0);
    // The type's name as the program gave it, as Windows shows it.
    std::wstring type = L"All files (*.*)";
    if (s.record.typeIndex >= 1 && s.record.typeIndex <= s.record.filters.size())
        type = s.record.filters[s.record.typeIndex - 1].first;
    if (s.record.filters.size() > 1) type += L"   \u25BE";
    Put(cr, type, s.typeRow, pad, font, 0x1A1A1A);

    if (!s.message.empty()) Put(cr, s.message, s.messageRow, 0, font, s.askReplace ? 0x8A5A00 : 0xC42B1C);

    Fill(cr, s.ok, 0x0067C0);
    Centred(cr, s.record.save ? L"Save" : L"Open", s.ok, font, 0xFFFFFF);
    Fill(cr, s.cancel, 0xFBFBFB);
    Frame(cr, s.cancel, 0xB0B0B0);
    Centred(cr, L"Cancel", s.cancel, font, 0x1A1A1A);

    cairo_destroy(cr);
    cairo_surface_flush(surface);
    PresentWindowImage(s.window, cairo_image_surface_get_data(surface), c.right, c.bottom,
                       cairo_image_surface_get_stride(surface));
    cairo_surface_destroy(surface);
}

int RowAt(const DialogWindow::State& s, int x, int y) {
    if (!In(s.list, x, y) || !s.rowHeight) return -1;
    int k = s.top + (y - s.list.top - 1) / s.rowHeight;
    return k < static_cast<int>(s.entries.size()) ? k : -1;
}

void Key(DialogWindow::State& s, UINT vk) {
    switch (vk) {
    case VK_DOWN: s.Select(s.selected + 1); break;
    case VK_UP: s.Select(s.selected < 0 ? 0 : s.selected - 1); break;
    case VK_HOME: s.Select(0); break;
    case VK_END: s.Select(static_cast<int>(s.entries.size()) - 1); break;
    case VK_PRIOR: s.Select(s.selected - s.VisibleRows()); break;
    case VK_NEXT: s.Select(s.selected + s.VisibleRows()); break;
    case VK_RETURN: s.Press(); break;
    case VK_ESCAPE: s.action = DialogWindow::Action::Cancel; break;
    case VK_BACK:
        if (s.record.fileName.empty()) {
            if (!Parent(s.record.folder).empty()) s.Go(Parent(s.record.folder));
        } else {
            s.record.fileName.pop_back();
            s.SetMessage(L"");
            s.Changed();
        }
        break;
    default:
        break;
    }
}

LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    auto* s = reinterpret_cast<DialogWindow::State*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (m == WM_NCCREATE) {
        SetWindowLongPtrW(h, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams));
        return TRUE;
    }
    if (!s) return DefWindowProcW(h, m, w, l);
    const int x = GET_X_LPARAM(l), y = GET_Y_LPARAM(l);
    switch (m) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        BeginPaint(h, &ps);
        Draw(*s);
        EndPaint(h, &ps);
        return 0;
    }
    case WM_LBUTTONDOWN:
        s->Layout();
        if (int k = RowAt(*s, x, y); k >= 0)
            s->Select(k);
        else if (In(s->ok, x, y))
            s->Press();
        else if (In(s->cancel, x, y))
            s->action = DialogWindow::Action::Cancel;
        else if (In(s->typeRow, x, y))
            s->NextType();
        return 0;
    case WM_LBUTTONDBLCLK:
        s->Layout();
        if (int k = RowAt(*s, x, y); k >= 0) s->OpenEntry(k);
        return 0;
    case WM_MOUSEWHEEL: {
        const int steps = -GET_WHEEL_DELTA_WPARAM(w) / WHEEL_DELTA * 3;
        const int most = std::max(0, static_cast<int>(s->entries.size()) - s->VisibleRows());
        s->top = std::clamp(s->top + steps, 0, most);
        s->Changed();
        return 0;
    }
    case WM_KEYDOWN:
        Key(*s, static_cast<UINT>(w));
        return 0;
    case WM_CHAR:
        // Printable characters go into the name box; control characters
        // (Enter, Escape, Backspace) were keys.
        if (w >= 0x20 && w != 0x7F) {
            s->record.fileName += static_cast<wchar_t>(w);
            s->SetMessage(L"");
            s->Changed();
        }
        return 0;
    case WM_CLOSE:
        s->action = DialogWindow::Action::Cancel;
        return 0;
    default:
        return DefWindowProcW(h, m, w, l);
    }
}

}  // namespace

DialogWindow::DialogWindow(std::unique_ptr<State> state) : state_(std::move(state)) {}

DialogWindow::~DialogWindow() {
    if (state_->window && IsWindow(state_->window)) DestroyWindow(state_->window);
}

std::unique_ptr<DialogWindow> DialogWindow::Open(HWND owner, FileDialogShown& record) {
    static ATOM atom = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.style = CS_DBLCLKS;
        wc.lpfnWndProc = Proc;
        wc.lpszClassName = L"#32770";
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        return RegisterClassExW(&wc);
    }();
    (void)atom;
    auto state = std::make_unique<State>(record);
    // Centred over the owner where it shows, else on the primary monitor's
    // work area, at that place's DPI.
    RECT over = PrimaryWorkArea();
    if (owner && IsWindowVisible(owner) && !IsIconic(owner)) GetWindowRect(owner, &over);
    state->scale = monitors::DpiOf(over) / 96.f;
    const int w = state->Px(600), h = state->Px(460);
    int left = (over.left + over.right - w) / 2, top = (over.top + over.bottom - h) / 2;
    const RECT work = PrimaryWorkArea();
    left = std::max<int>(work.left, std::min<int>(left, work.right - w));
    top = std::max<int>(work.top, std::min<int>(top, work.bottom - h));
    state->Load();
    // Top-level on its own in the windows' table, which takes an owned
    // window for a part of its owner when it activates; the owner is
    // disabled meanwhile, which is what makes the dialog modal.
    HWND window = CreateWindowExW(0, L"#32770", record.title.c_str(), WS_POPUP, left, top, w, h,
                                  nullptr, nullptr, nullptr, state.get());
    if (!window) return nullptr;
    state->window = window;
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
    return std::unique_ptr<DialogWindow>(new DialogWindow(std::move(state)));
}

HWND DialogWindow::Handle() const { return state_->window; }

DialogWindow::Action DialogWindow::Take() {
    Action a = state_->action;
    state_->action = Action::None;
    return a;
}

bool DialogWindow::ReplaceConfirmed() const { return state_->replaceConfirmed; }

void DialogWindow::Refuse(const std::wstring& why, bool askReplace) {
    state_->SetMessage(why);
    state_->askReplace = askReplace;
    state_->Changed();
}

void DialogWindow::Refresh() {
    state_->Load();
    state_->Changed();
}

}  // namespace winsim::shell
