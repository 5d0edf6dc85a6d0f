#include "service/engine/appids.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "service/engine/filters.h"
#include "shared/text.h"

namespace {

struct AppIds {
    std::mutex lock;                   // the refresh's start and end
    std::atomic<uint64_t> refresh{0};  // the open refresh; 0 while none is
    uint64_t last = 0;
    // App ids replaced during the open refresh, which may have handed them
    // out; its own lock, as it is filled beside a part of the cache.
    std::mutex retiredLock;
    std::vector<std::unique_ptr<KeptAppId>> retired;
};

AppIds& State() {
    static auto* state = new AppIds;
    return *state;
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
    ForgetAppIdsBut(refresh);
    std::vector<std::unique_ptr<KeptAppId>> retired;
    {
        std::lock_guard<std::mutex> retiredLock(state.retiredLock);
        retired.swap(state.retired);
    }
}

bool AppIdsRefreshing() { return State().refresh.load() != 0; }

uint64_t OpenAppIdRefresh() { return State().refresh.load(); }

const std::vector<UINT8>* CurrentAppId(const std::wstring& path) {
    const uint64_t refresh = OpenAppIdRefresh();
    return refresh == 0 ? nullptr : CachedAppId(path, refresh);
}

bool AppIdPathPart(const std::wstring& finalPath, std::wstring& part) {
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

bool AppIdLeadsTo(const KeptAppId& kept, const FileWhere& where, const std::wstring& pathPart) {
    return kept.volume == where.volume && kept.file == where.file && EndsWith(kept.bytes, kept.devicePart, pathPart);
}

std::unique_ptr<KeptAppId> LookUpAppId(const std::wstring& path, const FileWhere& where,
                                       const std::wstring& pathPart, uint64_t refresh) {
    auto fresh = std::make_unique<KeptAppId>();
    if (!AppIdFromPath(path, fresh->bytes)) return nullptr;
    std::vector<UINT8> pathBytes;
    Utf16Bytes(pathPart, pathBytes);
    if (fresh->bytes.size() <= pathBytes.size()) return nullptr;
    fresh->devicePart = fresh->bytes.size() - pathBytes.size();
    if (!EndsWith(fresh->bytes, fresh->devicePart, pathPart)) return nullptr;
    fresh->volume = where.volume;
    fresh->file = where.file;
    fresh->refresh = refresh;
    return fresh;
}

void RetireAppId(std::unique_ptr<KeptAppId> kept, uint64_t refresh) {
    if (!kept) return;
    AppIds& state = State();
    std::lock_guard<std::mutex> lock(state.retiredLock);
    // Checked under the list's lock, which the refresh's end takes after it
    // has closed: a refresh still open empties the list later.
    if (state.refresh.load() == refresh) state.retired.push_back(std::move(kept));
}
