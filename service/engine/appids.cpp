#include "service/engine/appids.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "service/engine/filters.h"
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
// side: both under the shared lock, which only the refresh's start and end,
// and a fresh look-up's insertion, take alone.
std::atomic_ref<uint64_t> RefreshMark(Recorded& r) { return std::atomic_ref<uint64_t>(r.refresh); }

struct AppIds {
    std::shared_mutex lock;
    std::unordered_map<std::wstring, Recorded> recorded;
    uint64_t refresh = 0;  // the open refresh; 0 while none is
    uint64_t last = 0;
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
    std::unique_lock lock(state.lock);
    state.refresh = ++state.last;
}

AppIdRefresh::~AppIdRefresh() {
    AppIds& state = State();
    std::unique_lock lock(state.lock);
    // Files the configuration no longer names, or that could not be checked,
    // are forgotten.
    for (auto it = state.recorded.begin(); it != state.recorded.end();)
        it = it->second.refresh == state.refresh ? std::next(it) : state.recorded.erase(it);
    state.refresh = 0;
}

bool AppIdsRefreshing() {
    AppIds& state = State();
    std::shared_lock lock(state.lock);
    return state.refresh != 0;
}

void RefreshAppId(const std::wstring& path, const FileWhere& where) {
    if (!where.found) return;
    // A buffer of the calling thread: one for every program at every apply.
    thread_local std::wstring pathPart;
    if (!PathPartOf(where.finalPath, pathPart)) return;
    AppIds& state = State();
    uint64_t refresh = 0;
    {
        std::shared_lock lock(state.lock);
        refresh = state.refresh;
        if (refresh == 0) return;
        auto it = state.recorded.find(path);
        if (it != state.recorded.end()) {
            Recorded& r = it->second;
            if (r.volume == where.volume && r.file == where.file && EndsWith(r.appId, r.devicePart, pathPart)) {
                RefreshMark(r).store(refresh, std::memory_order_relaxed);
                return;
            }
        }
    }
    Recorded fresh;
    if (!AppIdFromPath(path, fresh.appId)) return;
    // Kept only when it names the final path the check found: a file moved
    // between the check and the look-up is looked up again next time.
    std::vector<UINT8> pathBytes;
    Utf16Bytes(pathPart, pathBytes);
    if (fresh.appId.size() <= pathBytes.size()) return;
    fresh.devicePart = fresh.appId.size() - pathBytes.size();
    if (!EndsWith(fresh.appId, fresh.devicePart, pathPart)) return;
    fresh.volume = where.volume;
    fresh.file = where.file;
    fresh.refresh = refresh;
    std::unique_lock lock(state.lock);
    if (state.refresh == refresh) state.recorded.insert_or_assign(path, std::move(fresh));
}

const std::vector<UINT8>* CurrentAppId(const std::wstring& path) {
    AppIds& state = State();
    std::shared_lock lock(state.lock);
    if (state.refresh == 0) return nullptr;
    auto it = state.recorded.find(path);
    if (it == state.recorded.end() || RefreshMark(it->second).load(std::memory_order_relaxed) != state.refresh)
        return nullptr;
    // The map's elements stay where they are while others come and go; only
    // the end of the refresh and a refresh of this path change this one.
    return &it->second.appId;
}
