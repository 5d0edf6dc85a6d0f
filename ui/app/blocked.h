// The activity log's intake of live blocked events.
#pragma once

#include <vector>

#include "shared/events.h"

// Records in the newest part of the log that a live event may merge into,
// and how far back (FILETIME units, 10 minutes) a merge may reach.
constexpr size_t kMergeWindow = 64;
constexpr int64_t kMergeAge = 6000000000;

// Merges the event into an equal connection among the 64 newest records no
// older than 10 minutes (moving it to the end), else appends it.
void AddLogEntry(std::vector<BlockedEvent>& log, const BlockedEvent& event);
