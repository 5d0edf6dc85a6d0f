// What the user interface shows of an application: its name, the line under
// it, its publisher and its icon, from the app path (a program path,
// "System", "service:<name>" or "package:<moniker>"). Names, version strings
// and package names are cached for the run; icons until evicted. UI thread
// only, with COM initialised.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/win.h"

class Renderer;

// Orders keys by their UTF-16 code units.
struct OrdinalLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const;
};

// Answers whether the publisher of an app path is known and signed; set
// once by the program, empty until then.
extern std::function<bool(const std::wstring& spec)> SignedPathHook;

struct IconEntry {
    IWICBitmapSource* bitmap = nullptr;  // one reference, owned by the cache; null when none could be made
    bool found = false;                  // the app path resolved to a file on this computer
    uint64_t used = 0;                   // when last drawn, on the cache's count of uses
};

// Icons kept at most (each size counts); past it the least recently drawn
// go, an eighth at a time, with every target's bitmaps of them.
constexpr size_t kMaxCachedIcons = 2048;

// The device bitmaps one drawing target made from the icons.
struct IconTarget {
    uint32_t generation = 0;  // the Renderer's generation they were made at
    std::map<std::wstring, ID2D1Bitmap*, OrdinalLess> bitmaps;
};

// Keys are the app path in lower case + "|S" (small) or "|L" (large).
class IconCache {
public:
    std::map<std::wstring, IconEntry, OrdinalLess> sources;
    std::map<const Renderer*, IconTarget> targets;
    uint64_t uses = 0;

    IconCache() = default;
    ~IconCache();
    IconCache(const IconCache&) = delete;
    IconCache& operator=(const IconCache&) = delete;
};

// The named string of the file's version resource, trimmed and cut to 64
// characters; empty when there is none (cached either way).
std::wstring GetVersionString(const std::wstring& spec, const wchar_t* name);
// A REG_SZ value under HKEY_CURRENT_USER, or empty.
std::wstring RegReadString(const std::wstring& subkey, const wchar_t* value);
// The moniker of an app container SID from the user's mappings, or empty. A
// mapping counts only when the SID is the one derived from the moniker: the
// user's hive is writable by any of the user's programs, and a mapping that
// names another package's moniker must not lend it that package's name.
std::wstring PackageMonikerFromSid(const std::wstring& sid);
// "@{<full name>?ms-resource:<uri>}" for an "ms-resource:" display name, or
// empty when the package family has no installed package.
std::wstring LoadPackageResourceString(const std::wstring& moniker, const std::wstring& displayName);
// Whether an installed package of the machine (a source the user cannot
// write) carries this moniker as its family name. A package's name from the
// user's mappings is only what the package claims to be; anything that
// would present a package as a known publisher must check this first.
bool IsInstalledPackage(const std::wstring& moniker);

std::wstring AppDisplayName(const std::wstring& spec);
std::wstring AppDescription(const std::wstring& spec);
std::wstring AppCompanyName(const std::wstring& spec);

// The cached entry for the key (loaded on first use), valid until evicted or
// the cache ends.
IconEntry* LoadAppIcon(IconCache& cache, const std::wstring& key, const std::wstring& spec, bool large);
// Marks the key's icon as just drawn (a target drew its bitmap).
void TouchAppIcon(IconCache& cache, const std::wstring& key);
// Drops both sizes of an app path's icon, and every target's bitmaps of them.
void EvictAppIcons(IconCache& cache, const std::wstring& path);
void ReleaseIconCache(IconCache& cache);
