// The module side of the configuration: the rules of enabled modules, the
// "get_modules" list and the turning on and off of a module.
#include "service/engine/fileid.h"
#include "service/engine/hooks.h"
#include "service/host/modules.h"
#include "service/host/seams.h"
#include "shared/text.h"

std::vector<Rule> BuildModuleRules(const Config& config, std::vector<std::wstring>& warnings, ResolutionKey& key) {
    std::vector<Rule> rules;
    for (const ModuleEntry& e : config.modules) {
        if (!e.enabled || !FindBuiltinModule(e.id)) continue;
        const ModuleInfo info = InspectModule(e.id);
        const FileIdentity identity = ModuleFileIdentity(info.path);
        key += L"mod:" + e.id + L"|" + identity.sha256 + L";";
        if (!info.problem.empty()) {
            warnings.push_back(L"Module " + e.id + L" is off: " + info.problem);
        } else if (e.grant != info.grant) {
            warnings.push_back(L"Module " + info.manifest.name +
                               L" asks for other permissions than you approved - it stays off until you approve them");
        } else if (ModuleMayRun(config, info)) {
            std::vector<Rule> more = ModuleFirewallRules(info.manifest, info.path);
            rules.insert(rules.end(), more.begin(), more.end());
        }
    }
    return rules;
}

Json ModulesToJson(const Config& config) {
    Json list = Json::MakeArray();
    for (const BuiltinModule& b : BuiltinModules()) {
        const ModuleInfo info = InspectModule(b.id);
        const ModuleEntry* entry = FindConfigModule(config, b.id);
        Json o = Json::MakeObject();
        o["id"] = Json(info.id);
        o["path"] = Json(info.path);
        o["installed"] = Json(info.installed);
        o["verified"] = Json(info.verified);
        o["problem"] = Json(info.problem);
        o["signer"] = Json(info.signer);
        if (info.manifest_ok) {
            const ModuleManifest& m = info.manifest;
            o["name"] = Json(m.name);
            o["version"] = Json(m.version);
            o["publisher"] = Json(m.publisher);
            o["description"] = Json(m.description);
            o["grant"] = Json(info.grant);
            Json perms = Json::MakeArray();
            for (const std::wstring& p : m.permissions) perms.PushBack(Json(p));
            o["permissions"] = perms;
            Json net = Json::MakeArray();
            for (const ModuleNetworkEntry& n : m.network) {
                Json e = Json::MakeObject();
                e["dir"] = Json(n.dir == 0 ? "out" : n.dir == 1 ? "in" : "both");
                e["protocol"] = Json(static_cast<int64_t>(n.protocol));
                e["port"] = Json(static_cast<int64_t>(n.port));
                e["scope"] = Json(n.scope);
                e["why"] = Json(n.why);
                net.PushBack(e);
            }
            o["network"] = net;
        }
        const bool enabled = entry && entry->enabled;
        o["enabled"] = Json(enabled);
        o["approved_version"] = Json(entry ? entry->version : std::wstring());
        o["needs_approval"] = Json(enabled && info.manifest_ok && entry->grant != info.grant);
        o["active"] = Json(ModuleMayRun(config, info));
        o["running"] = Json(static_cast<int64_t>(CountModuleInstances(info.id)));
        list.PushBack(o);
    }
    return list;
}

bool SetModule(Config& config, const std::wstring& id, bool enable, const std::wstring& grant, std::wstring& error,
               bool remove) {
    if (!FindBuiltinModule(id)) {
        error = L"unknown module: " + id;
        return false;
    }
    ModuleEntry* entry = nullptr;
    for (ModuleEntry& e : config.modules)
        if (EqualsNoCase(e.id, id)) entry = &e;
    if (enable) {
        const ModuleInfo info = InspectModule(id);
        if (!info.problem.empty()) {
            error = L"The module cannot be turned on: " + info.problem;
            return false;
        }
        if (grant != info.grant) {
            error = L"The module's permissions differ from what was shown - please look at them again.";
            return false;
        }
        if (!entry) {
            config.modules.push_back(ModuleEntry{});
            entry = &config.modules.back();
            entry->id = id;
        }
        entry->enabled = true;
        entry->version = info.manifest.version;
        entry->grant = info.grant;
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        entry->approved = static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
        return true;
    }
    if (entry) entry->enabled = false;
    if (!remove) return true;
    for (auto it = config.modules.begin(); it != config.modules.end(); ++it)
        if (EqualsNoCase(it->id, id)) {
            config.modules.erase(it);
            break;
        }
    return true;
}

void InstallModules() {
    Hooks().BuildModuleRules = BuildModuleRules;
    Hooks().BuiltinModulePath = [](const std::wstring& id) {
        const BuiltinModule* m = FindBuiltinModule(id);
        return m ? ModuleExePath(*m) : std::wstring();
    };
    Seams().CountRunningModules = CountRunningModules;
    Seams().ModulesToJson = ModulesToJson;
    Seams().SetModule = SetModule;
    Seams().RemoveAllModuleFirewallExceptions = RemoveAllModuleFirewallExceptions;
    Seams().SuperviseModules = SuperviseModules;
    Seams().ReleaseModuleProcesses = ReleaseModuleProcesses;
    Seams().InstallModuleStatusProvider = InstallModuleStatusProvider;
    Seams().CloseModulePipe = CloseModulePipe;
    Seams().PrepareModuleInspection = PrepareModuleInspection;
}
