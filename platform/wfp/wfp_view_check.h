// Whether a view of the engine's state files holds what the whole state read
// from the same files holds: for the engine's tests and fuzz targets.
#pragma once

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/wfp/wfp_codec.h"
#include "platform/wfp/wfp_internal.h"

namespace winsim::wfp {

inline bool SameDisplay(const DisplayData& a, const DisplayData& b) {
    return a.hasName == b.hasName && a.hasDescription == b.hasDescription && a.name == b.name &&
           a.description == b.description;
}

inline bool SameFilter(const Filter& head, const Filter& other) {
    if (!(head.key == other.key) || head.id != other.id) return false;
    const FilterBody &a = *head.body, &b = *other.body;
    if ( !SameDisplay(a.display, b.display) || a.flags != b.flags ||
        a.hasProvider != b.hasProvider || !(a.provider == b.provider) || a.data != b.data || !(a.layer == b.layer) ||
        !(a.sublayer == b.sublayer) || !SameValue(a.weight, b.weight) || a.conditions.size() != b.conditions.size() ||
        a.actionType != b.actionType || !(a.actionKey == b.actionKey) || memcmp(a.context, b.context, 16) != 0 ||
        a.effectiveWeight != b.effectiveWeight || a.sd != b.sd || !(a.owner == b.owner) ||
        a.seeded != b.seeded)
        return false;
    for (size_t i = 0; i < a.conditions.size(); ++i) {
        const Condition &x = a.conditions[i], &y = b.conditions[i];
        if (!(x.field == y.field) || x.match != y.match || !SameValue(x.value, y.value)) return false;
    }
    return true;
}

inline bool SameProvider(const Provider& a, const Provider& b) {
    return a.key == b.key && SameDisplay(a.display, b.display) && a.flags == b.flags && a.data == b.data &&
           a.hasServiceName == b.hasServiceName && a.serviceName == b.serviceName && a.sd == b.sd &&
           a.owner == b.owner && a.seeded == b.seeded;
}

inline bool SameSubLayer(const SubLayer& a, const SubLayer& b) {
    return a.key == b.key && SameDisplay(a.display, b.display) && a.flags == b.flags &&
           a.hasProvider == b.hasProvider && a.provider == b.provider && a.data == b.data && a.weight == b.weight &&
           a.sd == b.sd && a.owner == b.owner && a.builtin == b.builtin && a.seeded == b.seeded;
}

// What the objects (all but the filters) of `o` differ in from `whole`'s.
inline std::string ObjectsDiffer(const Store& whole, const Store& o) {
    if (o.generation != whole.generation) return "generation";
    if (o.maxFilterId != whole.maxFilterId) return "highest filter id";
    if (o.options != whole.options) return "options";
    if (o.providers.size() != whole.providers.size()) return "number of providers";
    for (const auto& [key, p] : whole.providers) {
        auto it = o.providers.find(key);
        if (it == o.providers.end() || !SameProvider(p, it->second)) return "provider " + Narrow(GuidText(key));
    }
    if (o.sublayers.size() != whole.sublayers.size()) return "number of sublayers";
    for (const auto& [key, s] : whole.sublayers) {
        auto it = o.sublayers.find(key);
        if (it == o.sublayers.end() || !SameSubLayer(s, it->second)) return "sublayer " + Narrow(GuidText(key));
    }
    return {};
}

// What the filters of `other` differ in from `whole`'s; empty when they agree.
inline std::string StoreDiffers(const Store& whole, const Store& other) {
    std::string objects = ObjectsDiffer(whole, other);
    if (!objects.empty()) return objects;
    if (whole.filters.size() != other.filters.size()) return "number of filters";
    for (auto a = whole.filters.begin(), b = other.filters.begin(); a != whole.filters.end(); ++a, ++b)
        if (a->first != b->first || !SameFilter(*a->second, *b->second)) return "filter " + std::to_string(a->first);
    if (whole.filterIds != other.filterIds) return "filter keys";
    return {};
}

// What the view holds otherwise than `whole`; empty when they agree.
inline std::string ViewDiffers(const Store& whole, const CommittedView& view) {
    std::string objects = ObjectsDiffer(whole, view.objects);
    if (!objects.empty()) return objects;
    if (view.filters.size() != whole.filters.size())
        return "number of filters: " + std::to_string(view.filters.size()) + " in the view, " +
               std::to_string(whole.filters.size()) + " in the whole state";
    RecordReader reader;
    size_t i = 0;
    for (const auto& [id, f] : whole.filters) {
        const FilterSlot& slot = view.filters[i++];
        if (slot.id != id) return "filter ids in order at " + std::to_string(id);
        FilterPtr decoded = view.Decode(slot, reader);
        if (!decoded) return "filter " + std::to_string(id) + " does not read back";
        if (!SameFilter(*f, *decoded)) return "filter " + std::to_string(id);
        FilterFacts facts;
        if (!view.Facts(slot, reader, facts) || facts.flags != f->body->flags || facts.actionType != f->body->actionType ||
            !(facts.layer == f->body->layer) || facts.hasProvider != f->body->hasProvider || !(facts.provider == f->body->provider) ||
            facts.effectiveWeight != f->body->effectiveWeight || facts.sd != f->body->sd)
            return "facts of filter " + std::to_string(id);
    }
    if (view.filterIds.size() != whole.filterIds.size()) return "number of filter keys";
    for (const auto& [key, id] : view.filterIds) {
        auto it = whole.filterIds.find(key);
        if (it == whole.filterIds.end() || it->second != id) return "filter key " + Narrow(GuidText(key));
    }
    return {};
}

// The state files of `dir` read each at once, as the engine once read them:
// the reference the readers in pieces are held to. False when damaged.
inline bool ReadAtOnce(const std::string& dir, const std::string& root, Store& store) {
    auto bytes = [](const std::string& path, bool& exists) {
        std::ifstream in(path, std::ios::binary);
        exists = in.good();
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    bool exists = false;
    std::string logBytes = bytes(dir + "/store.log", exists);
    const bool hasLog = exists;
    std::string snapshotBytes = bytes(dir + "/store.bin", exists);
    store = Store{};
    if (!exists) {
        AddBuiltins(store);
    } else if (!DeserializeStore(reinterpret_cast<const uint8_t*>(snapshotBytes.data()), snapshotBytes.size(),
                                 store)) {
        return false;
    }
    AddFirewallObjects(store, root);
    if (!hasLog || logBytes.size() < sizeof codec::kLogMagic) return true;
    if (memcmp(logBytes.data(), codec::kLogMagic, sizeof codec::kLogMagic) != 0) return false;
    const auto* data = reinterpret_cast<const uint8_t*>(logBytes.data());
    size_t pos = sizeof codec::kLogMagic;
    while (logBytes.size() - pos >= codec::kEntryHeader) {
        uint32_t size = 0;
        uint64_t sum = 0;
        memcpy(&size, data + pos, 4);
        memcpy(&sum, data + pos + 4, 8);
        if (logBytes.size() - pos - codec::kEntryHeader < size) break;
        const uint8_t* payload = data + pos + codec::kEntryHeader;
        if (codec::Checksum(payload, size) != sum) {
            if (pos + codec::kEntryHeader + size == logBytes.size()) break;
            return false;
        }
        uint64_t generation = 0;
        if (size >= 8) memcpy(&generation, payload, 8);
        if (generation > store.generation && !ApplyStoreChanges(payload, size, store, root)) return false;
        pos += codec::kEntryHeader + size;
    }
    return true;
}

}  // namespace winsim::wfp
