// The main loop: one pass per wake-up that keeps the engine connected,
// writes the health line, retries boot-time filters, ends temporary
// permissions, restores the service's WFP objects when they were changed from
// outside, re-applies when something the filters depend on changed, drives
// the schedules and supervises the modules.
#include <algorithm>
#include <vector>

#include "platform/win.h"
#include "service/engine/apply.h"
#include "service/engine/blocklists.h"
#include "service/engine/follow.h"
#include "service/engine/hooks.h"
#include "service/engine/logs.h"
#include "service/engine/policy.h"
#include "service/engine/watch.h"
#include "service/engine/wfp.h"
#include "service/host/host.h"
#include "service/host/seams.h"
#include "service/host/store.h"
#include "shared/appspec.h"
#include "shared/json.h"
#include "shared/text.h"

namespace {

constexpr DWORD kLongestWaitMs = 15000;
constexpr DWORD kShortestWaitMs = 50;
constexpr DWORD kWakeDelayMs = 200;
constexpr UINT16 kSublayerWeight = 0xFFFF;

int64_t NowFileTime() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

enum class Integrity { CannotCheck, Changed, Intact };

Integrity CheckIntegrity(std::wstring& reason) {
    WfpEngine& engine = TheWfpEngine();
    std::lock_guard<std::recursive_mutex> guard(engine.EngineLock);
    if (!engine.handle) return Integrity::CannotCheck;
    std::vector<GUID> keys;
    std::wstring error;
    FingerprintMap found;
    if (!EnumOwnFilters(engine, keys, error, &found)) return Integrity::CannotCheck;
    if (keys.size() != engine.fingerprints.size()) {
        reason = Format(L"%zu filters present, %zu expected", keys.size(), engine.fingerprints.size());
        return Integrity::Changed;
    }
    for (const auto& [key, fingerprint] : engine.fingerprints) {
        auto it = found.find(key);
        if (it == found.end()) {
            reason = L"filter " + key + L" is missing";
            return Integrity::Changed;
        }
        if (it->second != fingerprint) {
            reason = L"filter " + key + L" was modified";
            return Integrity::Changed;
        }
    }
    FWPM_SUBLAYER0* sublayer = nullptr;
    if (FwpmSubLayerGetByKey0(engine.handle, &kWfpSublayerKey, &sublayer) != ERROR_SUCCESS || !sublayer) {
        reason = L"the Brackmoor sublayer is missing";
        return Integrity::Changed;
    }
    const UINT16 weight = sublayer->weight;
    FwpmFreeMemory0(reinterpret_cast<void**>(&sublayer));
    if (weight != kSublayerWeight) {
        reason = Format(L"sublayer priority changed to %u", static_cast<unsigned>(weight));
        return Integrity::Changed;
    }
    if (engine.expected_boot_filters >= 0) {
        const int present = CountBootFilters(engine);
        if (present != engine.expected_boot_filters) {
            reason = Format(L"%d boot-time filters present, %d expected", present, engine.expected_boot_filters);
            return Integrity::Changed;
        }
    }
    return Integrity::Intact;
}

// Whether resolving the configuration again gives another key than the one
// applied (a changed program file, DNS servers or services). The copy and
// the resolution's work are freed on return. With what was looked at before
// the lock, only the DNS servers and the modules are added here; when a
// change of the configuration began since, it was applied meanwhile, and
// its key is fresh.
bool ResolutionChanged(const PassLookups* looked) {
    bool changed = false;
    ResolutionKey key;
    std::vector<std::wstring> warnings;
    if (looked) {
        if (!looked->resolved || looked->changesBegun != ConfigChangesBegun()) return false;
        changed = looked->changed;
        key = looked->key;
        ChangedApps() = looked->changedApps;
        key += L"|dns:" + DnsServers();
        if (Hooks().BuildModuleRules) Hooks().BuildModuleRules(ActiveConfig(), warnings, key);
        return changed || key != AppliedResolutionKey();
    }
    {
        Config copy = ActiveConfig();
        ResolveKey(copy, changed, warnings, key);
        key += L"|dns:" + DnsServers();
        if (Hooks().BuildModuleRules) Hooks().BuildModuleRules(copy, warnings, key);
    }
    return changed || key != AppliedResolutionKey();
}

}  // namespace

DWORD MainLoopTimeout() {
    int64_t next = 0;
    for (const AppEntry& entry : ActiveConfig().apps) {
        if (entry.expires == 0) continue;
        if (next == 0 || entry.expires < next) next = entry.expires;
    }
    if (next == 0) return kLongestWaitMs;
    const int64_t ms = (next - NowFileTime()) / 10000 + 50;
    return static_cast<DWORD>(std::clamp<int64_t>(ms, kShortestWaitMs, kLongestWaitMs));
}

PassLookups LookBeforePass() {
    // A change applied meanwhile makes what was looked at moot, as the pass
    // then finds another configuration in force: it is let go at once, not
    // kept beside the change's own work, and looked at again once the change
    // is in force. A burst of changes is given up on after a few tries.
    constexpr int kTries = 3;
    for (int tries = 1;; ++tries) {
        PassLookups looked;
        // The one copy, which the resolution then records into: the count
        // of changes tells the pass whether it is still the configuration in
        // force, so no second copy is kept to compare with.
        Config config = [&looked] {
            std::lock_guard<std::recursive_mutex> lock(ConfigLock());
            looked.changesBegun = ConfigChangesBegun();
            return ActiveConfig();
        }();
        auto overtaken = [&] { return tries < kTries && ConfigChangesBegun() != looked.changesBegun; };
        looked.programFiles = LookUpProgramFiles(VersionFilesOf(config));
        if (overtaken()) continue;
        if (config.enabled && !ServiceStopping) {
            std::vector<std::wstring> warnings;
            ResolveKey(config, looked.changed, warnings, looked.key, looked.changedApps);
            looked.resolved = true;
        }
        if (overtaken()) continue;
        return looked;
    }
}

void ServiceMainPass(PassLookups* looked) {
    if (ServiceStopping) return;
    Config& config = ActiveConfig();
    WfpEngine& engine = TheWfpEngine();
    if (!IsEngineOpen()) {
        std::wstring error;
        if (!OpenEngine(engine, error)) return;
    }
    HealthLine();

    BootFilterState& boot = BootFilters();
    if (boot.BootRetryAt != 0 && GetTickCount64() >= boot.BootRetryAt && config.enabled && config.boot_time_filter) {
        std::wstring error;
        if (InstallBootFilters(true, config.allow_loopback, error)) {
            boot = BootFilterState{true, 0, 0};
            ServiceLog(L"Boot-time filters installed (retry)");
        } else {
            boot.BootRetryDelay = NextBootRetryDelay(boot.BootRetryDelay);
            boot.BootRetryAt = GetTickCount64() + boot.BootRetryDelay;
            ServiceLog(L"Boot-time filters still cannot be installed (%s) - next try in %llu min", error.c_str(),
                       static_cast<unsigned long long>(boot.BootRetryDelay / 60000));
        }
    }

    const int64_t now = NowFileTime();
    const int64_t bootTime = now - static_cast<int64_t>(GetTickCount64()) * 10000;
    std::vector<AppEntry> ended = ExpiredApps(config, now, bootTime);
    if (!ended.empty()) {
        // A look taken before the pass still holds the entries that ended.
        BeginConfigChange();
        BackupConfig();
        SaveActiveConfig();
        Reapply(L"temporary permission ended");
        for (const AppEntry& entry : ended) {
            ServiceLog(L"Temporary permission ended: %s", entry.path.c_str());
            Json event = Json::MakeObject();
            event["type"] = Json("app_expired");
            event["path"] = Json(entry.path);
            if (Hooks().PublishEvent) Hooks().PublishEvent(event.Dump());
        }
        NotifyUi("config_changed");
    }

    std::wstring tamperReason;
    const Integrity integrity = CheckIntegrity(tamperReason);

    std::wstring reason;
    bool reapply = false;
    if (!LastError().empty()) {
        reason = L"retry";
        reapply = true;
    }
    if (integrity == Integrity::CannotCheck) {
        ServiceLog(L"WFP engine connection lost - reconnecting");
        CloseEngine(engine);
        std::wstring error;
        if (!OpenEngine(engine, error)) return;
        reason = L"reconnect";
        reapply = true;
    } else if (integrity == Integrity::Changed) {
        ++TamperRestoreCount;
        ServiceLog(L"Brackmoor filters were modified externally (%s) - restoring", tamperReason.c_str());
        reason = L"tamper";
        reapply = true;
    }
    if (WatchRebuildRequested && config.enabled) {
        reason = L"watch rebuild";
        reapply = true;
    }
    if (engine.IntegrityBlocksActive) {
        reason = L"file changed";
        reapply = true;
    }
    bool pruned = false;
    if (config.enabled && PruneOldVersions(looked ? &looked->programFiles : nullptr)) {
        SaveActiveConfig();
        NotifyUi("config_changed");
        reason = L"prune";
        reapply = true;
        pruned = true;
    }
    if (!reapply && !pruned && config.enabled && ResolutionChanged(looked)) {
        reason = L"files changed";
        reapply = true;
    }
    // Used: what the resolution looked at, not to be kept beside an
    // apply's own.
    if (looked) *looked = PassLookups{};

    ScheduleBlocklistUpdate(config, false);
    if (BlocklistsUpdated.exchange(false) && config.enabled) {
        reason = L"blocklists updated";
        reapply = true;
    }
    if (Seams().UpdateTick) Seams().UpdateTick(config, false);
    if (UpdateStatusChanged.exchange(false)) NotifyUi("update_status");

    // The update rule exists once the update part assigns its hook.
    bool forced = false;
    if (Hooks().AddUpdateRule && config.enabled && (config.updates_auto_check || UpdateRuleRequested) != UpdateRuleActive) {
        reason = L"update rule";
        forced = true;
    }

    if (reapply || forced) {
        Reapply(reason);
        if (!LastError().empty() && integrity == Integrity::Changed) BlockAllFallback();
    }
    if (Seams().SuperviseModules) Seams().SuperviseModules(config);
    CompactHeapAfterApplies();
}

void ServiceMainLoop() {
    std::unique_lock<std::recursive_mutex> lock(ConfigLock());
    for (;;) {
        const DWORD timeout = MainLoopTimeout();
        lock.unlock();
        HANDLE events[2] = {StopEvent.load(), WakeEvent.load()};
        const DWORD result = WaitForMultipleObjects(2, events, FALSE, timeout);
        if (result == WAIT_OBJECT_0 || result == WAIT_FAILED) return;
        if (result == WAIT_OBJECT_0 + 1) Sleep(kWakeDelayMs);
        // A module file new to the pass is read before the lock is taken.
        if (Seams().PrepareModuleInspection) Seams().PrepareModuleInspection();
        // What the pass asks the disk, asked while pipe commands may still
        // take the lock.
        PassLookups looked = LookBeforePass();
        lock.lock();
        ServiceMainPass(&looked);
        lock.unlock();
        lock.lock();
    }
}
