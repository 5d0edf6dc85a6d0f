// File identity: whether a program file exists, who signed it and the
// SHA-256 of its content, cached process-wide; plus the version strings that
// recognise a product across updates and small file helpers for the folder
// watchers and the changed-file check.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win.h"

using Sha256Digest = std::array<uint8_t, 32>;

struct FileIdentity {
    bool exists = false;     // an existing file, not a folder
    bool is_signed = false;  // a signature check succeeded with a non-empty signer
    std::wstring signer;     // display name of the signing certificate; empty when not signed
    // The content's SHA-256 when it was hashed (`hashed`), as its bytes.
    bool hashed = false;
    Sha256Digest digest{};
    // The same as 64 lower-case hex digits, empty when not hashed. Written
    // by the GetFileIdentity that returns a record only: the resolution,
    // which checks every program at every apply, reads the bytes and writes
    // the digits (Sha256Text) where it keeps them.
    std::wstring sha256;
    // The signature was accepted without any revocation check, because no
    // revocation data was available locally (offline machine).
    bool revocation_unchecked = false;
};

// Never fails: every failure shows in the fields. Safe from any thread.
FileIdentity GetFileIdentity(const std::wstring& path);
// The same into `identity`, whose texts keep their buffers: a caller that
// evaluates many files reuses one record. Its `sha256` is left empty. With `usn`, also the update
// sequence number this evaluation read when it handed out a cached or
// stored identity (as FileUsnSeenSince would give it), else kUsnNotRead.
// With `pass` (from BeginResolutionPass), the file counts as one the
// configuration uses: the cache keeps it beyond its limit.
// With `where`, also where the path led: see FileWhere. With `appId` too,
// while an app id refresh is open (appids.h): the app id of the file where
// the check found it, kept in the file's entry when it was looked up for
// the same volume, file and final path, else asked of the engine and kept;
// null when there is none (or no refresh is open). It stays as it is until
// the refresh ends.
constexpr int64_t kUsnNotRead = INT64_MIN;
struct FileWhere;
void GetFileIdentity(const std::wstring& path, FileIdentity& identity, int64_t* usn = nullptr, uint64_t pass = 0,
                     FileWhere* where = nullptr, const std::vector<UINT8>** appId = nullptr);
// Where a file's path led when its identity was checked, read from the same
// open of the file: its volume, its file id and its final path (the DOS
// form, "\\?\C:\..." or "\\?\UNC\..."). Not `found` when the file could
// not be opened or its final path not read.
struct FileWhere {
    bool found = false;
    DWORD volume = 0;
    uint64_t file = 0;
    std::wstring finalPath;
};
// Starts a resolution of the configuration. Once the cache holds more than
// 4096 entries, a store first drops the entries that neither this
// resolution nor the one before it used.
uint64_t BeginResolutionPass();
// "<product name>|<original file name>" of the version resource, lower-cased;
// empty when the resource has neither.
std::wstring GetVersionStrings(const std::wstring& path);
// A digest as 64 lower-case hex digits, the form configurations keep.
std::wstring Sha256Text(const Sha256Digest& digest);
// Whether `text` is exactly Sha256Text(digest), read without writing it.
bool IsSha256Text(const std::wstring& text, const Sha256Digest& digest);
// SHA-256 of the whole content, read in 1 MiB chunks.
bool Sha256OfFile(const std::wstring& path, uint8_t digest[32]);
// The update sequence number of the file's latest change; -1 when unknown.
int64_t GetFileUsn(const std::wstring& path);
// The update sequence number that GetFileIdentity read for the path when it
// last handed out its identity, if that was at `since` (a GetTickCount64
// value) or later; false when it was earlier or the path is not cached.
bool FileUsnSeenSince(const std::wstring& path, uint64_t since, int64_t& usn);
// The text before the last backslash; a text without one is returned whole.
std::wstring ParentFolder(const std::wstring& path);

// The trust verification of a prepared request (file or catalog member),
// first with revocation checks from locally cached data, then, when no
// revocation data was at hand, once more without. `revocationUnchecked`
// tells which pass decided.
bool VerifyAuthenticode(WINTRUST_DATA& request, std::wstring& signer, bool* revocationUnchecked = nullptr);
// The catalog check for one hash algorithm ("SHA256" or "SHA1").
bool VerifyCatalogSignature(const std::wstring& path, const wchar_t* hashAlgorithm, std::wstring& signer,
                            bool* revocationUnchecked = nullptr);
// One string value of a version resource for its language and code page.
std::wstring QueryVersionString(const std::vector<BYTE>& versionData, WORD language, WORD codePage,
                                const std::wstring& name);

// Marks every cached identity whose folder is exactly `folder` (lower case)
// as stale. Called by the folder watchers.
void MarkFolderStale(const std::wstring& folder);

// The app id the refresh `refresh` gave the file `path` names; null when
// it gave none. For CurrentAppId.
const std::vector<UINT8>* CachedAppId(const std::wstring& path, uint64_t refresh);
// Drops every kept app id that the refresh `refresh` neither confirmed nor
// looked up. For the refresh's end.
void ForgetAppIdsBut(uint64_t refresh);

// Guards the resolution passes and the cache's sweeps. The cache itself is
// kept in parts, each with a lock of its own, held only for a lookup, a
// confirmation, a store, an app id's keeping or MarkFolderStale; a sweep
// takes this lock and then each part's in turn, the end of an app id
// refresh its own lock and then each part's, and no other lock is taken
// inside them.
std::mutex& IdentityCacheLock();
