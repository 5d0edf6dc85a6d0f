#include "service/engine/blocklists.h"

#include <map>
#include <mutex>
#include <thread>

#include "service/engine/hooks.h"
#include "service/engine/https_get.h"
#include "service/engine/logs.h"
#include "shared/netparse.h"
#include "shared/paths.h"
#include "shared/text.h"

#ifndef BM_BLOCKLIST_HOST
#define BM_BLOCKLIST_HOST "www.spamhaus.org"
#endif

std::atomic<bool> BlocklistStop{false};
std::atomic<bool> BlocklistRunning{false};
std::atomic<bool> BlocklistsUpdated{false};
std::atomic<uint64_t> LastBlocklistAttempt{0};

namespace {

struct Lists {
    std::mutex lock;  // BlocklistLock: plain; only the log's lock is taken inside
    std::map<std::wstring, BlocklistState> states;
    std::vector<BlocklistSource> catalog;
    bool catalogMade = false;
    std::mutex workerLock;  // the thread object, between the scheduler and the stop
    std::thread worker;
};

// Never destroyed: the worker may still run while the program ends.
Lists& L() {
    static Lists* lists = new Lists;
    return *lists;
}

std::vector<BlocklistSource> BuiltinCatalog() {
    const std::wstring origin = std::wstring(L"https://") + L"" BM_BLOCKLIST_HOST;
    BlocklistSource drop;
    drop.id = L"drop";
    drop.name = L"Malicious networks (Spamhaus DROP)";
    drop.direction = 2;
    drop.urls = {origin + L"/drop/drop_v4.json", origin + L"/drop/drop_v6.json"};
    return {drop};
}

uint64_t Now() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

}  // namespace

const std::vector<BlocklistSource>& BlocklistCatalog() {
    Lists& l = L();
    static std::once_flag once;
    std::call_once(once, [&l] {
        if (!l.catalogMade) l.catalog = BuiltinCatalog();
        l.catalogMade = true;
    });
    return l.catalog;
}

const BlocklistSource* FindCatalogEntry(const std::wstring& id) {
    for (const BlocklistSource& source : BlocklistCatalog())
        if (EqualsNoCase(source.id, id)) return &source;
    return nullptr;
}

HANDLE BlocklistCancelEvent() {
    // Never closed: the worker may wait on it while the program ends.
    static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

bool DownloadBlocklist(const std::wstring& url, std::string& body, std::wstring& error) {
    body.clear();
    HttpsGetOptions options;
    options.agent = L"Brackmoor blocklist update";
    options.resolveTimeout = 15000;
    options.connectTimeout = 15000;
    options.sendTimeout = 30000;
    options.receiveTimeout = 30000;
    static const DownloadTexts texts = {L"invalid URL", L"stopped", ErrorText};
    HttpsGet get(BlocklistCancelEvent());
    if (!StartDownload(get, url, options, BlocklistStop, texts, error)) return false;
    auto fail = [&] {
        error = DownloadStepError(get, BlocklistStop, texts);
        body.clear();
        return false;
    };
    for (;;) {
        DWORD available = 0;
        if (!get.QueryAvailable(available)) return fail();
        if (available == 0) return true;
        if (body.size() + available > kBlocklistDownloadLimit) {
            error = L"the list is too large";
            body.clear();
            return false;
        }
        const size_t at = body.size();
        body.resize(at + available);
        DWORD read = 0;
        if (!get.Read(body.data() + at, available, read)) return fail();
        body.resize(at + read);
    }
}

void LoadBlocklists() {
    Lists& l = L();
    {
        std::lock_guard<std::mutex> lock(l.lock);
        for (const BlocklistSource& source : BlocklistCatalog()) {
            BlocklistState state;
            if (!LoadCachedBlocklist(source, state)) {
                state = BlocklistState{};
                if (!LoadShippedBlocklist(source, state)) state = BlocklistState{};
            }
            ServiceLog(L"Blocklist '%s': %zu entries (%s)", source.id.c_str(), state.networks.size(),
                       state.source.empty() ? L"none" : state.source.c_str());
            l.states[source.id] = std::move(state);
        }
    }
    Hooks().BlocklistRules = BlocklistRules;
}

void ScheduleBlocklistUpdate(const Config& config, bool force) {
    if (!config.enabled || (!config.blocklists_auto_update && !force) || BlocklistRunning || BlocklistStop) return;
    const uint64_t tick = GetTickCount64();
    const uint64_t last = LastBlocklistAttempt;
    if (!force && last != 0 && tick - last < kBlocklistRetryMs) return;

    Lists& l = L();
    std::vector<std::wstring> due;
    {
        std::lock_guard<std::mutex> lock(l.lock);
        const uint64_t now = Now();
        for (const std::wstring& id : config.blocklists) {
            const BlocklistSource* source = FindCatalogEntry(id);
            if (!source) continue;
            const BlocklistState& state = l.states[source->id];
            const bool fresh = state.source == L"download" && now >= state.updated && now - state.updated <= kBlocklistMaxAge;
            if (force || !fresh) due.push_back(source->id);
        }
    }
    if (due.empty()) return;

    std::lock_guard<std::mutex> lock(l.workerLock);
    if (BlocklistStop) return;
    LastBlocklistAttempt = tick;
    BlocklistRunning = true;
    if (l.worker.joinable()) l.worker.join();
    l.worker = std::thread(BlocklistUpdateWorker, std::move(due), WakeEvent.load());
}

void BlocklistUpdateWorker(std::vector<std::wstring> ids, HANDLE wake) {
    Lists& l = L();
    bool changedAny = false;
    for (const std::wstring& id : ids) {
        if (BlocklistStop) break;
        const BlocklistSource* source = FindCatalogEntry(id);
        if (!source) continue;

        std::string combined;
        std::wstring failure;
        bool stopped = false;
        for (const std::wstring& url : source->urls) {
            if (BlocklistStop) {
                stopped = true;
                break;
            }
            std::string body;
            std::wstring error;
            if (!DownloadBlocklist(url, body, error)) {
                failure = url + L": " + error;
                break;
            }
            combined += body;
            combined += '\n';
        }
        if (stopped) break;

        std::vector<std::wstring> networks;
        if (failure.empty()) {
            networks = ParseBlocklistText(combined);
            if (networks.size() < kBlocklistMinimumNetworks)
                failure = Format(L"the downloaded list has only %zu usable entries - kept the previous one",
                                 networks.size());
        }

        std::lock_guard<std::mutex> lock(l.lock);
        BlocklistState& state = l.states[source->id];
        if (failure.empty()) {
            const uint64_t now = Now();
            const std::string text = BlocklistCacheText(*source, networks, now);
            const std::wstring folder = DataDir() + L"\\blocklists";
            CreateDirectoryW(folder.c_str(), nullptr);  // an existing folder is fine
            std::wstring error;
            if (!WriteFileAtomic(BlocklistCachePath(source->id), text, error))
                ServiceLog(L"Cannot save blocklist '%s': %s", source->id.c_str(), error.c_str());
            const bool changed = networks != state.networks;
            const size_t count = networks.size();
            state.networks = std::move(networks);
            state.updated = now;
            state.source = L"download";
            state.error.clear();
            changedAny = changedAny || changed;
            ServiceLog(L"Blocklist '%s' downloaded: %zu entries%s", source->id.c_str(), count,
                       changed ? L"" : L" (unchanged)");
        } else {
            state.error = failure;
            ServiceLog(L"Blocklist '%s' was not updated: %s", source->id.c_str(), failure.c_str());
        }
    }
    if (changedAny) {
        BlocklistsUpdated = true;
        if (wake) SetEvent(wake);
    }
    BlocklistRunning = false;
}

void BlocklistRuleChunks(const std::wstring& name, uint32_t direction, const std::vector<std::wstring>& networks,
                         std::vector<Rule>& rules) {
    for (size_t at = 0; at < networks.size(); at += kBlocklistRuleNetworks) {
        Rule rule;
        rule.name = name;
        rule.enabled = true;
        rule.action = false;
        rule.direction = static_cast<int32_t>(direction);
        rule.protocol = 0;
        for (size_t i = at; i < networks.size() && i < at + kBlocklistRuleNetworks; ++i)
            rule.remote += (i == at ? L"" : L", ") + networks[i];
        rules.push_back(std::move(rule));
    }
}

void BlocklistRules(const Config& config, std::vector<Rule>& rules) {
    Lists& l = L();
    bool knownConfigured = false;
    {
        std::lock_guard<std::mutex> lock(l.lock);
        for (const std::wstring& id : config.blocklists) {
            const BlocklistSource* source = FindCatalogEntry(id);
            if (!source) continue;
            knownConfigured = true;
            BlocklistRuleChunks(L"Blocklist: " + source->name, source->direction, l.states[source->id].networks,
                                rules);
        }
    }

    std::vector<AddressEntry> parsed;
    if (!Trim(config.custom_blocklist).empty() && ParseAddressList(config.custom_blocklist, parsed))
        BlocklistRuleChunks(L"Blocklist: Your own malicious networks", 2, Split(config.custom_blocklist, L",;\r\n"),
                            rules);

    if (knownConfigured && config.blocklists_auto_update) {
        WCHAR program[260] = {};
        GetModuleFileNameW(nullptr, program, 260);
        Rule rule;
        rule.name = L"Brackmoor blocklist updates";
        rule.enabled = true;
        rule.action = true;
        rule.direction = kDirectionOut;
        rule.protocol = 6;
        rule.remote_ports = L"443";
        rule.app = program;
        rules.push_back(std::move(rule));
    }
}

Json BlocklistStatusJson() {
    Lists& l = L();
    Json lists = Json::MakeArray();
    std::lock_guard<std::mutex> lock(l.lock);
    for (const BlocklistSource& source : BlocklistCatalog()) {
        const BlocklistState& state = l.states[source.id];
        Json item = Json::MakeObject();
        item["id"] = Json(source.id);
        item["entries"] = Json(static_cast<int64_t>(state.networks.size()));
        item["updated"] = Json(static_cast<int64_t>(state.updated));
        item["source"] = Json(state.source);
        if (!state.error.empty()) item["error"] = Json(state.error);
        lists.PushBack(std::move(item));
    }
    return lists;
}

void StopBlocklistUpdate() {
    BlocklistStop = true;
    SetEvent(BlocklistCancelEvent());
    Lists& l = L();
    std::lock_guard<std::mutex> lock(l.workerLock);
    if (l.worker.joinable()) l.worker.join();
}

BlocklistState BlocklistStateOf(const std::wstring& id) {
    Lists& l = L();
    std::lock_guard<std::mutex> lock(l.lock);
    auto it = l.states.find(id);
    return it == l.states.end() ? BlocklistState{} : it->second;
}

void SetBlocklistCatalogForTesting(const std::vector<BlocklistSource>& catalog) {
    BlocklistCatalog();  // the built-in one is made first, so it never replaces this
    Lists& l = L();
    std::lock_guard<std::mutex> lock(l.lock);
    l.catalog = catalog.empty() ? BuiltinCatalog() : catalog;
}

void ResetBlocklistsForTesting() {
    StopBlocklistUpdate();
    Lists& l = L();
    std::lock_guard<std::mutex> lock(l.lock);
    l.states.clear();
    BlocklistStop = false;
    ResetEvent(BlocklistCancelEvent());
    BlocklistRunning = false;
    BlocklistsUpdated = false;
    LastBlocklistAttempt = 0;
}
