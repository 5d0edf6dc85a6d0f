// Applying a configuration: resolution, the one-transaction replacement of
// all filters, and everything that follows the applied policy (watched
// program files, recording of allowed connections, folder watchers,
// boot-time filters, the warnings of the status). Also the re-apply of the
// configuration in force and the block-all fallback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shared/config.h"
#include "service/engine/policy_types.h"
#include "service/engine/resolution_key.h"

// ---- state of the last successful apply (under ConfigLock) ----------------

// The resolution key, "|dns:" and the DNS servers, and the module items.
ResolutionKey& AppliedResolutionKey();
// Its warnings in the order produced; each was logged once.
std::vector<std::wstring>& ApplyWarnings();

// Boot-time filters and their retry schedule.
struct BootFilterState {
    bool BootFiltersPresent = false;
    uint64_t BootRetryDelay = 0;  // ms; 0 while no retry is pending
    uint64_t BootRetryAt = 0;     // GetTickCount64 value; 0 = no retry pending
};
BootFilterState& BootFilters();
// The next retry interval: one minute first, then doubled, at most 30 minutes.
uint64_t NextBootRetryDelay(uint64_t currentDelay);

// Re-applies and failed re-applies since the program started.
extern std::atomic<uint32_t> ReapplyCount;
extern std::atomic<uint32_t> ReapplyFailCount;

// ---- program files checked for changes ----------------------------------

struct WatchedFile {
    std::wstring path;    // the target's path as resolved
    std::wstring folder;  // lower-case folder of the expanded path
    int64_t usn = -1;     // update sequence number when recorded; -1 unknown

    bool operator==(const WatchedFile&) const = default;
};
std::mutex& WatchLock();
std::vector<WatchedFile>& WatchedFiles();  // under WatchLock

// ---- what the net-event callback records as allowed connections -----------

struct TrackingSet {
    std::vector<std::wstring> TrackedPaths;        // lower-case program paths
    std::vector<std::wstring> TrackedPackageSids;  // app-container SIDs
    bool TrackAllAllowed = false;
    std::vector<std::wstring> TrackedRules;  // rule names always recorded
};
std::mutex& TrackLock();
TrackingSet& Tracking();  // under TrackLock

// ---- operations (the caller holds ConfigLock) ------------------------------

// Asked once the programs are resolved, before anything changes: false (with
// its reason in `error`) ends the apply there.
using ApplyGate = std::function<bool(std::wstring& error)>;
// False only when the filters could not be replaced, or the gate said no;
// everything then stays as the previous apply left it. `changed` tells
// whether resolution recorded details in `config` (the caller then saves it).
bool ApplyConfig(Config& config, std::wstring& error, bool* changed = nullptr, const ApplyGate& beforeChange = {});
// An apply leaves megabytes of free heap with a large configuration, which a
// quiet service should not keep resident; but compacting after each apply
// only hands the memory back for the next one to fault in again, which
// costs a burst of applies (a user allowing one program after another) a
// third of their time. So the heap is compacted once applies have paused.
constexpr uint64_t kHeapCompactQuietMs = 10000;
// Whether an apply has ended since the heap was last compacted.
bool HeapCompactionDue();
// Compacts the process heap when an apply left it due and none has ended
// for `quietMs`; true when it did.
bool CompactHeapAfterApplies(uint64_t quietMs = kHeapCompactQuietMs);
// Applies ActiveConfig again; failures go to LastError and, once per
// distinct error, to the log.
void Reapply(const std::wstring& reason);
// Blocks everything but loopback (when ActiveConfig allows it), and logs
// the outcome.
void BlockAllFallback();
// The same filters, with the apply's error text for the caller to report.
bool ApplyBlockAll(std::wstring& error);
void UpdateWatchList(const std::vector<FilterTarget>& targets);
// The same, taking the update sequence number of each file from the
// evaluation of its identity made at `resolvedSince` or later (the
// resolution of the apply that is running), when there was one.
void UpdateWatchList(const std::vector<FilterTarget>& targets, uint64_t resolvedSince);
// The same with the numbers the resolution read beside its targets
// (ResolveRules with `usns`); a target whose number was not read is looked up
// as above.
void UpdateWatchList(const std::vector<FilterTarget>& targets, const std::vector<int64_t>& usns,
                     uint64_t resolvedSince);
void RebuildTracking(const Config& config);
