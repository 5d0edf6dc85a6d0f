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

// Characters of the final path's volume ("\\?\C:" or "\\?\UNC"), which
// an app id names by its device instead; 0 for another form.
size_t VolumeLength(const std::wstring& finalPath) {
    if (finalPath.size() > 7 && finalPath.compare(0, 4, L"\\\\?\\") == 0) {
        if (finalPath[5] == L':' && finalPath[6] == L'\\') return 6;
        if (finalPath.size() > 8 && EqualsNoCase(finalPath.substr(4, 4), L"UNC\\")) return 7;
    }
    return 0;
}

// The final path without its volume, lower-cased, as an app id ends (but
// for its form as UTF-16LE bytes with the terminating zero); false for
// another form.
bool PathPartOf(const std::wstring& finalPath, std::wstring& part) {
    const size_t volume = VolumeLength(finalPath);
    if (volume == 0) return false;
    part.assign(finalPath, volume);
    LowerCaseInPlace(part);
    return true;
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

bool AppIdLeadsTo(const KeptAppId& kept, const FileWhere& where) {
    if (kept.volume != where.volume || kept.file != where.file) return false;
    const size_t volume = VolumeLength(where.finalPath);
    if (volume == 0 || kept.devicePart > kept.bytes.size()) return false;
    const wchar_t* chars = where.finalPath.data() + volume;
    const size_t count = where.finalPath.size() - volume;
    uint32_t all = 0;
    for (size_t i = 0; i < count; ++i) all |= static_cast<uint32_t>(chars[i]);
    if (all >= 0x80) {
        // Lower-cased as the system does it, then compared.
        thread_local std::wstring part;
        return PathPartOf(where.finalPath, part) && EndsWith(kept.bytes, kept.devicePart, part);
    }
    // ASCII, as almost every program's path is: lower-cased while it is
    // compared, as LowerCaseInPlace does it, without a copy (every
    // program's at every apply). Each character one unit, then the
    // terminating zero.
    const UINT8* bytes = kept.bytes.data() + kept.devicePart;
    if (kept.bytes.size() - kept.devicePart != 2 * (count + 1)) return false;
    uint32_t differ = 0;
    for (size_t i = 0; i < count; ++i) {
        const auto c = static_cast<uint32_t>(chars[i]);
        const uint32_t lower = c + (c - L'A' < 26u ? 32u : 0u);
        const uint32_t unit = static_cast<uint32_t>(bytes[2 * i]) | (static_cast<uint32_t>(bytes[2 * i + 1]) << 8);
        differ |= unit ^ lower;
    }
    return differ == 0 && bytes[2 * count] == 0 && bytes[2 * count + 1] == 0;
}

std::unique_ptr<KeptAppId> LookUpAppId(const std::wstring& path, const FileWhere& where, uint64_t refresh) {
    std::wstring pathPart;
    if (!PathPartOf(where.finalPath, pathPart)) return nullptr;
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
