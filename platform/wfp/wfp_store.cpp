// The engine's state: the model's tables, the state file and its locks.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "platform/wfp/wfp_internal.h"
#include "platform/wfp/wfp_codec.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/base/fork_gate.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_guid.h"

namespace winsim::wfp {

using namespace codec;

bool IsZero(const GUID& g) { return g == GUID{}; }

GUID NewGuid() {
    GUID g{};
    CoCreateGuid(&g);
    return g;
}

std::wstring GuidText(const GUID& g) {
    wchar_t text[39];
    StringFromGUID2(g, text, 39);
    return text;
}

bool ParseGuid(const std::wstring& input, GUID& g) {
    std::wstring t = input;
    if (t.size() == 38 && t.front() == L'{' && t.back() == L'}') t = t.substr(1, 36);
    if (t.size() != 36 || t[8] != L'-' || t[13] != L'-' || t[18] != L'-' || t[23] != L'-') return false;
    uint8_t bytes[16];
    size_t pos = 0;
    for (int i = 0; i < 16; ++i) {
        if (t[pos] == L'-') ++pos;
        int v = 0;
        for (int k = 0; k < 2; ++k) {
            wchar_t c = t[pos++];
            int d = (c >= L'0' && c <= L'9') ? c - L'0'
                    : (c >= L'a' && c <= L'f') ? c - L'a' + 10
                    : (c >= L'A' && c <= L'F') ? c - L'A' + 10
                                               : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        bytes[i] = static_cast<uint8_t>(v);
    }
    g.Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
    g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    memcpy(g.Data4, bytes + 8, 8);
    return true;
}

const Filter* Store::FindFilter(const GUID& key) const {
    auto it = filterIds.find(key);
    if (it == filterIds.end()) return nullptr;
    auto f = filters.find(it->second);
    return f == filters.end() ? nullptr : f->second.get();
}

// ---- layers and fields -----------------------------------------------------

const std::vector<LayerInfo>& Layers() {
    // Layer ids are the kernel's numbers of these layers.
    static const std::vector<LayerInfo> layers = {
        {FWPM_LAYER_ALE_AUTH_CONNECT_V4, L"ALE Connect v4 Layer",
         L"Authorizes outgoing IPv4 connections and the first packet of other outgoing IPv4 traffic.", 48, false,
         false},
        {FWPM_LAYER_ALE_AUTH_CONNECT_V6, L"ALE Connect v6 Layer",
         L"Authorizes outgoing IPv6 connections and the first packet of other outgoing IPv6 traffic.", 50, true,
         false},
        {FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, L"ALE Receive/Accept v4 Layer",
         L"Authorizes accepted IPv4 connections and the first packet of other incoming IPv4 traffic.", 44, false,
         true},
        {FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6, L"ALE Receive/Accept v6 Layer",
         L"Authorizes accepted IPv6 connections and the first packet of other incoming IPv6 traffic.", 46, true,
         true},
    };
    return layers;
}

const LayerInfo* FindLayer(const GUID& key) {
    for (const auto& l : Layers())
        if (l.key == key) return &l;
    return nullptr;
}

const LayerInfo* LayerFor(bool inbound, bool v6) {
    for (const auto& l : Layers())
        if (l.inbound == inbound && l.v6 == v6) return &l;
    return nullptr;
}

const std::vector<FieldInfo>& Fields() {
    static const std::vector<FieldInfo> fields = {
        {FWPM_CONDITION_ALE_APP_ID, FWPM_FIELD_RAW_DATA, FWP_BYTE_BLOB_TYPE, FWP_BYTE_BLOB_TYPE},
        {FWPM_CONDITION_ALE_USER_ID, FWPM_FIELD_RAW_DATA, FWP_SECURITY_DESCRIPTOR_TYPE, FWP_SECURITY_DESCRIPTOR_TYPE},
        {FWPM_CONDITION_IP_LOCAL_ADDRESS, FWPM_FIELD_IP_ADDRESS, FWP_UINT32, FWP_BYTE_ARRAY16_TYPE},
        {FWPM_CONDITION_IP_LOCAL_PORT, FWPM_FIELD_RAW_DATA, FWP_UINT16, FWP_UINT16},
        {FWPM_CONDITION_IP_PROTOCOL, FWPM_FIELD_RAW_DATA, FWP_UINT8, FWP_UINT8},
        {FWPM_CONDITION_IP_REMOTE_ADDRESS, FWPM_FIELD_IP_ADDRESS, FWP_UINT32, FWP_BYTE_ARRAY16_TYPE},
        {FWPM_CONDITION_IP_REMOTE_PORT, FWPM_FIELD_RAW_DATA, FWP_UINT16, FWP_UINT16},
        {FWPM_CONDITION_FLAGS, FWPM_FIELD_FLAGS, FWP_UINT32, FWP_UINT32},
        {FWPM_CONDITION_ALE_PACKAGE_ID, FWPM_FIELD_RAW_DATA, FWP_SID, FWP_SID},
    };
    return fields;
}

const FieldInfo* FindField(const GUID& key) {
    for (const auto& f : Fields())
        if (f.key == key) return &f;
    return nullptr;
}

void AddBuiltins(Store& store) {
    // Windows collects net events unless told not to.
    store.options.emplace(static_cast<uint32_t>(FWPM_ENGINE_COLLECT_NET_EVENTS), 1u);
    if (store.sublayers.count(FWPM_SUBLAYER_UNIVERSAL)) return;
    SubLayer s;
    s.key = FWPM_SUBLAYER_UNIVERSAL;
    s.display.hasName = s.display.hasDescription = true;
    s.display.name = L"Universal sublayer";
    s.display.description = L"The sublayer of filters added without one of their own.";
    s.flags = FWPM_SUBLAYER_FLAG_PERSISTENT;
    s.weight = 0x8000;
    s.builtin = true;
    store.sublayers[s.key] = s;
}

namespace codec {

Provider GetProvider(Reader& r) {
    Provider p;
    p.key = r.Guid();
    p.display = r.Display();
    p.flags = r.U32();
    p.data = r.Blob();
    p.hasServiceName = r.U8() != 0;
    p.serviceName = r.Text();
    p.sd = r.Blob();
    p.owner = r.Guid();
    return p;
}

SubLayer GetSubLayer(Reader& r) {
    SubLayer s;
    s.key = r.Guid();
    s.display = r.Display();
    s.flags = r.U32();
    s.hasProvider = r.U8() != 0;
    s.provider = r.Guid();
    s.data = r.Blob();
    s.weight = r.U16();
    s.sd = r.Blob();
    s.owner = r.Guid();
    return s;
}

std::shared_ptr<Filter> GetFilter(Reader& r, SharedBytes* shared) {
    auto head = std::make_shared<Filter>();
    auto f = std::make_shared<FilterBody>();
    head->key = r.Guid();
    f->display = r.Display();
    f->flags = r.U32();
    f->hasProvider = r.U8() != 0;
    f->provider = r.Guid();
    f->data = r.Blob();
    f->layer = r.Guid();
    f->sublayer = r.Guid();
    f->weight = r.Val();
    uint32_t conditions = r.U32();
    // Made whole at once; the count is trusted only as far as the record
    // can hold that many conditions (a field, a match and a value's type).
    f->conditions.reserve(std::min<size_t>(conditions, r.Left() / (sizeof(GUID) + 8)));
    for (uint32_t c = 0; c < conditions && r.ok; ++c) {
        Condition cond;
        cond.field = r.Guid();
        cond.match = r.U32();
        cond.value = r.Val();
        f->conditions.push_back(std::move(cond));
    }
    f->actionType = r.U32();
    f->actionKey = r.Guid();
    r.Raw(f->context, 16);
    head->id = r.U64();
    f->effectiveWeight = r.U64();
    uint32_t sdSize = 0;
    const uint8_t* sd = r.BlobBytes(sdSize);
    if (shared && shared->Holds(sd, sdSize)) {
        f->sd = *shared;
    } else {
        if (sdSize) f->sd = SharedBytes(sd, sdSize);
        if (shared) *shared = f->sd;
    }
    f->owner = r.Guid();
    head->body = std::move(f);
    return head;
}

// Adds or replaces a filter, keeping the two tables in step.
void PlaceFilter(Store& store, FilterPtr f) {
    // Each table searched once: another filter under this key loses it, and
    // another key of this id goes.
    const GUID key = f->key;
    const uint64_t id = f->id;
    auto [byKey, newKey] = store.filterIds.Emplace(key);
    const uint64_t previous = *byKey;
    *byKey = id;
    if (!newKey && previous != id) store.filters.erase(previous);
    auto [byId, newId] = store.filters.Emplace(id);
    if (!newId && !((*byId)->key == key)) {
        const GUID stale = (*byId)->key;
        *byId = std::move(f);
        store.filterIds.erase(stale);
    } else {
        *byId = std::move(f);
    }
}

bool ScanFilter(Reader& r, GUID& key, uint64_t& id, FilterFacts* facts) {
    FilterFacts local;
    FilterFacts& f = facts ? *facts : local;
    key = r.Guid();
    r.SkipDisplay();
    f.flags = r.U32();
    f.hasProvider = r.U8() != 0;
    f.provider = r.Guid();
    r.SkipBlob();
    f.layer = r.Guid();
    r.Skip(sizeof(GUID));  // sublayer
    r.SkipVal();
    uint32_t conditions = r.U32();
    for (uint32_t c = 0; c < conditions && r.ok; ++c) {
        r.Skip(sizeof(GUID) + 4);
        r.SkipVal();
    }
    f.actionType = r.U32();
    r.Skip(sizeof(GUID) + 16);  // action key, context
    id = r.U64();
    f.effectiveWeight = r.U64();
    uint32_t sdSize = 0;
    const uint8_t* sd = r.BlobBytes(sdSize);
    if (facts && sd) facts->sd.assign(sd, sd + sdSize);
    else if (facts) facts->sd.clear();
    r.Skip(sizeof(GUID));  // owner
    return r.ok;
}

uint64_t Checksum(const uint8_t* p, size_t n, uint64_t h) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

}  // namespace codec

// ---- serialisation -------------------------------------------------------

namespace {

// What a writer to a file holds before writing it.
constexpr size_t kPiece = 64 * 1024;

// Writes into `out`, or only counts the bytes it would write, so a large
// record is made in one block of its final size.
class Writer {
public:
    Bytes out;
    bool counting = false;
    size_t counted = 0;
    // Bytes taken so far go to this file from `at` on in pieces, so a
    // large state is never whole in memory.
    int fd = -1;
    uint64_t at = 0;
    bool failed = false;
    // The checksum of what was taken (counting too).
    bool summing = false;
    uint64_t sum = kChecksumSeed;
    size_t Size() const { return counting ? counted : out.size(); }
    void U8(uint8_t v) { Raw(&v, 1); }
    void U16(uint16_t v) { Raw(&v, 2); }
    void U32(uint32_t v) { Raw(&v, 4); }
    void U64(uint64_t v) { Raw(&v, 8); }
    void Raw(const void* p, size_t n) {
        if (summing && n) sum = Checksum(static_cast<const uint8_t*>(p), n, sum);
        if (counting) {
            counted += n;
            return;
        }
        if (fd >= 0 && out.size() + n > kPiece && !out.empty()) Flush();
        size_t at = out.size();
        out.resize(at + n);
        if (n) memcpy(out.data() + at, p, n);
    }
    // Writes what is held to the file; false once a write failed.
    bool Flush() {
        size_t done = 0;
        while (!failed && done < out.size()) {
            ssize_t n = pwrite(fd, out.data() + done, out.size() - done, static_cast<off_t>(at + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) failed = true;
            else done += static_cast<size_t>(n);
        }
        at += out.size();
        out.clear();
        return !failed;
    }
    void Blob(const Bytes& b) {
        U32(static_cast<uint32_t>(b.size()));
        Raw(b.data(), b.size());
    }
    // UTF-16 units, so text costs what it does on Windows.
    void Text(const std::wstring& s) {
        uint32_t units = 0;
        for (wchar_t wc : s) {
            uint32_t c = static_cast<uint32_t>(wc);
            units += c >= 0x10000 && c <= 0x10FFFF ? 2 : 1;
        }
        U32(units);
        for (wchar_t wc : s) {
            uint32_t c = static_cast<uint32_t>(wc);
            if (c >= 0x10000 && c <= 0x10FFFF) {
                c -= 0x10000;
                U16(static_cast<uint16_t>(0xD800 + (c >> 10)));
                U16(static_cast<uint16_t>(0xDC00 + (c & 0x3FF)));
            } else {
                U16(static_cast<uint16_t>(c > 0x10FFFF ? 0xFFFD : c));
            }
        }
    }
    void Guid(const GUID& g) { Raw(&g, sizeof g); }
    void Display(const DisplayData& d) {
        U8(static_cast<uint8_t>((d.hasName ? 1 : 0) | (d.hasDescription ? 2 : 0)));
        Text(d.name);
        Text(d.description);
    }
    void Val(const Value& v) {
        U32(v.type);
        switch (v.type) {
            case FWP_EMPTY:
                break;
            case FWP_UNICODE_STRING_TYPE:
                Text(v.Text());
                break;
            case FWP_RANGE_TYPE:
                Val(v.Range()[0]);
                Val(v.Range()[1]);
                break;
            default:
                U64(v.num);
                Blob(v.bytes);
        }
    }
};

void PutProvider(Writer& w, const Provider& p) {
    w.Guid(p.key);
    w.Display(p.display);
    w.U32(p.flags);
    w.Blob(p.data);
    w.U8(p.hasServiceName);
    w.Text(p.serviceName);
    w.Blob(p.sd);
    w.Guid(p.owner);
}

void PutSubLayer(Writer& w, const SubLayer& s) {
    w.Guid(s.key);
    w.Display(s.display);
    w.U32(s.flags);
    w.U8(s.hasProvider);
    w.Guid(s.provider);
    w.Blob(s.data);
    w.U16(s.weight);
    w.Blob(s.sd);
    w.Guid(s.owner);
}

void PutFilter(Writer& w, const Filter& head) {
    const FilterBody& f = *head.body;
    w.Guid(head.key);
    w.Display(f.display);
    w.U32(f.flags);
    w.U8(f.hasProvider);
    w.Guid(f.provider);
    w.Blob(f.data);
    w.Guid(f.layer);
    w.Guid(f.sublayer);
    w.Val(f.weight);
    w.U32(static_cast<uint32_t>(f.conditions.size()));
    for (const auto& c : f.conditions) {
        w.Guid(c.field);
        w.U32(c.match);
        w.Val(c.value);
    }
    w.U32(f.actionType);
    w.Guid(f.actionKey);
    w.Raw(f.context, 16);
    w.U64(head.id);
    w.U64(f.effectiveWeight);
    w.Blob(f.sd);
    w.Guid(f.owner);
}


Bytes ProviderBytes(const Provider& p) {
    Writer w;
    PutProvider(w, p);
    return w.out;
}

Bytes SubLayerBytes(const SubLayer& s) {
    Writer w;
    PutSubLayer(w, s);
    return w.out;
}

}  // namespace

namespace {

void WriteStore(Writer& w, const Store& store) {
    w.Raw(kMagic, 8);
    w.U64(store.generation);
    w.U64(store.maxFilterId);
    w.U32(static_cast<uint32_t>(store.options.size()));
    for (const auto& [k, v] : store.options) {
        w.U32(k);
        w.U32(v);
    }
    uint32_t providers = 0;
    for (const auto& [key, p] : store.providers)
        if (!p.seeded) ++providers;
    w.U32(providers);
    for (const auto& [key, p] : store.providers)
        if (!p.seeded) PutProvider(w, p);
    uint32_t sublayers = 0;
    for (const auto& [key, s] : store.sublayers)
        if (!s.builtin && !s.seeded) ++sublayers;
    w.U32(sublayers);
    for (const auto& [key, s] : store.sublayers)
        if (!s.builtin && !s.seeded) PutSubLayer(w, s);
    uint32_t filters = 0;
    for (const auto& [id, fp] : store.filters)
        if (!fp->body->seeded) ++filters;
    w.U32(filters);
    for (const auto& [id, fp] : store.filters)
        if (!fp->body->seeded) PutFilter(w, *fp);
}

}  // namespace

Bytes SerializeStore(const Store& store) {
    Writer count;
    count.counting = true;
    WriteStore(count, store);
    Writer w;
    w.out.reserve(count.counted);
    WriteStore(w, store);
    return std::move(w.out);
}

namespace {

}  // namespace

bool SameBody(const FilterBody& a, const FilterBody& b) {
    if (&a == &b) return true;
    if (a.display.hasName != b.display.hasName || a.display.hasDescription != b.display.hasDescription ||
        a.display.name != b.display.name || a.display.description != b.display.description || a.flags != b.flags ||
        a.hasProvider != b.hasProvider || !(a.provider == b.provider) || a.data != b.data || !(a.layer == b.layer) ||
        !(a.sublayer == b.sublayer) || !SameValue(a.weight, b.weight) || a.conditions.size() != b.conditions.size() ||
        a.actionType != b.actionType || !(a.actionKey == b.actionKey) ||
        std::memcmp(a.context, b.context, sizeof a.context) != 0 || a.effectiveWeight != b.effectiveWeight ||
        a.sd != b.sd || !(a.owner == b.owner) || a.seeded != b.seeded)
        return false;
    for (size_t i = 0; i < a.conditions.size(); ++i) {
        const Condition& x = a.conditions[i];
        const Condition& y = b.conditions[i];
        if (!(x.field == y.field) || x.match != y.match || !SameValue(x.value, y.value)) return false;
    }
    return true;
}

namespace {

// The filters two states differ in, in id order, read once for both the
// measuring and the writing of a commit. A filter added with the content of
// one deleted in the same transaction (under a key and id of its own),
// which a replacement of a whole policy mostly is, is logged as the filter
// it repeats: a commit costs about what changed rather than all it touched.
// A replaced policy is tens of thousands of differences: they are counted
// first and held in a list of their size, 24 bytes each.
struct FilterDiff {
    const std::pair<uint64_t, FilterPtr>* before;  // null: added
    const std::pair<uint64_t, FilterPtr>* after;   // null: deleted
    // The repeat's other side, 0 for none: an added filter's, the id of the
    // deleted one it repeats; a deleted filter's, the id of the added one.
    uint64_t repeat = 0;
};

static_assert(sizeof(FilterDiff) == 24);

std::vector<FilterDiff> DiffFilters(const Store& before, const Store& after) {
    std::vector<FilterDiff> diffs;
    std::vector<size_t> dropped;  // deleted filters, by index into diffs
    using Entry = std::pair<uint64_t, FilterPtr>;
    size_t differences = 0, deletions = 0;
    CowMap<uint64_t, FilterPtr>::Differences(before.filters, after.filters, [&](const Entry* a, const Entry* b) {
        ++differences;
        if (a && !b) ++deletions;
    });
    diffs.reserve(differences);
    dropped.reserve(deletions);
    CowMap<uint64_t, FilterPtr>::Differences(before.filters, after.filters, [&](const Entry* a, const Entry* b) {
        if (a && !b && !a->second->body->seeded) dropped.push_back(diffs.size());
        diffs.push_back({a, b});
    });
    if (dropped.empty()) return diffs;
    // A policy added again comes in the order it was added before: each
    // added filter is looked for among the next few deleted ones, after the
    // last one repeated, so a filter left out or put in between costs a few
    // looks. What is not found this way is logged whole.
    constexpr size_t kLookAhead = 16;
    size_t next = 0;
    for (FilterDiff& d : diffs) {
        if (d.before || d.after->second->body->seeded) continue;
        const FilterBody& added = *d.after->second->body;
        for (size_t k = next; k < dropped.size() && k < next + kLookAhead; ++k) {
            FilterDiff& gone = diffs[dropped[k]];
            if (!SameBody(*gone.before->second->body, added)) continue;
            gone.repeat = d.after->first;
            d.repeat = gone.before->first;
            next = k + 1;
            break;
        }
    }
    return diffs;
}

void WriteChanges(Writer& w, const Store& before, const Store& after, const std::vector<FilterDiff>& filters) {
    w.U64(after.generation);
    w.U64(after.maxFilterId);
    bool reseed = false;
    if (before.options != after.options) {
        w.U8(kOptions);
        w.U32(static_cast<uint32_t>(after.options.size()));
        for (const auto& [k, v] : after.options) {
            w.U32(k);
            w.U32(v);
        }
    }
    // Providers and sublayers are few: compared by their stored form.
    for (const auto& [key, p] : after.providers) {
        auto old = before.providers.find(key);
        if (p.seeded || (old != before.providers.end() && old->second.seeded)) {
            reseed = reseed || old == before.providers.end() || !old->second.seeded ||
                     ProviderBytes(old->second) != ProviderBytes(p);
            continue;
        }
        if (old != before.providers.end() && ProviderBytes(old->second) == ProviderBytes(p)) continue;
        w.U8(kPutProvider);
        PutProvider(w, p);
    }
    for (const auto& [key, p] : before.providers) {
        if (after.providers.count(key)) continue;
        if (p.seeded) {
            reseed = true;
            continue;
        }
        w.U8(kDropProvider);
        w.Guid(key);
    }
    for (const auto& [key, s] : after.sublayers) {
        if (s.builtin) continue;
        auto old = before.sublayers.find(key);
        if (s.seeded || (old != before.sublayers.end() && old->second.seeded)) {
            reseed = reseed || old == before.sublayers.end() || !old->second.seeded ||
                     SubLayerBytes(old->second) != SubLayerBytes(s);
            continue;
        }
        if (old != before.sublayers.end() && SubLayerBytes(old->second) == SubLayerBytes(s)) continue;
        w.U8(kPutSubLayer);
        PutSubLayer(w, s);
    }
    for (const auto& [key, s] : before.sublayers) {
        if (s.builtin || after.sublayers.count(key)) continue;
        if (s.seeded) {
            reseed = true;
            continue;
        }
        w.U8(kDropSubLayer);
        w.Guid(key);
    }
    // A filter is never changed in place: one that differs from the
    // committed state is another object. What the two states still share
    // is passed over unread.
    for (const FilterDiff& d : filters) {
        const auto* a = d.before;
        const auto* b = d.after;
        if (!b) {
            if (a->second->body->seeded) {
                reseed = true;
            } else if (!d.repeat) {
                w.U8(kDropFilter);
                w.U64(a->first);
            }
        } else if (!a) {
            if (b->second->body->seeded) {
                reseed = true;
            } else if (d.repeat) {
                w.U8(kMoveFilter);
                w.U64(d.repeat);
                w.U64(b->first);
                w.Guid(b->second->key);
            } else {
                w.U8(kPutFilter);
                PutFilter(w, *b->second);
            }
        } else if (a->second->body->seeded || b->second->body->seeded) {
            reseed = true;
            if (!b->second->body->seeded) {
                w.U8(kPutFilter);
                PutFilter(w, *b->second);
            }
        } else {
            w.U8(kPutFilter);
            PutFilter(w, *b->second);
        }
    }
    if (reseed || after.reseeded) w.U8(kReseed);
}

}  // namespace

bool EncodeStoreChanges(const Store& before, const Store& after, Bytes& out, size_t headroom) {
    const std::vector<FilterDiff> filters = DiffFilters(before, after);
    Writer count;
    count.counting = true;
    WriteChanges(count, before, after, filters);
    if (count.counted <= 16 && before.maxFilterId == after.maxFilterId) return false;
    Writer w;
    w.out.reserve(headroom + count.counted);
    w.out.resize(headroom);
    WriteChanges(w, before, after, filters);
    out = std::move(w.out);
    return true;
}

// ---- the engine of a machine ---------------------------------------------

namespace {

bool MakeDir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

// The log is folded into a new snapshot once it outgrows the snapshot this
// much (plus a floor, so a small store is not rewritten at every commit).
constexpr uint64_t kCompactFloor = 1 << 20;
constexpr uint64_t kCompactRatio = 2;
// Before the state is let go after idling, a log longer than this (and
// than this share of the snapshot) is folded into the snapshot.
constexpr uint64_t kFoldFloor = 64 * 1024;
constexpr uint64_t kFoldShare = 32;

std::atomic<bool> g_storeInMemory{false};
std::atomic<uint64_t> g_storeWrites{0}, g_storeBytes{0}, g_storeReads{0}, g_storeReadBytes{0};

}  // namespace

namespace {

SnapshotStamp StampOf(const struct stat& st) {
    SnapshotStamp stamp;
    stamp.dev = st.st_dev;
    stamp.ino = st.st_ino;
    stamp.size = static_cast<uint64_t>(st.st_size);
    stamp.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return stamp;
}

}  // namespace

void SnapshotStamp::Take(int fd) {
    struct stat st;
    *this = fstat(fd, &st) == 0 ? StampOf(st) : SnapshotStamp{};
}

SnapshotStamp SnapshotStamp::Of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? StampOf(st) : SnapshotStamp{};
}

Engine& Engine::Current() {
    static std::mutex mutex;
    static auto* engines = new std::unordered_map<std::string, std::unique_ptr<Engine>>;
    std::string root = MachineRoot();
    std::lock_guard<std::mutex> lock(mutex);
    auto& e = (*engines)[root];
    if (!e) e = std::make_unique<Engine>(root);
    return *e;
}

Engine::Engine(const std::string& root) : root_(root), dir_(root + "/machine/wfp") {
    MakeDir(root + "/machine");
    MakeDir(dir_);
    MakeDir(dir_ + "/journal");
    MakeDir(dir_ + "/sessions");
    std::string pagePath = dir_ + "/shared.bin";
    int fd = open(pagePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) {
        // Both sides of a race extend with zeros, which is the initial state.
        if (static_cast<size_t>(st.st_size) < sizeof(SharedPage)) {
            if (ftruncate(fd, sizeof(SharedPage)) != 0) {
                // Left unmapped; a private page below keeps the engine usable.
            }
        }
        void* p = mmap(nullptr, sizeof(SharedPage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) page_ = static_cast<SharedPage*>(p);
    }
    if (fd >= 0) close(fd);
    if (!page_) page_ = static_cast<SharedPage*>(calloc(1, sizeof(SharedPage)));
}

Engine::~Engine() {
    // The releasing thread holds `this`: an engine that goes before the
    // process does (another process's, made for a while) lets it end first.
    // The engines of Current() are never destroyed.
    closing_.store(true);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(cacheMutex_);
            if (!releasing_) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    CloseLog();
}

void Engine::CloseLog() {
    if (logFd_ >= 0) close(logFd_);
    logFd_ = -1;
    logDev_ = logIno_ = logEnd_ = 0;
}

bool Engine::ReadLog(Store& store, bool catchingUp, DWORD& error) {
    uint64_t end = logEnd_;
    const int read = ReadLogFile(logFd_, logEnd_, store, catchingUp, root_, end);
    if (read < 0) error = ERROR_INVALID_DATA;
    if (read <= 0) return false;
    logEnd_ = end;
    return true;
}

bool Engine::Load(std::shared_ptr<Store>& out, DWORD& error) {
    CloseLog();
    const std::string logPath = dir_ + "/store.log";
    // The log first: a compaction that replaces both between the two opens
    // leaves an older log with a newer snapshot, whose entries are skipped.
    logFd_ = open(logPath.c_str(), O_RDWR | O_CLOEXEC);
    if (logFd_ < 0 && errno == EACCES) logFd_ = open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (logFd_ < 0 && errno != ENOENT) {
        error = ERROR_INVALID_DATA;
        return false;
    }
    struct stat st;
    if (logFd_ >= 0 && fstat(logFd_, &st) == 0) {
        logDev_ = st.st_dev;
        logIno_ = st.st_ino;
    }
    auto store = std::make_shared<Store>();
    int fd = open((dir_ + "/store.bin").c_str(), O_RDONLY | O_CLOEXEC);
    snapshotBytes_ = 0;
    snapshotStamp_ = {};
    if (fd < 0) {
        if (errno != ENOENT) {
            error = ERROR_INVALID_DATA;
            return false;
        }
        AddBuiltins(*store);
    } else {
        uint64_t size = 0;
        // Read in pieces: the file is never whole in memory beside the state.
        bool read = ReadSnapshotFile(fd, *store, root_, size);
        snapshotStamp_.Take(fd);
        close(fd);
        if (!read) {
            error = ERROR_INVALID_DATA;
            return false;
        }
        snapshotBytes_ = size;
    }
    AddFirewallObjects(*store, root_);
    diskGeneration_ = store->generation;
    if (logFd_ >= 0) {
        if (!ReadLog(*store, false, error)) {
            CloseLog();
            return false;
        }
        diskGeneration_ = store->generation;
    }
    out = std::move(store);
    return true;
}

bool Engine::TakeUpFolded() {
    const std::string logPath = dir_ + "/store.log";
    // The log first, as Load opens them: a compaction between the two opens
    // leaves the older log, whose entries the snapshot already holds.
    int log = open(logPath.c_str(), O_RDWR | O_CLOEXEC);
    if (log < 0 && errno == EACCES) log = open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (log < 0) return false;
    const int fd = open((dir_ + "/store.bin").c_str(), O_RDONLY | O_CLOEXEC);
    char head[16] = {};
    uint64_t generation = 0;
    bool same = fd >= 0 && pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
                memcmp(head, kMagic, sizeof kMagic) == 0;
    if (same) memcpy(&generation, head + sizeof kMagic, sizeof generation);
    // Commits are serialised: a snapshot of the generation held here was
    // made from the same state.
    same = same && generation == cache_->generation;
    SnapshotStamp stamp;
    if (same) stamp.Take(fd);
    if (fd >= 0) close(fd);
    struct stat st;
    if (!same || fstat(log, &st) != 0) {
        close(log);
        return false;
    }
    CloseLog();
    logFd_ = log;
    logDev_ = st.st_dev;
    logIno_ = st.st_ino;
    snapshotStamp_ = stamp;
    snapshotBytes_ = stamp.size;
    return true;
}

bool Engine::CatchUp(DWORD& error) {
    if (!cache_ || logFd_ < 0 || cache_->generation != diskGeneration_) return false;
    struct stat st;
    const std::string logPath = dir_ + "/store.log";
    const bool sameLog = stat(logPath.c_str(), &st) == 0 && st.st_dev == logDev_ && st.st_ino == logIno_;
    if ((!sameLog || !(SnapshotStamp::Of(dir_ + "/store.bin") == snapshotStamp_)) && !TakeUpFolded()) return false;
    // Nobody else holds the cached state: it is brought up to date in place.
    std::shared_ptr<Store> store;
    if (cache_.use_count() == 1)
        store = std::const_pointer_cast<Store>(cache_);
    else
        store = std::make_shared<Store>(*cache_);
    cache_.reset();
    const uint64_t end = logEnd_;
    if (!ReadLog(*store, true, error)) {
        // What was applied is dropped with the copy; the whole state is read.
        logEnd_ = end;
        return false;
    }
    diskGeneration_ = store->generation;
    cache_ = std::move(store);
    return true;
}

namespace {

// How long a process keeps the state it read without using it (ms; 0: for ever).
// Half a second: calls of one task (an apply, a check) follow each other far
// more closely, and the state is the kernel's on Windows, not the caller's.
std::atomic<uint32_t> g_idleRelease{500};

}  // namespace

static int64_t SteadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Engine::Used() {
    lastUse_.store(SteadyNow());
    if (releasing_) return;
    releasing_ = true;
    StartDetachedThread([this] { ReleaseWhenIdle(); });
}

void Engine::ReleaseWhenIdle() {
    for (;;) {
        const uint32_t ms = g_idleRelease.load();
        const int64_t idle = ms ? static_cast<int64_t>(ms) * 1000000 : 2000000000;
        // Sleeps holding nothing, so a fork never waits for it.
        std::this_thread::sleep_for(
            std::chrono::nanoseconds(std::clamp<int64_t>(lastUse_.load() + idle - SteadyNow(), 1000000, idle)));
        // A fork waits for this thread to be out of the engine's lock and
        // the heap.
        std::lock_guard<std::mutex> gate(ForkGate());
        std::shared_ptr<const Store> drop;
        std::shared_ptr<const CommittedView> dropView;
        bool kept = false;
        {
            std::lock_guard<std::mutex> lock(cacheMutex_);
            // Holding nothing, the thread ends (the next use starts
            // another), so a process does not keep one per engine it
            // ever opened running until it exits.
            if (closing_.load() || (!cache_ && !view_)) {
                releasing_ = false;
                return;
            }
            if (g_storeInMemory.load() || g_idleRelease.load() == 0 ||
                SteadyNow() - lastUse_.load() < static_cast<int64_t>(g_idleRelease.load()) * 1000000)
                continue;
            FoldLogBeforeRelease();
            // A process that follows the engine keeps what it holds; the
            // thread ends, and its next use starts it again.
            kept = followers_ > 0;
            if (!kept) {
                drop = std::move(cache_);
                dropView = std::move(view_);
            }
            releasing_ = false;
        }
        // What the states its commits replaced held goes back to the
        // system while it idles, as it would with the state.
        if (kept) {
            malloc_trim(0);
            return;
        }
        const bool hadView = dropView != nullptr;
        dropView.reset();
        // Freed outside the engine's lock but inside the gate: a fork waits
        // until this thread is out of the heap, whose locks an allocator
        // other than the C library's (a sanitizer's) does not take across a
        // fork. The heap gives back what the state held.
        const bool last = drop && drop.use_count() == 1;
        drop.reset();
        if (last || hadView) malloc_trim(0);
        return;
    }
}

void Engine::FoldLogBeforeRelease() {
    // Windows' engine keeps its state; here the next process to change it
    // reads it back from the files. A log grown beyond a fraction of the
    // snapshot is folded into a new snapshot now, while nobody waits, so
    // that read is the snapshot alone.
    if (!cache_ || logFd_ < 0 || cache_->generation != diskGeneration_) return;
    const uint64_t logBody = logEnd_ > sizeof kLogMagic ? logEnd_ - sizeof kLogMagic : 0;
    if (logBody < std::max<uint64_t>(kFoldFloor, snapshotBytes_ / kFoldShare)) return;
    DWORD error = 0;
    // Another writer at work, here or in another process, is left alone:
    // its own commit may compact.
    const int writer = LockWriter(0, error);
    if (writer < 0) return;
    struct stat st;
    const bool current = page_->generation.load(std::memory_order_acquire) == cache_->generation &&
                         fstat(logFd_, &st) == 0 && static_cast<uint64_t>(st.st_size) == logEnd_ &&
                         stat((dir_ + "/store.log").c_str(), &st) == 0 && st.st_dev == logDev_ &&
                         st.st_ino == logIno_ && SnapshotStamp::Of(dir_ + "/store.bin") == snapshotStamp_;
    uint64_t written = 0;
    if (current && Compact(*cache_, written)) {
        g_storeWrites.fetch_add(1);
        g_storeBytes.fetch_add(written);
    }
    UnlockWriter(writer);
}

void KeepStoreInMemory(bool on) { g_storeInMemory.store(on); }

void ReleaseCommittedStateAfter(uint32_t idleMs) { g_idleRelease.store(idleMs); }

StoreWriteStats StoreWrites() { return StoreWriteStats{g_storeWrites.load(), g_storeBytes.load()}; }
StoreReadStats StoreReads() { return StoreReadStats{g_storeReads.load(), g_storeReadBytes.load()}; }

std::shared_ptr<const Store> Engine::Committed(DWORD* error, bool exact) {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    return CommittedLocked(error, exact);
}

bool Engine::Readable(Reading& reading, DWORD& error) {
    reading = Reading{};
    std::lock_guard<std::mutex> lock(cacheMutex_);
    // A process that holds the whole state reads from it; one that does
    // not reads a view of the files rather than taking the whole state in.
    if (cache_ || g_storeInMemory.load()) {
        reading.held = CommittedLocked(&error, false);
        reading.store = reading.held.get();
        return reading.store != nullptr;
    }
    const uint64_t generation = page_->generation.load(std::memory_order_acquire);
    Used();
    if (view_ && generation != 0 && (view_->Generation() == generation || viewSettled_ == generation)) {
        reading.view = view_;
        return true;
    }
    view_.reset();
    viewSettled_ = 0;
    // As for the whole state: a compaction between reading the log and the
    // snapshot is read again, and what stays older is what the files hold.
    for (int attempt = 0;; ++attempt) {
        auto view = std::make_shared<CommittedView>();
        error = 0;
        if (!BuildView(dir_, root_, *view, error)) return false;
        view_ = std::move(view);
        if (generation == 0 || view_->Generation() >= generation) break;
        if (attempt == 4) {
            viewSettled_ = generation;
            break;
        }
    }
    reading.view = view_;
    return true;
}

void Engine::Follow(bool start) {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    followers_ += start ? 1 : -1;
    if (followers_ == 0 && (cache_ || view_)) Used();
}

bool Engine::HoldsWholeState() {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    return cache_ != nullptr;
}

void CountStoreRead(uint64_t bytes, bool newRead) {
    if (newRead) g_storeReads.fetch_add(1);
    g_storeReadBytes.fetch_add(bytes);
}

std::shared_ptr<const Store> Engine::CommittedLocked(DWORD* error, bool exact) {
    uint64_t generation = page_->generation.load(std::memory_order_acquire);
    Used();
    // The whole state supersedes a view read before.
    view_.reset();
    if (cache_ && g_storeInMemory.load()) return cache_;
    if (!exact && cache_ && generation != 0 && (cache_->generation == generation || settled_ == generation))
        return cache_;
    DWORD e = 0;
    // A writer builds on what the files hold, including a commit whose
    // writer died before announcing it.
    if (cache_ && (generation != 0 || exact) && CatchUp(e) && (exact || cache_->generation >= generation))
        return cache_;
    // A compaction between reading the log and the snapshot can leave the
    // state read older than the page says; such a read is made again. What
    // stays older (a commit whose entry was lost) is what the files hold.
    settled_ = 0;
    for (int attempt = 0;; ++attempt) {
        std::shared_ptr<Store> loaded;
        e = 0;
        if (!Load(loaded, e)) {
            cache_.reset();
            if (error) *error = e;
            return nullptr;
        }
        cache_ = std::move(loaded);
        if (exact || generation == 0 || cache_->generation >= generation) break;
        if (attempt == 4) {
            settled_ = generation;
            break;
        }
    }
    return cache_;
}

int Engine::LockWriter(uint32_t timeoutMs, DWORD& error) {
    std::string path = dir_ + "/txn.lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = ERROR_ACCESS_DENIED;
        return -1;
    }
    auto start = std::chrono::steady_clock::now();
    int pause = 1;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (timeoutMs != INFINITE && waited.count() >= timeoutMs) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        pause = std::min(pause * 2, 10);
    }
    close(fd);
    error = static_cast<DWORD>(FWP_E_TIMEOUT);
    return -1;
}

void Engine::UnlockWriter(int fd) {
    if (fd < 0) return;
    flock(fd, LOCK_UN);
    close(fd);
}

uint64_t Engine::NextFilterId(const Store& store) {
    for (;;) {
        uint64_t id = page_->nextFilterId.fetch_add(1) + 1;
        if (id > store.maxFilterId) return id;
        // The page was made anew: continue above the ids already stored.
        uint64_t expected = id;
        page_->nextFilterId.compare_exchange_strong(expected, store.maxFilterId);
    }
}

namespace {

// Writes the store to `path` as WriteFileWhole writes a file (a file of its
// own, made durable, then renamed over the old one), in pieces; its size.
bool WriteSnapshot(const std::string& path, const Store& store, uint64_t& size) {
    static std::atomic<unsigned> counter{0};
    const std::string temp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    Writer w;
    w.fd = fd;
    w.out.reserve(kPiece);
    WriteStore(w, store);
    bool ok = w.Flush() && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    size = w.at;
    return true;
}

}  // namespace

bool Engine::Compact(const Store& store, uint64_t& written) {
    uint64_t size = 0;
    // The snapshot is the commit; the log it replaces holds only entries
    // the snapshot already has, so a writer dying in between loses nothing.
    if (!WriteSnapshot(dir_ + "/store.bin", store, size)) return false;
    written = size + sizeof kLogMagic;
    snapshotBytes_ = size;
    snapshotStamp_ = SnapshotStamp::Of(dir_ + "/store.bin");
    CloseLog();
    const std::string logPath = dir_ + "/store.log";
    if (!WriteFileWhole(logPath, kLogMagic, sizeof kLogMagic)) return true;
    logFd_ = open(logPath.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    if (logFd_ >= 0 && fstat(logFd_, &st) == 0) {
        logDev_ = st.st_dev;
        logIno_ = st.st_ino;
        logEnd_ = sizeof kLogMagic;
    } else {
        CloseLog();
    }
    return true;
}

bool Engine::Append(const Store& base, const Store& store, bool& unchanged, uint64_t& written) {
    unchanged = false;
    if (logFd_ < 0 || base.generation != diskGeneration_) return false;
    struct stat st;
    if (stat((dir_ + "/store.log").c_str(), &st) != 0 || st.st_dev != logDev_ || st.st_ino != logIno_) return false;
    // What changed is measured and summed first, then written after its
    // header in pieces: a large commit is never whole in memory.
    const std::vector<FilterDiff> filters = DiffFilters(base, store);
    Writer count;
    count.counting = true;
    count.summing = true;
    WriteChanges(count, base, store, filters);
    if (count.counted <= 16 && base.maxFilterId == store.maxFilterId) {
        unchanged = true;
        return true;
    }
    const uint64_t entrySize = (logEnd_ == 0 ? sizeof kLogMagic : 0) + kEntryHeader + count.counted;
    if (logEnd_ + entrySize > kCompactFloor + kCompactRatio * snapshotBytes_) return false;
    uint64_t at = logEnd_;
    // What a writer that died left after the last whole entry goes first.
    if (fstat(logFd_, &st) != 0) return false;
    if (static_cast<uint64_t>(st.st_size) != at && ftruncate(logFd_, static_cast<off_t>(at)) != 0) return false;
    Writer w;
    w.fd = logFd_;
    w.at = at;
    w.out.reserve(static_cast<size_t>(std::min<uint64_t>(entrySize, kPiece)));
    // A log left without its header by a writer that died making it.
    if (logEnd_ == 0) w.Raw(kLogMagic, sizeof kLogMagic);
    w.U32(static_cast<uint32_t>(count.counted));
    w.U64(count.sum);
    WriteChanges(w, base, store, filters);
    if (!w.Flush()) {
        if (ftruncate(logFd_, static_cast<off_t>(at)) != 0) CloseLog();
        return false;
    }
    logEnd_ = at + entrySize;
    written = entrySize;
    return true;
}

DWORD Engine::Publish(const Store& base, Store& store, const FilterChanges& changes, const GUID& session) {
    // Kept until the next commit: the keys of a replaced policy come at
    // random and leave their table's leaves part full.
    store.filters.Compact();
    store.filterIds.Compact();
    uint64_t current = page_->generation.load(std::memory_order_acquire);
    store.generation = std::max(store.generation, current) + 1;
    std::unique_lock<std::mutex> lock(cacheMutex_);
    if (!g_storeInMemory.load()) {
        uint64_t written = 0;
        bool unchanged = false;
        // Only what changed since the state on disk is appended; a state
        // this process has not read from disk is written whole.
        if (!Append(base, store, unchanged, written)) {
            if (!Compact(store, written)) return ERROR_WRITE_FAULT;
        }
        if (!unchanged) {
            g_storeWrites.fetch_add(1);
            g_storeBytes.fetch_add(written);
        } else {
            store.generation = base.generation;
        }
        diskGeneration_ = store.generation;
    }
    uint64_t generation = store.generation;
    store.reseeded = false;
    std::shared_ptr<const Store> previous = std::move(cache_);
    cache_ = std::make_shared<const Store>(std::move(store));
    view_.reset();
    Used();
    if (generation != current) page_->generation.store(generation, std::memory_order_release);
    lock.unlock();
    previous.reset();
    JournalAppendFilterChanges(JournalDir(), changes, session);
    return ERROR_SUCCESS;
}

}  // namespace winsim::wfp
