// Apartments, object creation, BSTRs and VARIANTs. Apartments are
// bookkeeping only: every object here is in-process.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/base/win_errors.h"
#include "platform/com/com_classes.h"
#include "platform/com/win_com.h"

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

// Creators added by linked libraries, before main; never removed.
constexpr size_t kMaxComCreators = 8;
std::atomic<size_t> g_creatorCount{0};
winsim::ComClassCreator g_creators[kMaxComCreators] = {};

// The apartment this thread entered and how often.
thread_local int t_initCount = 0;
thread_local DWORD t_model = 0;

}  // namespace

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit) {
    if (reserved || (coInit & ~DWORD(0xE)) != 0) return E_INVALIDARG;
    const DWORD model = coInit & COINIT_APARTMENTTHREADED;
    if (t_initCount > 0) {
        if (model != t_model) return RPC_E_CHANGED_MODE;
        ++t_initCount;
        return S_FALSE;
    }
    t_model = model;
    t_initCount = 1;
    return S_OK;
}

void CoUninitialize() {
    if (t_initCount > 0) --t_initCount;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, LPVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (t_initCount == 0) return CO_E_NOTINITIALIZED;
    if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    if (outer) return CLASS_E_NOAGGREGATION;
    HRESULT result = REGDB_E_CLASSNOTREG;
    if (winsim::CreateNetFwObject(clsid, iid, object, result)) return result;
    const size_t creators = g_creatorCount.load(std::memory_order_acquire);
    for (size_t i = 0; i < creators; ++i)
        if (g_creators[i](clsid, iid, object, result)) return result;
    return REGDB_E_CLASSNOTREG;
}

bool winsim::ComInitializedOnThisThread() { return t_initCount > 0; }

void winsim::AddComClasses(ComClassCreator creator) {
    const size_t at = g_creatorCount.load(std::memory_order_relaxed);
    if (!creator || at == kMaxComCreators) abort();
    for (size_t i = 0; i < at; ++i)
        if (g_creators[i] == creator) return;
    g_creators[at] = creator;
    g_creatorCount.store(at + 1, std::memory_order_release);
}

// A BSTR is preceded by its length in bytes and ends with a terminator.
BSTR SysAllocString(const OLECHAR* text) {
    if (!text) return nullptr;
    size_t n = 0;
    while (text[n]) ++n;
    auto* block = static_cast<uint8_t*>(malloc(sizeof(uint32_t) + (n + 1) * sizeof(OLECHAR)));
    if (!block) return nullptr;
    const uint32_t bytes = static_cast<uint32_t>(n * sizeof(OLECHAR));
    memcpy(block, &bytes, sizeof bytes);
    auto* s = reinterpret_cast<OLECHAR*>(block + sizeof(uint32_t));
    memcpy(s, text, (n + 1) * sizeof(OLECHAR));
    return s;
}

void SysFreeString(BSTR s) {
    if (s) free(reinterpret_cast<uint8_t*>(s) - sizeof(uint32_t));
}

UINT SysStringLen(BSTR s) {
    if (!s) return 0;
    uint32_t bytes;
    memcpy(&bytes, reinterpret_cast<uint8_t*>(s) - sizeof(uint32_t), sizeof bytes);
    return bytes / sizeof(OLECHAR);
}

void VariantInit(VARIANT* v) {
    if (!v) return;
    memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
    if (!v) return E_INVALIDARG;
    switch (v->vt) {
        case VT_BSTR: SysFreeString(v->bstrVal); break;
        case VT_DISPATCH:
            if (v->pdispVal) v->pdispVal->Release();
            break;
        case VT_UNKNOWN:
            if (v->punkVal) v->punkVal->Release();
            break;
        default: break;
    }
    memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
    return S_OK;
}
