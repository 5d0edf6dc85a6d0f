// Classification: a simulated connection through the committed filters, as
// the engine arbitrates them.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include "platform/wfp/sim_wfp.h"
#include "platform/wfp/wfp_internal.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_memory.h"
#include "platform/machine/win_time.h"

namespace winsim::wfp {
namespace {

// The filters of each layer in the order they are tried: sublayers by
// weight, then filters by weight (the earlier added first on a tie).
struct Entry {
    // Points into the Store that the enclosing Index holds, so an Entry must not outlive that
    // Index.
    const Filter* filter;
    uint16_t sublayerWeight;
};
struct Index {
    // Keeps every filter the entries point to alive, even after a later commit puts another store
    // in its place.
    std::shared_ptr<const Store> store;
    std::vector<Entry> layers[4];
};

// Returns the layer's position in Layers(), or the size of that list when the key is unknown;
// IndexOf skips a filter whose slot is 4 or more.
size_t LayerSlot(const GUID& layer) {
    const auto& layers = Layers();
    for (size_t i = 0; i < layers.size(); ++i)
        if (layers[i].key == layer) return i;
    return layers.size();
}

// The order of a layer's filters but for their ids: the filters are taken
// in id order, and those of one place keep it.
struct Place {
    uint16_t sublayerWeight;
    GUID sublayer;
    uint64_t effectiveWeight;
    bool operator<(const Place& o) const {
        if (sublayerWeight != o.sublayerWeight) return sublayerWeight > o.sublayerWeight;
        // Sublayers of equal weight are separated by GUID so that the filters of one sublayer stay
        // next to each other. Classify finds a sublayer's end by the change of GUID and would
        // arbitrate a split sublayer twice.
        if (!(sublayer == o.sublayer)) return GuidLess()(sublayer, o.sublayer);
        return effectiveWeight > o.effectiveWeight;
    }
};

// Returns the ordered filters for this store, building them on the first call after the store
// changes. The build runs under the mutex, so concurrent callers wait for one index instead of
// each making their own.
std::shared_ptr<const Index> IndexOf(Engine& engine, std::shared_ptr<const Store> store) {
    static std::mutex mutex;
    static auto* cache = new std::unordered_map<Engine*, std::shared_ptr<const Index>>;
    // Declared outside the locked block so that the old index is destroyed after the mutex is
    // released.
    std::shared_ptr<const Index> replaced;
    auto index = std::make_shared<Index>();
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto& cached = (*cache)[&engine];
        // Stores are compared by pointer, so a store must not change once it is indexed. The
        // cached index holds its store, so that address cannot be reused by a newer one while the
        // entry stands.
        if (cached && cached->store == store) return cached;
        index->store = store;
        // A policy has few places (sublayer and weight) and many filters in
        // each: the filters are dealt into their places in one pass rather
        // than sorted.
        std::map<Place, std::vector<Entry>> places[4];
        std::vector<Entry>* last = nullptr;
        Place lastPlace{};
        size_t lastSlot = 4;
        for (const auto& [id, f] : store->filters) {
            size_t slot = LayerSlot(f->body->layer);
            auto sub = store->sublayers.find(f->body->sublayer);
            // A filter whose layer has no slot or whose sublayer is not in the store takes no part
            // in classification.
            if (slot >= 4 || sub == store->sublayers.end()) continue;
            const Place place{sub->second.weight, f->body->sublayer, f->body->effectiveWeight};
            // Neighbouring ids often share a place, so the map is searched only when the slot or
            // place differs from the previous filter's. The kept pointer stays valid because
            // inserting into a std::map does not move its other elements.
            if (!last || slot != lastSlot || place < lastPlace || lastPlace < place) {
                last = &places[slot][place];
                lastPlace = place;
                lastSlot = slot;
            }
            last->push_back({f.get(), sub->second.weight});
        }
        for (size_t slot = 0; slot < 4; ++slot) {
            size_t total = 0;
            for (const auto& [place, entries] : places[slot]) total += entries.size();
            index->layers[slot].reserve(total);
            // The map runs from the heaviest place to the lightest: sublayer weights 200 and 100
            // come out as 200, 100, and filter weights 5 and 9 within one sublayer as 9, 5.
            for (const auto& [place, entries] : places[slot])
                index->layers[slot].insert(index->layers[slot].end(), entries.begin(), entries.end());
        }
        replaced = std::move(cached);
        cached = index;
    }
    // The index replaced (and the state before the last commit it held) is
    // freed here, on the way out: a thread of its own would leave the heap
    // (its allocator cache going back as it ends) after the fork gate let go,
    // and a child forked then could find the heap's lock held for ever.
    return index;
}

// What is known of the connection, field by field.
struct Facts {
    bool v6 = false;
    uint8_t protocol = 0;
    uint8_t local[16] = {}, remote[16] = {};
    // Meaningful for IPv4 only; for IPv6 the matching and the event use the 16-byte arrays
    // instead.
    uint32_t local4 = 0, remote4 = 0;  // host order
    uint16_t localPort = 0, remotePort = 0;
    bool hasApp = false;
    Bytes appId;
    std::vector<TokenSid> sids;
    Bytes package;
    uint32_t flags = 0;
};

// Takes the sign of fact against value: a fact of 80 and a value of 443 give -1, which satisfies
// LESS, LESS_OR_EQUAL and NOT_EQUAL. An unknown match type never matches.
bool Compare(uint32_t match, int order) {
    switch (match) {
        case FWP_MATCH_EQUAL: return order == 0;
        case FWP_MATCH_NOT_EQUAL: return order != 0;
        case FWP_MATCH_GREATER: return order > 0;
        case FWP_MATCH_LESS: return order < 0;
        case FWP_MATCH_GREATER_OR_EQUAL: return order >= 0;
        case FWP_MATCH_LESS_OR_EQUAL: return order <= 0;
        default: return false;
    }
}

// Compares rather than subtracts, since a 64-bit difference need not fit an int.
int Order(uint64_t fact, uint64_t value) { return fact < value ? -1 : fact > value; }

bool NumberMatches(const Condition& c, uint64_t fact) {
    const Value& v = c.value;
    // Both ends belong to the range: 1000 to 2000 takes in 1000 and 2000.
    if (v.type == FWP_RANGE_TYPE) return fact >= v.Range()[0].num && fact <= v.Range()[1].num;
    switch (c.match) {
        case FWP_MATCH_FLAGS_ALL_SET: return (fact & v.num) == v.num;
        case FWP_MATCH_FLAGS_ANY_SET: return (fact & v.num) != 0;
        case FWP_MATCH_FLAGS_NONE_SET: return (fact & v.num) == 0;
        default: return Compare(c.match, Order(fact, v.num));
    }
}

bool AddressMatches(const Condition& c, const Facts& facts, bool local) {
    const Value& v = c.value;
    bool negate = c.match == FWP_MATCH_NOT_EQUAL;
    if (!facts.v6) {
        uint32_t a = local ? facts.local4 : facts.remote4;
        if (v.type == FWP_V4_ADDR_MASK) {
            FWP_V4_ADDR_AND_MASK m;
            memcpy(&m, v.bytes.data(), sizeof m);
            return ((a & m.mask) == (m.addr & m.mask)) != negate;
        }
        return NumberMatches(c, a);
    }
    const uint8_t* a = local ? facts.local : facts.remote;
    if (v.type == FWP_V6_ADDR_MASK) {
        // The byte after the 16 address bytes is the prefix length. With 10, all of byte 0 and the
        // top two bits of byte 1 are compared; with 0 nothing is, and every address is the same.
        unsigned prefix = v.bytes[16];
        bool same = true;
        for (unsigned bit = 0; bit < prefix && same; ++bit) {
            uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
            same = (a[bit / 8] & mask) == (v.bytes[bit / 8] & mask);
        }
        return same != negate;
    }
    if (v.type == FWP_RANGE_TYPE)
        return memcmp(a, v.Range()[0].bytes.data(), 16) >= 0 && memcmp(a, v.Range()[1].bytes.data(), 16) <= 0;
    // The bytes are in network order, most significant first, so memcmp gives the numeric order of
    // the addresses. Its result is reduced to -1, 0 or 1.
    int order = memcmp(a, v.bytes.data(), 16);
    return Compare(c.match, order < 0 ? -1 : order > 0);
}

bool ConditionMatches(const Condition& c, const Facts& facts) {
    const GUID& f = c.field;
    bool negate = c.match == FWP_MATCH_NOT_EQUAL;
    if (f == FWPM_CONDITION_IP_PROTOCOL) return NumberMatches(c, facts.protocol);
    if (f == FWPM_CONDITION_IP_LOCAL_PORT) return NumberMatches(c, facts.localPort);
    if (f == FWPM_CONDITION_IP_REMOTE_PORT) return NumberMatches(c, facts.remotePort);
    if (f == FWPM_CONDITION_FLAGS) return NumberMatches(c, facts.flags);
    if (f == FWPM_CONDITION_IP_LOCAL_ADDRESS) return AddressMatches(c, facts, true);
    if (f == FWPM_CONDITION_IP_REMOTE_ADDRESS) return AddressMatches(c, facts, false);
    // A connection without a program fails an equal test and passes a not-equal one.
    if (f == FWPM_CONDITION_ALE_APP_ID) return (facts.hasApp && facts.appId == c.value.bytes) != negate;
    if (f == FWPM_CONDITION_ALE_PACKAGE_ID) return (facts.package == c.value.bytes) != negate;
    if (f == FWPM_CONDITION_ALE_USER_ID) {
        // The descriptor names who matches by granting them the match right.
        bool granted = AccessGranted(c.value.bytes.data(), facts.sids, FWP_ACTRL_MATCH_FILTER, nullptr);
        return granted != negate;
    }
    // A field not handled above fails whatever its match type, and so keeps its filter from
    // matching unless another condition on that field holds.
    return false;
}

// Conditions on one field are alternatives; every field named must match.
bool FilterMatches(const FilterBody& filter, const Facts& facts) {
    struct FieldState {
        const GUID* field;
        bool matched;
    };
    FieldState states[16];
    size_t count = 0;
    for (const Condition& c : filter.conditions) {
        FieldState* state = nullptr;
        for (size_t i = 0; i < count; ++i)
            if (*states[i].field == c.field) state = &states[i];
        if (!state) {
            // A filter naming a seventeenth distinct field does not match at all; repeated
            // conditions on a field share one state and do not count towards the limit.
            if (count == 16) return false;
            states[count] = {&c.field, false};
            state = &states[count++];
        }
        if (!state->matched && ConditionMatches(c, facts)) state->matched = true;
    }
    for (size_t i = 0; i < count; ++i)
        if (!states[i].matched) return false;
    return true;
}

// Tries IPv4 first, then IPv6. An IPv4 address fills the first 4 bytes and leaves the other 12
// zero.
bool ParseAddress(const std::wstring& text, bool& v6, uint8_t bytes[16]) {
    std::string narrow = Narrow(text);
    memset(bytes, 0, 16);
    if (inet_pton(AF_INET, narrow.c_str(), bytes) == 1) {
        v6 = false;
        return true;
    }
    if (inet_pton(AF_INET6, narrow.c_str(), bytes) == 1) {
        v6 = true;
        return true;
    }
    return false;
}

bool IsLoopbackAddress(bool v6, const uint8_t* a) {
    if (!v6) return a[0] == 127;
    static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return memcmp(a, one, 16) == 0;
}

uint32_t HostOrder(const uint8_t* a) {
    uint32_t n;
    memcpy(&n, a, 4);
    return ntohl(n);
}

// Returns an empty result when the text is not a SID, which Classify turns into ERROR_INVALID_SID.
// The bytes are copied out before the system's allocation is freed.
Bytes SidBytes(const std::wstring& text) {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(text.c_str(), &sid)) return {};
    const uint8_t* p = static_cast<const uint8_t*>(sid);
    Bytes b(p, p + GetLengthSid(sid));
    LocalFree(sid);
    return b;
}

}  // namespace

Verdict Classify(const Connection& c) {
    Verdict verdict;
    Engine& engine = Engine::Current();
    Facts facts;
    bool localV6 = false;
    // The remote address is parsed first because its family picks the default local address and
    // the layer.
    if (!ParseAddress(c.remoteAddress, facts.v6, facts.remote)) {
        verdict.error = ERROR_INVALID_PARAMETER;
        return verdict;
    }
    bool loopback = c.loopback || IsLoopbackAddress(facts.v6, facts.remote);
    std::wstring local = c.localAddress;
    if (local.empty()) local = loopback ? (facts.v6 ? L"::1" : L"127.0.0.1") : (facts.v6 ? L"fd00::10" : L"192.168.56.10");
    // Both ends must be of one family, or the connection is rejected before any filter is tried.
    if (!ParseAddress(local, localV6, facts.local) || localV6 != facts.v6) {
        verdict.error = ERROR_INVALID_PARAMETER;
        return verdict;
    }
    facts.local4 = HostOrder(facts.local);
    facts.remote4 = HostOrder(facts.remote);
    facts.protocol = c.protocol;
    facts.localPort = c.localPort;
    facts.remotePort = c.remotePort;
    // An outbound connection without a local port gets one derived from the remote port, so
    // repeated runs agree: 443 gives 50443, and the result stays within 50000 to 59999. An inbound
    // one keeps its 0.
    if (!c.inbound && facts.localPort == 0) facts.localPort = 50000 + static_cast<uint16_t>(facts.remotePort % 10000);
    facts.flags = loopback ? FWP_CONDITION_FLAG_IS_LOOPBACK : 0;
    if (!c.program.empty()) {
        DWORD e = 0;
        if (!AppIdOf(c.program, facts.appId, false, e)) {
            verdict.error = e;
            return verdict;
        }
        facts.hasApp = true;
    }
    Identity user = c.user ? *c.user : CurrentIdentity();
    facts.sids = TokenSidsOf(user, c.groups);
    // Programs outside an app container carry the null SID as their package.
    facts.package = SidBytes(c.packageSid.empty() ? L"S-1-0-0" : c.packageSid);
    if (facts.package.empty()) {
        verdict.error = ERROR_INVALID_SID;
        return verdict;
    }

    const LayerInfo* layer = LayerFor(c.inbound, facts.v6);
    verdict.layerKey = layer->key;
    verdict.layerId = layer->id;
    DWORD error = 0;
    std::shared_ptr<const Store> store = engine.Committed(&error);
    if (!store) {
        verdict.error = error;
        return verdict;
    }
    // Held until the function returns, so the entries and the deciding filter stay valid if
    // another thread commits meanwhile.
    std::shared_ptr<const Index> index = IndexOf(engine, store);
    const std::vector<Entry>& entries = index->layers[LayerSlot(layer->key)];

    // The objects of a dynamic session end with its process: they stop
    // deciding at once, before any write removes them from the store.
    std::vector<std::pair<GUID, bool>> owners;
    // A zero owner means no session, so the filter always counts. Other answers are remembered for
    // this call, so a session is asked about once and cannot be alive for one filter and gone for
    // the next.
    auto ownerAlive = [&](const GUID& owner) {
        if (IsZero(owner)) return true;
        for (const auto& [key, alive] : owners)
            if (key == owner) return alive;
        bool alive = SessionAlive(engine, owner);
        owners.emplace_back(owner, alive);
        return alive;
    };
    const Filter* deciding = nullptr;
    // With no matching filter the connection is permitted and the verdict names no filter.
    bool permitted = true, hardPermit = false;
    for (size_t i = 0; i < entries.size();) {
        const GUID& sublayer = entries[i].filter->body->sublayer;
        const Filter* match = nullptr;
        // The first matching filter speaks for its sublayer. The loop still runs over the
        // remaining ones, so that i ends at the start of the next sublayer.
        for (; i < entries.size() && entries[i].filter->body->sublayer == sublayer; ++i) {
            const Filter* f = entries[i].filter;
            if (match || (f->body->flags & FWPM_FILTER_FLAG_DISABLED)) continue;
            // Boot-time filters apply to boot-time connections alone, and other filters to the
            // rest.
            if (((f->body->flags & FWPM_FILTER_FLAG_BOOTTIME) != 0) != c.bootTime) continue;
            // The owner is looked up only once the conditions hold. If its session has ended, the
            // next filter of the sublayer gets its chance.
            if (FilterMatches(*f->body, facts) && ownerAlive(f->body->owner)) match = f;
        }
        if (!match) continue;
        if (match->body->actionType == FWP_ACTION_BLOCK) {
            // A permit that cleared the action right cannot be overruled by
            // a lower sublayer; any other block is final.
            if (hardPermit) continue;
            permitted = false;
            deciding = match;
            break;
        }
        // The first permit, from the heaviest sublayer that matched, is named unless a later block
        // replaces it. A permit at weight 200 followed by a block at 100 ends blocked; had the
        // permit cleared the action right, it would stand.
        if (!deciding) deciding = match;
        if (match->body->flags & FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT) hardPermit = true;
    }
    verdict.permitted = permitted;
    if (deciding) {
        verdict.filterId = deciding->id;
        verdict.filterKey = deciding->key;
        verdict.filterName = deciding->body->display.name;
    }

    // An option missing from the store reads as 0, that is, off.
    auto option = [&store](uint32_t o) {
        auto it = store->options.find(o);
        return it == store->options.end() ? 0u : it->second;
    };
    // Drops are reported whenever collection is on; permits also need the classify-allow keyword.
    // Boot-time connections leave no event.
    bool report = !c.bootTime && option(FWPM_ENGINE_COLLECT_NET_EVENTS) != 0 &&
                  (!permitted || (option(FWPM_ENGINE_NET_EVENT_MATCH_ANY_KEYWORDS) & FWPM_NET_EVENT_KEYWORD_CLASSIFY_ALLOW));
    if (report) {
        NetEventRecord e;
        e.type = permitted ? FWPM_NET_EVENT_TYPE_CLASSIFY_ALLOW : FWPM_NET_EVENT_TYPE_CLASSIFY_DROP;
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        // Joins the two halves of the FILETIME into one count of 100-nanosecond ticks.
        e.timeStamp = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
        e.flags = FWPM_NET_EVENT_FLAG_IP_PROTOCOL_SET | FWPM_NET_EVENT_FLAG_LOCAL_ADDR_SET |
                  FWPM_NET_EVENT_FLAG_REMOTE_ADDR_SET | FWPM_NET_EVENT_FLAG_LOCAL_PORT_SET |
                  FWPM_NET_EVENT_FLAG_REMOTE_PORT_SET | FWPM_NET_EVENT_FLAG_USER_ID_SET |
                  FWPM_NET_EVENT_FLAG_IP_VERSION_SET | FWPM_NET_EVENT_FLAG_PACKAGE_ID_SET;
        e.ipVersion = facts.v6 ? FWP_IP_VERSION_V6 : FWP_IP_VERSION_V4;
        e.protocol = facts.protocol;
        if (facts.v6) {
            memcpy(e.local, facts.local, 16);
            memcpy(e.remote, facts.remote, 16);
        } else {
            // An IPv4 address goes into the record as a host-order number, unlike the IPv6 bytes,
            // which stay in network order.
            memcpy(e.local, &facts.local4, 4);
            memcpy(e.remote, &facts.remote4, 4);
        }
        e.localPort = facts.localPort;
        e.remotePort = facts.remotePort;
        if (facts.hasApp) {
            e.flags |= FWPM_NET_EVENT_FLAG_APP_ID_SET;
            e.appId = facts.appId;
        }
        // The first token SID is recorded as the user, so the list must not be empty here.
        e.userId = facts.sids.front().sid;
        e.packageSid = facts.package;
        e.filterId = verdict.filterId;
        e.layerId = layer->id;
        e.direction = c.inbound ? FWP_DIRECTION_INBOUND : FWP_DIRECTION_OUTBOUND;
        e.loopback = loopback;
        EmitNetEvent(engine, e);
        verdict.eventEmitted = true;
    }
    return verdict;
}

}  // namespace winsim::wfp
