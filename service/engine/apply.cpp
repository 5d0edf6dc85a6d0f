#include "service/engine/apply.h"

#include <algorithm>
#include <list>
#include <unordered_set>

#include "platform/win.h"
#include "shared/appspec.h"
#include "shared/paths.h"
#include "shared/service_queries.h"
#include "shared/text.h"
#include "service/engine/appids.h"
#include "service/engine/fileid.h"
#include "service/engine/hooks.h"
#include "service/engine/logs.h"
#include "service/engine/policy.h"
#include "service/engine/watch.h"
#include "service/engine/wfp.h"

namespace {

constexpr uint64_t kFirstBootRetryMs = 60000;
constexpr uint64_t kLongestBootRetryMs = 1800000;

struct ApplyState {
    ResolutionKey appliedKey;
    std::vector<std::wstring> warnings;
    BootFilterState boot;
    std::mutex watchLock;
    std::vector<WatchedFile> watched;
    // The next list while it is worked out: which target, its folder's place
    // in `nextFolders`, its update sequence number. Kept, as the list itself
    // is, so a steady list costs no allocation.
    struct NextWatched {
        size_t target = 0, folderAt = 0, folderLength = 0;
        int64_t usn = -1;
    };
    std::vector<NextWatched> nextWatched;
    std::wstring nextFolders;
    // The paths handed to the folder watchers, kept as the list above is.
    std::vector<const std::wstring*> watchPaths;
    std::mutex trackLock;
    TrackingSet tracking;
    // An apply freed memory since the heap was last compacted, and when the
    // latest apply ended.
    bool compactDue = false;
    uint64_t lastApplyEnded = 0;
};

ApplyState& State() {
    static ApplyState* state = new ApplyState;
    return *state;
}

const wchar_t kTrackedRuleName[] = L"Windows downloads for the signed-in user";

void UpdateBootFilters(const Config& config, std::vector<std::wstring>& warnings) {
    const bool wanted = config.enabled && config.boot_time_filter;
    std::wstring error;
    const bool ok = InstallBootFilters(wanted, config.allow_loopback, error);
    BootFilterState& boot = State().boot;
    if (ok) {
        boot = BootFilterState{wanted, 0, 0};
    } else if (!wanted) {
        boot = BootFilterState{};
        warnings.push_back(L"Boot-time filter could not be removed: " + error);
    } else {
        boot.BootFiltersPresent = false;
        boot.BootRetryDelay = NextBootRetryDelay(boot.BootRetryDelay);
        boot.BootRetryAt = GetTickCount64() + boot.BootRetryDelay;
        warnings.push_back(L"Boot-time filter could not be installed: " + error);
    }
}

}  // namespace

std::atomic<uint32_t> ReapplyCount{0};
std::atomic<uint32_t> ReapplyFailCount{0};

ResolutionKey& AppliedResolutionKey() { return State().appliedKey; }
std::vector<std::wstring>& ApplyWarnings() { return State().warnings; }
BootFilterState& BootFilters() { return State().boot; }
std::mutex& WatchLock() { return State().watchLock; }
std::vector<WatchedFile>& WatchedFiles() { return State().watched; }
std::mutex& TrackLock() { return State().trackLock; }
TrackingSet& Tracking() { return State().tracking; }

uint64_t NextBootRetryDelay(uint64_t currentDelay) {
    if (currentDelay == 0) return kFirstBootRetryMs;
    return std::min(currentDelay * 2, kLongestBootRetryMs);
}

bool ApplyConfig(Config& config, std::wstring& error, bool* changedOut, const ApplyGate& beforeChange) {
    const uint64_t started = GetTickCount64();
    std::vector<FilterTarget> targets;
    std::vector<int64_t> usns;
    std::vector<std::wstring> warnings;
    ResolutionKey key;
    bool changed = false;
    // Until the filters are in place: the resolution refreshes the programs'
    // app ids, which the filters then take.
    AppIdRefresh appIds;

    ResolveRules(targets, usns, config, changed, warnings, key);
    const std::wstring dns = DnsServers();
    key += L"|dns:" + dns;
    {
        const Config effective = BuildFilteredConfig(config, dns, warnings, key);
        if (beforeChange && !beforeChange(error)) return false;
        if (!ReplaceFilters(effective, targets, warnings, error)) return false;
    }
    AppliedResolutionKey() = key;

    if (config.enabled)
        UpdateWatchList(targets, usns, started);
    else
        UpdateWatchList({}, started);
    RebuildTracking(config);

    // The targets' own paths, not copies of them; the module programs' paths
    // are kept here meanwhile.
    std::vector<const std::wstring*>& watchPaths = State().watchPaths;
    std::list<std::wstring> modulePaths;
    watchPaths.clear();
    for (const FilterTarget& t : targets)
        if ((t.allow || t.integrity) && t.package_sid.empty()) watchPaths.push_back(&t.path);
    if (Hooks().BuiltinModulePath) {
        for (const ModuleEntry& module : config.modules) {
            if (!module.enabled) continue;
            std::wstring path = Hooks().BuiltinModulePath(module.id);
            if (!path.empty()) watchPaths.push_back(&modulePaths.emplace_back(std::move(path)));
        }
    }
    if (!config.enabled) watchPaths.clear();
    if (!ServiceStopping.load()) UpdateFolderWatchOf(watchPaths, WakeEvent.load());
    watchPaths.clear();

    UpdateBootFilters(config, warnings);

    // A warning that persists from one apply to the next is logged once.
    std::vector<std::wstring>& previous = ApplyWarnings();
    const std::unordered_set<std::wstring> logged(previous.begin(), previous.end());
    for (const std::wstring& warning : warnings)
        if (!logged.count(warning)) ServiceLog(L"Warning: %s", warning.c_str());
    previous = std::move(warnings);

    if (changedOut) *changedOut = changed;
    // The previous apply's lists and maps were just freed: megabytes of free
    // heap with a large configuration, given back once applies pause.
    State().compactDue = true;
    State().lastApplyEnded = GetTickCount64();
    return true;
}

bool HeapCompactionDue() { return State().compactDue; }

bool CompactHeapAfterApplies(uint64_t quietMs) {
    ApplyState& state = State();
    if (!state.compactDue || GetTickCount64() - state.lastApplyEnded < quietMs) return false;
    HeapCompact(GetProcessHeap(), 0);
    state.compactDue = false;
    return true;
}

void Reapply(const std::wstring& reason) {
    ReapplyCount.fetch_add(1);
    std::lock_guard<std::recursive_mutex> lock(ConfigLock());
    BeginConfigChange();
    std::wstring error;
    bool changed = false;
    if (ApplyConfig(ActiveConfig(), error, &changed)) {
        LastError().clear();
        if (changed) {
            if (Hooks().SaveActiveConfig) Hooks().SaveActiveConfig();
            if (Hooks().NotifyUi) Hooks().NotifyUi("config_changed");
        }
        return;
    }
    ReapplyFailCount.fetch_add(1);
    if (error != LastError()) ServiceLog(L"Re-apply (%s) failed: %s", reason.c_str(), error.c_str());
    LastError() = error;
}

bool ApplyBlockAll(std::wstring& error) {
    std::lock_guard<std::recursive_mutex> lock(ConfigLock());
    Config fallback;
    fallback.enabled = true;
    fallback.allow_loopback = ActiveConfig().allow_loopback;
    fallback.boot_time_filter = true;
    fallback.notifications = true;
    fallback.notify_system = true;
    fallback.log_allowed = false;
    fallback.log_allowed_apps.clear();
    fallback.apps.clear();
    fallback.rules.clear();
    fallback.modules.clear();
    fallback.blocklists.clear();
    fallback.blocklists_auto_update = true;
    fallback.updates_auto_check = true;
    fallback.custom_blocklist.clear();
    return ApplyConfig(fallback, error);
}

void BlockAllFallback() {
    std::wstring error;
    if (ApplyBlockAll(error))
        ServiceLog(L"Block-all fallback is active");
    else
        ServiceLog(L"CRITICAL: block-all fallback failed: %s", error.c_str());
}

void UpdateWatchList(const std::vector<FilterTarget>& targets) { UpdateWatchList(targets, UINT64_MAX); }

void UpdateWatchList(const std::vector<FilterTarget>& targets, uint64_t resolvedSince) {
    UpdateWatchList(targets, {}, resolvedSince);
}

void UpdateWatchList(const std::vector<FilterTarget>& targets, const std::vector<int64_t>& usns,
                     uint64_t resolvedSince) {
    auto watched = [](const FilterTarget& t) {
        return t.allow && t.pinned && t.package_sid.empty() && !(t.path.size() == 6 && EqualsNoCase(t.path, L"System"));
    };
    ApplyState& state = State();
    std::vector<ApplyState::NextWatched>& next = state.nextWatched;
    std::wstring& folders = state.nextFolders;
    next.clear();
    folders.clear();
    std::wstring expandedCopy, lower;
    for (size_t i = 0; i < targets.size(); ++i) {
        const FilterTarget& t = targets[i];
        if (!watched(t)) continue;
        // ExpandEnv, without a copy of a path that names no variable.
        const bool hasVariables = t.path.find(L'%') != std::wstring::npos;
        if (hasVariables) expandedCopy = ExpandEnv(t.path);
        const std::wstring& expanded = hasVariables ? expandedCopy : t.path;
        lower.assign(expanded);
        LowerCaseInPlace(lower);
        const size_t slash = lower.rfind(L'\\');
        if (slash == std::wstring::npos) continue;
        // The number the resolution of this apply read, so a change after it
        // is noticed; read afresh for a file it did not look at.
        int64_t usn = i < usns.size() ? usns[i] : kUsnNotRead;
        if (usn == kUsnNotRead && !FileUsnSeenSince(expanded, resolvedSince, usn)) usn = GetFileUsn(expanded);
        next.push_back({i, folders.size(), slash, usn});
        folders.append(lower, 0, slash);
    }
    {
        // The list is rewritten in place: its texts keep their buffers.
        std::lock_guard<std::mutex> lock(WatchLock());
        std::vector<WatchedFile>& files = WatchedFiles();
        files.resize(next.size());
        for (size_t k = 0; k < next.size(); ++k) {
            files[k].path = targets[next[k].target].path;
            files[k].folder.assign(folders, next[k].folderAt, next[k].folderLength);
            files[k].usn = next[k].usn;
        }
        // A list that shrank much does not keep its largest storage.
        if (files.capacity() > 2 * files.size() + 64) files.shrink_to_fit();
    }
    if (next.capacity() > 2 * next.size() + 64) {
        next.shrink_to_fit();
        folders.shrink_to_fit();
    }
}

void RebuildTracking(const Config& config) {
    TrackingSet next;
    for (const std::wstring& spec : config.log_allowed_apps) {
        if (IsPackageSpec(spec)) {
            std::wstring sid = PackageSidOf(PackageNameOf(spec));
            if (!sid.empty()) next.TrackedPackageSids.push_back(sid);
        } else if (IsServiceSpec(spec)) {
            ServiceInfo info;
            if (QueryServiceInfo(ServiceNameOf(spec), info)) next.TrackedPaths.push_back(ToLower(info.programPath));
        } else {
            for (const std::wstring& file : ExpandWildcardPath(spec)) next.TrackedPaths.push_back(ToLower(file));
        }
    }
    next.TrackAllAllowed = config.enabled && config.log_allowed;
    for (const Rule& rule : config.rules)
        if (rule.enabled && rule.action && EqualsNoCase(rule.name, kTrackedRuleName))
            next.TrackedRules.push_back(rule.name);
    const bool logging = next.TrackAllAllowed || (config.enabled && !next.TrackedRules.empty());
    const bool trackAll = next.TrackAllAllowed;
    {
        std::lock_guard<std::mutex> lock(TrackLock());
        Tracking() = std::move(next);
        if (Hooks().TrimAllowedConnections) Hooks().TrimAllowedConnections(logging, trackAll);
    }
    if (Hooks().SetAllowedConnectionLogging) Hooks().SetAllowedConnectionLogging(logging);
}
