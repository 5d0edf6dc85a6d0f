// The modules the marketplace offers: a fixed catalog compiled into the
// program, one real module that the service runs and demo entries whose
// state is only a per-user registry value, and the actions on them. UI
// thread only, except that the catalog itself may be read from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class App;
struct ModuleItem;

// The real module's id.
constexpr const wchar_t* kChatModuleId = L"lan-messages";

// One entry; its texts are English keys, translated where they are shown.
struct CatalogItem {
    const wchar_t* id = L"";
    const wchar_t* name = L"";
    const wchar_t* shortText = L"";
    const wchar_t* longText = L"";
    std::array<const wchar_t*, 4> features{};  // empty slots are null
    wchar_t glyph = 0;
    uint32_t colour1 = 0;  // 0x00RRGGBB, left end of the tile
    uint32_t colour2 = 0;  // right end
    bool demo = false;
};

// A demo entry's state, as its registry value keeps it.
struct DemoModuleState {
    bool installed = false;
    bool enabled = false;
};

struct CatalogItemFlags {
    bool installed = false;
    bool enabled = false;
    bool demo = false;
    bool busy = false;  // its change is on its way to the service
};

// The registry key of the demo entries' states under HKEY_CURRENT_USER.
constexpr const wchar_t* kMarketDemoKey = L"Software\\Brackmoor\\MarketDemo";

// The catalog in display order.
const std::vector<CatalogItem>& ModuleCatalog();
const CatalogItem* FindCatalogItem(std::wstring_view id);
// The service's record of the module, or null.
const ModuleItem* FindInstalledModule(const App& app, std::wstring_view id);

bool IsModuleInstalled(const App& app, std::wstring_view id);
bool IsModuleEnabled(const App& app, std::wstring_view id);
CatalogItemFlags CatalogItemState(const App& app, const CatalogItem& item);

// Cached for the life of the process; a value that does not read counts as
// neither installed nor enabled.
DemoModuleState ReadDemoState(std::wstring_view id);
void WriteDemoState(std::wstring_view id, DemoModuleState state, bool persist);
// Forgets what was read (tests play several program starts in one process).
void ResetDemoStateCache();

// The actions of the marketplace and the module pages.
void InstallModule(App& app, std::wstring_view id);
void SetModuleOn(App& app, std::wstring_view id, bool on);
void OpenModulePage(App& app, std::wstring_view id);

// The shipped module's own name and network purpose (which the service
// reports in English) translated; any other text as it is.
std::wstring TranslateModuleText(const std::wstring& text);

