#include "service/engine/fileid.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <cstddef>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <vector>

#include "service/engine/appids.h"
#include "service/engine/flat_set.h"
#include "service/engine/logs.h"
#include "shared/appspec.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace {

constexpr size_t kCacheLimit = 4096;
constexpr ULONGLONG kTrustWithUsnMs = 600000;    // 10 minutes
constexpr ULONGLONG kTrustWithoutUsnMs = 60000;  // 1 minute
constexpr DWORD kReadChunk = 1048576;            // 1 MiB
constexpr DWORD kUsnBufferSize = 584;

using Digest = Sha256Digest;

struct CacheEntry {
    uint64_t size = 0;
    uint64_t last_write = 0;
    int64_t usn = -1;
    Digest content_hash{};
    uint64_t tick = 0;
    bool stale = false;
    // The key's folder is its first `folder_length` characters.
    uint32_t folder_length = 0;
    // What the identity handed out holds beside the digest, without a
    // FileIdentity's own digest and text: the cache stays resident.
    bool exists = false, is_signed = false, revocation_unchecked = false;
    std::wstring signer;
    // When an evaluation last handed the entry out (stored, confirmed or used
    // as it was) and the update sequence number that evaluation read.
    uint64_t seen = 0;
    int64_t seen_usn = -1;
    // The last resolution of the configuration that used the entry; 0 when
    // none did.
    uint64_t pass = 0;
    // The file's app id, when a refresh looked it up (appids.h). Apart from
    // the entry, which a sweep moves: a refresh hands it out until it ends.
    std::unique_ptr<KeptAppId> app_id;
};

// A cache key with its hash, worked out before the lock is taken: the
// resolution's threads look up every file of the configuration at once.
struct HashedKey {
    const std::wstring& text;
    size_t hash;
};

// One part's entries side by side, with an open-addressed index of their
// keys' hashes: a look-up reads the index's slot, the entry and its key's
// text, where the chain of a map's large nodes cost twice the cache misses
// (every program at every apply). Not to be copied: the index reads the
// entries through a pointer to them.
class IdentityCache {
public:
    IdentityCache() = default;
    IdentityCache(const IdentityCache&) = delete;
    IdentityCache& operator=(const IdentityCache&) = delete;

    CacheEntry* Find(const HashedKey& key) {
        const uint32_t* at = index_.Find(key, key.hash);
        return at ? &stored_[*at].entry : nullptr;
    }
    // The entry of `key`, added empty when there was none (then `added`).
    CacheEntry& FindOrAdd(const HashedKey& key, bool& added) {
        added = false;
        if (CacheEntry* present = Find(key)) return *present;
        added = true;
        index_.Add(static_cast<uint32_t>(stored_.size()), key.hash);
        return stored_.emplace_back(Stored{key.text, key.hash, {}}).entry;
    }
    // Drops the entries `drop` picks; how many it dropped.
    template <class Drop>
    size_t DropIf(const Drop& drop) {
        size_t kept = 0;
        for (size_t i = 0; i < stored_.size(); ++i) {
            if (drop(stored_[i].entry)) continue;
            if (kept != i) stored_[kept] = std::move(stored_[i]);
            ++kept;
        }
        const size_t dropped = stored_.size() - kept;
        if (dropped == 0) return 0;
        stored_.resize(kept);
        stored_.shrink_to_fit();
        index_ = Index(kept, IndexHash{&stored_}, IndexEqual{&stored_});
        for (size_t i = 0; i < kept; ++i) index_.Add(static_cast<uint32_t>(i), stored_[i].hash);
        return dropped;
    }
    template <class Visit>
    void ForEach(const Visit& visit) {
        for (Stored& stored : stored_) visit(stored.key, stored.entry);
    }

private:
    struct Stored {
        std::wstring key;
        size_t hash = 0;
        CacheEntry entry;
    };
    struct IndexHash {
        const std::deque<Stored>* stored;
        size_t operator()(uint32_t at) const { return (*stored)[at].hash; }
    };
    struct IndexEqual {
        const std::deque<Stored>* stored;
        bool operator()(uint32_t a, uint32_t b) const { return a == b; }
        bool operator()(uint32_t at, const HashedKey& key) const {
            const Stored& s = (*stored)[at];
            return s.hash == key.hash && s.key == key.text;
        }
    };
    using Index = FlatSet<uint32_t, IndexHash, IndexEqual>;

    // In blocks, not one array that doubles: the cache stays resident.
    std::deque<Stored> stored_;
    Index index_{0, IndexHash{&stored_}, IndexEqual{&stored_}};
};

// The cache in parts by the keys' hashes, each under a lock of its own: the
// resolution's threads look up every file of a configuration at once, and
// with one lock they queued for it at almost every file.
constexpr size_t kCacheParts = 16;
struct alignas(64) CachePart {
    std::mutex lock;
    IdentityCache entries;
};

CachePart* Parts() {
    static auto* parts = new CachePart[kCacheParts];
    return parts;
}
// By the hash's high bits: its low ones pick the slot within the part.
CachePart& PartOf(size_t hash) { return Parts()[(hash >> 40) % kCacheParts]; }

// Entries in all parts.
std::atomic<size_t> g_entries{0};

// Under IdentityCacheLock: the latest resolution pass begun, and the size
// above which the next store sweeps the cache.
uint64_t g_pass = 0;
size_t g_sweepAbove = kCacheLimit;

// Before a store into a cache above its limit: the entries that neither the
// latest resolution of the configuration nor the one before it used go.
// The configuration's own files stay, however many it names, so a
// configuration larger than the limit is not evaluated afresh at every
// resolution. The next sweep waits for as many new entries as the limit,
// so a store costs no more than a constant share of a sweep. Takes
// IdentityCacheLock, then each part's lock in turn.
void SweepIfFull() {
    std::lock_guard<std::mutex> sweep(IdentityCacheLock());
    if (g_entries.load() <= g_sweepAbove) return;
    for (size_t index = 0; index < kCacheParts; ++index) {
        CachePart& part = Parts()[index];
        std::lock_guard<std::mutex> lock(part.lock);
        // What the open app id refresh handed out stays until it ends.
        const uint64_t refresh = OpenAppIdRefresh();
        g_entries.fetch_sub(part.entries.DropIf([&](const CacheEntry& e) {
            if (refresh != 0 && e.app_id && e.app_id->refresh == refresh) return false;
            return e.pass == 0 || e.pass + 1 < g_pass;
        }));
    }
    g_sweepAbove = std::max(kCacheLimit, g_entries.load() + kCacheLimit);
}

void Touch(CacheEntry& e, uint64_t pass) {
    if (pass != 0) e.pass = pass;
}

// "System" stands for the kernel's image; any other path has its
// environment variables expanded.
std::wstring FilePathOf(const std::wstring& path) { return IsSystemSpec(path) ? SystemImagePath() : ExpandEnv(path); }

// The same without a copy when nothing needs expanding: the path itself, or
// `storage` holding the result. "System" has six letters in any case.
const std::wstring& FilePathOf(const std::wstring& path, std::wstring& storage) {
    if (path.size() == 6 && IsSystemSpec(path)) return storage = SystemImagePath();
    if (path.find(L'%') == std::wstring::npos) return path;
    return storage = ExpandEnv(path);
}

// The cache key of a file path: its lower-case form, in a buffer of the
// calling thread that keeps its size from call to call.
const std::wstring& CacheKeyOf(const std::wstring& filePath) {
    thread_local std::wstring key;
    key.assign(filePath);
    LowerCaseInPlace(key);
    return key;
}

// The two digits of every byte value, in either case, looked up at once.
struct WideHexPairs {
    wchar_t pairs[256][2];
    constexpr explicit WideHexPairs(bool upper) : pairs() {
        const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        for (int b = 0; b < 256; ++b) {
            pairs[b][0] = static_cast<wchar_t>(digits[b >> 4]);
            pairs[b][1] = static_cast<wchar_t>(digits[b & 15]);
        }
    }
};
constexpr WideHexPairs kLowerHexPairs(false), kUpperHexPairs(true);

// Each byte as two hexadecimal digits, into `out` (replaced).
// Written in a buffer first and copied in whole: filling the text to its
// length and then writing each digit in place cost three times as much, for
// every program at every apply.
void HexOf(const uint8_t* bytes, size_t count, bool upper, std::wstring& out) {
    const WideHexPairs& hex = upper ? kUpperHexPairs : kLowerHexPairs;
    wchar_t buffer[64];
    constexpr size_t kBytesAtOnce = std::size(buffer) / 2;
    out.clear();
    for (size_t done = 0; done < count;) {
        const size_t n = std::min(count - done, kBytesAtOnce);
        for (size_t i = 0; i < n; ++i) std::memcpy(buffer + 2 * i, hex.pairs[bytes[done + i]], sizeof hex.pairs[0]);
        out.append(buffer, 2 * n);
        done += n;
    }
}

// What an entry hands out, copied under the lock into a record of the
// calling thread, whose signer keeps its buffer: the texts are written and
// allocated once the lock is let go.
struct Taken {
    bool exists = false, is_signed = false, revocation_unchecked = false;
    Digest content_hash{};
    std::wstring signer;
};

void Take(const CacheEntry& e, Taken& taken) {
    taken.exists = e.exists;
    taken.is_signed = e.is_signed;
    taken.revocation_unchecked = e.revocation_unchecked;
    taken.content_hash = e.content_hash;
    taken.signer.assign(e.signer);
}

void HandOut(const Taken& taken, FileIdentity& out) {
    out.exists = taken.exists;
    out.is_signed = taken.is_signed;
    out.signer.assign(taken.signer);
    out.revocation_unchecked = taken.revocation_unchecked;
    out.hashed = true;
    out.digest = taken.content_hash;
    out.sha256.clear();
}

// An entry handed out again, under its part's lock: seen now, at this pass.
void Reuse(CacheEntry& e, uint64_t now, int64_t usn, uint64_t pass, Taken& taken) {
    e.seen = now;
    e.seen_usn = usn;
    Touch(e, pass);
    Take(e, taken);
}

// The app id side of one check: wanted while a refresh is open, for a file
// whose final path was read.
struct AppIdWork {
    const std::vector<UINT8>** out = nullptr;  // null: not wanted
    uint64_t refresh = 0;
    const FileWhere* where = nullptr;
};

// Under the part's lock, beside the entry handed out: the kept app id when
// it still leads where the file is now, then this refresh's.
const std::vector<UINT8>* ConfirmAppId(CacheEntry& e, const AppIdWork& work) {
    KeptAppId* kept = e.app_id.get();
    if (!kept || !AppIdLeadsTo(*kept, *work.where)) return nullptr;
    kept->refresh = work.refresh;
    return &kept->bytes;
}

void SetUnsigned(FileIdentity& id, bool exists) {
    id.exists = exists;
    id.is_signed = false;
    id.signer.clear();
    id.hashed = false;
    id.sha256.clear();
    id.revocation_unchecked = false;
}

bool IsRevocationUnavailable(LONG result) {
    return result == CERT_E_REVOCATION_FAILURE || result == CRYPT_E_NO_REVOCATION_CHECK ||
           result == CRYPT_E_REVOCATION_OFFLINE;
}

// The simple display name of the first signer's signing certificate.
void ReadSigner(const WINTRUST_DATA& request, std::wstring& signer) {
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(request.hWVTStateData);
    CRYPT_PROVIDER_SGNR* first = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    if (!first || first->csCertChain < 1 || !first->pasCertChain) return;
    WCHAR name[512];
    DWORD length = CertGetNameStringW(first->pasCertChain[0].pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 512);
    signer = length <= 1 ? std::wstring() : std::wstring(name);
}

}  // namespace

std::mutex& IdentityCacheLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

std::wstring ParentFolder(const std::wstring& path) {
    size_t slash = path.rfind(L'\\');
    return slash == std::wstring::npos ? path : path.substr(0, slash);
}

namespace {

// Attribute access only, so a folder cannot be opened.
HANDLE OpenForAttributes(const std::wstring& path) {
    return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

int64_t UsnOf(HANDLE file) {
    alignas(8) BYTE buffer[kUsnBufferSize];
    DWORD returned = 0;
    int64_t usn = -1;
    if (DeviceIoControl(file, FSCTL_READ_FILE_USN_DATA, nullptr, 0, buffer, sizeof(buffer), &returned, nullptr) &&
        returned >= 64) {
        WORD major;
        std::memcpy(&major, buffer + offsetof(USN_RECORD_V2, MajorVersion), sizeof(major));
        if (major == 2) {
            std::memcpy(&usn, buffer + offsetof(USN_RECORD_V2, Usn), sizeof(usn));
        } else if (major == 3 && returned >= 80) {
            std::memcpy(&usn, buffer + offsetof(USN_RECORD_V3, Usn), sizeof(usn));
        }
    }
    return usn;
}

}  // namespace

int64_t GetFileUsn(const std::wstring& path) {
    HANDLE file = OpenForAttributes(path);
    if (file == INVALID_HANDLE_VALUE) return -1;
    const int64_t usn = UsnOf(file);
    CloseHandle(file);
    return usn;
}

bool Sha256OfFile(const std::wstring& path, uint8_t digest[32]) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == STATUS_SUCCESS &&
              BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == STATUS_SUCCESS;
    if (ok) {
        // A buffer for the call, no larger than the file needs: a small
        // program costs no mebibyte, and no thread keeps one resident.
        DWORD chunk = kReadChunk;
        LARGE_INTEGER size{};
        if (GetFileSizeEx(file, &size) && size.QuadPart >= 0 && size.QuadPart < static_cast<LONGLONG>(kReadChunk))
            chunk = static_cast<DWORD>(size.QuadPart) + 1;
        std::unique_ptr<BYTE[]> buffer(new BYTE[chunk]);
        for (;;) {
            DWORD read = 0;
            if (!ReadFile(file, buffer.get(), chunk, &read, nullptr)) {
                ok = false;
                break;
            }
            if (read == 0) break;
            if (BCryptHashData(hash, buffer.get(), read, 0) != STATUS_SUCCESS) {
                ok = false;
                break;
            }
        }
        ok = ok && BCryptFinishHash(hash, digest, 32, 0) == STATUS_SUCCESS;
    }
    if (hash) BCryptDestroyHash(hash);
    if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
    CloseHandle(file);
    return ok;
}

bool VerifyAuthenticode(WINTRUST_DATA& request, std::wstring& signer, bool* revocationUnchecked) {
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    request.dwUIChoice = WTD_UI_NONE;
    // Revocation of the whole chain but the root, from cached data only:
    // nothing is fetched from the network.
    request.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    request.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | WTD_CACHE_ONLY_URL_RETRIEVAL;
    LONG result = 0;
    bool withoutRevocation = false;
    for (;;) {
        request.dwStateAction = WTD_STATEACTION_VERIFY;
        request.hWVTStateData = nullptr;
        result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &request);
        if (result == 0) ReadSigner(request, signer);
        request.dwStateAction = WTD_STATEACTION_CLOSE;
        WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &request);
        request.hWVTStateData = nullptr;
        if (withoutRevocation || !IsRevocationUnavailable(result)) break;
        // Without revocation data an offline machine must still recognise
        // signed programs; the caller learns that revocation went unchecked.
        withoutRevocation = true;
        request.fdwRevocationChecks = WTD_REVOKE_NONE;
        request.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
    }
    bool ok = result == 0 && !signer.empty();
    if (revocationUnchecked) *revocationUnchecked = ok && withoutRevocation;
    return ok;
}

bool VerifyCatalogSignature(const std::wstring& path, const wchar_t* hashAlgorithm, std::wstring& signer,
                            bool* revocationUnchecked) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    HCATADMIN admin = nullptr;
    if (!CryptCATAdminAcquireContext2(&admin, nullptr, hashAlgorithm, nullptr, 0)) {
        CloseHandle(file);
        return false;
    }
    bool ok = false;
    std::vector<BYTE> hash;
    DWORD length = 0;
    if (CryptCATAdminCalcHashFromFileHandle2(admin, file, &length, nullptr, 0) && length > 0) {
        hash.resize(length);
        if (!CryptCATAdminCalcHashFromFileHandle2(admin, file, &length, hash.data(), 0)) hash.clear();
    }
    if (!hash.empty()) {
        // Only the first catalog that lists the hash is used.
        HCATINFO catalog = CryptCATAdminEnumCatalogFromHash(admin, hash.data(), length, 0, nullptr);
        if (catalog) {
            CATALOG_INFO info{};
            info.cbStruct = sizeof(info);
            if (CryptCATCatalogInfoFromContext(catalog, &info, 0)) {
                std::wstring tag;
                HexOf(hash.data(), hash.size(), true, tag);
                WINTRUST_CATALOG_INFO member{};
                member.cbStruct = sizeof(member);
                member.dwCatalogVersion = 0;
                member.pcwszCatalogFilePath = info.wszCatalogFile;
                member.pcwszMemberTag = tag.c_str();
                member.pcwszMemberFilePath = path.c_str();
                member.hMemberFile = file;
                member.pbCalculatedFileHash = hash.data();
                member.cbCalculatedFileHash = length;
                member.pcCatalogContext = nullptr;
                member.hCatAdmin = admin;
                WINTRUST_DATA request{};
                request.cbStruct = sizeof(request);
                request.dwUnionChoice = WTD_CHOICE_CATALOG;
                request.pCatalog = &member;
                ok = VerifyAuthenticode(request, signer, revocationUnchecked);
            }
            CryptCATAdminReleaseCatalogContext(admin, catalog, 0);
        }
    }
    CryptCATAdminReleaseContext(admin, 0);
    CloseHandle(file);
    return ok;
}

std::wstring Sha256Text(const Sha256Digest& digest) {
    std::wstring text;
    HexOf(digest.data(), digest.size(), false, text);
    return text;
}

bool IsSha256Text(const std::wstring& text, const Sha256Digest& digest) {
    if (text.size() != 2 * digest.size()) return false;
    bool same = true;
    for (size_t i = 0; i < digest.size(); ++i) {
        const wchar_t* pair = kLowerHexPairs.pairs[digest[i]];
        same &= text[2 * i] == pair[0] && text[2 * i + 1] == pair[1];
    }
    return same;
}

FileIdentity GetFileIdentity(const std::wstring& path) {
    FileIdentity identity;
    GetFileIdentity(path, identity);
    if (identity.hashed) identity.sha256 = Sha256Text(identity.digest);
    return identity;
}

uint64_t BeginResolutionPass() {
    std::lock_guard<std::mutex> lock(IdentityCacheLock());
    return ++g_pass;
}

namespace {

// The final path of an open file into `where`, in a buffer of the calling
// thread that keeps its size.
void ReadWhere(HANDLE file, const BY_HANDLE_FILE_INFORMATION& info, FileWhere& where) {
    thread_local std::vector<wchar_t> buffer(MAX_PATH);
    DWORD length = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
    if (length >= buffer.size()) {
        buffer.resize(length + 1);
        length = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
    }
    if (length == 0 || length >= buffer.size()) return;
    where.finalPath.assign(buffer.data(), length);
    where.volume = info.dwVolumeSerialNumber;
    where.file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    where.found = true;
}

}  // namespace

namespace {

// Looks up the app id an entry did not confirm and keeps it in the entry;
// the entry's app id when another name of the file kept one meanwhile.
// Takes the part's lock only to keep it.
const std::vector<UINT8>* KeepFreshAppId(CachePart& part, const HashedKey& key, const std::wstring& filePath,
                                         const AppIdWork& work) {
    std::unique_ptr<KeptAppId> fresh = LookUpAppId(filePath, *work.where, work.refresh);
    if (!fresh) return nullptr;
    std::unique_ptr<KeptAppId> replaced;
    const std::vector<UINT8>* kept = nullptr;
    {
        std::lock_guard<std::mutex> lock(part.lock);
        CacheEntry* e = part.entries.Find(key);
        // Not after the refresh's end, nor for an entry a sweep dropped.
        if (!e || OpenAppIdRefresh() != work.refresh) return nullptr;
        if ((kept = ConfirmAppId(*e, work))) return kept;
        replaced = std::move(e->app_id);
        e->app_id = std::move(fresh);
        kept = &e->app_id->bytes;
    }
    // One this refresh handed out for another name of the file stays until
    // it ends.
    if (replaced && replaced->refresh == work.refresh) RetireAppId(std::move(replaced), work.refresh);
    return kept;
}

}  // namespace

void GetFileIdentity(const std::wstring& path, FileIdentity& out, int64_t* usnOut, uint64_t pass, FileWhere* where,
                     const std::vector<UINT8>** appIdOut) {
    if (usnOut) *usnOut = kUsnNotRead;
    if (where) where->found = false;
    if (appIdOut) *appIdOut = nullptr;
    std::wstring expanded;
    const std::wstring& filePath = FilePathOf(path, expanded);
    // The size, the last write and the update sequence number, read from one
    // open of the file rather than a look by its path and an open beside it.
    DWORD fileAttributes = 0;
    FILETIME written{};
    DWORD sizeHigh = 0, sizeLow = 0;
    int64_t usn = -1;
    HANDLE file = OpenForAttributes(filePath);
    BY_HANDLE_FILE_INFORMATION info;
    if (file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info)) {
        fileAttributes = info.dwFileAttributes;
        written = info.ftLastWriteTime;
        sizeHigh = info.nFileSizeHigh;
        sizeLow = info.nFileSizeLow;
        usn = UsnOf(file);
        if (where) ReadWhere(file, info, *where);
        CloseHandle(file);
    } else {
        // A folder, a missing file, or one that cannot be opened now (its
        // delete pending): judged by its path, with no sequence number.
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        WIN32_FILE_ATTRIBUTE_DATA attributes;
        if (!GetFileAttributesExW(filePath.c_str(), GetFileExInfoStandard, &attributes)) return SetUnsigned(out, false);
        fileAttributes = attributes.dwFileAttributes;
        written = attributes.ftLastWriteTime;
        sizeHigh = attributes.nFileSizeHigh;
        sizeLow = attributes.nFileSizeLow;
        if (!(fileAttributes & FILE_ATTRIBUTE_DIRECTORY)) usn = GetFileUsn(filePath);
    }
    if (fileAttributes & FILE_ATTRIBUTE_DIRECTORY) return SetUnsigned(out, false);

    // The app id is confirmed within the same look-up of the entry.
    AppIdWork appIdWork;
    const std::vector<UINT8>* appId = nullptr;
    if (appIdOut && where && where->found) {
        const uint64_t refresh = OpenAppIdRefresh();
        if (refresh != 0) appIdWork = AppIdWork{appIdOut, refresh, where};
    }

    const uint64_t size = (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow;
    const uint64_t lastWrite = (static_cast<uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    const std::wstring& key = CacheKeyOf(filePath);
    const HashedKey hashedKey{key, std::hash<std::wstring>{}(key)};
    const uint64_t now = GetTickCount64();
    thread_local Taken taken;

    CachePart& part = PartOf(hashedKey.hash);
    bool cached = false;
    {
        std::lock_guard<std::mutex> lock(part.lock);
        if (CacheEntry* found = part.entries.Find(hashedKey)) {
            CacheEntry& e = *found;
            bool bothKnown = e.usn >= 0 && usn >= 0;
            bool fresh = bothKnown ? (e.usn == usn && now - e.tick < kTrustWithUsnMs) : now - e.tick < kTrustWithoutUsnMs;
            if (!e.stale && e.size == size && e.last_write == lastWrite && fresh) {
                Reuse(e, now, usn, pass, taken);
                if (appIdWork.out) appId = ConfirmAppId(e, appIdWork);
                cached = true;
            }
        }
    }
    if (cached) {
        if (usnOut) *usnOut = usn;
        HandOut(taken, out);
        if (appIdWork.out) *appIdOut = appId ? appId : KeepFreshAppId(part, hashedKey, filePath, appIdWork);
        return;
    }

    Digest hash;
    if (!Sha256OfFile(filePath, hash.data())) return SetUnsigned(out, true);

    {
        // The same content: only the timestamps moved. No new signature check.
        std::lock_guard<std::mutex> lock(part.lock);
        CacheEntry* found = part.entries.Find(hashedKey);
        if (found && found->content_hash == hash) {
            CacheEntry& e = *found;
            e.size = size;
            e.last_write = lastWrite;
            e.usn = usn;
            e.tick = now;
            e.stale = false;
            Reuse(e, now, usn, pass, taken);
            if (appIdWork.out) appId = ConfirmAppId(e, appIdWork);
            cached = true;
        }
    }
    if (cached) {
        if (usnOut) *usnOut = usn;
        HandOut(taken, out);
        if (appIdWork.out) *appIdOut = appId ? appId : KeepFreshAppId(part, hashedKey, filePath, appIdWork);
        return;
    }

    FileIdentity identity;
    identity.exists = true;
    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof(fileInfo);
    fileInfo.pcwszFilePath = filePath.c_str();
    fileInfo.hFile = nullptr;
    fileInfo.pgKnownSubject = nullptr;
    WINTRUST_DATA request{};
    request.cbStruct = sizeof(request);
    request.dwUnionChoice = WTD_CHOICE_FILE;
    request.pFile = &fileInfo;
    // Embedded signature first, then a catalog listing the SHA-256, then one
    // listing only the SHA-1 of the file.
    std::wstring signer;
    bool unchecked = false;
    bool found = VerifyAuthenticode(request, signer, &unchecked);
    for (const wchar_t* algorithm : {L"SHA256", L"SHA1"}) {
        if (found) break;
        signer.clear();
        found = VerifyCatalogSignature(filePath, algorithm, signer, &unchecked);
    }
    if (found) {
        identity.is_signed = true;
        identity.signer = signer;
        identity.revocation_unchecked = unchecked;
    }
    identity.hashed = true;
    identity.digest = hash;

    // A file that changed while it was being judged is judged again next time.
    Digest again;
    if (!Sha256OfFile(filePath, again.data()) || again != hash) return SetUnsigned(out, true);

    if (identity.revocation_unchecked)
        ServiceLog(L"Signature of %s by \"%s\" accepted without a revocation check: no revocation data is available",
                   filePath.c_str(), identity.signer.c_str());

    SweepIfFull();
    std::unique_lock<std::mutex> lock(part.lock);
    bool added = false;
    CacheEntry& e = part.entries.FindOrAdd(hashedKey, added);
    if (added) g_entries.fetch_add(1);
    e.size = size;
    e.last_write = lastWrite;
    e.usn = usn;
    e.content_hash = hash;
    e.tick = now;
    e.stale = false;
    const size_t slash = key.rfind(L'\\');
    e.folder_length = static_cast<uint32_t>(slash == std::wstring::npos ? key.size() : slash);
    e.exists = identity.exists;
    e.is_signed = identity.is_signed;
    e.signer = identity.signer;
    e.revocation_unchecked = identity.revocation_unchecked;
    e.seen = now;
    e.seen_usn = usn;
    Touch(e, pass);
    if (appIdWork.out) appId = ConfirmAppId(e, appIdWork);
    lock.unlock();
    if (usnOut) *usnOut = usn;
    out = std::move(identity);
    if (appIdWork.out) *appIdOut = appId ? appId : KeepFreshAppId(part, hashedKey, filePath, appIdWork);
}

bool FileUsnSeenSince(const std::wstring& path, uint64_t since, int64_t& usn) {
    std::wstring expanded;
    const std::wstring& key = CacheKeyOf(FilePathOf(path, expanded));
    const HashedKey hashedKey{key, std::hash<std::wstring>{}(key)};
    CachePart& part = PartOf(hashedKey.hash);
    std::lock_guard<std::mutex> lock(part.lock);
    const CacheEntry* e = part.entries.Find(hashedKey);
    if (!e || e->seen < since) return false;
    usn = e->seen_usn;
    return true;
}

const std::vector<UINT8>* CachedAppId(const std::wstring& path, uint64_t refresh) {
    std::wstring expanded;
    const std::wstring& key = CacheKeyOf(FilePathOf(path, expanded));
    const HashedKey hashedKey{key, std::hash<std::wstring>{}(key)};
    CachePart& part = PartOf(hashedKey.hash);
    std::lock_guard<std::mutex> lock(part.lock);
    CacheEntry* e = part.entries.Find(hashedKey);
    // An entry stays where it is while the refresh is open, and its app id
    // until the refresh ends.
    return e && e->app_id && e->app_id->refresh == refresh ? &e->app_id->bytes : nullptr;
}

void ForgetAppIdsBut(uint64_t refresh) {
    for (size_t index = 0; index < kCacheParts; ++index) {
        CachePart& part = Parts()[index];
        std::lock_guard<std::mutex> lock(part.lock);
        part.entries.ForEach([&](const std::wstring&, CacheEntry& entry) {
            if (entry.app_id && entry.app_id->refresh != refresh) entry.app_id.reset();
        });
    }
}

void MarkFolderStale(const std::wstring& folder) {
    for (size_t index = 0; index < kCacheParts; ++index) {
        CachePart& part = Parts()[index];
        std::lock_guard<std::mutex> lock(part.lock);
        part.entries.ForEach([&](const std::wstring& key, CacheEntry& entry) {
            if (entry.folder_length == folder.size() && key.compare(0, folder.size(), folder) == 0) entry.stale = true;
        });
    }
}

std::wstring QueryVersionString(const std::vector<BYTE>& versionData, WORD language, WORD codePage,
                                const std::wstring& name) {
    // The sub-block path fits a buffer of 128 characters, as a fixed buffer would hold it.
    std::wstring subBlock = Utf16Prefix(Format(L"\\StringFileInfo\\%04x%04x\\%s", language, codePage, name.c_str()), 127);
    LPVOID value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(versionData.data(), subBlock.c_str(), &value, &length) || !value || length <= 1) return {};
    const WCHAR* text = static_cast<const WCHAR*>(value);
    size_t n = 0;
    while (n < length && text[n] != L'\0') ++n;
    return std::wstring(text, n);
}

std::wstring GetVersionStrings(const std::wstring& path) {
    const std::wstring filePath = FilePathOf(path);
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(filePath.c_str(), &handle);
    if (size == 0) return {};
    std::vector<BYTE> data(size);
    if (!GetFileVersionInfoW(filePath.c_str(), handle, size, data.data())) return {};
    LPVOID translation = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &translation, &length) || !translation ||
        length < 4)
        return {};
    // Only the first language and code page is read.
    WORD pair[2];
    std::memcpy(pair, translation, sizeof(pair));
    std::wstring product = QueryVersionString(data, pair[0], pair[1], L"ProductName");
    std::wstring fileName = QueryVersionString(data, pair[0], pair[1], L"OriginalFilename");
    if (product.empty() && fileName.empty()) return {};
    return ToLower(product + L"|" + fileName);
}
