// The Desktop Window Manager: the colorization colour of the simulated
// desktop (kept in the machine folder so the tool can change it for every
// program), and the attributes this process's windows set: dark title bars,
// rounded corners and the system backdrop, which the compositor puts behind
// a window that extended its frame over the whole client area.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include <unistd.h>

#include "platform/base/sim_libraries.h"
#include "platform/base/win_errors.h"
#include "platform/machine/machine.h"
#include "platform/windows/sim_windows.h"
#include "platform/windows/win_dwm.h"
#include "platform/windows/window_internal.h"

namespace {

std::string ColorPath() { return winsim::StatePath("dwm-colorization"); }

std::mutex g_m;
std::map<HWND, winsim::DwmWindowState>& States() {
    static auto* states = new std::map<HWND, winsim::DwmWindowState>;
    return *states;
}

constexpr HRESULT kInvalidHandle = static_cast<HRESULT>(0x80070006);  // E_HANDLE

}  // namespace

HRESULT DwmGetColorizationColor(DWORD* colorization, BOOL* opaqueBlend) {
    if (!colorization || !opaqueBlend) return E_INVALIDARG;
    std::ifstream in(ColorPath());
    std::string text;
    if (!(in >> text)) return DWM_E_COMPOSITIONDISABLED;
    char* end = nullptr;
    unsigned long v = strtoul(text.c_str(), &end, 0);
    if (*end) return DWM_E_COMPOSITIONDISABLED;
    *colorization = static_cast<DWORD>(v);
    *opaqueBlend = FALSE;
    return S_OK;
}

HRESULT DwmSetWindowAttribute(HWND window, DWORD attribute, LPCVOID value, DWORD size) {
    if (!IsWindow(window)) return kInvalidHandle;
    if (!value || size != sizeof(DWORD)) return E_INVALIDARG;
    DWORD v = *static_cast<const DWORD*>(value);
    DWORD build = winsim::WindowsBuild();
    std::lock_guard<std::mutex> lock(g_m);
    auto& state = States()[window];
    switch (attribute) {
    case DWMWA_USE_IMMERSIVE_DARK_MODE:
        // Documented from Windows 11 (build 22000) on:
        // https://learn.microsoft.com/en-us/windows/win32/api/dwmapi/ne-dwmapi-dwmwindowattribute
        if (build < 22000) return E_INVALIDARG;
        state.darkMode = v != 0;
        return S_OK;
    case DWMWA_WINDOW_CORNER_PREFERENCE:
        if (build < 22000 || v > DWMWCP_ROUNDSMALL) return E_INVALIDARG;
        state.corner = v;
        return S_OK;
    case DWMWA_SYSTEMBACKDROP_TYPE:
        if (build < 22621 || v > DWMSBT_TABBEDWINDOW) return E_INVALIDARG;
        state.backdrop = v;
        return S_OK;
    default:
        return E_INVALIDARG;
    }
}

HRESULT DwmExtendFrameIntoClientArea(HWND window, const MARGINS* margins) {
    if (!IsWindow(window)) return kInvalidHandle;
    if (!margins) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(g_m);
    auto& state = States()[window];
    state.margins = *margins;
    // Negative margins: the sheet of glass over the whole window.
    state.sheetOfGlass = margins->cxLeftWidth < 0 || margins->cxRightWidth < 0 || margins->cyTopHeight < 0 ||
                         margins->cyBottomHeight < 0;
    return S_OK;
}

namespace winsim {

void SetColorizationColor(const uint32_t* argb) {
    if (!argb) {
        unlink(ColorPath().c_str());
        return;
    }
    char text[16];
    snprintf(text, sizeof(text), "0x%08X\n", *argb);
    WriteFileWhole(ColorPath(), std::string(text));
}

bool GetDwmState(HWND window, DwmWindowState& state) {
    std::lock_guard<std::mutex> lock(g_m);
    auto it = States().find(window);
    if (it == States().end()) return false;
    state = it->second;
    return true;
}

uint32_t BackdropColor(bool dark) { return dark ? 0xFF202020u : 0xFFF3F3F3u; }

namespace dwm {

bool Backdrop(HWND window, uint32_t* colour) {
    DwmWindowState state;
    {
        std::lock_guard<std::mutex> lock(g_m);
        auto it = States().find(window);
        if (it == States().end()) return false;
        state = it->second;
    }
    if (state.backdrop < DWMSBT_MAINWINDOW || !state.sheetOfGlass) return false;
    *colour = BackdropColor(state.darkMode);
    return true;
}

void ComposeOver(uint32_t* pixels, size_t count, uint32_t bg) {
    // Premultiplied colour over the backdrop: each channel gains the
    // backdrop's share left by the pixel's alpha, which depends on the alpha
    // alone, so it is worked out once per alpha rather than per pixel.
    uint32_t share[256][3];
    for (uint32_t a = 0; a < 256; ++a)
        for (int k = 0; k < 3; ++k) share[a][k] = (((bg >> (8 * k)) & 0xFF) * (255 - a) + 127) / 255;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t p = pixels[i];
        const uint32_t a = p >> 24;
        if (a == 255) continue;
        const uint32_t* add = share[a];
        uint32_t b0 = (p & 0xFF) + add[0], b1 = ((p >> 8) & 0xFF) + add[1], b2 = ((p >> 16) & 0xFF) + add[2];
        if (b0 > 255) b0 = 255;
        if (b1 > 255) b1 = 255;
        if (b2 > 255) b2 = 255;
        pixels[i] = 0xFF000000u | (b2 << 16) | (b1 << 8) | b0;
    }
}

void Forget(HWND window) {
    std::lock_guard<std::mutex> lock(g_m);
    States().erase(window);
}

}  // namespace dwm
}  // namespace winsim
