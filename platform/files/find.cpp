// Folder listings for FindFirstFileW and its kin. The folder is read whole
// when the search starts; FindNextFileW hands out what was read.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/handles.h"
#include "platform/machine/machine.h"
#include "platform/base/win_errors.h"
#include "platform/files/win_files.h"
#include "platform/files/win_find.h"
#include "platform/base/win_strings.h"
#include "platform/base/win_sync.h"

namespace winsim {
namespace {

// Lists a folder once and hands the result out entry by entry. FindFirstFileExW splits the full
// path into folder and pattern, reads the folder, keeps the names that Matches accepts and that
// Fill can describe, sorts them, and stores them in a FindObject behind the returned handle.
// FindNextFileW only moves that object's index, so later changes on disk don't show in a running
// search. FindClose gives the handle back.
class FindObject : public KObject {
public:
    std::vector<WIN32_FIND_DATAW> entries;
    size_t next = 0;
};

std::wstring Lower(std::wstring s) {
    if (!s.empty()) CharLowerBuffW(s.data(), static_cast<DWORD>(s.size()));
    return s;
}

// "*" any run (also none), "?" exactly one character; backtracks to the
// last star on a mismatch.
bool Matches(const std::wstring& pattern, const std::wstring& name) {
    // `star` is the last "*" seen and `resume` the name position it was last tried from. With
    // "a*c" on "abcc", "*" first takes "b", "c" matches the first "c", then the pattern ends too
    // early; the retry from `resume` 3 lets "*" take "bc" and the match succeeds.
    size_t p = 0, n = 0, star = std::wstring::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == L'?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == L'*') {
            star = p++;
            resume = n;
        } else if (star != std::wstring::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*') ++p;
    return p == pattern.size();
}

FILETIME AsFileTime(const struct timespec& ts) {
    // Counts 100 ns steps from 1601 instead of seconds from 1970. The Unix epoch itself gives
    // 116444736000000000, split into high 0x019DB1DE and low 0xD53E8000. Times before 1970 come
    // out right too, as the unsigned wrap is undone by the addition.
    uint64_t v = (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull +
                 static_cast<uint64_t>(ts.tv_nsec) / 100;
    return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}

// Returns false when the entry has vanished since it was read or its name doesn't fit; the caller
// then leaves that entry out and goes on. Times come from the link itself, while the folder and
// read-only attributes come from what it points to.
bool Fill(int dirFd, const std::string& name, WIN32_FIND_DATAW& data) {
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    std::memset(&data, 0, sizeof(data));
    bool link = S_ISLNK(st.st_mode);
    struct stat target = st;
    if (link && fstatat(dirFd, name.c_str(), &target, 0) != 0) target = st;  // a broken link reads as a file
    DWORD attributes = S_ISDIR(target.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    // Only the owner's write bit counts, whoever runs the process. A broken link has no target
    // mode to judge by, so it isn't marked read-only.
    if (!S_ISLNK(target.st_mode) && !(target.st_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
    if (link) {
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        data.dwReserved0 = IO_REPARSE_TAG_SYMLINK;
    }
    data.dwFileAttributes = attributes;
    // Linux keeps no creation time; the earlier of change and write time stands in.
    data.ftCreationTime = AsFileTime(st.st_ctim.tv_sec < st.st_mtim.tv_sec ? st.st_ctim : st.st_mtim);
    data.ftLastAccessTime = AsFileTime(st.st_atim);
    data.ftLastWriteTime = AsFileTime(st.st_mtim);
    uint64_t size = (link || S_ISDIR(st.st_mode)) ? 0 : static_cast<uint64_t>(st.st_size);
    // A 5 GiB file (5368709120 bytes) gives high 1 and low 1073741824.
    data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    std::wstring wide = Widen(name);
    // cFileName has MAX_PATH places including the terminator, so the copy below is in bounds only
    // for shorter names.
    if (wide.size() >= MAX_PATH) return false;
    std::memcpy(data.cFileName, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    return true;
}

// A drive root ("C:\") or share root ("\\server\share") has no "." and "..".
bool IsRoot(const std::wstring& folder) {
    std::wstring f = folder;
    while (!f.empty() && f.back() == L'\\') f.pop_back();
    if (f.size() == 2 && f[1] == L':') return true;
    if (f.rfind(L"\\\\", 0) == 0) {
        // Searching from 2 skips the leading "\\". In "\\server\share" this finds index 8 and no
        // further separator, so it is a root; "\\server\share\dir" has one more and is not.
        size_t server = f.find(L'\\', 2);
        return server != std::wstring::npos && f.find(L'\\', server + 1) == std::wstring::npos;
    }
    return false;
}

HANDLE Fail(DWORD code) {
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
}

}  // namespace
}  // namespace winsim

using namespace winsim;

HANDLE FindFirstFileExW(LPCWSTR fileName, FINDEX_INFO_LEVELS infoLevel, LPVOID findFileData,
                        FINDEX_SEARCH_OPS searchOp, LPVOID searchFilter, DWORD additionalFlags) {
    // Both info levels give the same data, with the short name left empty. Of the flags, only the
    // case-sensitive one changes the result; the other two are accepted without effect.
    if (!fileName || !*fileName || !findFileData || searchFilter ||
        (infoLevel != FindExInfoStandard && infoLevel != FindExInfoBasic) || searchOp >= FindExSearchLimitToDevices ||
        (additionalFlags & ~static_cast<DWORD>(FIND_FIRST_EX_CASE_SENSITIVE | FIND_FIRST_EX_LARGE_FETCH |
                                               FIND_FIRST_EX_ON_DISK_ENTRIES_ONLY)))
        return Fail(ERROR_INVALID_PARAMETER);
    // The sizing call counts the terminator, the second call doesn't: "C:\a\*.txt" gives 11, then
    // 10, and the resize drops the spare place.
    DWORD size = GetFullPathNameW(fileName, 0, nullptr, nullptr);
    if (size == 0) return INVALID_HANDLE_VALUE;
    std::wstring full(size, L'\0');
    size = GetFullPathNameW(fileName, size, full.data(), nullptr);
    if (size == 0) return INVALID_HANDLE_VALUE;
    full.resize(size);
    std::wstring given = fileName;
    if (given.back() == L'\\' || given.back() == L'/') return Fail(ERROR_FILE_NOT_FOUND);
    size_t slash = full.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return Fail(ERROR_PATH_NOT_FOUND);
    // The separator stays with the folder, so "C:\*.txt" becomes "C:\" and "*.txt", not the
    // drive-relative "C:".
    std::wstring folder = full.substr(0, slash + 1);
    std::wstring pattern = full.substr(slash + 1);
    if (pattern.empty()) return Fail(ERROR_FILE_NOT_FOUND);
    if (folder.find_first_of(L"*?") != std::wstring::npos) return Fail(ERROR_INVALID_NAME);
    const bool caseSensitive = (additionalFlags & FIND_FIRST_EX_CASE_SENSITIVE) != 0;
    // By Windows custom "*.*" also finds names without a dot, which Matches would turn down.
    if (pattern == L"*.*") pattern = L"*";
    if (!caseSensitive) pattern = Lower(pattern);

    std::string host;
    if (!HostPathOf(folder, host)) return Fail(ERROR_PATH_NOT_FOUND);
    int dirFd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return Fail(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
    // closedir closes the descriptor its stream was built on, so the stream gets a duplicate and
    // dirFd stays usable for the lookups in Fill.
    DIR* dir = fdopendir(dup(dirFd));
    if (!dir) {
        close(dirFd);
        return Fail(ERROR_PATH_NOT_FOUND);
    }
    const bool root = IsRoot(folder);
    auto object = std::make_shared<FindObject>();
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (root && (name == "." || name == "..")) continue;
        std::wstring wide = Widen(name);
        if (!Matches(pattern, caseSensitive ? wide : Lower(wide))) continue;
        WIN32_FIND_DATAW data;
        if (Fill(dirFd, name, data)) object->entries.push_back(data);
    }
    closedir(dir);
    close(dirFd);
    if (object->entries.empty()) return Fail(ERROR_FILE_NOT_FOUND);
    // readdir promises no order. Names are compared by code unit, ignoring case, even in a
    // case-sensitive search.
    std::sort(object->entries.begin(), object->entries.end(), [](const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) {
        return CompareStringOrdinal(a.cFileName, -1, b.cFileName, -1, TRUE) == CSTR_LESS_THAN;
    });
    std::memcpy(findFileData, &object->entries[0], sizeof(WIN32_FIND_DATAW));
    // Entry 0 has just gone to the caller, so FindNextFileW must start at 1.
    object->next = 1;
    SetLastError(ERROR_SUCCESS);
    return NewHandle(object);
}

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findFileData) {
    return FindFirstFileExW(fileName, FindExInfoStandard, findFileData, FindExSearchNameMatch, nullptr, 0);
}

BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findFileData) {
    auto find = ObjectAs<FindObject>(findFile);
    if (!find || !findFileData) {
        SetLastError(find ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The index stays at the end, so further calls keep giving ERROR_NO_MORE_FILES and leave the
    // caller's buffer untouched.
    if (find->next >= find->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *findFileData = find->entries[find->next++];
    return TRUE;
}

BOOL FindClose(HANDLE findFile) {
    if (!ObjectAs<FindObject>(findFile)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(findFile);
}
