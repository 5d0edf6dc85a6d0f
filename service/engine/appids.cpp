#include "service/engine/appids.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <shared_mutex>

#include "service/engine/filters.h"
#include "service/engine/flat_set.h"
#include "shared/text.h"

namespace {

struct Recorded {
    std::vector<UINT8> appId;
    // Bytes of the app id before the part that is the final path's (its
    // volume's device): the rest must equal what the final path is now.
    size_t devicePart = 0;
    DWORD volume = 0;
    uint64_t file = 0;
    // The refresh that last confirmed or looked it up; confirmed under the
    // shared lock, so read and written whole (RefreshMark).
    uint64_t refresh = 0;
};

// The resolution's threads confirm and the filters' threads look up side by
// side: both under a part's shared lock, which only a fresh look-up's
// insertion and the refresh's end take alone.
std::atomic_ref<uint64_t> RefreshMark(Recorded& r) { return std::atomic_ref<uint64_t>(r.refresh); }

struct Kept {
    std::wstring path;
    size_t hash = 0;
    Recorded recorded;
};
struct KeptHash {
    const std::deque<Kept>* kept;
    size_t operator()(uint32_t at) const { return (*kept)[at].hash; }
};
struct KeptKey {
    const std::wstring& path;
    size_t hash;
};
struct KeptEqual {
    const std::deque<Kept>* kept;
    bool operator()(uint32_t a, uint32_t b) const { return a == b; }
    bool operator()(uint32_t at, const KeptKey& key) const {
        const Kept& k = (*kept)[at];
        return k.hash == key.hash && k.path == key.path;
    }
};

// The records in parts by their paths' hashes, each under a lock of its
// own, as the identity cache is: every program's is confirmed at every
// apply, by threads working side by side. A part's records lie side by side
// with an open-addressed index of their hashes, and stay where they are
// until the refresh ends.
constexpr size_t kParts = 16;
struct alignas(64) Part {
    std::shared_mutex lock;
    // Apart from the lock, whose line every thread writes.
    alignas(64) std::deque<Kept> kept;
    FlatSet<uint32_t, KeptHash, KeptEqual> index{0, KeptHash{&kept}, KeptEqual{&kept}};

    Recorded* Find(const KeptKey& key) {
        const uint32_t* at = index.Find(key, key.hash);
        return at ? &kept[*at].recorded : nullptr;
    }
};

struct AppIds {
    std::mutex lock;                   // the refresh's start and end
    std::atomic<uint64_t> refresh{0};  // the open refresh; 0 while none is
    uint64_t last = 0;
    Part parts[kParts];

    Part& PartOf(size_t hash) { return parts[(hash >> 40) % kParts]; }
};

AppIds& State() {
    static auto* state = new AppIds;
    return *state;
}

// The final path without its volume ("\\?\C:" or "\\?\UNC"), lower-cased,
// as an app id ends (but for its form as UTF-16LE bytes with the
// terminating zero).
bool PathPartOf(const std::wstring& finalPath, std::wstring& part) {
    size_t volume = 0;
    if (finalPath.size() > 7 && finalPath.compare(0, 4, L"\\\\?\\") == 0) {
        if (finalPath[5] == L':' && finalPath[6] == L'\\')
            volume = 6;
        else if (finalPath.size() > 8 && EqualsNoCase(finalPath.substr(4, 4), L"UNC\\"))
            volume = 7;
    }
    if (volume == 0) return false;
    part.assign(finalPath, volume);
    LowerCaseInPlace(part);
    return true;
}

// Whether the app id's bytes from `devicePart` on are `pathPart` as
// Utf16Bytes writes it: compared where they lie, as every program's is at
// every apply, without writing the bytes out.
bool EndsWith(const std::vector<UINT8>& appId, size_t devicePart, const std::wstring& pathPart) {
    if (devicePart > appId.size()) return false;
    const UINT8* bytes = appId.data() + devicePart;
    const size_t size = appId.size() - devicePart;
    const wchar_t* chars = pathPart.data();
    const size_t count = pathPart.size();
    uint32_t beyond = 0;
    for (size_t i = 0; i < count; ++i) beyond |= static_cast<uint32_t>(chars[i]) >> 16;
    if (beyond != 0) {
        // Beyond 16 bits the form is a surrogate pair: written out.
        std::vector<UINT8> written;
        Utf16Bytes(pathPart, written);
        return written.size() == size && std::memcmp(bytes, written.data(), size) == 0;
    }
    // Each character one unit, then the terminating zero; the units are
    // compared without a branch per character, which the compiler makes wide.
    if (size != 2 * (count + 1)) return false;
    uint32_t differ = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t unit = static_cast<uint32_t>(bytes[2 * i]) | (static_cast<uint32_t>(bytes[2 * i + 1]) << 8);
        differ |= unit ^ static_cast<uint32_t>(chars[i]);
    }
    return differ == 0 && bytes[2 * count] == 0 && bytes[2 * count + 1] == 0;
}

}  // namespace

AppIdRefresh::AppIdRefresh() {
    AppIds& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    state.refresh.store(++state.last);
}

AppIdRefresh::~AppIdRefresh() {
    AppIds& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    const uint64_t refresh = state.refresh.exchange(0);
    // Files the configuration no longer names, or that could not be checked,
    // are forgotten.
    for (Part& part : state.parts) {
        std::unique_lock partLock(part.lock);
        size_t kept = 0;
        for (Kept& k : part.kept)
            if (k.recorded.refresh == refresh) ++kept;
        if (kept == part.kept.size()) continue;
        std::deque<Kept> still;
        for (Kept& k : part.kept)
            if (k.recorded.refresh == refresh) still.push_back(std::move(k));
        part.kept.swap(still);
        part.index = decltype(part.index)(part.kept.size(), KeptHash{&part.kept}, KeptEqual{&part.kept});
        for (size_t i = 0; i < part.kept.size(); ++i) part.index.Add(static_cast<uint32_t>(i), part.kept[i].hash);
    }
}

bool AppIdsRefreshing() { return State().refresh.load() != 0; }

const std::vector<UINT8>* RefreshAppId(const std::wstring& path, const FileWhere& where) {
    if (!where.found) return nullptr;
    // A buffer of the calling thread: one for every program at every apply.
    thread_local std::wstring pathPart;
    if (!PathPartOf(where.finalPath, pathPart)) return nullptr;
    AppIds& state = State();
    const uint64_t refresh = state.refresh.load();
    if (refresh == 0) return nullptr;
    const KeptKey key{path, std::hash<std::wstring>{}(path)};
    Part& part = state.PartOf(key.hash);
    {
        std::shared_lock lock(part.lock);
        if (Recorded* r = part.Find(key)) {
            if (r->volume == where.volume && r->file == where.file && EndsWith(r->appId, r->devicePart, pathPart)) {
                RefreshMark(*r).store(refresh, std::memory_order_relaxed);
                return &r->appId;
            }
        }
    }
    Recorded fresh;
    if (!AppIdFromPath(path, fresh.appId)) return nullptr;
    // Kept only when it names the final path the check found: a file moved
    // between the check and the look-up is looked up again next time.
    std::vector<UINT8> pathBytes;
    Utf16Bytes(pathPart, pathBytes);
    if (fresh.appId.size() <= pathBytes.size()) return nullptr;
    fresh.devicePart = fresh.appId.size() - pathBytes.size();
    if (!EndsWith(fresh.appId, fresh.devicePart, pathPart)) return nullptr;
    fresh.volume = where.volume;
    fresh.file = where.file;
    fresh.refresh = refresh;
    std::unique_lock lock(part.lock);
    if (state.refresh.load() != refresh) return nullptr;
    // The record stays where it is until the refresh ends (see CurrentAppId).
    if (Recorded* r = part.Find(key)) {
        *r = std::move(fresh);
        return &r->appId;
    }
    part.index.Add(static_cast<uint32_t>(part.kept.size()), key.hash);
    return &part.kept.emplace_back(Kept{path, key.hash, std::move(fresh)}).recorded.appId;
}

const std::vector<UINT8>* CurrentAppId(const std::wstring& path) {
    AppIds& state = State();
    const uint64_t refresh = state.refresh.load();
    if (refresh == 0) return nullptr;
    const KeptKey key{path, std::hash<std::wstring>{}(path)};
    Part& part = state.PartOf(key.hash);
    std::shared_lock lock(part.lock);
    Recorded* r = part.Find(key);
    if (!r || RefreshMark(*r).load(std::memory_order_relaxed) != refresh) return nullptr;
    // The records stay where they are while others come and go; only the end
    // of the refresh and a refresh of this path change this one.
    return &r->appId;
}
