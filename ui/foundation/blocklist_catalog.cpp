#include "ui/foundation/blocklist_catalog.h"

#include "shared/text.h"
#include "ui/foundation/lang.h"

namespace {

// Looked up through this one, not through BlocklistCatalog: a process that
// also links the service's engine (the end-to-end tests) has a function of
// that name there, which would take the place of ours.
const std::vector<BlocklistCatalogEntry>& Catalog() {
    static const std::vector<BlocklistCatalogEntry> catalog = {
        {L"drop", TextKey(L"Malicious networks (Spamhaus DROP)"), L"https://www.spamhaus.org/drop/drop_v4.json"},
    };
    return catalog;
}

}  // namespace

const std::vector<BlocklistCatalogEntry>& BlocklistCatalog() { return Catalog(); }

const BlocklistCatalogEntry* FindBlocklist(const std::wstring& id) {
    for (const auto& e : Catalog())
        if (EqualsNoCase(id, e.id)) return &e;
    return nullptr;
}

std::wstring BlocklistDisplayName(const std::wstring& id) {
    const BlocklistCatalogEntry* e = FindBlocklist(id);
    return e ? Translate(e->name) : id;
}
