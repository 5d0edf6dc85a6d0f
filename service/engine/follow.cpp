#include "service/engine/follow.h"

#include <algorithm>
#include <condition_variable>
#include <cwctype>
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
    std::sort(engine.added_keys.begin(), engine.added_keys.end(), GuidTextOrder{});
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

    BeginConfigChange();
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

namespace {

// Entries whose file PruneOldVersions asks about: a plain path (no wildcard,
// no service or package) with a recorded publisher. Only they can be an old
// version, or the entry that holds the new one.
bool MayBeVersion(const AppEntry& entry) {
    return !entry.signer.empty() && !HasWildcard(entry.path) && !IsServiceSpec(entry.path) &&
           !IsPackageSpec(entry.path);
}

// Whether a file exists, each looked up once; with what the caller found
// outside the lock, a file it did not look up is taken for neither missing
// nor present (a configuration changed since: the next pass decides), so no
// disk is asked under the lock.
class Existence {
public:
    explicit Existence(const ProgramFiles* known) : known_(known) {}
    bool Missing(const std::wstring& expanded) { return Known(expanded) == 0; }
    bool Present(const std::wstring& expanded) { return Known(expanded) == 1; }

private:
    // 1 present, 0 missing, -1 not known.
    int Known(const std::wstring& expanded) {
        if (known_) {
            auto it = known_->exists.find(expanded);
            return it == known_->exists.end() ? -1 : it->second ? 1 : 0;
        }
        auto [it, added] = asked_.try_emplace(expanded, false);
        if (added) it->second = IsExistingFile(expanded);
        return it->second ? 1 : 0;
    }

    const ProgramFiles* known_;
    std::unordered_map<std::wstring, bool> asked_;
};

// Where two paths may be versions of one program (SameAppAfterUpdate): the
// same number of pieces, the same pieces but one folder, which holds a digit
// in both and has the same name without its version characters. The key of
// a path and one of its folders: the folder's place and name without them,
// the other pieces in lower case. Every match a key suggests is checked with
// SameAppAfterUpdate itself; the few letters whose lower case forms differ
// where their upper case forms agree can only cost a removal, never make one.
std::wstring VersionKey(const std::vector<std::wstring>& pieces, size_t folder, const std::wstring& prefix) {
    std::wstring key = prefix;
    key += std::to_wstring(pieces.size());
    key += L'|';
    key += std::to_wstring(folder);
    key += L'|';
    key += AppPathStem(pieces[folder]);
    for (size_t i = 0; i < pieces.size(); ++i) {
        key += L'\\';
        if (i == folder) continue;
        const size_t at = key.size();
        key += pieces[i];
        if (key.size() > at) CharLowerBuffW(key.data() + at, static_cast<DWORD>(key.size() - at));
    }
    return key;
}

bool HasDigitIn(const std::wstring& text) {
    return std::any_of(text.begin(), text.end(), [](wchar_t c) { return iswdigit(static_cast<wint_t>(c)) != 0; });
}

// The folders of a path that a version number may change: every piece but
// the file's own that holds a digit.
template <typename Fn>
void ForEachVersionFolder(const std::vector<std::wstring>& pieces, Fn&& fn) {
    if (pieces.size() < 3) return;
    for (size_t i = 0; i + 1 < pieces.size(); ++i)
        if (HasDigitIn(pieces[i])) fn(i);
}

}  // namespace

ProgramFiles LookUpProgramFiles(const std::vector<std::wstring>& paths) {
    ProgramFiles files;
    for (const std::wstring& path : paths) {
        auto [it, added] = files.exists.try_emplace(path, false);
        if (added) it->second = IsExistingFile(path);
    }
    return files;
}

std::vector<std::wstring> VersionFilesToLookUp() {
    std::lock_guard<std::recursive_mutex> configLock(ConfigLock());
    return VersionFilesOf(ActiveConfig());
}

std::vector<std::wstring> VersionFilesOf(const Config& config) {
    std::vector<std::wstring> paths;
    if (!config.enabled) return paths;  // nothing is pruned then
    for (const AppEntry& entry : config.apps)
        if (MayBeVersion(entry)) paths.push_back(ExpandEnv(entry.path));
    return paths;
}

bool PruneOldVersions(const ProgramFiles* known) {
    std::lock_guard<std::recursive_mutex> configLock(ConfigLock());
    std::vector<AppEntry>& apps = ActiveConfig().apps;
    Existence exists(known);
    // Candidates: entries of a program that trusts updates whose file is gone.
    std::vector<size_t> candidates;
    std::vector<std::wstring> expanded(apps.size());
    for (size_t i = 0; i < apps.size(); ++i) {
        const AppEntry& entry = apps[i];
        if (!MayBeVersion(entry)) continue;
        expanded[i] = ExpandEnv(entry.path);
        if (entry.trust_updates && exists.Missing(expanded[i])) candidates.push_back(i);
    }
    if (candidates.empty()) return false;

    // The version folders the candidates may have moved from, by key; then,
    // for each, a few other names of that folder among the entries with an
    // existing file, the same action and the same publisher: one that is not
    // the candidate's own name is the new version.
    constexpr size_t kHoldersPerKey = 4;
    std::unordered_map<std::wstring, std::vector<size_t>> holders;
    std::vector<std::vector<std::wstring>> pieces(apps.size());
    // The action and the publisher (its length first: a name may hold any
    // character).
    auto prefixOf = [](const AppEntry& e) {
        return std::wstring(e.action ? L"1|" : L"0|") + std::to_wstring(e.signer.size()) + L':' + e.signer + L'|';
    };
    for (size_t i : candidates) {
        pieces[i] = Split(expanded[i], L"\\/");
        const std::wstring prefix = prefixOf(apps[i]);
        ForEachVersionFolder(pieces[i], [&](size_t f) { holders.try_emplace(VersionKey(pieces[i], f, prefix)); });
    }
    for (size_t j = 0; j < apps.size(); ++j) {
        if (!MayBeVersion(apps[j]) || (apps[j].trust_updates && exists.Missing(expanded[j]))) continue;
        pieces[j] = Split(expanded[j], L"\\/");
        const std::wstring prefix = prefixOf(apps[j]);
        ForEachVersionFolder(pieces[j], [&](size_t f) {
            auto it = holders.find(VersionKey(pieces[j], f, prefix));
            if (it == holders.end() || it->second.size() >= kHoldersPerKey) return;
            for (size_t k : it->second)
                if (EqualsNoCase(pieces[k][f], pieces[j][f])) return;
            // Only an entry with an existing file holds a new version.
            if (exists.Present(expanded[j])) it->second.push_back(j);
        });
    }

    std::vector<bool> remove(apps.size(), false);
    for (size_t i : candidates) {
        const std::wstring prefix = prefixOf(apps[i]);
        ForEachVersionFolder(pieces[i], [&](size_t f) {
            if (remove[i]) return;
            auto it = holders.find(VersionKey(pieces[i], f, prefix));
            for (size_t j : it->second)
                if (apps[j].action == apps[i].action && apps[j].signer == apps[i].signer &&
                    SameAppAfterUpdate(expanded[i], expanded[j]))
                    remove[i] = true;
        });
    }
    if (std::find(remove.begin(), remove.end(), true) == remove.end()) return false;
    BeginConfigChange();
    // The entries that stay close up in place, in their order.
    size_t kept = 0;
    bool removed = false;
    for (size_t i = 0; i < apps.size(); ++i) {
        if (remove[i]) {
            ServiceLog(L"Removing rule of old version (file gone): %s", apps[i].path.c_str());
            removed = true;
            continue;
        }
        if (kept != i) apps[kept] = std::move(apps[i]);
        ++kept;
    }
    apps.erase(apps.begin() + static_cast<std::ptrdiff_t>(kept), apps.end());
    return removed;
}
