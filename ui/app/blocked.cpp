// Blocked events from the service's stream: the activity log, the changed-
// program warning, and whether the pop-up asks about the program, at once or
// once an update of a trusted program had its chance to be taken over.
#include "ui/app/blocked.h"

#include <algorithm>

#include "shared/appspec.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/app/popups.h"
#include "ui/app/service_events.h"
#include "ui/app/setup_launch.h"
#include "ui/foundation/app_info.h"
#include "ui/foundation/format.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/rule_helpers.h"

namespace {

constexpr size_t kLogCutSlack = 256;

bool HasWildcard(const std::wstring& path) { return path.find_first_of(L"*?") != std::wstring::npos; }

}  // namespace

void AddLogEntry(std::vector<BlockedEvent>& log, const BlockedEvent& event) {
    const size_t n = log.size();
    for (size_t k = 0; k < n && k < kMergeWindow; ++k) {
        const size_t i = n - 1 - k;
        const BlockedEvent& record = log[i];
        if (event.time - record.time > kMergeAge) break;
        if (!SameConnection(record, event)) continue;
        BlockedEvent merged = record;
        const int64_t count = static_cast<int64_t>(record.count) + event.count;
        merged.count = static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX));
        merged.time = std::max(record.time, event.time);
        if (merged.service.empty()) merged.service = event.service;
        log.erase(log.begin() + static_cast<ptrdiff_t>(i));
        log.push_back(std::move(merged));
        return;
    }
    log.push_back(event);
}

int32_t App::FindApp(const std::wstring& path) const { return FindAppEntry(view.config, path); }

bool App::IsChangedApp(const AppEntry& entry) const {
    const auto& changed = view.status.changed_apps;
    return std::any_of(changed.begin(), changed.end(),
                       [&](const std::wstring& path) { return EqualsNoCase(path, entry.path); });
}

bool App::IsUpdateOfTrustedApp(const std::wstring& path) const {
    for (const AppEntry& entry : view.config.apps) {
        if (!entry.action || !entry.trust_updates || HasWildcard(entry.path)) continue;
        if (SameAppAfterUpdate(ExpandEnv(entry.path), path)) return true;
    }
    return false;
}

void App::OnBlocked(const BlockedEvent& incoming) {
    BlockedEvent event = incoming;
    if (!event.package_sid.empty()) {
        const std::wstring moniker = PackageMonikerFromSid(event.package_sid);
        if (!moniker.empty()) event.app = L"package:" + Trim(moniker);
    }

    AddLogEntry(view.log, event);
    // Cutting the oldest record moves every other one: within a slice of the
    // stream's records the log is cut once for many of them, and nothing
    // draws it before the slice ends.
    if (view.log.size() > kLogLimit && (view.log.size() > kLogLimit + kLogCutSlack || !takingStream))
        view.log.erase(view.log.begin(), view.log.end() - kLogLimit);
    ++view.blockedCounter;

    const Config& config = view.config;
    if (event.reason == L"app" && config.notifications) {
        const int32_t i = FindApp(event.app);
        if (i >= 0 && config.apps[i].action && IsChangedApp(config.apps[i])) {
            const std::wstring path = config.apps[i].path;
            if (changedNotified.insert(ToLower(path)).second && tray.added)
                tray.Balloon(TranslateFormat(L"%s has changed and is blocked", AppDisplayName(path).c_str()),
                             Translate(L"If you have just updated it yourself, open Brackmoor and allow this version."));
        }
    }
    if (event.reason != L"default") return;

    const bool windows = IsSystemOrSvchost(event.app);
    const bool unknown = !event.app.empty() && view.haveConfig && FindApp(event.app) < 0;
    if (unknown && (config.notify_system || !windows)) lastBlockedTick = GetTickCount64();

    if (!unknown || !config.notifications || !popup) return;
    if (!config.notify_system && windows) return;
    if (IsUpdateOfTrustedApp(event.app)) {
        const bool waiting = std::any_of(pendingBlocked.begin(), pendingBlocked.end(), [&](const PendingBlocked& p) {
            return EqualsNoCase(p.event.app, event.app);
        });
        if (!waiting) pendingBlocked.push_back({GetTickCount64(), event});
        return;
    }
    popup->Add(event);
}
