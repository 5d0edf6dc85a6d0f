// COM on this machine: apartments are bookkeeping only (every object here is
// in-process), and CoCreateInstance knows the classes the machine provides.
#include "platform/com/win_com.h"
#include "platform/graphics/win_wic.h"

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace winsim::gfx {
HRESULT CreateWicFactory(REFIID riid, void** object);
}

namespace {
thread_local int t_initCount = 0;
thread_local DWORD t_model = 0;
}  // namespace

HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
    DWORD model = coInit & COINIT_APARTMENTTHREADED;
    if (t_initCount > 0) {
        if (model != t_model) return RPC_E_CHANGED_MODE;
        ++t_initCount;
        return S_FALSE;
    }
    t_model = model;
    ++t_initCount;
    return S_OK;
}

void CoUninitialize() {
    if (t_initCount > 0) --t_initCount;
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID riid, LPVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (t_initCount == 0) return CO_E_NOTINITIALIZED;
    if (outer) return CLASS_E_NOAGGREGATION;
    if (!(clsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    if (clsid == CLSID_WICImagingFactory || clsid == CLSID_WICImagingFactory2)
        return winsim::gfx::CreateWicFactory(riid, object);
    return REGDB_E_CLASSNOTREG;
}
