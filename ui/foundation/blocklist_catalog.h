// The public blocklists the service knows, as the user interface names them.
#pragma once

#include <string>
#include <vector>

struct BlocklistCatalogEntry {
    const wchar_t* id;    // the list id in the configuration
    const wchar_t* name;  // English display name, a translation key
    // The list's first source; the copy shipped with the program is named
    // after its last path segment.
    const wchar_t* firstUrl = nullptr;
};

// The service's built-in catalog (the same ids and names), built once. Its
// own linker name, so that a process that also links the service's engine
// (the end-to-end tests) links both.
inline namespace ui_side {
const std::vector<BlocklistCatalogEntry>& BlocklistCatalog();
}
// The entry whose id equals `id` ignoring case, or null.
const BlocklistCatalogEntry* FindBlocklist(const std::wstring& id);
// The translated name of a catalog list; an id not in the catalog shows itself.
std::wstring BlocklistDisplayName(const std::wstring& id);
