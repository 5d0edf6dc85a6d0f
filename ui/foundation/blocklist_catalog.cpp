#include "ui/foundation/blocklist_catalog.h"

#include "shared/text.h"
#include "ui/foundation/lang.h"

namespace {

const std::vector<BlocklistCatalogEntry>& Catalog() {
    static const std::vector<BlocklistCatalogEntry> catalog = {
        {L"drop", TextKey(L"Malicious networks (Spamhaus DROP)"), L"https://www.spamhaus.org/drop/drop_v4.json"},
    };
    return catalog;
}

}  // namespace

inline namespace ui_side {
const std::vector<BlocklistCatalogEntry>& BlocklistCatalog() { return Catalog(); }
}  // namespace ui_side

const BlocklistCatalogEntry* FindBlocklist(const std::wstring& id) {
    for (const auto& e : Catalog())
        if (EqualsNoCase(id, e.id)) return &e;
    return nullptr;
}

std::wstring BlocklistDisplayName(const std::wstring& id) {
    const BlocklistCatalogEntry* e = FindBlocklist(id);
    return e ? Translate(e->name) : id;
}
