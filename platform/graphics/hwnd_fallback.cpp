// Stand-ins for the two window calls drawing makes, used only while the
// windows area is not linked in (drawing's own tests and benchmarks). They
// are weak: the windows area's definitions replace them.
#include <map>
#include <mutex>
#include <vector>

#include "platform/graphics/present.h"
#include "platform/graphics/sim_graphics.h"
#include "platform/graphics/win_hwnd_seam.h"

namespace {
std::mutex g_lock;
std::map<HWND, SIZE>& Sizes() {
    static auto* sizes = new std::map<HWND, SIZE>();
    return *sizes;
}
std::vector<HWND>& Invalidations() {
    static auto* list = new std::vector<HWND>();
    return *list;
}
}  // namespace

namespace winsim {

void SetFallbackClientSize(HWND hwnd, int width, int height) {
    std::lock_guard<std::mutex> lock(g_lock);
    Sizes()[hwnd] = SIZE{width, height};
}

std::vector<HWND> FallbackInvalidations() {
    std::lock_guard<std::mutex> lock(g_lock);
    return Invalidations();
}

void ClearFallbackInvalidations() {
    std::lock_guard<std::mutex> lock(g_lock);
    Invalidations().clear();
}

bool FallbackClientRect(HWND hwnd, RECT* rect) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = Sizes().find(hwnd);
    if (it == Sizes().end() || !rect) return false;
    *rect = RECT{0, 0, it->second.cx, it->second.cy};
    return true;
}

void NoteFallbackInvalidation(HWND hwnd) {
    std::lock_guard<std::mutex> lock(g_lock);
    Invalidations().push_back(hwnd);
}

}  // namespace winsim

__attribute__((weak)) BOOL GetClientRect(HWND hwnd, LPRECT rect) {
    if (!rect) return FALSE;
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = Sizes().find(hwnd);
    if (it == Sizes().end()) return FALSE;
    *rect = RECT{0, 0, it->second.cx, it->second.cy};
    return TRUE;
}

__attribute__((weak)) BOOL InvalidateRect(HWND hwnd, const RECT*, BOOL) {
    std::lock_guard<std::mutex> lock(g_lock);
    Invalidations().push_back(hwnd);
    return TRUE;
}
