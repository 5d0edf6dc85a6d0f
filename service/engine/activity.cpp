#include "service/engine/activity.h"

#include <limits>
#include <mutex>

#include "platform/win.h"
#include "service/engine/follow.h"
#include "service/engine/hooks.h"
#include "service/engine/logs.h"
#include "shared/paths.h"
#include "shared/text.h"

void (*ActivityFollowQueue)(const std::wstring& path) = QueueFollowPath;

namespace {

constexpr size_t kMergeLookBack = 64;
constexpr int64_t kMergeWindow = 6000000000;  // 600 s in FILETIME units
constexpr uint64_t kRateWindowMs = 60000;
constexpr uint32_t kLinesPerWindow = 300;
constexpr DWORD kRotateAbove = 0x400000;  // 4 MiB

std::wstring LocalTimeText(const FILETIME& time) {
    SYSTEMTIME utc, local;
    if (!FileTimeToSystemTime(&time, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return L"";
    return Format(L"%04u-%02u-%02u %02u:%02u:%02u", local.wYear, local.wMonth, local.wDay, local.wHour,
                  local.wMinute, local.wSecond);
}

std::wstring NowText() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return LocalTimeText(now);
}

bool Inbound(const BlockedEvent& event) { return event.direction != 0; }

// The port that tells connections apart for the user: ours for inbound,
// theirs for outbound.
int32_t ShownPort(const BlockedEvent& event) { return Inbound(event) ? event.local_port : event.remote_port; }

// Numbers first: in a flood most entries differ by port, and the texts cost
// more to compare.
bool SameConnection(const BlockedEvent& entry, const BlockedEvent& event) {
    if (entry.direction != event.direction || entry.protocol != event.protocol) return false;
    if (ShownPort(entry) != ShownPort(event)) return false;
    if (entry.reason != event.reason || entry.remote_addr != event.remote_addr) return false;
    if (!EqualsNoCase(entry.app, event.app)) return false;
    if (entry.package_sid != event.package_sid || entry.rule != event.rule) return false;
    return entry.service.empty() || event.service.empty() || EqualsNoCase(entry.service, event.service);
}

// A flood that keeps merging for days must not wrap the count negative.
int32_t AddCounts(int32_t a, int32_t b) {
    const int64_t sum = static_cast<int64_t>(a) + b;
    return sum > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                     : static_cast<int32_t>(sum);
}

// Merges into the newest equal record of the last 600 s (64 records at most)
// or appends; true when merged. Caller holds LogLock.
bool KeepInRing(const BlockedEvent& event) {
    std::deque<BlockedEvent>& ring = RecentEvents();
    size_t looked = 0;
    for (auto it = ring.rbegin(); it != ring.rend() && looked < kMergeLookBack; ++it, ++looked) {
        if (event.time - it->time > kMergeWindow) break;
        if (!SameConnection(*it, event)) continue;
        BlockedEvent merged = *it;
        merged.count = AddCounts(it->count, event.count);
        if (event.time > merged.time) merged.time = event.time;
        if (merged.service.empty()) merged.service = event.service;
        ring.erase(std::next(it).base());
        ring.push_back(std::move(merged));
        return true;
    }
    ring.push_back(event);
    while (ring.size() > kRecentEventsLimit) ring.pop_front();
    return false;
}

}  // namespace

std::deque<BlockedEvent>& RecentEvents() {
    static std::deque<BlockedEvent>* ring = new std::deque<BlockedEvent>;
    return *ring;
}

ActivityRateWindow& ActivityWindow() {
    static ActivityRateWindow* window = new ActivityRateWindow;
    return *window;
}

std::wstring ActivityEventLine(const BlockedEvent& event) {
    const FILETIME time{static_cast<DWORD>(static_cast<uint64_t>(event.time)),
                        static_cast<DWORD>(static_cast<uint64_t>(event.time) >> 32)};
    std::wstring program = event.app.empty() ? std::wstring(L"System") : event.app;
    if (!event.service.empty()) program += L" (" + event.service + L")";
    if (!event.package_sid.empty()) program += L" [" + event.package_sid + L"]";
    std::wstring address = event.remote_addr;
    if (address.find(L':') != std::wstring::npos) address = L"[" + address + L"]";
    std::wstring reason = event.reason;
    if (!event.rule.empty()) reason += L": " + event.rule;

    // Built by concatenation, not Format, so a long path is never cut.
    return LocalTimeText(time) + L"\t" + (Inbound(event) ? L"in" : L"out") + L"\t" +
           Format(L"%d", static_cast<int>(event.protocol)) + L"\t" + program + L"\t" + address +
           Format(L":%d", static_cast<int>(ShownPort(event))) + L"\t" + reason + L"\r\n";
}

void ActivityLogAppend(const std::wstring& text) {
    const std::wstring path = DataDir() + L"\\activity.log";
    const std::wstring old = path + L".old";
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) && data.nFileSizeLow > kRotateAbove)
        MoveFileExW(path.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING);
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    const std::string bytes = ToUtf8(text);
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

void ActivityLogEvent(const BlockedEvent& event) {
    ActivityRateWindow& window = ActivityWindow();
    std::wstring output;
    const uint64_t now = GetTickCount64();
    if (now - window.begin >= kRateWindowMs) {
        if (window.dropped > 0)
            output = NowText() + Format(L"\t(%u more events in the last minute not written)\r\n", window.dropped);
        window = ActivityRateWindow{now, 0, 0};
    }
    if (++window.lines > kLinesPerWindow)
        ++window.dropped;
    else
        output += ActivityEventLine(event);
    if (!output.empty()) ActivityLogAppend(output);
}

void ActivityLogLine(const std::wstring& text) {
    std::lock_guard<std::mutex> lock(LogLock());
    ActivityLogAppend(NowText() + L"\tBrackmoor\t" + text + L"\r\n");
}

void RecordBlockedEvent(const BlockedEvent& event) {
    {
        std::lock_guard<std::mutex> lock(LogLock());
        if (!KeepInRing(event)) ActivityLogEvent(event);
    }

    if (Hooks().PublishEvent) {
        std::string message = "{\"type\":\"blocked\",\"event\":";
        AppendBlockedEventJson(message, event);
        message += '}';
        Hooks().PublishEvent(message);
    }

    // A program blocked only for not being allowed may be an update of one
    // that is; a path still in device form cannot be compared with entries.
    if (event.reason == L"default" && !event.app.empty() && event.app[0] != L'\\') ActivityFollowQueue(event.app);
}

Json RecentEventsJson() {
    Json events = Json::MakeArray();
    std::lock_guard<std::mutex> lock(LogLock());
    for (const BlockedEvent& event : RecentEvents()) events.PushBack(BlockedEventToJson(event));
    return events;
}

void ClearRecentEvents() {
    std::lock_guard<std::mutex> lock(LogLock());
    RecentEvents().clear();
}
