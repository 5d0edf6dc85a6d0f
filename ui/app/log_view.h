// What the Overview and the Activity log pages show of the log and of the
// allowed connections: their rows and the keys they were built from. Data
// only; App's builders fill them (views.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win.h"
#include "shared/events.h"

// One program for the Overview's list.
struct OverviewRow {
    std::wstring app;    // as in its newest event
    uint32_t count = 0;  // of all its events in the log
    FILETIME last{};     // of its newest event
    BlockedEvent event;  // its newest event
};

struct OverviewStats {
    std::vector<OverviewRow> rows;  // newest first
    struct Key {
        uint32_t blockedCounter = 0xFFFFFFFFu;
        uint32_t configRevision = 0xFFFFFFFFu;
        bool operator==(const Key&) const = default;
    } built;
    uint32_t blockedToday = 0;
    // The local day blockedToday was counted for, in UTC FILETIME units: a
    // build outside it counts again, even with nothing new in the log.
    uint64_t dayStart = 0;
    uint64_t dayEnd = 0;
};

struct LogView {
    std::wstring blockedSearch;
    uint32_t blockedFilter = 0;  // 0 all, 1 not on list, 2 blocked apps, 3 blocked by a rule, 4 inbound
    std::vector<int32_t> blockedRows;  // indices into the log, newest first
    struct BlockedKey {
        uint32_t blockedCounter = 0xFFFFFFFFu;
        uint32_t configRevision = 0xFFFFFFFFu;
        std::wstring search;
        uint32_t filter = 0xFFFFFFFFu;
        int32_t language = -1;
        bool operator==(const BlockedKey&) const = default;
    } blockedBuilt;
    uint32_t tab = 0;          // 0 blocked connections, 1 allowed connections
    uint32_t allowedSort = 0;  // 0 most recent, 1 most frequent
    std::wstring allowedSearch;
    std::vector<int32_t> allowedRows;  // indices into the allowed connections, in display order
    struct AllowedKey {
        uint32_t allowedRevision = 0xFFFFFFFFu;
        uint32_t configRevision = 0xFFFFFFFFu;
        std::wstring search;
        uint32_t sort = 0xFFFFFFFFu;
        int32_t language = -1;
        bool operator==(const AllowedKey&) const = default;
    } allowedBuilt;
};
