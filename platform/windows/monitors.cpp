// The session's monitors, kept in the machine folder so that every program of
// the session and the tool see one desktop, and the system metrics at a DPI
// (Windows' defaults scaled to it). A monitor handle names its place
// in the layout and the layout's generation: a handle of an older layout no
// longer answers, as after a display change on Windows.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/base/sim_libraries.h"
#include "platform/base/win_errors.h"
#include "platform/machine/machine.h"
#include "platform/windows/display.h"
#include "platform/windows/sim_monitors.h"
#include "platform/windows/monitors.h"
#include "platform/windows/window_internal.h"

namespace winsim {
namespace {

// Answers monitor and metric queries from one layout file in the session's state folder. Queries
// read the file afresh through ReadLayout, so a change made by another program shows at the next
// call. SetMonitors replaces the file under a lock and raises the generation, which HandleOf packs
// into each handle and IndexOf checks. ReadLayout returns at least one monitor, and the lookups
// rely on that when they index the list. Searches by point or rectangle first look for a monitor
// that holds it and then let the caller's flags choose in Fallback.
struct Layout {
    std::vector<Monitor> monitors;
    unsigned generation = 0;
};

std::string LayoutPath() { return SessionStateDir() + "/monitors"; }

// The screen of the default layout: the X server's, else head-less the size
// $WINSIM_SCREEN gives ("1280x800"), else 1920 x 1080.
void ScreenSize(int& width, int& height) {
    // The display is asked once per process; the environment variable below is read again at each
    // call.
    static std::once_flag once;
    static int xw = 0, xh = 0;
    std::call_once(once, [] { display::ScreenSize(xw, xh); });
    if (xw > 0 && xh > 0) {
        width = xw;
        height = xh;
        return;
    }
    width = 1920;
    height = 1080;
    int w = 0, h = 0;
    const char* env = getenv("WINSIM_SCREEN");
    // Both numbers must parse and lie between 320x240 and 16384x16384; "200x200" is ignored and
    // leaves 1920 x 1080.
    if (env && sscanf(env, "%dx%d", &w, &h) == 2 && w >= 320 && h >= 240 && w <= 16384 && h <= 16384) {
        width = w;
        height = h;
    }
}

// Scales a size given at 96 DPI, rounding halves away from zero: 23 at 144 DPI is 34.5 and becomes
// 35. A DPI of 0 counts as 96.
int Scaled(int value, UINT dpi) {
    return static_cast<int>(std::lround(value * static_cast<double>(dpi ? dpi : USER_DEFAULT_SCREEN_DPI) / 96.0));
}

// One primary monitor at the system DPI; its work area leaves out a taskbar
// of 48 pixels at 100 % along the bottom.
Monitor DefaultMonitor() {
    int w, h;
    ScreenSize(w, h);
    Monitor m;
    m.dpi = GetDpiForSystem();
    m.area = RECT{0, 0, w, h};
    // At 96 DPI a 1080-pixel screen leaves 1032 for work. The lower limit of 1 keeps the area from
    // being empty on a screen shorter than the taskbar.
    m.work = RECT{0, 0, w, std::max(h - Scaled(48, m.dpi), 1)};
    m.primary = true;
    return m;
}

// "generation" on the first line, then one monitor a line:
// left top right bottom workLeft workTop workRight workBottom dpi primary
Layout ReadLayout() {
    Layout layout;
    std::string text;
    if (ReadFileWhole(LayoutPath(), text)) {
        std::istringstream in(text);
        in >> layout.generation;
        Monitor m;
        int primary = 0;
        // Stops at the first line that does not parse and keeps the monitors read before it. A
        // generation that fails to parse stops the stream too, so no monitors are read.
        while (in >> m.area.left >> m.area.top >> m.area.right >> m.area.bottom >> m.work.left >> m.work.top >>
               m.work.right >> m.work.bottom >> m.dpi >> primary) {
            m.primary = primary != 0;
            layout.monitors.push_back(m);
        }
    }
    // Covers a missing file as well as one with only a generation, which is what SetMonitors
    // writes for an empty list.
    if (layout.monitors.empty()) layout.monitors.push_back(DefaultMonitor());
    return layout;
}

// True only if inner lies within outer and is not empty; shared edges are allowed.
bool Inside(const RECT& outer, const RECT& inner) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom && inner.left < inner.right && inner.top < inner.bottom;
}

// The low byte is the place counted from 1, the next 16 bits are the generation: the second
// monitor of generation 2 is 0x4D000202. Counting from 1 lets IndexOf reject a low byte of 0.
HMONITOR HandleOf(const Layout& layout, size_t index) {
    return reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(0x4D000000u | ((layout.generation & 0xFFFF) << 8) |
                                                             (index + 1)));
}

bool IndexOf(const Layout& layout, HMONITOR h, size_t& index) {
    auto v = reinterpret_cast<uintptr_t>(h);
    // Both the fixed top part and the generation must match, so a handle kept from before a
    // SetMonitors call fails here.
    if ((v & ~uintptr_t(0xFFFFFF)) != 0x4D000000u || ((v >> 8) & 0xFFFF) != (layout.generation & 0xFFFF)) return false;
    size_t i = (v & 0xFF);
    if (i == 0 || i > layout.monitors.size()) return false;
    index = i - 1;
    return true;
}

// Falls back to the first monitor if none is marked, as a layout read from the file may have no
// primary.
size_t PrimaryOf(const Layout& layout) {
    for (size_t i = 0; i < layout.monitors.size(); ++i)
        if (layout.monitors[i].primary) return i;
    return 0;
}

// Shared area in pixels; rectangles that only touch along an edge give 0.
int64_t Overlap(const RECT& a, const RECT& b) {
    int64_t w = std::min(a.right, b.right) - std::max(a.left, b.left);
    int64_t h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
    return w > 0 && h > 0 ? w * h : 0;
}

// Squared distance from a point to a rectangle (0 inside).
int64_t Distance(const RECT& r, POINT p) {
    // Right and bottom edges are outside the rectangle, hence the + 1: with right at 1920, x =
    // 1919 gives 0 and x = 1920 gives 1. A point on a shared edge thus belongs to one monitor
    // only.
    int64_t dx = p.x < r.left ? r.left - p.x : (p.x >= r.right ? p.x - r.right + 1 : 0);
    int64_t dy = p.y < r.top ? r.top - p.y : (p.y >= r.bottom ? p.y - r.bottom + 1 : 0);
    return dx * dx + dy * dy;
}

// Chooses a monitor when none holds the point or rectangle. Flags other than the two tested give
// null, which is the answer for MONITOR_DEFAULTTONULL.
HMONITOR Fallback(const Layout& layout, DWORD flags, POINT nearTo) {
    if (flags == MONITOR_DEFAULTTOPRIMARY) return HandleOf(layout, PrimaryOf(layout));
    if (flags == MONITOR_DEFAULTTONEAREST) {
        size_t best = 0;
        int64_t bestDistance = INT64_MAX;
        for (size_t i = 0; i < layout.monitors.size(); ++i) {
            int64_t d = Distance(layout.monitors[i].area, nearTo);
            // Strictly less, so of two equally near monitors the earlier in the layout wins.
            if (d < bestDistance) {
                bestDistance = d;
                best = i;
            }
        }
        return HandleOf(layout, best);
    }
    return nullptr;
}

// The monitor that holds most of the rectangle; for an empty rectangle the
// one that holds its top-left corner.
bool Holding(const Layout& layout, const RECT& r, size_t& index) {
    int64_t best = 0;
    for (size_t i = 0; i < layout.monitors.size(); ++i) {
        int64_t o = Overlap(layout.monitors[i].area, r);
        // Equal shares go to the earlier monitor. When nothing is found, index is left as the
        // caller set it.
        if (o > best) {
            best = o;
            index = i;
        }
    }
    if (best > 0) return true;
    // Also reached by a rectangle that lies off every monitor; its corner is then on none either,
    // and the result is false.
    POINT corner{r.left, r.top};
    for (size_t i = 0; i < layout.monitors.size(); ++i) {
        if (Distance(layout.monitors[i].area, corner) == 0) {
            index = i;
            return true;
        }
    }
    return false;
}

}  // namespace

// Checks the whole list before touching the file, so a refused layout leaves the old one in force.
// An empty list is accepted and brings back the default monitor.
bool SetMonitors(const std::vector<Monitor>& monitors) {
    int primaries = 0;
    for (const auto& m : monitors) {
        if (!Inside(m.area, m.work) || m.dpi < 96 || m.dpi > 480) return false;
        if (m.primary) {
            ++primaries;
            // The primary's top-left corner is the origin of the desktop's coordinates; other
            // monitors may lie at negative ones.
            if (m.area.left != 0 || m.area.top != 0) return false;
        }
    }
    if (!monitors.empty() && primaries != 1) return false;
    // A handle has one byte for the place counted from 1, so 255 is the highest it can name.
    if (monitors.size() > 255) return false;
    std::string dir = SessionStateDir();
    // Held from reading the old generation until the new file is written, so two programs changing
    // the layout cannot both use the same number.
    MachineFileLock lock(dir + "/monitors.lock");
    Layout old = ReadLayout();
    std::ostringstream out;
    // Raised even if the monitors are unchanged, which makes earlier handles stale. Handles carry
    // only its low 16 bits, so the same value comes round after 65536 changes.
    out << (old.generation + 1) << '\n';
    for (const auto& m : monitors)
        out << m.area.left << ' ' << m.area.top << ' ' << m.area.right << ' ' << m.area.bottom << ' ' << m.work.left
            << ' ' << m.work.top << ' ' << m.work.right << ' ' << m.work.bottom << ' ' << m.dpi << ' '
            << (m.primary ? 1 : 0) << '\n';
    return WriteFileWhole(LayoutPath(), out.str());
}

std::vector<Monitor> Monitors() { return ReadLayout().monitors; }

RECT PrimaryWorkArea() {
    Layout layout = ReadLayout();
    return layout.monitors[PrimaryOf(layout)].work;
}

namespace monitors {

// Place in the layout counted from 0, unlike in a handle; a rectangle on no monitor counts as the
// primary's.
int IndexOf(const RECT& r) {
    Layout layout = ReadLayout();
    size_t i = 0;
    if (!Holding(layout, r, i)) i = PrimaryOf(layout);
    return static_cast<int>(i);
}

UINT DpiOf(const RECT& r) {
    Layout layout = ReadLayout();
    size_t i = 0;
    // A window moved off every monitor takes the primary's DPI.
    if (!Holding(layout, r, i)) i = PrimaryOf(layout);
    return layout.monitors[i].dpi;
}

}  // namespace monitors
}  // namespace winsim

using namespace winsim;

HMONITOR MonitorFromPoint(POINT pt, DWORD flags) {
    Layout layout = ReadLayout();
    for (size_t i = 0; i < layout.monitors.size(); ++i)
        if (Distance(layout.monitors[i].area, pt) == 0) return HandleOf(layout, i);
    return Fallback(layout, flags, pt);
}

HMONITOR MonitorFromRect(LPCRECT rect, DWORD flags) {
    if (!rect) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Layout layout = ReadLayout();
    size_t i = 0;
    if (Holding(layout, *rect, i)) return HandleOf(layout, i);
    // Nearness is measured from the rectangle's centre, not its edges: one from 2000 to 2100
    // across is judged at x = 2050.
    POINT centre{rect->left + (rect->right - rect->left) / 2, rect->top + (rect->bottom - rect->top) / 2};
    return Fallback(layout, flags, centre);
}

HMONITOR MonitorFromWindow(HWND window, DWORD flags) {
    RECT r;
    if (!GetWindowRect(window, &r)) {
        Layout layout = ReadLayout();
        // With no rectangle to go by, nearness is measured from the origin, where SetMonitors
        // requires the primary to start.
        return Fallback(layout, flags, POINT{0, 0});
    }
    return MonitorFromRect(&r, flags);
}

BOOL GetMonitorInfoW(HMONITOR monitor, LPMONITORINFO info) {
    // The size the caller filled in tells which of the two structures it passed, and so whether
    // there is room for the device name below.
    if (!info || (info->cbSize != sizeof(MONITORINFO) && info->cbSize != sizeof(MONITORINFOEXW))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Layout layout = ReadLayout();
    size_t i = 0;
    if (!IndexOf(layout, monitor, i)) {
        SetLastError(ERROR_INVALID_MONITOR_HANDLE);
        return FALSE;
    }
    const Monitor& m = layout.monitors[i];
    info->rcMonitor = m.area;
    info->rcWork = m.work;
    info->dwFlags = m.primary ? MONITORINFOF_PRIMARY : 0;
    if (info->cbSize == sizeof(MONITORINFOEXW)) {
        auto* ex = static_cast<MONITORINFOEXW*>(info);
        // Names count from 1, so the first monitor is DISPLAY1.
        std::wstring name = L"\\\\.\\DISPLAY" + std::to_wstring(i + 1);
        // Leaves room for the terminating zero in the fixed-size field.
        size_t n = std::min<size_t>(name.size(), CCHDEVICENAME - 1);
        std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n), ex->szDevice);
        ex->szDevice[n] = 0;
    }
    return TRUE;
}

HRESULT GetDpiForMonitor(HMONITOR monitor, MONITOR_DPI_TYPE type, UINT* dpiX, UINT* dpiY) {
    const HRESULT invalid = static_cast<HRESULT>(0x80070057L);  // E_INVALIDARG
    if (!dpiX || !dpiY || (type != MDT_EFFECTIVE_DPI && type != MDT_ANGULAR_DPI && type != MDT_RAW_DPI))
        return invalid;
    Layout layout = ReadLayout();
    size_t i = 0;
    if (!IndexOf(layout, monitor, i)) return invalid;
    // The simulated panels have no physical size: their angular and raw DPI
    // are the effective one.
    *dpiX = *dpiY = layout.monitors[i].dpi;
    return S_OK;
}

namespace {

// Programs look GetDpiForMonitor up in shcore.dll at run time.
[[maybe_unused]] const bool g_shcoreExport =
    (winsim::RegisterExport(L"shcore.dll", "GetDpiForMonitor", reinterpret_cast<FARPROC>(&GetDpiForMonitor)), true);

int Metric(int index, UINT dpi) {
    Layout layout = ReadLayout();
    const Monitor& primary = layout.monitors[PrimaryOf(layout)];
    // The virtual screen is the smallest rectangle around all monitors. With a primary from 0 to
    // 1920 and another from -1280 to 0, it starts at -1280 and is 3200 wide.
    RECT virt = primary.area;
    for (const auto& m : layout.monitors) {
        virt.left = std::min(virt.left, m.area.left);
        virt.top = std::min(virt.top, m.area.top);
        virt.right = std::max(virt.right, m.area.right);
        virt.bottom = std::max(virt.bottom, m.area.bottom);
    }
    // Only the sizes of window parts and icons scale with dpi; screen sizes and positions come
    // from the layout as stored. An index not listed gives 0 without setting an error.
    switch (index) {
    case SM_CXSCREEN: return primary.area.right - primary.area.left;
    case SM_CYSCREEN: return primary.area.bottom - primary.area.top;
    case SM_CYCAPTION: return Scaled(23, dpi);
    case SM_CXFRAME:
    case SM_CYFRAME:
    case SM_CXPADDEDBORDER: return Scaled(4, dpi);
    case SM_CXICON:
    case SM_CYICON: return Scaled(32, dpi);
    case SM_CXSMICON:
    case SM_CYSMICON: return Scaled(16, dpi);
    case SM_XVIRTUALSCREEN: return virt.left;
    case SM_YVIRTUALSCREEN: return virt.top;
    case SM_CXVIRTUALSCREEN: return virt.right - virt.left;
    case SM_CYVIRTUALSCREEN: return virt.bottom - virt.top;
    case SM_CMONITORS: return static_cast<int>(layout.monitors.size());
    default: return 0;
    }
}

}  // namespace

int GetSystemMetrics(int index) { return Metric(index, GetDpiForSystem()); }

int GetSystemMetricsForDpi(int index, UINT dpi) {
    // Refused here because Scaled would quietly take 0 as 96 DPI.
    if (dpi == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return Metric(index, dpi);
}
