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
    // Picks which list below is filled and counted: Filters uses either `filters` or `view` with
    // `slots`, the other two kinds their own vector. The public calls pass the kind they expect,
    // so a provider handle given to a filter call is refused.
    enum Kind { Filters, Providers, SubLayers };
    Enumeration(Kind k, std::weak_ptr<Session> s) : kind(k), session(std::move(s)) {}
    const Kind kind;
    // Weak, so an open enumeration handle does not keep its session alive. It is only compared
    // with the calling session, never used to reach into it.
    const std::weak_ptr<Session> session;
    // Filled only when the reading came from a store and `view` is null. The entries are shared
    // pointers, so the snapshot holds on to the filters without copying their contents.
    std::vector<FilterPtr> filters;
    // Read from a view: the positions of the filters in it, each decoded
    // when its page is asked for.
    std::shared_ptr<const CommittedView> view;
    // Indexes into `view->filters`, in the order the pages return them, which is by weight when
    // the template asked for sorting.
    std::vector<uint32_t> slots;
    std::vector<Provider> providers;
    std::vector<SubLayer> sublayers;
    // Index of the first entry not yet returned. It grows only by counts capped at what is left,
    // so it never passes Size().
    size_t next = 0;
    size_t Size() const {
        if (kind == Filters) return view ? slots.size() : filters.size();
        return kind == Providers ? providers.size() : sublayers.size();
    }
};

// Null when the handle is not an enumeration, is of another kind, or was made by another session;
// callers report all three as FWP_E_INVALID_ENUMERATOR. An expired session locks to null and so
// does not match the live one calling.
std::shared_ptr<Enumeration> EnumerationOf(SessionRef& s, HANDLE h, Enumeration::Kind kind) {
    auto e = ObjectAs<Enumeration>(h);
    if (!e || e->kind != kind || e->session.lock() != s.Shared()) return nullptr;
    return e;
}

// Of a Filter or the FilterFacts of a record.
template <class F>
bool FilterWanted(const F& f, const FWPM_FILTER_ENUM_TEMPLATE0& t) {
    // A filter without a provider never matches a template that names one, whatever its `provider`
    // field holds.
    if (t.providerKey && !(f.hasProvider && f.provider == *t.providerKey)) return false;
    // An all-zero layer key in the template stands for every layer.
    if (!IsZero(t.layerKey) && f.layer != t.layerKey) return false;
    if (t.calloutKey) return false;  // this engine has no callouts
    // One shared bit is enough to match. A mask of 0 therefore matches no filter at all, so a
    // caller wanting every action has to set the bits.
    if ((f.actionType & t.actionMask) == 0) return false;
    bool boottime = (f.flags & FWPM_FILTER_FLAG_BOOTTIME) != 0;
    // Boot-time filters have three cases: ONLY drops all others and wins over INCLUDE, INCLUDE
    // lists both sorts, and neither flag leaves boot-time filters out. The test for disabled
    // filters below still applies in each case.
    if (t.flags & FWP_FILTER_ENUM_FLAG_BOOTTIME_ONLY) {
        if (!boottime) return false;
    } else if (boottime && !(t.flags & FWP_FILTER_ENUM_FLAG_INCLUDE_BOOTTIME)) {
        return false;
    }
    if ((f.flags & FWPM_FILTER_FLAG_DISABLED) && !(t.flags & FWP_FILTER_ENUM_FLAG_INCLUDE_DISABLED)) return false;
    return true;
}

// The filters of a view that the template and the caller's rights admit:
// each record is read for what those look at, and only its place is kept.
DWORD ViewFilters(Session& s, std::shared_ptr<const CommittedView> view, const FWPM_FILTER_ENUM_TEMPLATE0* t,
                  Enumeration& e) {
    const bool sorted = t && (t->flags & FWP_FILTER_ENUM_FLAG_SORTED);
    // Runs parallel to `e.slots`, one weight per kept filter, and is filled only for a sorted
    // listing. The weights are needed just for the sort, so they are not kept in the enumeration.
    std::vector<uint64_t> weights;
    RecordReader reader;
    FilterFacts facts;
    for (size_t i = 0; i < view->filters.size(); ++i) {
        // One unreadable record fails the whole creation, rather than giving a listing that
        // silently lacks a filter.
        if (!view->Facts(view->filters[i], reader, facts)) return ERROR_INVALID_DATA;
        if (t && !FilterWanted(facts, *t)) continue;
        // A filter the caller may not read is left out without an error, so the listing can be
        // shorter than the view.
        if (!ObjectAllows(s, facts.sd, FWPM_ACTRL_READ)) continue;
        e.slots.push_back(static_cast<uint32_t>(i));
        if (sorted) weights.push_back(facts.effectiveWeight);
    }
    if (sorted) {
        // Sorts positions instead of the slots, because the weights are found by position. With
        // slots {2, 5, 9} and weights {10, 30, 20}, `order` becomes {1, 2, 0} and the slots {5, 9,
        // 2}, heaviest first.
        std::vector<uint32_t> order(e.slots.size());
        for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        // Stable, so filters of equal weight keep the order they have in the view.
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return weights[a] > weights[b]; });
        std::vector<uint32_t> slots(order.size());
        for (size_t i = 0; i < order.size(); ++i) slots[i] = e.slots[order[i]];
        e.slots = std::move(slots);
    }
    // The list lives as long as the enumeration, so the room left over from growing is given back.
    e.slots.shrink_to_fit();
    // Moved only now, since the loop above still reads through `view`. Once set, it makes Size()
    // and the page writer go by `slots`, and it keeps the records alive for later pages.
    e.view = std::move(view);
    return ERROR_SUCCESS;
}

// The shared part of the three create calls. `fill` puts the snapshot into the new enumeration and
// returns an error code; the handle is made only after it succeeds, so a failure leaves
// `*enumHandle` untouched.
template <class Create>
DWORD CreateEnum(HANDLE engineHandle, HANDLE* enumHandle, Enumeration::Kind kind, Create&& fill) {
    SessionRef s(engineHandle);
    if (s.Error()) return s.Error();
    if (!enumHandle) return static_cast<DWORD>(FWP_E_NULL_POINTER);
    if (!EngineAllows(*s, FWPM_ACTRL_ENUM)) return ERROR_ACCESS_DENIED;
    auto e = std::make_shared<Enumeration>(kind, s.Shared());
    DWORD error = WithReading(*s, [&](const Reading& reading) { return fill(*s, reading, *e); });
    if (error) return error;
    *enumHandle = NewHandle(e);
    return ERROR_SUCCESS;
}

// The shared part of the three page calls. `write` fills one entry from the given index, taking
// its memory from the arena, and returns false to fail the page.
template <class Entry, class Write>
DWORD EnumPage(HANDLE engineHandle, HANDLE enumHandle, Enumeration::Kind kind, UINT32 requested, Entry*** entries,
               UINT32* returned, Write&& write) {
    SessionRef s(engineHandle);
    if (s.Error()) return s.Error();
    if (!entries || !returned) return static_cast<DWORD>(FWP_E_NULL_POINTER);
    auto e = EnumerationOf(s, enumHandle, kind);
    if (!e) return static_cast<DWORD>(FWP_E_INVALID_ENUMERATOR);
    // Capped at what is left: 10 entries asked for 4 at a time give pages of 4, 4 and 2. The
    // subtraction cannot wrap because `next` never exceeds Size().
    size_t count = std::min<size_t>(requested, e->Size() - e->next);
    *entries = nullptr;
    *returned = static_cast<UINT32>(count);
    // The end of the listing is a success with no entries and a null array, not an error.
    if (count == 0) return ERROR_SUCCESS;
    // Holds the array, the entries and what they point to. Until it is handed over below, an early
    // return frees all of it.
    auto arena = std::make_unique<Arena>();
    Entry** array = arena->New<Entry*>(count);
    RecordReader reader;
    for (size_t i = 0; i < count; ++i) {
        array[i] = arena->New<Entry>();
        // A record that no longer reads back fails the page, which the
        // caller may ask for again.
        if (!write(*arena, *e, e->next + i, *array[i], reader)) {
            *returned = 0;
            return ERROR_INVALID_DATA;
        }
    }
    // Moved on only after every entry was written, so a failed page starts again at the same
    // entry.
    e->next += count;
    // Gives up the arena under the array's address; nothing may be allocated from it here
    // afterwards.
    Hand(array, std::move(arena));
    *entries = array;
    return ERROR_SUCCESS;
}

// Kind and session are checked before closing, so a handle of another sort passed by mistake stays
// open.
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

// The template is read only during this call and not kept in the enumeration, so the caller need
// not hold it for the pages.
DWORD FwpmFilterCreateEnumHandle0(HANDLE engineHandle, const FWPM_FILTER_ENUM_TEMPLATE0* enumTemplate,
                                  HANDLE* enumHandle) {
    if (enumTemplate) {
        // Matching filters against a template's own conditions is not offered.
        if (enumTemplate->numFilterConditions != 0 || enumTemplate->providerContextTemplate)
            return ERROR_NOT_SUPPORTED;
        if (enumTemplate->enumType >= FWP_FILTER_ENUM_TYPE_MAX) return ERROR_INVALID_PARAMETER;
    }
    return CreateEnum(engineHandle, enumHandle, Enumeration::Filters,
                      [&](Session& s, const Reading& reading, Enumeration& e) -> DWORD {
                          DWORD code = 0;
                          SharedPage& page = s.engine->Page();
                          // Comes before either source is read: when it fires, its code becomes
                          // the result and no handle is made.
                          if (NthFaultFires(page.filterEnumCode, page.filterEnumSkip, code)) return code;
                          // A view is listed by record positions and decoded page by page; a store
                          // already holds whole filters, whose pointers are taken below.
                          if (reading.view) return ViewFilters(s, reading.view, enumTemplate, e);
                          const Store& store = *reading.store;
                          // Room for all at once: a listing mostly takes every
                          // filter, and a list that doubles copies them each time.
                          e.filters.reserve(store.filters.size());
                          for (const auto& [id, f] : store.filters) {
                              if (enumTemplate && !FilterWanted(*f->body, *enumTemplate)) continue;
                              if (!ObjectAllows(s, f->body->sd, FWPM_ACTRL_READ)) continue;
                              e.filters.push_back(f);
                          }
                          if (enumTemplate && (enumTemplate->flags & FWP_FILTER_ENUM_FLAG_SORTED)) {
                              // The same order as for a view: heaviest first, equal weights as the
                              // store lists them.
                              std::stable_sort(e.filters.begin(), e.filters.end(),
                                               [](const FilterPtr& a, const FilterPtr& b) {
                                                   return a->body->effectiveWeight > b->body->effectiveWeight;
                                               });
                          }
                          return ERROR_SUCCESS;
                      });
}

DWORD FwpmFilterEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested, FWPM_FILTER0*** entries,
                      UINT32* numEntriesReturned) {
    return EnumPage(engineHandle, enumHandle, Enumeration::Filters, numEntriesRequested, entries,
                    numEntriesReturned,
                    [](Arena& arena, Enumeration& e, size_t i, FWPM_FILTER0& out, RecordReader& reader) {
                        if (!e.view) {
                            WriteFilter(arena, *e.filters[i], out);
                            return true;
                        }
                        // Decoded for this page only and released after being written out. A null
                        // result makes EnumPage fail with ERROR_INVALID_DATA.
                        FilterPtr f = e.view->Decode(e.view->filters[e.slots[i]], reader);
                        if (f) WriteFilter(arena, *f, out);
                        return f != nullptr;
                    });
}

DWORD FwpmFilterDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle) {
    return DestroyEnum(engineHandle, enumHandle, Enumeration::Filters);
}

DWORD FwpmProviderCreateEnumHandle0(HANDLE engineHandle, const FWPM_PROVIDER_ENUM_TEMPLATE0* enumTemplate,
                                    HANDLE* enumHandle) {
    (void)enumTemplate;  // reserved
    return CreateEnum(engineHandle, enumHandle, Enumeration::Providers,
                      [&](Session& s, const Reading& reading, Enumeration& e) -> DWORD {
                          // Objects() serves a view and a store alike, so no second path is
                          // needed. The providers are copied, and later changes do not show in the
                          // pages.
                          for (const auto& [key, p] : reading.Objects().providers)
                              if (ObjectAllows(s, p.sd, FWPM_ACTRL_READ)) e.providers.push_back(p);
                          return ERROR_SUCCESS;
                      });
}

DWORD FwpmProviderEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                        FWPM_PROVIDER0*** entries, UINT32* numEntriesReturned) {
    return EnumPage(engineHandle, enumHandle, Enumeration::Providers, numEntriesRequested, entries,
                    numEntriesReturned, [](Arena& arena, Enumeration& e, size_t i, FWPM_PROVIDER0& out, RecordReader&) {
                        WriteProvider(arena, e.providers[i], out);
                        return true;
                    });
}

DWORD FwpmProviderDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle) {
    return DestroyEnum(engineHandle, enumHandle, Enumeration::Providers);
}

DWORD FwpmSubLayerCreateEnumHandle0(HANDLE engineHandle, const FWPM_SUBLAYER_ENUM_TEMPLATE0* enumTemplate,
                                    HANDLE* enumHandle) {
    return CreateEnum(engineHandle, enumHandle, Enumeration::SubLayers,
                      [&](Session& s, const Reading& reading, Enumeration& e) -> DWORD {
                          for (const auto& [key, l] : reading.Objects().sublayers) {
                              // As with filters, a sublayer without a provider does not match a
                              // template that names one.
                              if (enumTemplate && enumTemplate->providerKey &&
                                  !(l.hasProvider && l.provider == *enumTemplate->providerKey))
                                  continue;
                              // Built-in sublayers are listed for every caller that may enumerate;
                              // the others need read access to their own descriptor.
                              if (l.builtin || ObjectAllows(s, l.sd, FWPM_ACTRL_READ)) e.sublayers.push_back(l);
                          }
                          return ERROR_SUCCESS;
                      });
}

DWORD FwpmSubLayerEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                        FWPM_SUBLAYER0*** entries, UINT32* numEntriesReturned) {
    return EnumPage(engineHandle, enumHandle, Enumeration::SubLayers, numEntriesRequested, entries,
                    numEntriesReturned, [](Arena& arena, Enumeration& e, size_t i, FWPM_SUBLAYER0& out, RecordReader&) {
                        WriteSubLayer(arena, e.sublayers[i], out);
                        return true;
                    });
}

DWORD FwpmSubLayerDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle) {
    return DestroyEnum(engineHandle, enumHandle, Enumeration::SubLayers);
}
