/*
 * Turns an app path into the texts and the icon that stand for it on screen. AppDisplayName and
 * AppDescription branch on the kind of path, while version strings and icons go through
 * ResolveAppPath to reach a file. Package names come from registry mappings checked against the
 * SID derived from the moniker. Version strings and package names sit in function-local caches;
 * icons live in an IconCache passed in by the caller, whose growing use counter decides what is
 * trimmed first. Bitmaps are held as raw COM pointers, so dropping an entry means releasing them
 * by hand.
 */
#include "ui/foundation/app_info.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "shared/appspec.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "ui/foundation/app_paths.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

// While this is empty, AppDisplayName acts as if the answer were no and shows a program by its
// file name.
std::function<bool(const std::wstring& spec)> SignedPathHook;

namespace {

constexpr wchar_t kMappings[] =
    L"Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppContainer\\Mappings";
// Counted in UTF-16 units; applied to version strings and to package and service display names.
constexpr size_t kNameLimit = 64;

// Keyed by lower-case app path, "|" and the string's name. Empty results are stored too, so a file
// without the string is not opened again.
std::unordered_map<std::wstring, std::wstring>& VersionStringCache() {
    static std::unordered_map<std::wstring, std::wstring> cache;
    return cache;
}

// Keyed by lower-case moniker; holds the finished name, including the fallback to the short one.
std::unordered_map<std::wstring, std::wstring>& PackageNameCache() {
    static std::unordered_map<std::wstring, std::wstring> cache;
    return cache;
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool StartsWith(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }

// The package name: the moniker up to its first "_".
std::wstring PackageShortName(const std::wstring& moniker) {
    // "Sample.App_1a2b" gives "Sample.App"; a moniker without "_" comes back whole.
    size_t cut = moniker.find(L'_');
    return cut == std::wstring::npos ? moniker : moniker.substr(0, cut);
}

// The SID an app container of this name has, as text; empty for a name that
// is none.
std::wstring DerivedContainerSid(const std::wstring& moniker) {
    PSID sid = nullptr;
    if (FAILED(DeriveAppContainerSidFromAppContainerName(moniker.c_str(), &sid)) || !sid) return L"";
    LPWSTR text = nullptr;
    std::wstring out;
    // The text is copied before it is freed. It belongs to LocalFree, the SID itself to FreeSid.
    if (ConvertSidToStringSidW(sid, &text) && text) {
        out = text;
        LocalFree(text);
    }
    FreeSid(sid);
    return out;
}

std::wstring ReadVersionString(const std::wstring& spec, const wchar_t* name) {
    std::wstring path = ResolveAppPath(spec);
    if (path.empty()) return L"";
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0) return L"";
    std::vector<unsigned char> buffer(size, 0);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, buffer.data())) return L"";
    void* translation = nullptr;
    UINT length = 0;
    // The translation block is an array of language and code page pairs of two WORDs. Fewer than 4
    // bytes hold no pair; of several, the first is used.
    if (!VerQueryValueW(buffer.data(), L"\\VarFileInfo\\Translation", &translation, &length) || !translation ||
        length < 4)
        return L"";
    const auto* pair = static_cast<const WORD*>(translation);
    // The pair 0x0409, 0x04B0 with "CompanyName" gives "\StringFileInfo\040904b0\CompanyName".
    std::wstring subBlock = Format(L"\\StringFileInfo\\%04x%04x\\%s", pair[0], pair[1], name);
    subBlock = Utf16Prefix(subBlock, 127);
    void* value = nullptr;
    length = 0;
    // For strings the length counts characters with the terminator, so 1 means an empty string.
    // The value points into the buffer and has to be copied before that goes.
    if (!VerQueryValueW(buffer.data(), subBlock.c_str(), &value, &length) || !value || length < 2) return L"";
    std::wstring text = Trim(static_cast<const wchar_t*>(value));
    return Utf16Length(text) > kNameLimit ? Utf16Prefix(text, kNameLimit) : text;
}

// The display name of a package from the user's mappings; empty when none
// of them is the package's.
std::wstring MappedPackageName(const std::wstring& moniker) {
    // Walks the mappings until one carries both this moniker and the SID derived from it, then
    // resolves that mapping's display name.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kMappings, 0, KEY_READ, &key) != ERROR_SUCCESS) return L"";
    std::wstring name;
    // Derived once for the whole walk. If it fails it is empty, equals no subkey name, and no
    // mapping is accepted.
    std::wstring ownSid = DerivedContainerSid(moniker);
    for (DWORD index = 0; name.empty(); ++index) {
        wchar_t subkey[256];
        // In and out parameter: the call overwrites it with the name's length, so the capacity
        // must be set again each round.
        DWORD length = 256;
        if (RegEnumKeyExW(key, index, subkey, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        std::wstring sid(subkey, length);
        std::wstring path = std::wstring(kMappings) + L"\\" + sid;
        if (!EqualsNoCase(RegReadString(path, L"Moniker"), moniker)) continue;
        // A mapping filed under another container's SID is not this package's.
        if (!EqualsNoCase(sid, ownSid)) continue;
        std::wstring dn = RegReadString(path, L"DisplayName");
        // 12 is the length of "ms-resource:". The result is an "@{...}" reference for the next
        // step, or empty when no package is installed.
        if (Utf16Length(dn) >= 12 && StartsWith(dn, L"ms-resource:")) dn = LoadPackageResourceString(moniker, dn);
        // A leading "@" marks an indirect string that the shell has to load; a failed load empties
        // the name rather than showing the raw reference.
        if (!dn.empty() && dn[0] == L'@') {
            wchar_t out[256] = {};
            dn = SUCCEEDED(SHLoadIndirectString(dn.c_str(), out, 256, nullptr)) ? std::wstring(out) : L"";
        }
        // A matching mapping without a usable name yields the whole moniker, which also ends the
        // loop. Only when no mapping matches does the caller fall back to the short name.
        name = dn.empty() ? moniker : dn;
    }
    RegCloseKey(key);
    return name;
}

void ReleaseTargetBitmap(ID2D1Bitmap*& bitmap) {
    if (bitmap) bitmap->Release();
    bitmap = nullptr;
}

}  // namespace

namespace {

// One UTF-16 unit of a character: the whole character, or the high (first)
// or low (second) surrogate of one beyond the Basic Multilingual Plane where
// wchar_t holds such characters whole. Invalid values count as U+FFFD.
uint32_t Utf16Unit(uint32_t c, bool second) {
    if (c > 0x10FFFF) return 0xFFFD;
    if (c < 0x10000) return c;
    // U+1F600 less 0x10000 is 0xF600: its upper bits 0x3D give 0xD83D, its low ten bits 0x200 give
    // 0xDE00.
    return second ? 0xDC00 + ((c - 0x10000) & 0x3FF) : 0xD800 + ((c - 0x10000) >> 10);
}

}  // namespace

// Compared unit by unit without converting, as every frame looks icons up.
bool OrdinalLess::operator()(const std::wstring& a, const std::wstring& b) const {
    // Unit order differs from code point order: U+1F600 starts with 0xD83D and so sorts before
    // U+FF5E.
    size_t i = 0, j = 0;
    bool secondA = false, secondB = false;
    while (i < a.size() && j < b.size()) {
        uint32_t ca = static_cast<uint32_t>(a[i]), cb = static_cast<uint32_t>(b[j]);
        uint32_t ua = Utf16Unit(ca, secondA), ub = Utf16Unit(cb, secondB);
        if (ua != ub) return ua < ub;
        // A character beyond the Basic Multilingual Plane takes two rounds, one per surrogate; the
        // index moves on only after the second.
        auto step = [](uint32_t c, size_t& at, bool& second) {
            if (c >= 0x10000 && c <= 0x10FFFF && !second) {
                second = true;
            } else {
                second = false;
                ++at;
            }
        };
        step(ca, i, secondA);
        step(cb, j, secondB);
    }
    // With all shared units equal, the shorter key is less. Equal keys give false, as a map's
    // strict ordering demands.
    return i >= a.size() && j < b.size();
}

namespace {

// Drops the least recently used icons. The cutoff is found from the use stamps alone, then one
// pass over the map removes what lies at or below it.
void TrimIconCache(IconCache& cache) {
    std::vector<uint64_t> uses;
    uses.reserve(cache.sources.size());
    for (const auto& [key, entry] : cache.sources) uses.push_back(entry.used);
    // With 2048 entries this is 2048 / 8 + 1 = 257. The added 1 makes a small cache shrink too,
    // and the minimum leaves 0 for an empty one.
    const size_t drop = std::min(uses.size(), cache.sources.size() / 8 + 1);
    if (drop == 0) return;
    // Only the drop-th smallest stamp is needed, so a partial ordering does instead of a full
    // sort.
    std::nth_element(uses.begin(), uses.begin() + static_cast<ptrdiff_t>(drop - 1), uses.end());
    const uint64_t limit = uses[drop - 1];
    for (auto it = cache.sources.begin(); it != cache.sources.end();) {
        if (it->second.used > limit) {
            ++it;
            continue;
        }
        // The targets' bitmaps go first, because the key used to find them lives in the source
        // entry erased below.
        for (auto& [renderer, target] : cache.targets) {
            auto b = target.bitmaps.find(it->first);
            if (b != target.bitmaps.end()) {
                ReleaseTargetBitmap(b->second);
                target.bitmaps.erase(b);
            }
        }
        if (it->second.bitmap) it->second.bitmap->Release();
        it = cache.sources.erase(it);
    }
}

}  // namespace

// The maps hold raw pointers and would release nothing by themselves.
IconCache::~IconCache() { ReleaseIconCache(*this); }

std::wstring GetVersionString(const std::wstring& spec, const wchar_t* name) {
    std::wstring key = ToLower(spec) + L"|" + name;
    auto& cache = VersionStringCache();
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    std::wstring value = ReadVersionString(spec, name);
    cache.emplace(std::move(key), value);
    return value;
}

std::wstring RegReadString(const std::wstring& subkey, const wchar_t* value) {
    DWORD size = 0;
    // A first call without a buffer asks for the size in bytes.
    if (RegGetValueW(HKEY_CURRENT_USER, subkey.c_str(), value, RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
            ERROR_SUCCESS ||
        size == 0)
        return L"";
    // The query gives the stored size: a string stored without its
    // terminator needs room for the one added, and the value may grow
    // between the calls.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // A stored size of 10 bytes gives 5 + 1 = 6 characters, zero-filled.
        std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, 0);
        DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
        const LSTATUS status =
            RegGetValueW(HKEY_CURRENT_USER, subkey.c_str(), value, RRF_RT_REG_SZ, nullptr, buffer.data(), &bytes);
        if (status == ERROR_SUCCESS) return std::wstring(buffer.data());
        if (status != ERROR_MORE_DATA) return L"";
        // The value grew, so the next attempt uses the size just reported; after four attempts the
        // result is empty.
        size = bytes;
    }
    return L"";
}

std::wstring PackageMonikerFromSid(const std::wstring& sid) {
    if (sid.empty()) return L"";
    std::wstring moniker = RegReadString(std::wstring(kMappings) + L"\\" + sid, L"Moniker");
    // Derivation runs only from name to SID, so the registry supplies a candidate name and
    // deriving its SID confirms or rejects it.
    if (moniker.empty() || !EqualsNoCase(DerivedContainerSid(Trim(moniker)), sid)) return L"";
    return moniker;
}

std::wstring LoadPackageResourceString(const std::wstring& moniker, const std::wstring& displayName) {
    UINT32 count = 0, length = 0;
    // With no buffers given, "insufficient buffer" is the answer that packages exist; plain
    // success means there are none.
    if (GetPackagesByPackageFamily(moniker.c_str(), &count, nullptr, &length, nullptr) != ERROR_INSUFFICIENT_BUFFER ||
        count == 0)
        return L"";
    std::vector<PWSTR> names(count);
    std::vector<WCHAR> buffer(length);
    if (GetPackagesByPackageFamily(moniker.c_str(), &count, names.data(), &length, buffer.data()) != ERROR_SUCCESS ||
        count == 0)
        return L"";
    // Removes "ms-resource:". For "Sample.App_1a2b", "Title" becomes
    // "//Sample.App/Resources/Title", "Strings/Title" becomes "//Sample.App/Strings/Title", and a
    // rest starting with "//" stays as it is.
    std::wstring resource = displayName.substr(std::min<size_t>(12, displayName.size()));
    std::wstring packageName = PackageShortName(moniker);
    std::wstring uri;
    if (StartsWith(resource, L"//"))
        uri = resource;
    else if (resource.find(L'/') != std::wstring::npos)
        uri = L"//" + packageName + L"/" + resource;
    else
        uri = L"//" + packageName + L"/Resources/" + resource;
    // The names point into the buffer, which must outlive this line. The first package of the
    // family is used.
    return L"@{" + std::wstring(names[0]) + L"?ms-resource:" + uri + L"}";
}

bool IsInstalledPackage(const std::wstring& moniker) {
    if (moniker.empty()) return false;
    UINT32 count = 0, length = 0;
    return GetPackagesByPackageFamily(moniker.c_str(), &count, nullptr, &length, nullptr) ==
               ERROR_INSUFFICIENT_BUFFER &&
           count > 0;
}

std::wstring AppDisplayName(const std::wstring& spec) {
    if (spec.empty()) return L"";
    if (IsSystemSpec(spec)) return Translate(L"Windows kernel (System)");
    if (IsPackageSpec(spec)) {
        std::wstring moniker = PackageNameOf(spec);
        std::wstring key = ToLower(moniker);
        auto& cache = PackageNameCache();
        auto it = cache.find(key);
        if (it != cache.end()) return it->second;
        std::wstring name = MappedPackageName(moniker);
        if (name.empty()) name = PackageShortName(moniker);
        name = Utf16Prefix(name, kNameLimit);
        cache.emplace(std::move(key), name);
        return name;
    }
    if (IsServiceSpec(spec)) {
        const ServiceInfo* s = LookupService(spec);
        // An unknown service or a blank display name falls through to the service name from the
        // app path.
        std::wstring name = s ? Utf16Prefix(Trim(s->displayName), kNameLimit) : L"";
        return name.empty() ? ServiceNameOf(spec) : name;
    }
    std::wstring file = FileNameOf(spec);
    // A file can claim any description, so its own is shown only once the hook accepts the path;
    // otherwise the file name stays, extension included.
    if (!SignedPathHook || !SignedPathHook(spec)) return file;
    if (Utf16Length(file) > 4 && EqualsNoCase(file.substr(file.size() - 4), L".exe")) file.resize(file.size() - 4);
    std::wstring description = GetVersionString(spec, L"FileDescription");
    size_t n = Utf16Length(description);
    // A description that is empty, longer than 48 units or contains ".exe" gives way to the file
    // name without its extension.
    if (n >= 1 && n <= 48 && ToLower(description).find(L".exe") == std::wstring::npos) return description;
    return file;
}

std::wstring AppDescription(const std::wstring& spec) {
    const std::wstring dot = L" \u00B7 ";
    if (IsSystemSpec(spec)) return SystemImagePath() + dot + Translate(L"Windows kernel and drivers");
    if (IsPackageSpec(spec)) return Translate(L"Microsoft Store app") + dot + PackageNameOf(spec);
    if (IsServiceSpec(spec)) {
        std::wstring s = TranslateFormat(L"service %s", ServiceNameOf(spec).c_str());
        const ServiceInfo* info = LookupService(spec);
        if (!info) return s + dot + Translate(L"not installed on this computer");
        if (!info->programPath.empty()) return s + dot + info->programPath;
        return s;
    }
    return spec;
}

std::wstring AppCompanyName(const std::wstring& spec) {
    if (spec.empty()) return L"";
    // The path is resolved on the way, so a service gets the company of its program file.
    return GetVersionString(spec, L"CompanyName");
}

IconEntry* LoadAppIcon(IconCache& cache, const std::wstring& key, const std::wstring& spec, bool large) {
    auto it = cache.sources.find(key);
    if (it != cache.sources.end()) {
        it->second.used = ++cache.uses;
        return &it->second;
    }
    // Trimming before the new entry is added keeps that entry out of the choice, but it ends
    // pointers to the entries dropped.
    if (cache.sources.size() >= kMaxCachedIcons) TrimIconCache(cache);
    std::wstring path = ResolveAppPath(spec);
    IconEntry entry;
    entry.used = ++cache.uses;
    entry.found = !path.empty();
    SHFILEINFOW info{};
    // Without a file, the shell is asked for the icon of a made-up "x.exe" by attributes alone,
    // which needs no such file on disk.
    DWORD_PTR listed = entry.found ? SHGetFileInfoW(path.c_str(), 0, &info, sizeof(info), SHGFI_SYSICONINDEX)
                                   : SHGetFileInfoW(L"x.exe", FILE_ATTRIBUTE_NORMAL, &info, sizeof(info),
                                                    SHGFI_SYSICONINDEX | SHGFI_USEFILEATTRIBUTES);
    IImageList* list = nullptr;
    if (listed && WicFactory &&
        SUCCEEDED(SHGetImageList(large ? SHIL_EXTRALARGE : SHIL_LARGE, IID_IImageList, reinterpret_cast<void**>(&list))) &&
        list) {
        HICON icon = nullptr;
        if (SUCCEEDED(list->GetIcon(info.iIcon, ILD_TRANSPARENT, &icon)) && icon) {
            IWICBitmap* iconBitmap = nullptr;
            if (SUCCEEDED(WicFactory->CreateBitmapFromHICON(icon, &iconBitmap)) && iconBitmap) {
                IWICFormatConverter* converter = nullptr;
                // Direct2D draws from premultiplied BGRA, hence the conversion.
                if (SUCCEEDED(WicFactory->CreateFormatConverter(&converter)) && converter &&
                    SUCCEEDED(converter->Initialize(iconBitmap, GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone,
                                                    nullptr, 0.0, WICBitmapPaletteTypeCustom))) {
                    IWICBitmap* cached = nullptr;
                    // Caching on load copies the pixels now, so the converter and the icon bitmap
                    // can be released right after.
                    if (SUCCEEDED(WicFactory->CreateBitmapFromSource(converter, WICBitmapCacheOnLoad, &cached)))
                        entry.bitmap = cached;
                    converter->Release();
                    iconBitmap->Release();
                } else {
                    if (converter) converter->Release();
                    // If conversion fails, the unconverted bitmap is kept. Its reference passes to
                    // the entry, so it is not released here.
                    entry.bitmap = iconBitmap;
                }
            }
            DestroyIcon(icon);
        }
        list->Release();
    }
    // An entry without a bitmap is stored as well, so a failed load is not repeated at each draw.
    // The copy takes over the one reference, and map nodes do not move, so the pointer survives
    // later insertions.
    return &cache.sources.emplace(key, entry).first->second;
}

void TouchAppIcon(IconCache& cache, const std::wstring& key) {
    auto it = cache.sources.find(key);
    if (it != cache.sources.end()) it->second.used = ++cache.uses;
}

void EvictAppIcons(IconCache& cache, const std::wstring& path) {
    for (const wchar_t* suffix : {L"|L", L"|S"}) {
        // The suffixes must match those used in the keys given to LoadAppIcon, or nothing is
        // found.
        std::wstring key = ToLower(path) + suffix;
        auto it = cache.sources.find(key);
        if (it != cache.sources.end()) {
            if (it->second.bitmap) it->second.bitmap->Release();
            cache.sources.erase(it);
        }
        // Searched even when the source entry is gone, as a target's bitmaps are held separately.
        for (auto& [renderer, target] : cache.targets) {
            auto b = target.bitmaps.find(key);
            if (b != target.bitmaps.end()) {
                ReleaseTargetBitmap(b->second);
                target.bitmaps.erase(b);
            }
        }
    }
}

void ReleaseIconCache(IconCache& cache) {
    for (auto& [renderer, target] : cache.targets)
        for (auto& [key, bitmap] : target.bitmaps) ReleaseTargetBitmap(bitmap);
    for (auto& [key, entry] : cache.sources)
        if (entry.bitmap) entry.bitmap->Release();
    // Clearing lets the destructor run after an explicit release without releasing anything twice.
    cache.targets.clear();
    cache.sources.clear();
}
