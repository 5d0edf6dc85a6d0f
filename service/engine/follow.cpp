#include "service/engine/follow.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/win.h"
#include "shared/appspec.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "service/engine/apply.h"
#include "service/engine/fileid.h"
#include "service/engine/filters.h"
#include "service/engine/hooks.h"
#include "service/engine/logs.h"
#include "service/engine/watch.h"
#include "service/engine/wfp.h"

namespace {

constexpr size_t kFollowQueueLimit = 200;
constexpr size_t kFollowSeenLimit = 1000;
constexpr uint64_t kFollowIntervalMs = 30000;

struct FollowState {
    std::mutex lock;  // FollowLock: never held together with another lock
    std::condition_variable wake;
    std::deque<std::wstring> queue;
    std::unordered_map<std::wstring, uint64_t> seen;  // lower-case path -> tick of the last FollowUpdate
    bool stop = false;
};

FollowState& Follow() {
    static FollowState* state = new FollowState;
    return *state;
}

int64_t NowFileTime() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

bool IsExistingFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring LowerPath(const std::wstring& path) {
    std::wstring lower = path;
    if (!lower.empty()) CharLowerBuffW(lower.data(), static_cast<DWORD>(lower.size()));
    return lower;
}

// Adds the integrity blocks of the changed paths in one transaction; the
// caller holds EngineLock.
bool AddIntegrityBlocks(WfpEngine& engine, const std::vector<std::wstring>& paths, std::wstring& error) {
    if (!engine.handle) {
        error = L"WFP engine is not open";
        return false;
    }
    DWORD result = FwpmTransactionBegin0(engine.handle, 0);
    if (result != ERROR_SUCCESS) {
        error = L"FwpmTransactionBegin0: " + ErrorText(result);
        return false;
    }
    FilterMap added;
    engine.added_keys.clear();
    FilterSink sink{engine, error, added};
    for (const std::wstring& path : paths) {
        std::vector<UINT8> appId;
        if (!AppIdFromPath(path, appId)) continue;  // a vanished file gets no filter
        FilterConditions conditions;
        AddAppIdCondition(conditions, appId);
        const std::wstring name = L"Integrity block (file changed) " + FileNameOf(path);
        for (uint32_t direction = kFilterOutbound; direction <= kFilterInbound; ++direction) {
            for (uint32_t ipVersion = 0; ipVersion < 2; ++ipVersion) {
                if (!AddFilter(sink, name, direction, ipVersion, false, kWeightIntegrityBlock, conditions,
                               kFilterKindApp, path)) {
                    FwpmTransactionAbort0(engine.handle);
                    engine.added_keys.clear();
                    return false;
                }
            }
        }
    }
    result = FwpmTransactionCommit0(engine.handle);
    if (result != ERROR_SUCCESS) {
        FwpmTransactionAbort0(engine.handle);
        engine.added_keys.clear();
        error = L"FwpmTransactionCommit0: " + ErrorText(result);
        return false;
    }

    // The tamper check must know the new filters as the service's own.
    std::vector<GUID> keys;
    FingerprintMap present;
    std::wstring enumError;
    std::sort(engine.added_keys.begin(), engine.added_keys.end(), GuidTextLess);
    if (EnumOwnFiltersOf(engine, engine.added_keys, keys, enumError, present)) {
        for (const GUID& guid : engine.added_keys) {
            std::string fingerprint;
            if (present.Lookup(guid, fingerprint)) engine.fingerprints.Set(guid, fingerprint);
        }
    }
    engine.added_keys.clear();
    engine.IntegrityBlocksActive.store(true);
    std::lock_guard<std::mutex> stats(engine.StatsLock);
    for (const auto& [id, info] : added) engine.filters[id] = info;
    return true;
}

}  // namespace

std::atomic<uint32_t> ChangedFilesBlocked{0};

void BlockChangedFiles(const std::wstring& folder) {
    if (ServiceStopping.load()) return;

    std::vector<std::wstring> changed;
    {
        std::lock_guard<std::mutex> lock(WatchLock());
        for (const WatchedFile& file : WatchedFiles()) {
            if (file.folder != folder) continue;
            const int64_t usn = GetFileUsn(ExpandEnv(file.path));
            if (usn == file.usn) continue;  // also both unknown
            if (std::find(changed.begin(), changed.end(), file.path) == changed.end()) changed.push_back(file.path);
        }
    }
    if (changed.empty()) return;

    std::wstring error;
    {
        WfpEngine& engine = TheWfpEngine();
        std::lock_guard<std::recursive_mutex> lock(engine.EngineLock);
        if (!AddIntegrityBlocks(engine, changed, error)) {
            ServiceLog(L"Blocking a changed file failed: %s", error.c_str());
            return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(WatchLock());
        for (WatchedFile& file : WatchedFiles())
            if (std::find(changed.begin(), changed.end(), file.path) != changed.end())
                file.usn = GetFileUsn(ExpandEnv(file.path));
    }
    ChangedFilesBlocked.fetch_add(static_cast<uint32_t>(changed.size()));
    for (const std::wstring& path : changed)
        ServiceLog(L"File changed: %s - blocked until it is verified again", path.c_str());
}

void QueueFollowPath(const std::wstring& path) {
    FollowState& follow = Follow();
    {
        std::lock_guard<std::mutex> lock(follow.lock);
        if (follow.queue.size() < kFollowQueueLimit) follow.queue.push_back(path);
    }
    follow.wake.notify_one();
}

void SetFollowStop(bool stop) {
    FollowState& follow = Follow();
    {
        std::lock_guard<std::mutex> lock(follow.lock);
        follow.stop = stop;
    }
    follow.wake.notify_all();
}

void FollowThread() {
    FollowState& follow = Follow();
    while (true) {
        std::wstring path;
        {
            std::unique_lock<std::mutex> lock(follow.lock);
            follow.wake.wait(lock, [&] { return follow.stop || !follow.queue.empty(); });
            if (follow.stop) return;
            path = std::move(follow.queue.front());
            follow.queue.pop_front();
            const uint64_t now = GetTickCount64();
            const std::wstring key = LowerPath(path);
            auto it = follow.seen.find(key);
            if (it != follow.seen.end() && now - it->second < kFollowIntervalMs) continue;
            if (follow.seen.size() > kFollowSeenLimit) follow.seen.clear();
            follow.seen[key] = now;
        }
        FollowUpdate(path);
    }
}

void FollowUpdate(const std::wstring& path) {
    std::lock_guard<std::recursive_mutex> configLock(ConfigLock());
    Config& config = ActiveConfig();
    if (!config.enabled || IsSystemSpec(path)) return;

    for (const AppEntry& entry : config.apps)
        if (!HasWildcard(entry.path) && EqualsNoCase(ExpandEnv(entry.path), path)) return;
    for (const AppEntry& entry : config.apps) {
        if (HasWildcard(entry.path) && MatchesWildcard(entry.path, path)) {
            ServiceLog(L"%s matches %s - re-applying", path.c_str(), entry.path.c_str());
            Reapply(L"wildcard");
            return;
        }
    }

    size_t candidate = config.apps.size();
    for (size_t i = 0; i < config.apps.size(); ++i) {
        const AppEntry& entry = config.apps[i];
        if (entry.trust_updates && !entry.signer.empty() && !HasWildcard(entry.path) &&
            SameAppAfterUpdate(ExpandEnv(entry.path), path)) {
            candidate = i;
            break;
        }
    }
    if (candidate == config.apps.size()) return;
    const AppEntry entry = config.apps[candidate];

    const FileIdentity identity = GetFileIdentity(path);
    if (!identity.is_signed || identity.signer != entry.signer) {
        ServiceLog(L"Not following update %s: publisher \"%s\" does not match \"%s\"", path.c_str(),
                   identity.signer.c_str(), entry.signer.c_str());
        return;
    }
    if (!entry.product.empty()) {
        const std::wstring product = GetVersionStrings(path);
        if (!EqualsNoCase(product, entry.product)) {
            ServiceLog(L"Not following update %s: product \"%s\" does not match \"%s\"", path.c_str(),
                       product.c_str(), entry.product.c_str());
            return;
        }
    }

    const Config kept = config;
    const std::wstring oldPath = entry.path;
    if (!IsExistingFile(ExpandEnv(oldPath))) {
        config.apps[candidate].path = path;
    } else {
        AppEntry copy = entry;
        copy.path = path;
        copy.added = NowFileTime();
        config.apps.push_back(std::move(copy));
    }

    std::wstring error;
    if (!ApplyConfig(config, error)) {
        ServiceLog(L"Following update %s failed: %s", path.c_str(), error.c_str());
        ActiveConfig() = kept;
        Reapply(L"revert");
        return;
    }
    ServiceLog(L"Update detected: %s -> %s (publisher \"%s\")", oldPath.c_str(), path.c_str(), entry.signer.c_str());
    if (Hooks().SaveActiveConfig) Hooks().SaveActiveConfig();
    if (Hooks().PublishEvent) {
        Json event = Json::MakeObject();
        event["type"] = Json("app_updated");
        event["old_path"] = Json(oldPath);
        event["new_path"] = Json(path);
        event["signer"] = Json(entry.signer);
        Hooks().PublishEvent(event.Dump());
    }
    if (Hooks().NotifyUi) Hooks().NotifyUi("config_changed");
}

bool PruneOldVersions() {
    std::lock_guard<std::recursive_mutex> configLock(ConfigLock());
    std::vector<AppEntry>& apps = ActiveConfig().apps;
    bool removed = false;
    size_t i = 0;
    while (i < apps.size()) {
        const AppEntry& old = apps[i];
        const bool candidate = old.trust_updates && !old.signer.empty() && !HasWildcard(old.path) &&
                               !IsServiceSpec(old.path) && !IsExistingFile(ExpandEnv(old.path));
        bool replaced = false;
        if (candidate) {
            const std::wstring oldExpanded = ExpandEnv(old.path);
            for (size_t j = 0; j < apps.size() && !replaced; ++j) {
                if (j == i) continue;
                const AppEntry& other = apps[j];
                const std::wstring otherExpanded = ExpandEnv(other.path);
                replaced = other.action == old.action && other.signer == old.signer && IsExistingFile(otherExpanded) &&
                           SameAppAfterUpdate(oldExpanded, otherExpanded);
            }
        }
        if (!replaced) {
            ++i;
            continue;
        }
        ServiceLog(L"Removing rule of old version (file gone): %s", old.path.c_str());
        apps.erase(apps.begin() + static_cast<std::ptrdiff_t>(i));
        removed = true;
    }
    return removed;
}
