// The clipboard of the session, kept in the machine folder so that every
// process of the session sees what another copied: the text (CF_UNICODETEXT,
// also the X server's selection on a real display) and the data of
// registered formats, such as those that keep a copy out of the clipboard
// history and the cloud clipboard. Opening it is exclusive within this
// process, and fails while another program holds it. The data handed out
// by GetClipboardData is the clipboard's: freed when the clipboard is emptied
// or closed or the format is set again, as GetClipboardData's documentation
// says (https://learn.microsoft.com/en-us/windows/win32/api/winuser/nf-winuser-getclipboarddata),
// and any later use of it ends the process with a message.
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cstring>
#include <fstream>
#include <algorithm>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/base/global_memory.h"
#include "platform/base/win_errors.h"
#include "platform/machine/machine.h"
#include "platform/windows/display.h"
#include "platform/windows/sim_clipboard.h"
#include "platform/windows/sim_windows.h"
#include "platform/windows/win_clipboard.h"
#include "platform/windows/window_internal.h"

namespace {

struct Clip {
    std::mutex m;
    bool open = false;
    std::thread::id opener;
    HWND openedFor = nullptr;
    bool ownerless = false;       // emptied while opened without a window
    std::vector<std::pair<UINT, HGLOBAL>> handed;  // given out by GetClipboardData, with its format
};

Clip& C() {
    static Clip* c = new Clip;
    return *c;
}

std::string TextPath() { return winsim::SessionStateDir() + "/clipboard"; }
std::string BusyPath() { return winsim::SessionStateDir() + "/clipboard.busy"; }
// Registered formats: <dir>/<number> holds the data, <number>.name the name
// as registered, <number>.delayed marks a format promised without data.
std::string FormatsDir() {
    std::string d = winsim::SessionStateDir() + "/clipboard-formats";
    mkdir(d.c_str(), 0755);
    return d;
}
std::string FormatPath(UINT format) { return FormatsDir() + "/" + std::to_string(format); }
bool Registered(UINT format) { return format >= 0xC000 && format <= 0xFFFF; }

void RemoveFormats() {
    std::string dir = FormatsDir();
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
    closedir(d);
}

// The names of registered formats as first registered (case kept).
std::string NamesPath() { return winsim::SessionStateDir() + "/clipboard-format-names"; }

void RememberFormatName(UINT id, const std::wstring& name) {
    winsim::MachineFileLock lock(NamesPath() + ".lock");
    std::string text;
    winsim::ReadFileWhole(NamesPath(), text);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (strtoul(line.c_str(), nullptr, 10) == id) return;
    std::string field = winsim::Narrow(name);
    for (auto& c : field)
        if (c == '\n' || c == '\r') c = ' ';
    text += std::to_string(id) + "\t" + field + "\n";
    winsim::WriteFileWhole(NamesPath(), text);
}

bool FormatName(UINT id, std::wstring& name) {
    std::string text;
    if (!winsim::ReadFileWhole(NamesPath(), text)) return false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (tab != std::string::npos && strtoul(line.c_str(), nullptr, 10) == id) {
            name = winsim::Widen(line.substr(tab + 1));
            return true;
        }
    }
    return false;
}

HGLOBAL CopyToGlobal(const void* data, size_t size) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, size);
    if (!h) return nullptr;
    if (size) memcpy(GlobalLock(h), data, size), GlobalUnlock(h);
    return h;
}

bool OpenedHere() { return C().open && C().opener == std::this_thread::get_id(); }

bool ReadText(std::wstring& text) {
    std::string bytes;
    if (!winsim::ReadFileWhole(TextPath(), bytes)) return false;
    text = winsim::Widen(bytes);
    return true;
}

// `by` names the call that freed them, for the message of a later use.
void FreeHandedLocked(const char* by, UINT onlyFormat = 0) {
    auto& handed = C().handed;
    for (auto it = handed.begin(); it != handed.end();) {
        if (onlyFormat && it->first != onlyFormat) {
            ++it;
            continue;
        }
        winsim::FreeGlobalAs(it->second, by);
        it = handed.erase(it);
    }
}

HGLOBAL HandOutLocked(UINT format, HGLOBAL h) {
    if (!h) return nullptr;
    winsim::GiveGlobal(h, "the clipboard");
    C().handed.push_back({format, h});
    return h;
}

}  // namespace

BOOL OpenClipboard(HWND owner) {
    std::lock_guard<std::mutex> lock(C().m);
    struct stat st;
    if ((C().open && C().opener != std::this_thread::get_id()) || stat(BusyPath().c_str(), &st) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    C().open = true;
    C().opener = std::this_thread::get_id();
    C().openedFor = owner;
    C().ownerless = false;
    return TRUE;
}

BOOL CloseClipboard() {
    std::lock_guard<std::mutex> lock(C().m);
    if (!OpenedHere()) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return FALSE;
    }
    C().open = false;
    FreeHandedLocked("CloseClipboard");
    return TRUE;
}

BOOL EmptyClipboard() {
    std::lock_guard<std::mutex> lock(C().m);
    if (!OpenedHere()) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return FALSE;
    }
    // Windows frees the data handles of what was on the clipboard
    // (https://learn.microsoft.com/en-us/windows/win32/api/winuser/nf-winuser-emptyclipboard).
    FreeHandedLocked("EmptyClipboard");
    unlink(TextPath().c_str());
    RemoveFormats();
    // Opened without a window, emptying leaves the clipboard without an
    // owner, and nothing can be put on it in this opening.
    C().ownerless = C().openedFor == nullptr;
    return TRUE;
}

HANDLE SetClipboardData(UINT format, HANDLE memory) {
    std::lock_guard<std::mutex> lock(C().m);
    if (!OpenedHere()) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return nullptr;
    }
    if (C().ownerless) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return nullptr;
    }
    if (Registered(format)) {
        std::wstring name;
        std::string path = FormatPath(format);
        if (!memory) {
            // Promised, to be rendered on request: this machine never asks.
            if (!winsim::WriteFileWhole(path + ".delayed", std::string())) {
                SetLastError(ERROR_WRITE_FAULT);
                return nullptr;
            }
            unlink(path.c_str());
        } else {
            const void* p = GlobalLock(memory);
            if (!p) return nullptr;
            std::string bytes(static_cast<const char*>(p), GlobalSize(memory));
            GlobalUnlock(memory);
            if (!winsim::WriteFileWhole(path, bytes)) {
                SetLastError(ERROR_WRITE_FAULT);
                return nullptr;
            }
            unlink((path + ".delayed").c_str());
            winsim::FreeGlobalAs(memory, "SetClipboardData");
        }
        FreeHandedLocked("SetClipboardData", format);
        if (FormatName(format, name)) winsim::WriteFileWhole(path + ".name", winsim::Narrow(name));
        return memory ? memory : reinterpret_cast<HANDLE>(static_cast<uintptr_t>(format));
    }
    if (format != CF_UNICODETEXT) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (!memory) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* p = static_cast<const wchar_t*>(GlobalLock(memory));
    if (!p) return nullptr;
    size_t max = GlobalSize(memory) / sizeof(wchar_t), n = 0;
    while (n < max && p[n]) ++n;
    std::wstring text(p, n);
    GlobalUnlock(memory);
    std::string utf8 = winsim::Narrow(text);
    if (!winsim::WriteFileWhole(TextPath(), utf8)) {
        SetLastError(ERROR_WRITE_FAULT);
        return nullptr;
    }
    // On a real display other programs paste it too.
    if (winsim::display::Active()) winsim::display::ClipboardOwn(utf8);
    // The clipboard owns the memory now; its copy is the file.
    winsim::FreeGlobalAs(memory, "SetClipboardData");
    FreeHandedLocked("SetClipboardData", format);
    return memory;
}

HANDLE GetClipboardData(UINT format) {
    std::lock_guard<std::mutex> lock(C().m);
    if (!OpenedHere()) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return nullptr;
    }
    if (Registered(format)) {
        std::string bytes;
        if (!winsim::ReadFileWhole(FormatPath(format), bytes)) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        return HandOutLocked(format, CopyToGlobal(bytes.data(), bytes.size()));
    }
    std::wstring text;
    bool found = false;
    if (format == CF_UNICODETEXT) {
        // What the display's clipboard holds wins; without an owner there,
        // the session's own text.
        std::string utf8;
        int fromDisplay = winsim::display::Active() ? winsim::display::ClipboardFetch(utf8) : -1;
        if (fromDisplay == 1) {
            text = winsim::Widen(utf8);
            found = true;
        } else if (fromDisplay < 0) {
            found = ReadText(text);
        }
    }
    if (!found) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
    if (!h) return nullptr;
    auto* p = static_cast<wchar_t*>(GlobalLock(h));
    memcpy(p, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(h);
    return HandOutLocked(format, h);
}

BOOL IsClipboardFormatAvailable(UINT format) {
    struct stat st;
    if (Registered(format))
        return stat(FormatPath(format).c_str(), &st) == 0 || stat((FormatPath(format) + ".delayed").c_str(), &st) == 0;
    return format == CF_UNICODETEXT && stat(TextPath().c_str(), &st) == 0;
}

UINT RegisterClipboardFormatW(LPCWSTR name) {
    // Formats and window messages share one table of names, as on Windows.
    UINT id = RegisterWindowMessageW(name);
    if (id) RememberFormatName(id, name);
    return id;
}

int GetClipboardFormatNameW(UINT format, LPWSTR name, int maxCount) {
    std::wstring n;
    if (!name || maxCount <= 0 || !Registered(format) || !FormatName(format, n)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int count = std::min(static_cast<int>(n.size()), maxCount - 1);
    std::copy(n.begin(), n.begin() + count, name);
    name[count] = 0;
    return count;
}

namespace winsim {

void SetClipboardText(const std::wstring& text) { WriteFileWhole(TextPath(), Narrow(text)); }

std::wstring ClipboardText() {
    std::wstring text;
    ReadText(text);
    return text;
}

bool ClipboardHoldsText() { return IsClipboardFormatAvailable(CF_UNICODETEXT); }

std::vector<ClipboardFormat> ClipboardContents() {
    std::vector<ClipboardFormat> out;
    std::wstring text;
    if (ReadText(text)) out.push_back({CF_UNICODETEXT, L"CF_UNICODETEXT", Narrow(text), false});
    std::string dir = FormatsDir();
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    std::vector<UINT> ids;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        unsigned long id = strtoul(e->d_name, &end, 10);
        if (id && (!*end || !strcmp(end, ".delayed"))) ids.push_back(static_cast<UINT>(id));
    }
    closedir(d);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (UINT id : ids) {
        ClipboardFormat f;
        f.id = id;
        std::string name;
        if (ReadFileWhole(FormatPath(id) + ".name", name)) f.name = Widen(name);
        f.delayed = !ReadFileWhole(FormatPath(id), f.data);
        out.push_back(f);
    }
    return out;
}

bool ClipboardHolds(const std::wstring& formatName, std::string* data) {
    for (auto& f : ClipboardContents()) {
        if (f.name != formatName) continue;
        if (data) *data = f.data;
        return true;
    }
    return false;
}

void SetClipboardBusy(bool busy) {
    if (busy)
        WriteFileWhole(BusyPath(), std::string("busy"));
    else
        unlink(BusyPath().c_str());
}

}  // namespace winsim
