/*
 * Finds the file behind an app path and keeps service records for the run. ResolveAppPath sends
 * services through LookupService, which fills the cache on a miss, and expands other paths before
 * testing them. Paths with wildcards are split at backslashes and searched depth first by
 * ResolveWalk under a shared step budget. FillServiceCache can load many records at once and spare
 * the single lookups.
 */
#include "ui/foundation/app_paths.h"

#include <algorithm>

#include "platform/win.h"
#include "shared/appspec.h"
#include "shared/paths.h"
#include "shared/text.h"

ServiceCacheMap& ServiceCache() {
    static ServiceCacheMap cache;
    return cache;
}

const ServiceInfo* LookupService(const std::wstring& spec) {
    if (!IsServiceSpec(spec)) return nullptr;
    std::wstring name = ServiceNameOf(spec);
    if (name.empty()) return nullptr;
    std::wstring key = ToLower(name);
    ServiceCacheMap& cache = ServiceCache();
    auto it = cache.find(key);
    if (it == cache.end()) {
        ServiceCacheEntry entry;
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (manager) {
            SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
            if (service) {
                entry.found = ReadServiceInfo(service, name, entry.info);
                CloseServiceHandle(service);
            }
            CloseServiceHandle(manager);
        }
        // Clears whatever a failed read may have left in the record.
        if (!entry.found) entry.info = ServiceInfo{};
        // Failures are stored too, so a missing service is not asked for again unless
        // FillServiceCache replaces its entry.
        it = cache.emplace(key, std::move(entry)).first;
    }
    // The pointer stays good as the map grows, since rehashing does not move its elements.
    return it->second.found ? &it->second.info : nullptr;
}

void FillServiceCache(const std::vector<ServiceInfo>& services) {
    ServiceCacheMap& cache = ServiceCache();
    // Replaces an earlier entry in place, failed ones included; a pointer already handed out then
    // shows the new record.
    for (const ServiceInfo& s : services) cache[ToLower(s.name)] = ServiceCacheEntry{true, s};
}

namespace {

// Folders count as existing too.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool HasWildcard(const std::wstring& text) { return text.find_first_of(L"*?") != std::wstring::npos; }

// The wildcard walk of one resolution: segments of the expanded path and the
// steps left. An exhausted budget ends the whole walk.
class ResolveWalk {
public:
    explicit ResolveWalk(std::vector<std::wstring> segments) : segments_(std::move(segments)) {}

    std::wstring ResolveFrom(const std::wstring& prefix, size_t index) {
        // Each call costs one step, whichever branch it is in. The budget stays negative once
        // spent, so every later call fails at once.
        if (--budget_ < 0) return L"";
        if (index == segments_.size()) return Exists(prefix) ? prefix : L"";
        const std::wstring& seg = segments_[index];
        std::wstring folder = prefix.empty() ? L"" : prefix + L"\\";
        if (!HasWildcard(seg)) return ResolveFrom(folder + seg, index + 1);
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((folder + seg).c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) return L"";
        do {
            std::wstring name = data.cFileName;
            if (name != L"." && name != L"..") names.push_back(std::move(name));
        } while (FindNextFileW(find, &data));
        FindClose(find);
        // Descending by code unit, not by number: "app-9" is tried before "app-10".
        std::sort(names.begin(), names.end(),
                  [](const std::wstring& a, const std::wstring& b) { return CompareUtf16(a, b) > 0; });
        for (const std::wstring& name : names) {
            std::wstring r = ResolveFrom(folder + name, index + 1);
            if (!r.empty()) return r;
            // Tells a spent budget from a mere dead end, where the next name is still worth
            // trying.
            if (budget_ < 0) return L"";
        }
        return L"";
    }

private:
    std::vector<std::wstring> segments_;
    int budget_ = kResolveBudget;
};

}  // namespace

std::wstring ResolveAppPath(const std::wstring& spec) {
    if (IsSystemSpec(spec)) return SystemImagePath();
    if (IsServiceSpec(spec)) {
        const ServiceInfo* s = LookupService(spec);
        if (!s || s->programPath.empty()) return L"";
        return Exists(s->programPath) ? s->programPath : L"";
    }
    std::wstring x = ExpandEnv(spec);
    if (!HasWildcard(x)) return Exists(x) ? x : L"";
    std::vector<std::wstring> segments;
    size_t start = 0;
    while (true) {
        size_t end = x.find(L'\\', start);
        segments.push_back(x.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    ResolveWalk walk(segments);
    // "C:\Apps\app-*\tool.exe" splits into "C:", "Apps", "app-*" and "tool.exe"; the walk starts
    // with "C:" as its prefix and "Apps" as the next segment.
    return walk.ResolveFrom(segments[0], 1);
}
