// The lists the Overview and the Activity log pages show, built from the
// activity log and the allowed connections. The pages call the builders on
// every frame: each keeps the key of its last build and returns at once
// while nothing it is built from has changed.
#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/foundation/app_info.h"
#include "ui/foundation/format.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/rule_helpers.h"

namespace {

// A FILETIME unit is 100 ns, so a day is 24 * 3600 * 10,000,000 of them.
constexpr uint64_t kDay = 864000000000ULL;  // FILETIME units

void LowerInPlace(std::wstring& text) {
    if (!text.empty()) CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
}

std::wstring Lowered(std::wstring text) {
    LowerInPlace(text);
    return text;
}

// UTC of 00:00 local time on the local date, moved by whole days; false when
// a conversion fails.
bool LocalMidnight(const SYSTEMTIME& today, int days, uint64_t& utc) {
    SYSTEMTIME date = today;
    date.wHour = date.wMinute = date.wSecond = date.wMilliseconds = 0;
    // The local date goes into a FILETIME as if it were UTC, only so that the calendar carries
    // over: 31 January plus one day gives 1 February. The day is added before the time zone is
    // applied, so a day of 23 or 25 hours still ends at its real midnight.
    if (days != 0) {
        FILETIME asIs;
        if (!SystemTimeToFileTime(&date, &asIs)) return false;
        // A negative number of days wraps round in the unsigned product and sum, and so still
        // moves the date back.
        uint64_t moved = ((static_cast<uint64_t>(asIs.dwHighDateTime) << 32) | asIs.dwLowDateTime) +
                         static_cast<uint64_t>(days) * kDay;
        FILETIME next{static_cast<DWORD>(moved), static_cast<DWORD>(moved >> 32)};
        if (!FileTimeToSystemTime(&next, &date)) return false;
    }
    SYSTEMTIME universal;
    FILETIME ft;
    // A null time zone stands for the one active in Windows. The result is written only after both
    // conversions succeed.
    if (!TzSpecificLocalTimeToSystemTime(nullptr, &date, &universal) || !SystemTimeToFileTime(&universal, &ft))
        return false;
    utc = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return true;
}

uint64_t SystemNow() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Clamps a signed count to 32 bits: -3 gives 0, and 5,000,000,000 gives 4,294,967,295.
uint32_t CountOf(int64_t count) {
    return count <= 0 ? 0u : count >= 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(count);
}

}  // namespace

// Fills two results in one pass over the log: the number blocked today, for whatever reason, and
// one row for each program blocked with the reason "default" that FindApp does not find. The rows
// cover the whole log, not just today.
void App::BuildOverviewStats() {
    OverviewStats& s = overviewStats;
    const OverviewStats::Key key{view.blockedCounter, view.configRevision};
    // Today's count also ends at the next local midnight, or when the clock
    // is set back before the day it was counted for.
    const uint64_t now = SystemNow();
    // The key alone is not enough: with no new event and no new configuration, the total still has
    // to drop at midnight.
    if (s.built == key && now >= s.dayStart && now < s.dayEnd) return;
    s.built = key;
    s.rows.clear();
    s.blockedToday = 0;

    SYSTEMTIME local;
    GetLocalTime(&local);
    uint64_t midnight = 0, next = 0;
    if (!LocalMidnight(local, 0, midnight)) midnight = 0;  // every entry counts as today's
    // If the next midnight cannot be worked out, the day gets no end, and then only a changed key
    // or a clock set back before dayStart causes a rebuild.
    if (midnight == 0 || !LocalMidnight(local, 1, next) || next <= midnight) next = std::numeric_limits<uint64_t>::max();
    s.dayStart = midnight;
    s.dayEnd = next;

    // Row of each program seen, or kListed for one with an entry.
    constexpr size_t kListed = static_cast<size_t>(-1);
    std::map<std::wstring, size_t> rowOf;
    const std::vector<BlockedEvent>& log = view.log;
    // Goes from the back, so the entry nearest the end of the log supplies a row's spelling, time
    // and event; entries met later only add to its count. Entries A (3), b (1), a (2), met in that
    // order, give A with 5 and b with 1.
    for (size_t i = log.size(); i-- > 0;) {
        const BlockedEvent& e = log[i];
        const uint32_t count = CountOf(e.count);
        // Counted before the reason is looked at, so that the total covers each kind of block. A
        // negative time is left out first, as the cast would turn it into a huge one.
        if (e.time >= 0 && static_cast<uint64_t>(e.time) >= midnight) s.blockedToday += count;
        if (e.reason != L"default" || e.app.empty()) continue;
        std::wstring lower = Lowered(e.app);
        auto it = rowOf.find(lower);
        if (it != rowOf.end()) {
            // The map holds an index and not a pointer, because the rows move in memory when the
            // vector grows.
            if (it->second != kListed) s.rows[it->second].count += count;
            continue;
        }
        // A program the configuration already names was decided on; only
        // unknown ones are listed.
        if (FindApp(e.app) >= 0) {
            // Remembering the program here saves a further FindApp for each of its other entries.
            rowOf.emplace(std::move(lower), kListed);
            continue;
        }
        OverviewRow row;
        row.app = e.app;
        row.count = count;
        row.last = FILETIME{static_cast<DWORD>(e.time), static_cast<DWORD>(static_cast<uint64_t>(e.time) >> 32)};
        row.event = e;
        s.rows.push_back(std::move(row));
        rowOf.emplace(std::move(lower), s.rows.size() - 1);
    }
}

// Lists the entries that pass the chosen filter and the search, as indexes into view.log taken
// from back to front. The indexes fit only the log they were built from, which is why
// blockedCounter is part of the key.
void App::BuildBlockedRows() {
    LogView& v = logView;
    LogView::BlockedKey& k = v.blockedBuilt;
    if (k.blockedCounter == view.blockedCounter && k.configRevision == view.configRevision &&
        k.search == v.blockedSearch && k.filter == v.blockedFilter && k.language == CurrentLanguage)
        return;
    // The key is compared and stored field by field: a new input of the list has to be added in
    // both places, or the page keeps showing old rows.
    k.blockedCounter = view.blockedCounter;
    k.configRevision = view.configRevision;
    k.search = v.blockedSearch;
    k.filter = v.blockedFilter;
    k.language = CurrentLanguage;
    v.blockedRows.clear();

    const std::wstring q = Lowered(Trim(v.blockedSearch));
    const std::vector<BlockedEvent>& log = view.log;
    std::wstring text;
    for (size_t i = log.size(); i-- > 0;) {
        const BlockedEvent& e = log[i];
        bool passes = true;
        switch (v.blockedFilter) {
        case 0:
            break;
        case 1:
            passes = e.reason == L"default";
            break;
        case 2:
            passes = e.reason == L"app";
            break;
        case 3:
            passes = e.reason == L"rule";
            break;
        case 4:
            passes = e.direction == 1;
            break;
        default:
            // No chip of that number: nothing passes rather than everything.
            passes = false;
            break;
        }
        if (!passes) continue;
        // The fields are joined with a bar so that a search cannot match across the end of one
        // field and the start of the next, unless it contains a bar itself. The buffer is declared
        // outside the loop to be reused for each entry.
        if (!q.empty()) {
            text = e.app;
            text += L'|';
            text += AppDisplayName(e.app);
            text += L'|';
            text += e.service;
            text += L'|';
            text += FormatEndpoint(e);
            text += L'|';
            text += ProtocolName(static_cast<uint32_t>(e.protocol));
            text += L'|';
            text += e.rule;
            text += L'|';
            text += BlockReasonText(e);
            LowerInPlace(text);
            if (text.find(q) == std::wstring::npos) continue;
        }
        v.blockedRows.push_back(static_cast<int32_t>(i));
    }
}

// Lists the allowed connections that match the search, as indexes into allowed, and then sorts
// them. The checks of one connection go from cheap to costly, and each runs only if those before
// it failed.
void App::BuildAllowedRows() {
    LogView& v = logView;
    LogView::AllowedKey& k = v.allowedBuilt;
    if (k.allowedRevision == allowedRevision && k.configRevision == view.configRevision && k.search == v.allowedSearch &&
        k.sort == v.allowedSort && k.language == CurrentLanguage)
        return;
    k.allowedRevision = allowedRevision;
    k.configRevision = view.configRevision;
    k.search = v.allowedSearch;
    k.sort = v.allowedSort;
    k.language = CurrentLanguage;
    v.allowedRows.clear();

    const std::wstring q = Lowered(Trim(v.allowedSearch));
    const bool endpointSearch = q.find_first_of(L":[]") != std::wstring::npos;
    // Each program's and each port's search text is worked out once a build.
    std::map<std::wstring, bool> appMatches;
    std::map<std::pair<int32_t, int32_t>, bool> portMatches;
    const std::wstring* previousApp = nullptr;
    bool previousAppMatch = false;
    for (size_t i = 0; i < allowed.size(); ++i) {
        const AllowedConn& c = allowed[i];
        if (!q.empty()) {
            bool match;
            // Neighbouring connections of the same program reuse the last answer without a map
            // lookup. The pointer stays valid because allowed is not changed in this loop.
            if (previousApp && *previousApp == c.app) {
                match = previousAppMatch;
            } else {
                auto it = appMatches.find(c.app);
                if (it == appMatches.end())
                    it = appMatches.emplace(c.app, Lowered(c.app + L"|" + AppDisplayName(c.app)).find(q) != std::wstring::npos)
                             .first;
                match = it->second;
                previousApp = &c.app;
                previousAppMatch = match;
            }
            if (!match) match = c.remote_addr.find(q) != std::wstring::npos;
            // A port matches only as a whole number: "443" is not 4433.
            if (!match) match = q == std::to_wstring(c.remote_port);
            // The answer found for the first connection serves the others with the same protocol
            // and port, so the text searched here must depend on nothing else.
            if (!match) {
                const std::pair<int32_t, int32_t> port{c.protocol, c.remote_port};
                auto it = portMatches.find(port);
                if (it == portMatches.end())
                    it = portMatches
                             .emplace(port, Lowered(ProtocolName(static_cast<uint32_t>(c.protocol)) + L"|" +
                                                    DescribeAllowedPort(c))
                                                    .find(q) != std::wstring::npos)
                             .first;
                match = it->second;
            }
            // Comes last because this text is built anew for each connection.
            if (!match && endpointSearch) match = Lowered(FormatAllowedEndpoint(c)).find(q) != std::wstring::npos;
            if (!match) continue;
        }
        v.allowedRows.push_back(static_cast<int32_t>(i));
    }

    // Any sort value other than 1 means latest first.
    const bool byCount = v.allowedSort == 1;
    // Each order uses the other field to break ties, and full ties keep their order in allowed. By
    // count, (5, time 10), (5, time 20), (9, time 1) become 9, then 5 at 20, then 5 at 10.
    std::stable_sort(v.allowedRows.begin(), v.allowedRows.end(), [&](int32_t a, int32_t b) {
        const AllowedConn& x = allowed[static_cast<size_t>(a)];
        const AllowedConn& y = allowed[static_cast<size_t>(b)];
        if (byCount) {
            if (x.count != y.count) return x.count > y.count;
            return x.last > y.last;
        }
        if (x.last != y.last) return x.last > y.last;
        return x.count > y.count;
    });
}
