// Following updated programs and blocking changed files: a watched program
// file that changes is blocked at once until the next apply verifies it
// again; a program that updates itself into a new version folder keeps its
// permission when the new file has the same publisher and product.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// Changed files blocked since the program started.
extern std::atomic<uint32_t> ChangedFilesBlocked;

// The folder watchers' callback (folder in lower case): blocks every watched
// file of the folder whose update sequence number changed, with four
// integrity-block filters each, in one transaction.
void BlockChangedFiles(const std::wstring& folder);

// Queues a program whose connection the default block dropped; at most 200
// wait, further ones are dropped. Wakes the follow thread in any case.
void QueueFollowPath(const std::wstring& path);
// Clears (at start) or sets (at stop) the follow thread's stop flag and wakes it.
void SetFollowStop(bool stop);
// Thread body: hands each queued program to FollowUpdate, the same program
// at most once per 30 seconds; returns once the stop flag is set.
void FollowThread();
// Moves or copies the application entry of an earlier version to the new
// path when the new file is the same program by the same publisher.
void FollowUpdate(const std::wstring& path);
// Whether program files exist, by expanded path, as looked up beforehand.
struct ProgramFiles {
    std::unordered_map<std::wstring, bool> exists;
};
// The expanded paths PruneOldVersions asks about (takes ConfigLock briefly),
// and the lookup of each once, which needs no lock: the main loop does both
// before its pass, so no disk work runs under ConfigLock.
std::vector<std::wstring> VersionFilesToLookUp();
// The same of a copy of the configuration, which needs no lock.
struct Config;
std::vector<std::wstring> VersionFilesOf(const Config& config);
ProgramFiles LookUpProgramFiles(const std::vector<std::wstring>& paths);
// Removes the entries of old versions whose file is gone once another entry
// holds the new version; true when it removed any. The caller holds
// ConfigLock and saves and re-applies on true. Without `known` each file is
// looked up, once; with it, a file it does not answer for decides no
// removal. Linear in the number of entries.
bool PruneOldVersions(const ProgramFiles* known = nullptr);
