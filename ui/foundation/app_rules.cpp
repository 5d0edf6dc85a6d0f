#include "ui/foundation/app_rules.h"

#include "platform/win.h"
#include "shared/paths.h"
#include "shared/text.h"

bool IsRuleEnabled(const Config& config, const wchar_t* name) {
    if (!name) return false;
    for (const Rule& rule : config.rules)
        if (rule.name == name) return rule.enabled;
    return false;
}

void SetRuleEnabled(Config& config, const wchar_t* name, bool on, bool addIfMissing) {
    if (!name) return;
    for (Rule& rule : config.rules) {
        if (rule.name == name) {
            rule.enabled = on;
            return;
        }
    }
    if (!on || !addIfMissing) return;
    Config defaults;
    for (const Rule& rule : defaults.rules) {
        if (rule.name != name) continue;
        config.rules.push_back(rule);
        config.rules.back().enabled = true;
    }
}

void SetAppAllowed(const AppLookup& app, Config& config, const std::wstring& path, bool allow) {
    // A choice for one program never changes an entry that only covers it
    // through a wildcard: that entry speaks for a whole folder.
    const std::wstring expanded = ExpandEnv(path);
    AppEntry* target = nullptr;
    int k = app.findApp ? app.findApp(path) : -1;
    if (k >= 0 && app.config && static_cast<size_t>(k) < config.apps.size() &&
        static_cast<size_t>(k) < app.config->apps.size() &&
        EqualsNoCase(config.apps[static_cast<size_t>(k)].path, app.config->apps[static_cast<size_t>(k)].path) &&
        EqualsNoCase(ExpandEnv(config.apps[static_cast<size_t>(k)].path), expanded))
        target = &config.apps[static_cast<size_t>(k)];
    if (!target) {
        for (AppEntry& entry : config.apps)
            if (EqualsNoCase(ExpandEnv(entry.path), expanded)) target = &entry;
    }
    if (target) {
        target->action = allow;
        return;
    }
    AppEntry entry;
    entry.path = path;
    entry.action = allow;
    entry.inbound = false;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    entry.added = static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    entry.expires = 0;
    entry.until_reboot = false;
    entry.trust_updates = true;
    config.apps.push_back(std::move(entry));
}

std::vector<std::wstring> FindUpdateWorkerPaths() {
    std::wstring root = ExpandEnv(L"%SystemRoot%");
    return {root + L"\\uus\\*\\MoUsoCoreWorker.exe", root + L"\\System32\\MoUsoCoreWorker.exe"};
}

std::wstring FindDefenderEngine() {
    return ExpandEnv(L"%ProgramData%") + L"\\Microsoft\\Windows Defender\\Platform\\*\\MsMpEng.exe";
}

std::vector<std::wstring> FindDefenderCoreService() {
    return {ExpandEnv(L"%ProgramFiles%") + L"\\Windows Defender\\MpDefenderCoreService.exe",
            ExpandEnv(L"%ProgramData%") + L"\\Microsoft\\Windows Defender\\Platform\\*\\MpDefenderCoreService.exe"};
}
