// Enumeration of filters, providers and sublayers in pages.
#include <algorithm>

#include "platform/wfp/wfp_internal.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_sync.h"

namespace winsim::wfp {
namespace {

// What an enumeration handle returns: a snapshot taken when it was made.
class Enumeration : public KObject {
public:
    enum Kind { Filters, Providers, SubLayers };
    Enumeration(Kind k, std::weak_ptr<Session> s) : kind(k), session(std::move(s)) {}
    const Kind kind;
    const std::weak_ptr<Session> session;
    std::vector<FilterPtr> filters;
    std::vector<Provider> providers;
    std::vector<SubLayer> sublayers;
    size_t next = 0;
    size_t Size() const {
        return kind == Filters ? filters.size() : kind == Providers ? providers.size() : sublayers.size();
    }
};

std::shared_ptr<Enumeration> EnumerationOf(SessionRef& s, HANDLE h, Enumeration::Kind kind) {
    auto e = ObjectAs<Enumeration>(h);
    if (!e || e->kind != kind || e->session.lock() != s.Shared()) return nullptr;
    return e;
}

bool FilterWanted(const Filter& f, const FWPM_FILTER_ENUM_TEMPLATE0& t) {
    if (t.providerKey && !(f.hasProvider && f.provider == *t.providerKey)) return false;
    if (!IsZero(t.layerKey) && f.layer != t.layerKey) return false;
    if (t.calloutKey) return false;  // this engine has no callouts
    if ((f.actionType & t.actionMask) == 0) return false;
    bool boottime = (f.flags & FWPM_FILTER_FLAG_BOOTTIME) != 0;
    if (t.flags & FWP_FILTER_ENUM_FLAG_BOOTTIME_ONLY) {
        if (!boottime) return false;
    } else if (boottime && !(t.flags & FWP_FILTER_ENUM_FLAG_INCLUDE_BOOTTIME)) {
        return false;
    }
    if ((f.flags & FWPM_FILTER_FLAG_DISABLED) && !(t.flags & FWP_FILTER_ENUM_FLAG_INCLUDE_DISABLED)) return false;
    return true;
}

template <class Create>
DWORD CreateEnum(HANDLE engineHandle, HANDLE* enumHandle, Enumeration::Kind kind, Create&& fill) {
    SessionRef s(engineHandle);
    if (s.Error()) return s.Error();
    if (!enumHandle) return static_cast<DWORD>(FWP_E_NULL_POINTER);
    if (!EngineAllows(*s, FWPM_ACTRL_ENUM)) return ERROR_ACCESS_DENIED;
    auto e = std::make_shared<Enumeration>(kind, s.Shared());
    DWORD error = WithReadable(*s, [&](const Store& store) { return fill(*s, store, *e); });
    if (error) return error;
    *enumHandle = NewHandle(e);
    return ERROR_SUCCESS;
}

template <class Entry, class Write>
DWORD EnumPage(HANDLE engineHandle, HANDLE enumHandle, Enumeration::Kind kind, UINT32 requested, Entry*** entries,
               UINT32* returned, Write&& write) {
    SessionRef s(engineHandle);
    if (s.Error()) return s.Error();
    if (!entries || !returned) return static_cast<DWORD>(FWP_E_NULL_POINTER);
    auto e = EnumerationOf(s, enumHandle, kind);
    if (!e) return static_cast<DWORD>(FWP_E_INVALID_ENUMERATOR);
    size_t count = std::min<size_t>(requested, e->Size() - e->next);
    *entries = nullptr;
    *returned = static_cast<UINT32>(count);
    if (count == 0) return ERROR_SUCCESS;
    auto arena = std::make_unique<Arena>();
    Entry** array = arena->New<Entry*>(count);
    for (size_t i = 0; i < count; ++i) {
        array[i] = arena->New<Entry>();
        write(*arena, *e, e->next + i, *array[i]);
    }
    e->next += count;
    Hand(array, std::move(arena));
    *entries = array;
    return ERROR_SUCCESS;
}

DWORD DestroyEnum(HANDLE engineHandle, HANDLE enumHandle, Enumeration::Kind kind) {
    SessionRef s(engineHandle);
    if (s.Error()) return s.Error();
    if (!EnumerationOf(s, enumHandle, kind)) return static_cast<DWORD>(FWP_E_INVALID_ENUMERATOR);
    CloseHandle(enumHandle);
    return ERROR_SUCCESS;
}

}  // namespace
}  // namespace winsim::wfp

using namespace winsim::wfp;

DWORD FwpmFilterCreateEnumHandle0(HANDLE engineHandle, const FWPM_FILTER_ENUM_TEMPLATE0* enumTemplate,
                                  HANDLE* enumHandle) {
    if (enumTemplate) {
        // Matching filters against a template's own conditions is not offered.
        if (enumTemplate->numFilterConditions != 0 || enumTemplate->providerContextTemplate)
            return ERROR_NOT_SUPPORTED;
        if (enumTemplate->enumType >= FWP_FILTER_ENUM_TYPE_MAX) return ERROR_INVALID_PARAMETER;
    }
    return CreateEnum(engineHandle, enumHandle, Enumeration::Filters,
                      [&](Session& s, const Store& store, Enumeration& e) -> DWORD {
                          DWORD code = 0;
                          SharedPage& page = s.engine->Page();
                          if (NthFaultFires(page.filterEnumCode, page.filterEnumSkip, code)) return code;
                          for (const auto& [id, f] : store.filters) {
                              if (enumTemplate && !FilterWanted(*f, *enumTemplate)) continue;
                              if (!ObjectAllows(s, f->sd, FWPM_ACTRL_READ)) continue;
                              e.filters.push_back(f);
                          }
                          if (enumTemplate && (enumTemplate->flags & FWP_FILTER_ENUM_FLAG_SORTED)) {
                              std::stable_sort(e.filters.begin(), e.filters.end(),
                                               [](const FilterPtr& a, const FilterPtr& b) {
                                                   return a->effectiveWeight > b->effectiveWeight;
                                               });
                          }
                          return ERROR_SUCCESS;
                      });
}

DWORD FwpmFilterEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested, FWPM_FILTER0*** entries,
                      UINT32* numEntriesReturned) {
    return EnumPage(engineHandle, enumHandle, Enumeration::Filters, numEntriesRequested, entries,
                    numEntriesReturned, [](Arena& arena, Enumeration& e, size_t i, FWPM_FILTER0& out) {
                        WriteFilter(arena, *e.filters[i], out);
                    });
}

DWORD FwpmFilterDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle) {
    return DestroyEnum(engineHandle, enumHandle, Enumeration::Filters);
}

DWORD FwpmProviderCreateEnumHandle0(HANDLE engineHandle, const FWPM_PROVIDER_ENUM_TEMPLATE0* enumTemplate,
                                    HANDLE* enumHandle) {
    (void)enumTemplate;  // reserved
    return CreateEnum(engineHandle, enumHandle, Enumeration::Providers,
                      [&](Session& s, const Store& store, Enumeration& e) -> DWORD {
                          for (const auto& [key, p] : store.providers)
                              if (ObjectAllows(s, p.sd, FWPM_ACTRL_READ)) e.providers.push_back(p);
                          return ERROR_SUCCESS;
                      });
}

DWORD FwpmProviderEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                        FWPM_PROVIDER0*** entries, UINT32* numEntriesReturned) {
    return EnumPage(engineHandle, enumHandle, Enumeration::Providers, numEntriesRequested, entries,
                    numEntriesReturned, [](Arena& arena, Enumeration& e, size_t i, FWPM_PROVIDER0& out) {
                        WriteProvider(arena, e.providers[i], out);
                    });
}

DWORD FwpmProviderDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle) {
    return DestroyEnum(engineHandle, enumHandle, Enumeration::Providers);
}

DWORD FwpmSubLayerCreateEnumHandle0(HANDLE engineHandle, const FWPM_SUBLAYER_ENUM_TEMPLATE0* enumTemplate,
                                    HANDLE* enumHandle) {
    return CreateEnum(engineHandle, enumHandle, Enumeration::SubLayers,
                      [&](Session& s, const Store& store, Enumeration& e) -> DWORD {
                          for (const auto& [key, l] : store.sublayers) {
                              if (enumTemplate && enumTemplate->providerKey &&
                                  !(l.hasProvider && l.provider == *enumTemplate->providerKey))
                                  continue;
                              if (l.builtin || ObjectAllows(s, l.sd, FWPM_ACTRL_READ)) e.sublayers.push_back(l);
                          }
                          return ERROR_SUCCESS;
                      });
}

DWORD FwpmSubLayerEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                        FWPM_SUBLAYER0*** entries, UINT32* numEntriesReturned) {
    return EnumPage(engineHandle, enumHandle, Enumeration::SubLayers, numEntriesRequested, entries,
                    numEntriesReturned, [](Arena& arena, Enumeration& e, size_t i, FWPM_SUBLAYER0& out) {
                        WriteSubLayer(arena, e.sublayers[i], out);
                    });
}

DWORD FwpmSubLayerDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle) {
    return DestroyEnum(engineHandle, enumHandle, Enumeration::SubLayers);
}
