// Opening the first-run setup: the starting answers, the programs found and
// the per-user record that the setup was done.
#include "ui/app/setup_launch.h"

#include <algorithm>

#include "platform/win.h"
#include "shared/appspec.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/dialogs/dialog_kit.h"
#include "ui/dialogs/wizard.h"
#include "ui/foundation/app_rules.h"
#include "ui/foundation/format.h"
#include "ui/foundation/rule_helpers.h"
#include "shared/service_queries.h"

namespace {

constexpr const wchar_t* kSvchost = L"%SystemRoot%\\System32\\svchost.exe";
constexpr const wchar_t* kKernelLan = L"Windows kernel - local network";
constexpr const wchar_t* kServicesLan = L"Windows services - local network";
constexpr const wchar_t* kOldUpdateRule = L"Windows Update (web access for Windows services)";
constexpr const wchar_t* kRemoteDesktop = L"Remote Desktop (local network)";
constexpr const wchar_t* kDownloads = L"Windows downloads for the signed-in user";

// Start-menu programs whose title or file name holds one of these are
// uninstallers, set-ups or helpers, not programs that connect.
constexpr const wchar_t* kExcludedWords[] = {L"unins",  L"uninst", L"setup", L"install", L"remove",
                                             L"repair", L"readme", L"help",  L"adapter", L"driver"};

bool EntryAllows(const Config& config, const std::wstring& path) {
    int i = FindAppEntry(config, path);
    return i >= 0 && config.apps[static_cast<size_t>(i)].action;
}

std::wstring KnownFolder(REFKNOWNFOLDERID id) {
    PWSTR raw = nullptr;
    std::wstring path;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &raw)) && raw) path = raw;
    if (raw) CoTaskMemFree(raw);
    return path;
}

// Paths holding '%' are compared expanded.
bool SamePath(const std::wstring& a, const std::wstring& b) {
    auto expand = [](const std::wstring& p) { return p.find(L'%') != std::wstring::npos ? ExpandEnv(p) : p; };
    return EqualsNoCase(expand(a), expand(b));
}


}  // namespace

const std::vector<UpdateService>& UpdateServiceTable() {
    static const std::vector<UpdateService> table = {
        {L"wuauserv", L"Windows Update"},
        {L"BITS", L"BITS"},
        {L"DoSvc", L"Delivery Optimization"},
        {L"UsoSvc", L"Update Orchestrator"},
        {L"InstallService", L"Microsoft Store Install Service"},
    };
    return table;
}

int FindAppEntry(const Config& config, const std::wstring& path) {
    const std::wstring target = ExpandEnv(path);
    const auto& apps = config.apps;
    for (size_t i = 0; i < apps.size(); ++i)
        if (EqualsNoCase(ExpandEnv(apps[i].path), target)) return static_cast<int>(i);
    for (size_t i = 0; i < apps.size(); ++i) {
        std::wstring pattern = apps[i].path;
        if (pattern.find(L'%') != std::wstring::npos) ExpandEnvChecked(apps[i].path, pattern);
        if (pattern.find_first_of(L"*?") != std::wstring::npos && WildcardMatch(pattern.c_str(), target.c_str()))
            return static_cast<int>(i);
    }
    return -1;
}

int FindOwnAppEntry(const Config& config, const std::wstring& path) {
    const std::wstring target = ExpandEnv(path);
    for (size_t i = 0; i < config.apps.size(); ++i)
        if (EqualsNoCase(ExpandEnv(config.apps[i].path), target)) return static_cast<int>(i);
    return -1;
}

AppLookup LookupIn(const Config& config) {
    return AppLookup{&config, [&config](const std::wstring& p) { return FindAppEntry(config, p); }};
}

bool HasDropList(const Config& config) {
    return std::any_of(config.blocklists.begin(), config.blocklists.end(),
                       [](const std::wstring& id) { return EqualsNoCase(id, L"drop"); });
}

std::vector<FoundApp> FindStartMenuApps(const Config& config, const std::vector<FoundApp>& found) {
    std::vector<ShortcutItem> shortcuts;
    for (const KNOWNFOLDERID* id : {&FOLDERID_CommonPrograms, &FOLDERID_Programs}) {
        std::wstring folder = KnownFolder(*id);
        if (!folder.empty()) ScanShortcuts(folder, 0, L"", &shortcuts);
    }
    const std::wstring systemPrefix = ToLower(ExpandEnv(L"%SystemRoot%\\"));
    const std::wstring ownPrefix = ToLower(ExpandEnv(L"%ProgramFiles%\\Brackmoor\\"));

    std::vector<FoundApp> kept;
    for (const ShortcutItem& item : shortcuts) {
        const std::wstring target = ResolveShortcut(item.link);
        const std::wstring lower = ToLower(target);
        if (lower.size() < 5 || lower.compare(lower.size() - 4, 4, L".exe") != 0) continue;
        if (GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
        if (lower.rfind(systemPrefix, 0) == 0 || lower.rfind(ownPrefix, 0) == 0) continue;
        const std::wstring words = ToLower(item.title) + L"|" + ToLower(FileNameOf(target));
        if (std::any_of(std::begin(kExcludedWords), std::end(kExcludedWords),
                        [&](const wchar_t* w) { return words.find(w) != std::wstring::npos; }))
            continue;
        auto covers = [&](const FoundApp& f) {
            if (SamePath(f.file, target)) return true;
            return std::any_of(f.paths.begin(), f.paths.end(), [&](const std::wstring& p) { return SamePath(p, target); });
        };
        if (std::any_of(found.begin(), found.end(), covers) || std::any_of(kept.begin(), kept.end(), covers)) continue;
        FoundApp app;
        app.name = item.title;
        app.paths = {target};
        app.file = target;
        int i = FindAppEntry(config, target);
        app.state = i < 0 ? 0 : (config.apps[static_cast<size_t>(i)].action ? 1 : 2);
        app.selected = app.state == 1;
        app.fromShortcut = true;
        kept.push_back(std::move(app));
    }
    std::stable_sort(kept.begin(), kept.end(), CompareFoundAppsByName);
    return kept;
}

SetupAnswers ReadSetupAnswers(App& app) {
    const Config& c = app.view.config;
    const bool setupDone = IsSetupDone();
    SetupAnswers a;
    a.drives = IsRuleEnabled(c, kKernelLan) ? 0 : 1;
    a.devices = IsRuleEnabled(c, kServicesLan) ? 0 : 1;
    a.svchostAllowed = EntryAllows(c, kSvchost);
    a.oldUpdateRule = IsRuleEnabled(c, kOldUpdateRule);
    bool serviceAllowed = false;
    for (const UpdateService& s : UpdateServiceTable()) {
        ServiceInfo info;
        if (QueryServiceInfo(s.name, info) && CanFilterService(info)) a.updateServices.push_back(s);
        if (EntryAllows(c, MakeServiceSpec(s.name))) serviceAllowed = true;
    }
    if (a.svchostAllowed)
        a.windows = 1;
    else if (a.oldUpdateRule || serviceAllowed)
        a.windows = 0;
    else
        a.windows = setupDone ? 2 : 0;
    a.remoteDesktop = IsRuleEnabled(c, kRemoteDesktop) ? 1 : 0;
    int defender = FindAppEntry(c, FindDefenderEngine());
    a.defenderAllowed = defender < 0 || c.apps[static_cast<size_t>(defender)].action;
    a.storeAllowed = setupDone && IsRuleEnabled(c, kDownloads);
    a.unknownPrograms = c.notifications ? 0 : 1;
    a.dropList = HasDropList(c) || !setupDone;
    a.updateCheck = c.updates_auto_check;
    a.askWindows = c.notify_system;

    AppLookup lookup = LookupIn(c);
    a.browsers = FindInstalledApps(lookup, BrowserCatalog(), true);
    a.apps = FindInstalledApps(lookup, AppCatalog(), false);
    std::vector<FoundApp> found = a.browsers;
    found.insert(found.end(), a.apps.begin(), a.apps.end());
    std::vector<FoundApp> shortcuts = FindStartMenuApps(c, found);
    for (FoundApp& f : shortcuts) a.apps.push_back(std::move(f));
    return a;
}

bool IsSetupDone() {
    DWORD value = 0, size = sizeof(value);
    return RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, L"SetupDone", RRF_RT_REG_DWORD, nullptr, &value, &size) ==
               ERROR_SUCCESS &&
           value != 0;
}

void MarkSetupDone() {
    DWORD one = 1;
    RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKey, L"SetupDone", REG_DWORD, &one, sizeof(one));
    RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKey, L"StoreNotice102", REG_DWORD, &one, sizeof(one));
}

void App::StartSetupWizard() {
    if (!view.haveConfig) return;
    OpenDialog(MakeSetupWizard(*this, ReadSetupAnswers(*this)));
}
