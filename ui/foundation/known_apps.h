// The catalogue of known applications and their discovery on this computer:
// where browsers and common applications install their programs, the App
// Paths registrations and the Start menu's shortcuts. UI thread only, with
// COM initialised.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "shared/config.h"

// What discovery and the configuration edits read of the program's
// controller: its configuration copy and its lookup of the entry that covers
// a path (exact, expanded, then wildcard match; -1 for none). The program
// hands in its own configuration copy and its own lookup.
struct AppLookup {
    const Config* config = nullptr;
    std::function<int(const std::wstring& path)> findApp;
};

struct KnownApp {
    const wchar_t* name;
    // One path is looked for per group; the first decides whether the
    // application is installed, later ones add its further programs.
    std::vector<std::vector<const wchar_t*>> groups;
    const wchar_t* exe;  // asked under App Paths when the first group finds nothing; null for none
};

struct FoundApp {
    std::wstring name;
    std::vector<std::wstring> paths;  // one app path per group found, in group order
    std::wstring file;                // the final path of the first group's program
    bool selected = false;
    uint32_t state = 0;               // 0 no entry, 1 allowed, 2 blocked
    bool fromShortcut = false;
};

struct ShortcutItem {
    std::wstring title;
    std::wstring link;
};

// The placeholders of catalogue patterns and their known folders' paths
// (empty when the folder cannot be obtained), in the order {L}, {R}, {P},
// {X}, {D}.
using CatalogFolderTable = std::vector<std::pair<std::wstring, std::wstring>>;
// Looked up once per run.
const CatalogFolderTable& CatalogFolders();

const std::vector<KnownApp>& BrowserCatalog();
const std::vector<KnownApp>& AppCatalog();

// The catalogue's applications found here, in catalogue order.
std::vector<FoundApp> FindInstalledApps(const AppLookup& app, const std::vector<KnownApp>& catalog, bool preselectNew);
// The same with the given folders in place of the known folders.
std::vector<FoundApp> FindInstalledApps(const AppLookup& app, const std::vector<KnownApp>& catalog, bool preselectNew,
                                        const CatalogFolderTable& folders);
// The App Paths registration of a program that exists, from the 64-bit and
// 32-bit views of the machine's and then the user's registry; or empty.
std::wstring FindAppPath(const wchar_t* exe);
// Appends the shortcuts (.lnk) in the folder and up to three folder levels
// below it; those in a folder of the top level are titled with its name
// when their own title does not say it.
void ScanShortcuts(const std::wstring& folder, int depth, const std::wstring& label, std::vector<ShortcutItem>* out);
// The shortcut's target with %VARIABLES% expanded, or empty.
std::wstring ResolveShortcut(const std::wstring& link);
// By lower-case name, in UTF-16 code-unit order.
bool CompareFoundAppsByName(const FoundApp& a, const FoundApp& b);
