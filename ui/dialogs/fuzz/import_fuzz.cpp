// Any bytes as a settings file: the reader refuses them with a message and
// leaves its target alone, or gives a configuration that
// - holds no temporary permission and no path left with the placeholder,
// - is exported and read back to the same configuration,
// - merges into the default configuration without allowing anything that
//   was blocked there or touching its switches, and a second merge adds
//   nothing,
// - is put in place with protection kept on and no module turned on that
//   was not on before.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shared/config.h"
#include "shared/text.h"
#include "ui/dialogs/settings_file.h"

namespace {

const std::wstring kProfile = L"C:\\Users\\Fuzz";

void Check(bool condition) {
    if (!condition) std::abort();
}

bool HasPlaceholder(const std::wstring& path) {
    return ToLower(path).rfind(ToLower(kProfilePlaceholder), 0) == 0;
}

bool SameSwitches(const Config& a, const Config& b) {
    return a.enabled == b.enabled && a.allow_loopback == b.allow_loopback && a.boot_time_filter == b.boot_time_filter &&
           a.notifications == b.notifications && a.notify_system == b.notify_system && a.log_allowed == b.log_allowed &&
           a.log_allowed_apps == b.log_allowed_apps && a.blocklists == b.blocklists &&
           a.blocklists_auto_update == b.blocklists_auto_update && a.custom_blocklist == b.custom_blocklist &&
           a.updates_auto_check == b.updates_auto_check && a.presets_version == b.presets_version &&
           a.modules == b.modules;
}

// The merge as plainly written, one comparison after another: the indexed
// merge must give the same configuration and counts.
Config PlainMerge(const Config& current, const Config& imported, MergeCounts& counts) {
    counts = MergeCounts{};
    Config result = current;
    for (const AppEntry& app : imported.apps) {
        AppEntry* match = nullptr;
        for (AppEntry& existing : result.apps)
            if (EqualsNoCase(existing.path, app.path)) match = &existing;
        if (!match) {
            result.apps.push_back(app);
            ++counts.appsAdded;
        } else if (!match->action || app.action) {
            ++counts.appsPresent;
        } else {
            match->action = false;
            ++counts.appsBlocked;
        }
    }
    for (const Rule& rule : imported.rules) {
        bool present = false;
        for (const Rule& r : result.rules) present = present || RulesEquivalent(r, rule);
        if (present) {
            ++counts.rulesPresent;
            continue;
        }
        auto taken = [&](const std::wstring& name) {
            for (const Rule& existing : result.rules)
                if (EqualsNoCase(name, existing.name)) return true;
            return false;
        };
        // The name with the suffix, cut between characters to the limit.
        auto withSuffix = [](const std::wstring& name, const std::wstring& suffix) {
            std::wstring base = name;
            while (!base.empty() && Utf16Length(base) + Utf16Length(suffix) > kRuleNameLimit) base.pop_back();
            return base + suffix;
        };
        Rule copy = rule;
        if (taken(rule.name)) {
            copy.name = withSuffix(rule.name, L" (import)");
            for (int n = 2; taken(copy.name); ++n)
                copy.name = withSuffix(rule.name, L" (import " + std::to_wstring(n) + L")");
        }
        result.rules.push_back(copy);
        ++counts.rulesAdded;
    }
    return result;
}

void CheckMerge(const Config& current, const Config& imported) {
    MergeCounts counts;
    const Config merged = MergeImportedConfig(current, imported, counts);
    MergeCounts plainCounts;
    Check(PlainMerge(current, imported, plainCounts) == merged);
    Check(plainCounts.appsAdded == counts.appsAdded && plainCounts.appsBlocked == counts.appsBlocked &&
          plainCounts.appsPresent == counts.appsPresent && plainCounts.rulesAdded == counts.rulesAdded &&
          plainCounts.rulesPresent == counts.rulesPresent);
    Check(SameSwitches(merged, current));
    Check(counts.appsAdded + counts.appsBlocked + counts.appsPresent == static_cast<int>(imported.apps.size()));
    Check(counts.rulesAdded + counts.rulesPresent == static_cast<int>(imported.rules.size()));
    Check(merged.apps.size() == current.apps.size() + static_cast<size_t>(counts.appsAdded));
    Check(merged.rules.size() == current.rules.size() + static_cast<size_t>(counts.rulesAdded));
    for (size_t i = 0; i < current.apps.size(); ++i) {
        Check(merged.apps[i].path == current.apps[i].path);
        Check(!merged.apps[i].action || current.apps[i].action);
    }
    for (size_t i = 0; i < current.rules.size(); ++i) Check(merged.rules[i] == current.rules[i]);

    MergeCounts again;
    MergeImportedConfig(merged, imported, again);
    Check(again.appsAdded == 0 && again.appsBlocked == 0 && again.rulesAdded == 0);

    const ImportPreview preview = BuildImportPreview(current, imported);
    Check(preview.counts.appsAdded == counts.appsAdded && preview.counts.rulesAdded == counts.rulesAdded);
    Check(preview.gainsByMerge.size() <= preview.gainsByReplace.size());
}

void CheckReplace(const Config& current, const Config& imported) {
    const Config replaced = PrepareImportedConfig(current, imported);
    if (current.enabled) Check(replaced.enabled);
    for (const ModuleEntry& m : replaced.modules) {
        if (!m.enabled) continue;
        bool wasOn = false;
        for (const ModuleEntry& before : current.modules)
            if (EqualsNoCase(before.id, m.id) && before.enabled && before.grant == m.grant) wasOn = true;
        Check(wasOn);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ImportedFile file;
    file.version = L"untouched";
    std::wstring error;
    if (!ReadImportedSettings(bytes, kProfile, 7, file, error)) {
        Check(!error.empty() && file.version == L"untouched" && file.config == Config());
        Check(!TranslateImportError(error).empty());
        return 0;
    }
    const Config& imported = file.config;
    for (const AppEntry& app : imported.apps) Check(app.expires == 0 && !app.until_reboot && !HasPlaceholder(app.path));
    for (const Rule& rule : imported.rules) Check(!HasPlaceholder(rule.app));
    for (const std::wstring& app : imported.log_allowed_apps) Check(!HasPlaceholder(app));

    // Exported by the same user, the file reads back as it was. Past the
    // import limit the parser's value count may refuse it; such a file
    // would not be offered for import anyway.
    const std::string exported = MakeExportText(imported, L"", 42);
    if (exported.size() <= kMaxImportFileSize) {
        ImportedFile again;
        Check(ReadImportedSettings(exported, kProfile, 7, again, error));
        Check(again.config == imported && again.isExport && again.created == 42);
    }

    const Config defaults;
    CheckMerge(defaults, imported);
    CheckMerge(imported, imported);
    CheckReplace(defaults, imported);
    CheckReplace(imported, imported);
    return 0;
}
