#include "service/engine/policy.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/win.h"
#include "shared/appspec.h"
#include "shared/netparse.h"
#include "shared/paths.h"
#include "shared/service_queries.h"
#include "shared/text.h"
#include "service/engine/appids.h"
#include "service/engine/fileid.h"
#include "service/engine/flat_set.h"
#include "service/engine/hooks.h"
#include "service/engine/side_by_side.h"
#include "service/engine/watch.h"

namespace {

constexpr ULONG kAdapterBufferBytes = 32768;
constexpr int kAdapterQueryTries = 3;

int64_t NowFileTime() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

// A temporary permission that has run out counts as if the entry were gone.
bool PermissionOver(const AppEntry& entry, int64_t now, int64_t bootTime) {
    if (entry.expires != 0 && entry.expires <= now) return true;
    return entry.until_reboot && (entry.added == 0 || entry.added < bootTime);
}

const wchar_t kQuote[] = L"\"";

// IsSystemSpec without making a text of "System" for every other path.
bool IsSystem(const std::wstring& path) { return path.size() == 6 && IsSystemSpec(path); }

// The most wildcard paths one resolution expands, and the most files it takes
// from them. A real configuration has a handful of wildcard entries matching
// a few files each; these keep the folder walks and file checks of any
// accepted configuration to seconds.
constexpr size_t kMaxWildcardPaths = 1024;
constexpr size_t kMaxWildcardFiles = 4096;

// What the first of several entries naming the same text found: the others
// take it over instead of looking again, and write no key items (theirs
// would only repeat the first's).
struct Evaluation {
    // Paths: the text once its environment variables are expanded, and the
    // identity of each file it names, in order, with the update sequence
    // number read.
    bool expanded = false;
    std::wstring path;
    std::vector<FileIdentity> identities;
    std::vector<int64_t> usns;
    // Packages: the SID's text.
    std::wstring sid;
    // Services: whether the service exists, what it is, and its image's
    // identity.
    bool found = false;
    ServiceInfo info;
};

// A plain path's file, looked at before the entries are resolved in turn.
struct LookedAt {
    FileIdentity identity;
    int64_t usn = kUsnNotRead;
    // What the apply's refresh of app ids gave the file, for its targets.
    const std::vector<UINT8>* appId = nullptr;
};

// From this many plain paths on, their files are looked at side by side,
// at least this many for each thread.
constexpr size_t kSideBySideFrom = 256;
constexpr size_t kLookedAtPerThread = 128;

// A path that names one file as it stands: no variable, no wildcard, no
// service or package.
bool IsPlainFilePath(const std::wstring& path) {
    return path.find(L'%') == std::wstring::npos && !HasWildcard(path) && !IsPackageSpec(path) &&
           !IsServiceSpec(path);
}

// What one resolution has done so far: the wildcard and expansion work is
// counted.
struct Resolving {
    Resolving(ResolutionKey& k, std::vector<std::wstring>& w) : key(k), warnings(w) {}

    ResolutionKey& key;
    std::vector<std::wstring>& warnings;
    std::wstring item{};  // the item being written, kept for the next one
    std::unordered_map<std::wstring, std::vector<std::wstring>> expansions{};  // by entry path
    size_t wildcardFiles = 0;
    bool wildcardLimitReported = false;
    size_t expandedCharacters = 0;
    std::unordered_map<std::wstring, size_t> variableLengths{};  // for ExpandedLength
    // One record for every file evaluated, so its texts are allocated once.
    FileIdentity identity{};
    // The entry paths already in ChangedApps; views of the entries' own paths,
    // which resolution never changes.
    std::unordered_set<std::wstring_view> changedApps{};
    // Where they are listed: ChangedApps, or the caller's own list.
    std::vector<std::wstring>* changedList = nullptr;
    // Beside each target, the update sequence number its evaluation read.
    std::vector<int64_t>* usns = nullptr;
    int64_t usn = kUsnNotRead;  // of the file evaluated last
    // This resolution's mark on the identities it uses (BeginResolutionPass).
    uint64_t pass = 0;
    // Only the key is wanted: the targets are not kept.
    bool keyOnly = false;
    // For the entry being resolved: its file's identity, looked at already
    // beside the others' (a plain path's only).
    LookedAt* lookedAt = nullptr;
    // For the entry being resolved: the evaluation of an earlier entry with
    // the same text to take over, or the record to fill for later ones.
    const Evaluation* reuse = nullptr;
    Evaluation* record = nullptr;

    void Add(std::vector<FilterTarget>& targets, FilterTarget target, int64_t targetUsn) {
        if (keyOnly) return;
        // A file looked at already names the entry's own path, whose app id
        // the look refreshed.
        if (lookedAt) target.app_id.bytes = lookedAt->appId;
        targets.push_back(std::move(target));
        usns->push_back(targetUsn);
    }

    // A key item of this entry's own evaluation; one taken over is in the
    // key already.
    void Key(const std::wstring& text) {
        if (!reuse) key += text;
    }
};

void AddChangedApp(const std::wstring& path, Resolving& r) {
    if (r.changedApps.insert(path).second) r.changedList->push_back(path);
}

void ResolvePackage(AppEntry& entry, std::vector<FilterTarget>& targets, Resolving& r) {
    std::vector<std::wstring>& warnings = r.warnings;
    const std::wstring name = PackageNameOf(entry.path);
    const std::wstring sid = r.reuse ? r.reuse->sid : PackageSidOf(name);
    if (r.record) r.record->sid = sid;
    r.Key(L"pkg:" + name + L"|" + sid + L";");
    if (sid.empty()) {
        warnings.push_back(L"App package not recognised (rule inactive): " + name);
        return;
    }
    FilterTarget target;
    target.path = entry.path;
    target.allow = entry.action;
    target.inbound = entry.inbound;
    target.label = L"app package " + name;
    target.package_sid = sid;
    r.Add(targets, std::move(target), kUsnNotRead);
}

void ResolveService(AppEntry& entry, std::vector<FilterTarget>& targets, bool& changed, Resolving& r) {
    std::vector<std::wstring>& warnings = r.warnings;
    const std::wstring name = ServiceNameOf(entry.path);
    ServiceInfo queried;
    const bool found = r.reuse ? r.reuse->found : QueryServiceInfo(name, queried);
    const ServiceInfo& info = r.reuse ? r.reuse->info : queried;
    if (r.record) {
        r.record->found = found;
        r.record->info = info;
    }
    if (!found) {
        r.Key(L"svc-missing:" + name + L";");
        warnings.push_back(L"Service not found (rule inactive): " + name);
        return;
    }
    if (info.sid.empty() || info.sidType == 0 || info.programPath.empty()) {
        r.Key(L"svc-nosid:" + name + L";");
        warnings.push_back(L"Service " + std::wstring(kQuote) + info.displayName + kQuote +
                           L" has no service SID, so it cannot be filtered on its own (rule inactive)");
        return;
    }
    if (r.reuse && !r.reuse->identities.empty()) {
        r.identity = r.reuse->identities.front();
        r.usn = r.reuse->usns.front();
    } else {
        GetFileIdentity(info.programPath, r.identity, &r.usn, r.pass);
    }
    const FileIdentity& identity = r.identity;
    if (r.record) {
        r.record->identities.assign(1, identity);
        r.record->usns.assign(1, r.usn);
    }
    r.Key(L"svc:" + name + L"|" + info.programPath + L"|" + identity.signer + L";");
    if (entry.signer.empty() && identity.is_signed) {
        entry.signer = identity.signer;
        changed = true;
    }
    const bool keptBlocked = entry.action && !entry.signer.empty() && identity.exists &&
                             (!identity.is_signed || identity.signer != entry.signer);
    if (keptBlocked) {
        warnings.push_back(L"Kept blocked: service " + info.displayName + L" - " + info.programPath +
                           L" is no longer signed by " + kQuote + entry.signer + kQuote);
        AddChangedApp(entry.path, r);
    }
    FilterTarget target;
    target.path = info.programPath;
    target.allow = entry.action && !keptBlocked;
    target.inbound = entry.inbound && !keptBlocked;
    target.integrity = keptBlocked;
    target.service_sid = info.sid;
    target.label = L"service " + info.displayName;
    target.pinned = !entry.signer.empty();
    r.Add(targets, std::move(target), r.usn);
}

FilterTarget FileTarget(std::wstring file, bool allow, bool inbound, bool integrity, bool pinned) {
    FilterTarget target;
    target.path = std::move(file);
    target.allow = allow;
    target.inbound = inbound;
    target.integrity = integrity;
    target.pinned = pinned;
    return target;
}

// The files of a wildcard entry within the resolution's limits; null (with
// the warning given once) when they are reached.
const std::vector<std::wstring>* WildcardFiles(const AppEntry& entry, Resolving& r) {
    if (r.wildcardLimitReported) return nullptr;
    auto it = r.expansions.find(entry.path);
    if (it == r.expansions.end() && r.expansions.size() < kMaxWildcardPaths)
        it = r.expansions.emplace(entry.path, ExpandWildcardPath(entry.path)).first;
    if (it == r.expansions.end() || r.wildcardFiles + it->second.size() > kMaxWildcardFiles) {
        r.warnings.push_back(Format(L"Wildcard limit reached (%zu paths or %zu matching files in one apply): ",
                                    kMaxWildcardPaths, kMaxWildcardFiles) +
                             entry.path + L" and the wildcard entries after it are inactive");
        r.wildcardLimitReported = true;
        return nullptr;
    }
    r.wildcardFiles += it->second.size();
    return &it->second;
}

// The entry's path with its environment variables expanded, within what is
// left of the resolution's bound; false when it is too long or the bound is
// spent (an expansion that would pass it spends the rest, and is not made).
bool ExpandWithinBound(const std::wstring& path, std::wstring& expanded, Resolving& r) {
    if (path.find(L'%') == std::wstring::npos) {
        expanded = path;
        return true;
    }
    if (r.expandedCharacters >= kMaxExpandedCharacters) return false;
    const size_t length = ExpandedLength(path, r.variableLengths);
    if (length > kMaxExpandedCharacters - r.expandedCharacters) {
        r.expandedCharacters = kMaxExpandedCharacters;
        return false;
    }
    r.expandedCharacters += length;
    return ExpandEnvChecked(path, expanded);
}

void ResolvePath(AppEntry& entry, std::vector<FilterTarget>& targets, bool& changed, Resolving& r) {
    std::vector<std::wstring>& warnings = r.warnings;
    std::wstring expanded;
    const bool expandedOk = r.reuse ? r.reuse->expanded : ExpandWithinBound(entry.path, expanded, r);
    if (r.reuse) expanded = r.reuse->path;
    if (r.record) {
        r.record->expanded = expandedOk;
        r.record->path = expanded;
    }
    if (!expandedOk) {
        r.Key(L"none:" + entry.path + L";");
        warnings.push_back(L"Application path skipped (too long once its environment variables are expanded): " +
                           entry.path);
        return;
    }
    const std::wstring* files = &expanded;
    size_t fileCount = 1;
    // A file looked at already is a plain path's, which names no wildcard.
    const bool wildcard = !r.lookedAt && HasWildcard(expanded);
    if (wildcard) {
        const std::vector<std::wstring>* matched = WildcardFiles(entry, r);
        files = matched ? matched->data() : nullptr;
        fileCount = matched ? matched->size() : 0;
    }
    if (fileCount == 0) {
        // Written even when taken over: a wildcard entry cut off by the
        // limit finds nothing where an earlier one with its text found files.
        r.key += L"none:" + entry.path + L";";
        return;
    }
    // The identities an earlier entry of the same text read, when it read
    // all of these files.
    const bool takeOver = r.reuse && r.reuse->identities.size() == fileCount;
    const Evaluation* reuse = r.reuse;
    if (!takeOver) r.reuse = nullptr;  // its items are written then
    if (r.record) {
        r.record->identities.clear();
        r.record->usns.clear();
    }
    // Decided once per entry, so every file a wildcard matches the first
    // time gets its hash recorded.
    const bool hashPinned = entry.action && entry.signer.empty() && !entry.sha256.empty();
    const bool recordHashes = entry.action && entry.signer.empty() && entry.sha256.empty();
    bool entryChanged = false;

    // The target's own copy of a file's path: the expanded path itself for
    // the one file of a plain path (the last use of it), a copy of a
    // wildcard's match, which later entries of the same pattern share.
    auto path = [&](const std::wstring& file) { return wildcard ? std::wstring(file) : std::move(expanded); };
    for (size_t f = 0; f < fileCount; ++f) {
        const std::wstring& file = files[f];
        if (takeOver) {
            r.identity = reuse->identities[f];
            r.usn = reuse->usns[f];
        } else if (r.lookedAt && !wildcard) {
            r.identity = std::move(r.lookedAt->identity);
            r.usn = r.lookedAt->usn;
        } else {
            GetFileIdentity(file, r.identity, &r.usn, r.pass);
        }
        const FileIdentity& identity = r.identity;
        if (r.record) {
            r.record->identities.push_back(identity);
            r.record->usns.push_back(r.usn);
        }
        if (!takeOver) {
            std::wstring& item = r.item;
            item.assign(file);
            item += identity.exists ? L"|1|" : L"|0|";
            item += identity.signer;
            item += L'|';
            r.key += item;
            if (identity.hashed) r.key.AddDigest(identity.digest);
            r.key += L';';
        }

        if (entry.signer.empty() && identity.is_signed && !hashPinned) {
            entry.signer = identity.signer;
            changed = true;
        }

        if (entry.action && entry.signer.empty() && identity.exists && !IsSystem(file)) {
            if (!identity.hashed) continue;  // unreadable: neither allowed nor kept blocked
            const bool known = std::any_of(entry.sha256.begin(), entry.sha256.end(), [&](const std::wstring& text) {
                return IsSha256Text(text, identity.digest);
            });
            if (known) {
                r.Add(targets, FileTarget(path(file), true, entry.inbound, false, true), r.usn);
            } else if (recordHashes) {
                entry.sha256.push_back(Sha256Text(identity.digest));
                changed = true;
                r.Add(targets, FileTarget(path(file), true, entry.inbound, false, true), r.usn);
            } else {
                warnings.push_back(L"Kept blocked: " + file + L" has changed since it was allowed (unsigned program)");
                r.Add(targets, FileTarget(path(file), false, false, true, false), r.usn);
                entryChanged = true;
            }
            continue;
        }

        if (entry.product.empty() && identity.is_signed && !entry.signer.empty() &&
            entry.signer == identity.signer) {
            std::wstring product = GetVersionStrings(file);
            if (!product.empty()) {
                entry.product = product;
                changed = true;
            }
        }

        if (entry.action && !entry.signer.empty() && identity.exists &&
            (!identity.is_signed || identity.signer != entry.signer)) {
            std::wstring warning = L"Kept blocked: " + file + L" is no longer signed by " + kQuote + entry.signer +
                                   kQuote;
            warning += identity.is_signed ? L" (signed by " + std::wstring(kQuote) + identity.signer + kQuote + L")"
                                          : std::wstring(L" (unsigned)");
            warnings.push_back(warning);
            r.Add(targets, FileTarget(path(file), false, false, true, false), r.usn);
            entryChanged = true;
            continue;
        }

        r.Add(targets, FileTarget(path(file), entry.action, entry.inbound, false, !entry.signer.empty()), r.usn);
    }
    if (entryChanged) AddChangedApp(entry.path, r);
}

// A text's hash for the sets below, which hash thousands of texts that are
// mostly empty (no signer, no service, no label) at every resolution.
size_t TextHash(const std::wstring& text) { return text.empty() ? 0 : std::hash<std::wstring>{}(text); }

// Entries compared by content: the hash and equality look at the entry an
// index names (its path's hash is worked out once, beside the entries).
struct EntryHash {
    const std::vector<AppEntry>* apps;
    const std::vector<size_t>* pathHashes;
    size_t operator()(size_t i) const {
        const AppEntry& e = (*apps)[i];
        const auto text = TextHash;
        size_t h = (*pathHashes)[i];
        h = h * 31 + text(e.signer);
        h = h * 31 + text(e.product);
        h = h * 31 + std::hash<int64_t>{}(e.added);
        h = h * 31 + std::hash<int64_t>{}(e.expires);
        // Digests differ in their first digits already.
        for (const std::wstring& digest : e.sha256)
            h = h * 31 + std::hash<std::wstring_view>{}(std::wstring_view(digest).substr(0, 8));
        return h * 16 + (e.action ? 8 : 0) + (e.inbound ? 4 : 0) + (e.until_reboot ? 2 : 0) + (e.trust_updates ? 1 : 0);
    }
};
struct EntryEqual {
    const std::vector<AppEntry>* apps;
    bool operator()(size_t a, size_t b) const { return (*apps)[a] == (*apps)[b]; }
};
// Entries compared by their path's text alone.
struct PathHash {
    const std::vector<size_t>* pathHashes;
    size_t operator()(size_t i) const { return (*pathHashes)[i]; }
};
struct PathEqual {
    const std::vector<AppEntry>* apps;
    bool operator()(size_t a, size_t b) const { return (*apps)[a].path == (*apps)[b].path; }
};

// Targets compared by content while the list is being compacted: the hash
// and equality look at the target an index names (its path's hash kept
// beside the targets, most of them their entry's own).
struct TargetHash {
    const std::vector<FilterTarget>* targets;
    const std::vector<size_t>* pathHashes;
    size_t operator()(size_t i) const {
        const FilterTarget& t = (*targets)[i];
        size_t h = (*pathHashes)[i];
        for (const std::wstring* text : {&t.service_sid, &t.label, &t.package_sid}) h = h * 31 + TextHash(*text);
        return h * 16 + (t.allow ? 8 : 0) + (t.inbound ? 4 : 0) + (t.integrity ? 2 : 0) + (t.pinned ? 1 : 0);
    }
};
struct TargetEqual {
    const std::vector<FilterTarget>* targets;
    bool operator()(size_t a, size_t b) const { return (*targets)[a] == (*targets)[b]; }
};
// The address of one DNS server entry as text; empty for other families.
std::wstring SocketAddressText(const SOCKET_ADDRESS& address) {
    if (!address.lpSockaddr) return {};
    WCHAR buffer[64] = {};
    if (address.lpSockaddr->sa_family == AF_INET &&
        address.iSockaddrLength >= static_cast<INT>(sizeof(SOCKADDR_IN))) {
        const auto* in = reinterpret_cast<const SOCKADDR_IN*>(address.lpSockaddr);
        if (!InetNtopW(AF_INET, &in->sin_addr, buffer, 64)) return {};
    } else if (address.lpSockaddr->sa_family == AF_INET6 &&
               address.iSockaddrLength >= static_cast<INT>(sizeof(SOCKADDR_IN6))) {
        const auto* in6 = reinterpret_cast<const SOCKADDR_IN6*>(address.lpSockaddr);
        if (!InetNtopW(AF_INET6, &in6->sin6_addr, buffer, 64)) return {};
    } else {
        return {};
    }
    std::wstring text = buffer;
    size_t percent = text.find(L'%');
    if (percent != std::wstring::npos) text.resize(percent);
    return text;
}

// A rule from a blocklist whose list holds no address at all ("$dns" is no
// address here) would be a block without an address condition: every
// connection of every program.
bool NamesNoAddress(const Rule& rule) {
    if (Trim(rule.remote).empty()) return false;  // "any" on purpose, like the service's own download rule
    std::vector<AddressEntry> addresses;
    return ParseAddressList(rule.remote, addresses) && addresses.empty();
}

}  // namespace

bool ExpansionWithinBound(const Config& config, std::wstring& error) {
    std::unordered_map<std::wstring, size_t> lengths;
    size_t total = 0;
    auto add = [&](const std::wstring& text) {
        if (text.find(L'%') != std::wstring::npos) total += ExpandedLength(text, lengths);
        return total <= kMaxExpandedCharacters;
    };
    bool within = true;
    for (size_t i = 0; within && i < config.apps.size(); ++i) within = add(config.apps[i].path);
    for (size_t i = 0; within && i < config.rules.size(); ++i) within = add(config.rules[i].app);
    for (size_t i = 0; within && i < config.log_allowed_apps.size(); ++i) within = add(config.log_allowed_apps[i]);
    if (!within)
        error = Format(L"The configuration's paths are too long once their environment variables are expanded "
                       L"(more than %zu characters in all), so nothing was changed",
                       kMaxExpandedCharacters);
    return within;
}

std::vector<std::wstring>& ChangedApps() {
    static std::vector<std::wstring>* apps = new std::vector<std::wstring>;
    return *apps;
}

std::wstring PackageSidOf(const std::wstring& packageName) {
    PSID sid = nullptr;
    if (FAILED(DeriveAppContainerSidFromAppContainerName(packageName.c_str(), &sid)) || !sid) return {};
    std::wstring result;
    LPWSTR text = nullptr;
    if (ConvertSidToStringSidW(sid, &text) && text) result = text;
    if (text) LocalFree(text);
    FreeSid(sid);
    return result;
}

namespace {

void Resolve(std::vector<FilterTarget>& targets, std::vector<int64_t>& usns, Config& config, bool& changed,
             std::vector<std::wstring>& warnings, ResolutionKey& key, bool keyOnly,
             std::vector<std::wstring>& changedApps) {
    targets.clear();
    usns.clear();
    key.clear();
    changedApps.clear();
    const int64_t now = NowFileTime();
    const int64_t bootTime = now - static_cast<int64_t>(GetTickCount64()) * 10000;

    Resolving r{key, warnings};
    r.usns = &usns;
    r.keyOnly = keyOnly;
    r.changedList = &changedApps;
    r.pass = BeginResolutionPass();
    // An entry equal to an earlier one resolves the same way: it takes over
    // what that one recorded instead of checking every file again. Equal as
    // they stand before any of them records something. An entry that only
    // names the same text as an earlier one takes over what that one found
    // (the files' identities, the service, the package) and judges it by
    // its own fields.
    constexpr size_t kFirst = SIZE_MAX;
    const size_t count = config.apps.size();
    std::vector<size_t> firstOf(count, kFirst), samePathAs(count, kFirst);
    // For an entry whose text later entries share: its evaluation's place.
    std::vector<uint32_t> evaluationOf(count, UINT32_MAX);
    std::vector<Evaluation> evaluations;
    std::vector<size_t> pathHashes(count);
    {
        for (size_t i = 0; i < count; ++i) pathHashes[i] = std::hash<std::wstring>{}(config.apps[i].path);
        FlatSet<size_t, EntryHash, EntryEqual> entries(count, EntryHash{&config.apps, &pathHashes},
                                                       EntryEqual{&config.apps});
        FlatSet<size_t, PathHash, PathEqual> paths(count, PathHash{&pathHashes}, PathEqual{&config.apps});
        for (size_t i = 0; i < count; ++i) {
            if (PermissionOver(config.apps[i], now, bootTime)) continue;
            if (const size_t* first = entries.Insert(i)) {
                firstOf[i] = *first;
            } else if (const size_t* first = paths.Insert(i)) {
                samePathAs[i] = *first;
                if (evaluationOf[*first] == UINT32_MAX) {
                    evaluationOf[*first] = static_cast<uint32_t>(evaluations.size());
                    evaluations.emplace_back();
                }
            }
        }
    }
    // The files of plain paths evaluated afresh, looked at side by side: a
    // large configuration costs its user's wait for one file after another
    // no longer. Each is then judged in turn, as before.
    std::vector<uint32_t> lookedAtOf;
    std::vector<LookedAt> lookedAt;
    {
        std::vector<size_t> plain;
        for (size_t i = 0; i < count; ++i)
            if (firstOf[i] == kFirst && samePathAs[i] == kFirst && IsPlainFilePath(config.apps[i].path) &&
                !PermissionOver(config.apps[i], now, bootTime))
                plain.push_back(i);
        if (plain.size() >= kSideBySideFrom) {
            lookedAtOf.assign(count, UINT32_MAX);
            lookedAt.resize(plain.size());
            for (size_t k = 0; k < plain.size(); ++k) lookedAtOf[plain[k]] = static_cast<uint32_t>(k);
            // An apply's resolution also refreshes the files' app ids here,
            // from what the same open of each file found.
            const bool refreshAppIds = !keyOnly && AppIdsRefreshing();
            ForEachSideBySide(plain.size(), kLookedAtPerThread, [&](size_t k) {
                const std::wstring& path = config.apps[plain[k]].path;
                if (!refreshAppIds || IsSystem(path)) {
                    GetFileIdentity(path, lookedAt[k].identity, &lookedAt[k].usn, r.pass);
                    return;
                }
                thread_local FileWhere where;
                GetFileIdentity(path, lookedAt[k].identity, &lookedAt[k].usn, r.pass, &where, &lookedAt[k].appId);
            });
        }
    }
    if (!keyOnly) {
        targets.reserve(count);
        usns.reserve(count);
    }
    const size_t firstTarget = targets.size();
    // Beside each target, its path's hash: the entry's when the target names
    // the entry's own path, as a plain path's does.
    std::vector<size_t> targetPathHashes(firstTarget);
    if (!keyOnly) targetPathHashes.reserve(firstTarget + count);
    for (size_t i = 0; i < count; ++i) {
        AppEntry& entry = config.apps[i];
        if (PermissionOver(entry, now, bootTime)) continue;
        if (firstOf[i] != kFirst) {
            entry = config.apps[firstOf[i]];
            continue;
        }
        r.reuse = samePathAs[i] == kFirst ? nullptr : &evaluations[evaluationOf[samePathAs[i]]];
        r.record = evaluationOf[i] == UINT32_MAX ? nullptr : &evaluations[evaluationOf[i]];
        r.lookedAt = lookedAtOf.empty() || lookedAtOf[i] == UINT32_MAX ? nullptr : &lookedAt[lookedAtOf[i]];
        if (IsPackageSpec(entry.path))
            ResolvePackage(entry, targets, r);
        else if (IsServiceSpec(entry.path))
            ResolveService(entry, targets, changed, r);
        else
            ResolvePath(entry, targets, changed, r);
        for (size_t t = targetPathHashes.size(); t < targets.size(); ++t)
            targetPathHashes.push_back(targets[t].path == entry.path ? pathHashes[i]
                                                                     : std::hash<std::wstring>{}(targets[t].path));
    }
    r.reuse = nullptr;
    r.record = nullptr;
    r.lookedAt = nullptr;
    // Entries that name the same file the same way give one set of filters.
    // Each kept target stays where it is compared from (kept <= i), so the
    // set's indexes keep naming what they were inserted for.
    FlatSet<size_t, TargetHash, TargetEqual> seen(targets.size(), TargetHash{&targets, &targetPathHashes},
                                                  TargetEqual{&targets});
    size_t kept = firstTarget;
    for (size_t i = firstTarget; i < targets.size(); ++i) {
        if (kept != i) {
            targets[kept] = std::move(targets[i]);
            usns[kept] = usns[i];
            targetPathHashes[kept] = targetPathHashes[i];
        }
        if (!seen.Insert(kept)) ++kept;
    }
    targets.resize(kept);
    usns.resize(kept);
}

}  // namespace

void ResolveRules(std::vector<FilterTarget>& targets, Config& config, bool& changed,
                  std::vector<std::wstring>& warnings, std::wstring& key) {
    key.clear();
    ResolutionKey written(&key);
    ResolveRules(targets, config, changed, warnings, written);
}

void ResolveRules(std::vector<FilterTarget>& targets, Config& config, bool& changed,
                  std::vector<std::wstring>& warnings, ResolutionKey& key) {
    std::vector<int64_t> usns;
    ResolveRules(targets, usns, config, changed, warnings, key);
}

void ResolveKey(Config& config, bool& changed, std::vector<std::wstring>& warnings, ResolutionKey& key) {
    std::vector<FilterTarget> targets;
    std::vector<int64_t> usns;
    Resolve(targets, usns, config, changed, warnings, key, true, ChangedApps());
}

void ResolveKey(Config& config, bool& changed, std::vector<std::wstring>& warnings, ResolutionKey& key,
                std::vector<std::wstring>& changedApps) {
    std::vector<FilterTarget> targets;
    std::vector<int64_t> usns;
    Resolve(targets, usns, config, changed, warnings, key, true, changedApps);
}

void ResolveRules(std::vector<FilterTarget>& targets, std::vector<int64_t>& usns, Config& config, bool& changed,
                  std::vector<std::wstring>& warnings, ResolutionKey& key) {
    Resolve(targets, usns, config, changed, warnings, key, false, ChangedApps());
}

std::wstring DnsServers() {
    // 8-byte aligned, as the structures need; kept for the next call, which
    // comes with every apply and every pass of the main loop.
    thread_local std::vector<ULONGLONG> buffer;
    ULONG size = kAdapterBufferBytes;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < kAdapterQueryTries && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.assign(size / sizeof(ULONGLONG) + 1, 0);
        result = GetAdaptersAddresses(AF_UNSPEC,
                                      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_FRIENDLY_NAME,
                                      nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()), &size);
    }
    if (result != ERROR_SUCCESS) return {};

    std::vector<std::wstring> taken;
    for (auto* adapter = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()); adapter; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp) continue;
        for (auto* dns = adapter->FirstDnsServerAddress; dns; dns = dns->Next) {
            std::wstring text = SocketAddressText(dns->Address);
            if (text.empty() || text.rfind(L"fec0:", 0) == 0) continue;
            bool seen = std::any_of(taken.begin(), taken.end(),
                                    [&](const std::wstring& t) { return EqualsNoCase(t, text); });
            if (!seen) taken.push_back(text);
        }
    }
    std::wstring joined;
    for (const std::wstring& t : taken) joined += (joined.empty() ? L"" : L", ") + t;
    return joined;
}

Config BuildEffectiveConfig(const Config& config, const std::wstring& dns, std::vector<std::wstring>& warnings,
                            std::wstring& key) {
    ResolutionKey written(&key);
    return BuildEffectiveConfig(config, dns, warnings, written);
}

Config BuildEffectiveConfig(const Config& config, const std::wstring& dns, std::vector<std::wstring>& warnings,
                            ResolutionKey& key) {
    Config effective = BuildFilteredConfig(config, dns, warnings, key);
    effective.apps = config.apps;
    return effective;
}

Config BuildFilteredConfig(const Config& config, const std::wstring& dns, std::vector<std::wstring>& warnings,
                           ResolutionKey& key) {
    // Everything but the application entries, which became the targets.
    Config effective;
    effective.enabled = config.enabled;
    effective.allow_loopback = config.allow_loopback;
    effective.boot_time_filter = config.boot_time_filter;
    effective.notifications = config.notifications;
    effective.notify_system = config.notify_system;
    effective.log_allowed = config.log_allowed;
    effective.log_allowed_apps = config.log_allowed_apps;
    effective.blocklists = config.blocklists;
    effective.blocklists_auto_update = config.blocklists_auto_update;
    effective.custom_blocklist = config.custom_blocklist;
    effective.updates_auto_check = config.updates_auto_check;
    effective.presets_version = config.presets_version;
    effective.rules = config.rules;
    effective.modules = config.modules;
    for (Rule& rule : effective.rules) {
        if (!rule.enabled || !HasDnsToken(rule.remote)) continue;
        rule.remote = ExpandDnsToken(rule.remote, dns);
        if (Trim(rule.remote).empty()) {
            rule.enabled = false;
            warnings.push_back(L"Rule '" + rule.name + L"' is inactive: no DNS server is configured right now");
        }
    }

    const ServiceHooks& hooks = Hooks();
    if (effective.enabled && hooks.BlocklistRules) {
        std::vector<Rule> blocklist;
        hooks.BlocklistRules(config, blocklist);
        for (Rule& rule : blocklist) {
            if (NamesNoAddress(rule)) {
                std::wstring warning = L"Rule '" + rule.name + L"' adds no filters: its list names no network address";
                if (std::find(warnings.begin(), warnings.end(), warning) == warnings.end())
                    warnings.push_back(warning);
                continue;
            }
            effective.rules.push_back(std::move(rule));
        }
    }
    if (hooks.AddUpdateRule) hooks.AddUpdateRule(effective, effective.rules);
    if (hooks.BuildModuleRules) {
        std::vector<Rule> moduleRules = hooks.BuildModuleRules(config, warnings, key);
        if (effective.enabled)
            for (Rule& rule : moduleRules) effective.rules.push_back(std::move(rule));
    }
    return effective;
}
