// Whether a view of the engine's state files holds what the whole state read
// from the same files holds: for the engine's tests and fuzz targets.
#pragma once

#include <string>

#include "platform/wfp/wfp_internal.h"

namespace winsim::wfp {

inline bool SameValue(const Value& a, const Value& b) {
    if (a.type != b.type || a.num != b.num || a.bytes != b.bytes || a.text != b.text ||
        a.range.size() != b.range.size())
        return false;
    for (size_t i = 0; i < a.range.size(); ++i)
        if (!SameValue(a.range[i], b.range[i])) return false;
    return true;
}

inline bool SameDisplay(const DisplayData& a, const DisplayData& b) {
    return a.hasName == b.hasName && a.hasDescription == b.hasDescription && a.name == b.name &&
           a.description == b.description;
}

inline bool SameFilter(const Filter& a, const Filter& b) {
    if (!(a.key == b.key) || !SameDisplay(a.display, b.display) || a.flags != b.flags ||
        a.hasProvider != b.hasProvider || !(a.provider == b.provider) || a.data != b.data || !(a.layer == b.layer) ||
        !(a.sublayer == b.sublayer) || !SameValue(a.weight, b.weight) || a.conditions.size() != b.conditions.size() ||
        a.actionType != b.actionType || !(a.actionKey == b.actionKey) || memcmp(a.context, b.context, 16) != 0 ||
        a.id != b.id || a.effectiveWeight != b.effectiveWeight || a.sd != b.sd || !(a.owner == b.owner) ||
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

// What the view holds otherwise than `whole`; empty when they agree.
inline std::string ViewDiffers(const Store& whole, const CommittedView& view) {
    const Store& o = view.objects;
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
        if (!view.Facts(slot, reader, facts) || facts.flags != f->flags || facts.actionType != f->actionType ||
            !(facts.layer == f->layer) || facts.hasProvider != f->hasProvider || !(facts.provider == f->provider) ||
            facts.effectiveWeight != f->effectiveWeight || facts.sd != f->sd)
            return "facts of filter " + std::to_string(id);
    }
    if (view.filterIds.size() != whole.filterIds.size()) return "number of filter keys";
    for (const auto& [key, id] : view.filterIds) {
        auto it = whole.filterIds.find(key);
        if (it == whole.filterIds.end() || it->second != id) return "filter key " + Narrow(GuidText(key));
    }
    return {};
}

}  // namespace winsim::wfp
