// The first-run setup's launch: what the setup wizard starts from (the
// answers the configuration copy and the computer suggest, the Windows
// Update services that can get rules of their own, the browsers, common
// programs and Start-menu programs found here) and the per-user record that
// the setup was done. The wizard itself is a dialog of ui/dialogs, which the
// program hands in as a maker so that this library does not depend on it.
// UI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/config.h"
#include "ui/foundation/known_apps.h"

class App;

// One Windows Update service: its key name and the name shown.
struct UpdateService {
    std::wstring name;
    std::wstring display;
};

// The five Windows Update services, in the order they are shown.
const std::vector<UpdateService>& UpdateServiceTable();

// The answers of the setup's questions and what they were derived from.
// Drives and devices: 0 yes, 1 no, 2 don't know. Windows: 0 updates and
// basic services only, 1 fully, 2 no. Remote Desktop: 0 no, 1 yes. Unknown
// programs: 0 ask, 1 block silently.
struct SetupAnswers {
    int32_t drives = 1;
    int32_t devices = 1;
    int32_t windows = 0;
    int32_t remoteDesktop = 0;
    int32_t unknownPrograms = 0;
    bool askWindows = true;
    bool svchostAllowed = false;
    bool oldUpdateRule = false;
    bool defenderAllowed = true;
    bool storeAllowed = false;
    bool dropList = true;
    bool updateCheck = true;
    std::vector<UpdateService> updateServices;  // present here and filterable
    std::vector<FoundApp> browsers;
    std::vector<FoundApp> apps;
};

// The index of the entry that covers the path: an exact match of the
// expanded paths first, then the first wildcard entry that matches; or -1.
int FindAppEntry(const Config& config, const std::wstring& path);
// The index of the program's own entry: the first whose expanded path is the
// expanded path; an entry that only covers it through a wildcard is not its
// own. -1 for none.
int FindOwnAppEntry(const Config& config, const std::wstring& path);
// The lookup of the known-applications helpers over a configuration.
AppLookup LookupIn(const Config& config);

// The configuration uses the malicious-networks list "drop" (any case).
bool HasDropList(const Config& config);

// The starting answers for the configuration copy and this computer.
SetupAnswers ReadSetupAnswers(App& app);
// Programs of the Start menu's shortcuts that the catalogues did not find,
// sorted by name: neither uninstallers, set-ups nor helpers, nor programs of
// Windows or of Brackmoor itself.
std::vector<FoundApp> FindStartMenuApps(const Config& config, const std::vector<FoundApp>& found);

// The user finished or skipped the setup.
bool IsSetupDone();
// Writes "SetupDone" and "StoreNotice102"; failures are ignored.
void MarkSetupDone();
