#include "ui/foundation/blocklist_catalog.h"

#include "shared/text.h"
#include "ui/foundation/lang.h"

const std::vector<BlocklistCatalogEntry>& BlocklistCatalog() {
    static const std::vector<BlocklistCatalogEntry> catalog = {
        {L"drop", TextKey(L"Malicious networks (Spamhaus DROP)"), L"https://www.spamhaus.org/drop/drop_v4.json"},
    };
    return catalog;
}

const BlocklistCatalogEntry* FindBlocklist(const std::wstring& id) {
    for (const auto& e : BlocklistCatalog())
        if (EqualsNoCase(id, e.id)) return &e;
    return nullptr;
}

std::wstring BlocklistDisplayName(const std::wstring& id) {
    const BlocklistCatalogEntry* e = FindBlocklist(id);
    return e ? Translate(e->name) : id;
}
