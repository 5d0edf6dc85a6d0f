// The colorization colour of the simulated desktop, kept in the machine
// folder so the tool can change it for every program.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include "platform/machine/machine.h"
#include "platform/windows/sim_windows.h"
#include "platform/windows/win_dwm.h"

namespace {
std::string ColorPath() { return winsim::StatePath("dwm-colorization"); }
}  // namespace

HRESULT DwmGetColorizationColor(DWORD* colorization, BOOL* opaqueBlend) {
    if (!colorization || !opaqueBlend) return static_cast<HRESULT>(0x80070057);  // E_INVALIDARG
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

}  // namespace winsim
