// The clipboard of the session: one text kept in the machine folder, so that
// every process of the session sees what another copied. Opening it is
// exclusive within this process, and fails while another program holds it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/base/win_errors.h"
#include "platform/machine/machine.h"
#include "platform/windows/display.h"
#include "platform/windows/sim_windows.h"
#include "platform/windows/win_clipboard.h"
#include "platform/windows/window_internal.h"

namespace {

struct Clip {
    std::mutex m;
    bool open = false;
    std::thread::id opener;
    std::vector<HGLOBAL> handed;  // memory given out by GetClipboardData
};

Clip& C() {
    static Clip* c = new Clip;
    return *c;
}

std::string TextPath() { return winsim::SessionStateDir() + "/clipboard"; }
std::string BusyPath() { return winsim::SessionStateDir() + "/clipboard.busy"; }

bool OpenedHere() { return C().open && C().opener == std::this_thread::get_id(); }

bool ReadText(std::wstring& text) {
    std::string bytes;
    if (!winsim::ReadFileWhole(TextPath(), bytes)) return false;
    text = winsim::Widen(bytes);
    return true;
}

void FreeHandedLocked() {
    for (HGLOBAL h : C().handed) GlobalFree(h);
    C().handed.clear();
}

}  // namespace

BOOL OpenClipboard(HWND) {
    std::lock_guard<std::mutex> lock(C().m);
    struct stat st;
    if ((C().open && C().opener != std::this_thread::get_id()) || stat(BusyPath().c_str(), &st) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    C().open = true;
    C().opener = std::this_thread::get_id();
    return TRUE;
}

BOOL CloseClipboard() {
    std::lock_guard<std::mutex> lock(C().m);
    if (!OpenedHere()) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return FALSE;
    }
    C().open = false;
    FreeHandedLocked();
    return TRUE;
}

BOOL EmptyClipboard() {
    std::lock_guard<std::mutex> lock(C().m);
    if (!OpenedHere()) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return FALSE;
    }
    unlink(TextPath().c_str());
    return TRUE;
}

HANDLE SetClipboardData(UINT format, HANDLE memory) {
    std::lock_guard<std::mutex> lock(C().m);
    if (!OpenedHere()) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return nullptr;
    }
    if (format != CF_UNICODETEXT || !memory) {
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
    GlobalFree(memory);
    return memory;
}

HANDLE GetClipboardData(UINT format) {
    std::lock_guard<std::mutex> lock(C().m);
    if (!OpenedHere()) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return nullptr;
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
    C().handed.push_back(h);
    return h;
}

BOOL IsClipboardFormatAvailable(UINT format) {
    struct stat st;
    return format == CF_UNICODETEXT && stat(TextPath().c_str(), &st) == 0;
}

namespace winsim {

void SetClipboardText(const std::wstring& text) { WriteFileWhole(TextPath(), Narrow(text)); }

std::wstring ClipboardText() {
    std::wstring text;
    ReadText(text);
    return text;
}

bool ClipboardHoldsText() { return IsClipboardFormatAvailable(CF_UNICODETEXT); }

void SetClipboardBusy(bool busy) {
    if (busy)
        WriteFileWhole(BusyPath(), std::string("busy"));
    else
        unlink(BusyPath().c_str());
}

}  // namespace winsim
