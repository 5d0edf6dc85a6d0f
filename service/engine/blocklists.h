// The public blocklists: the catalog, the networks of every list in memory,
// loading them at start, refreshing them over HTTPS in a worker thread, the
// block rules they become and their state in the status reply.
//
// Where the service calls in:
//   start          LoadBlocklists() (before the engine opens; it also sets
//                  Hooks().BlocklistRules, so every apply blocks the lists)
//   each pass      ScheduleBlocklistUpdate(ActiveConfig(), false), then
//                  BlocklistsUpdated.exchange(false) with protection on:
//                  re-apply with the reason "blocklists updated"
//   "update_blocklists"  ScheduleBlocklistUpdate(ActiveConfig(), true) under
//                  ConfigLock, reply {"ok":true}
//   status         "blocklists": BlocklistStatusJson(),
//                  "blocklists_busy": BlocklistRunning
//   stop           StopBlocklistUpdate()
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win.h"
#include "service/engine/blocklist_parse.h"
#include "shared/config.h"
#include "shared/json.h"

constexpr uint64_t kBlocklistDownloadLimit = 8388608;  // 8 MiB
constexpr size_t kBlocklistMinimumNetworks = 10;
constexpr size_t kBlocklistRuleNetworks = 200;
constexpr uint64_t kBlocklistRetryMs = 3600000;            // one attempt an hour
constexpr uint64_t kBlocklistMaxAge = 864000000000ull;     // one day in FILETIME units

// Set once by the stop sequence; every download and the worker give up.
extern std::atomic<bool> BlocklistStop;
// True from the start of a refresh until its worker ends.
extern std::atomic<bool> BlocklistRunning;
// Set by a refresh that changed a list; the main loop takes it.
extern std::atomic<bool> BlocklistsUpdated;
// Set with BlocklistStop: a download in progress gives up at once.
HANDLE BlocklistCancelEvent();
// GetTickCount64 when the last refresh started; 0 = never.
extern std::atomic<uint64_t> LastBlocklistAttempt;

// The built-in catalog, made once on first use.
const std::vector<BlocklistSource>& BlocklistCatalog();
// The entry whose id equals `id` ignoring case, or null.
const BlocklistSource* FindCatalogEntry(const std::wstring& id);

// One HTTPS GET of at most 8 MiB; false with the reason in `error`.
bool DownloadBlocklist(const std::wstring& url, std::string& body, std::wstring& error);

// Fills every catalog list from its cache file, else its shipped copies.
void LoadBlocklists();
// Starts the refresh worker when a configured list is due (or at once when
// forced), unless one runs. The caller holds ConfigLock.
void ScheduleBlocklistUpdate(const Config& config, bool force);
// The worker's body: refreshes the lists in order and wakes the main loop
// when one changed.
void BlocklistUpdateWorker(std::vector<std::wstring> ids, HANDLE wake);

// Appends the block rules of the switched-on lists and of the user's own
// list, and the service's own rule for reaching the list server.
void BlocklistRules(const Config& config, std::vector<Rule>& rules);
// One block rule per 200 networks, all of the same name.
void BlocklistRuleChunks(const std::wstring& name, uint32_t direction, const std::vector<std::wstring>& networks,
                         std::vector<Rule>& rules);
// One object per catalog list: "id", "entries", "updated", "source" and
// "error" while the last refresh failed.
Json BlocklistStatusJson();

// Ends a running refresh at once and waits for its worker; afterwards no
// refresh does anything.
void StopBlocklistUpdate();

// A copy of one list's state (an empty one for a list never seen).
BlocklistState BlocklistStateOf(const std::wstring& id);

// For tests: the catalog's lists at another server, and a fresh start (no
// states, no attempt, the stop flag cleared) once any worker has ended.
void SetBlocklistCatalogForTesting(const std::vector<BlocklistSource>& catalog);
void ResetBlocklistsForTesting();
