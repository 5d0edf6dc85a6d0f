// Folder watchers over the folders of the allowed programs, and the wildcard
// helpers of application paths.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win.h"
#include "shared/latch.h"

// Set by a watcher that lost a folder's notification; cleared when
// UpdateFolderWatch rebuilds the set. The main loop re-applies while it is set.
extern std::atomic<bool> WatchRebuildRequested;
// Called on the watcher thread with the (lower-case) folder of each change
// notification; null for none. The service start sets it.
using FolderChangeCallback = void (*)(const std::wstring& folder);
extern std::atomic<FolderChangeCallback> IntegrityCallback;

// Brings the watchers in line with the folders of these program paths
// ("System" and programs below %SystemRoot% are not watched). An empty list
// stops every watcher. Restarts nothing when the folders, the wake event and
// the rebuild request are as before. Returns once every new watcher has its
// notifications in place, so no change after the return goes unnoticed.
void UpdateFolderWatch(const std::vector<std::wstring>& paths, HANDLE wakeEvent);
// The same for paths that live elsewhere, so they need not be copied.
void UpdateFolderWatchOf(const std::vector<const std::wstring*>& paths, HANDLE wakeEvent);
// Thread body for one batch of at most 63 folders. Counts `armed` down once
// its notifications are in place (or could not be made).
void FolderWatchThread(std::vector<std::wstring> folders, HANDLE stopEvent, HANDLE wakeEvent,
                       Latch* armed = nullptr);

// What the watchers look at now: the folder set, the folders of each
// running thread, and a number that changes whenever they are restarted.
struct FolderWatchState {
    std::vector<std::wstring> folders;
    std::vector<size_t> thread_folders;
    uint64_t generation = 0;
};
FolderWatchState CurrentFolderWatch();

// "*" or "?" anywhere but in a "\\?\" prefix.
bool HasWildcard(const std::wstring& text);
// The path without a "\\?\" prefix: "\\?\C:\x" is "C:\x" and
// "\\?\UNC\server\share" is "\\server\share". Other paths unchanged.
std::wstring WithoutLongPathPrefix(const std::wstring& path);
// The existing program files a path with wildcards names (at most 64; never
// through linked folders); a path without wildcards is returned as it is.
std::vector<std::wstring> ExpandWildcardPath(const std::wstring& path);
// Whether the whole path matches the pattern, without regard to case; "*" and
// "?" never match a folder separator.
bool MatchesWildcard(const std::wstring& pattern, const std::wstring& path);
