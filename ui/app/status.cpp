// The status: asked of the service, read into a new ServiceStatus and put in
// place of the last one.
#include "ui/app/status.h"

#include <algorithm>
#include <climits>

#include "ui/app/app.h"
#include "ui/app/reply_readers.h"
#include "ui/foundation/lang.h"

namespace {

void ReadUpdate(const Json& update, UpdateInfo& info) {
    AssignServiceText(info.state, update.Get("state"));
    AssignServiceText(info.error, update.Get("error"));
    AssignServiceText(info.channel, update.Get("channel"));
    info.auto_ = update.Get("auto").AsBoolOr(true);
    info.last_check = update.Get("last_check").AsInt64Plain();
    info.progress = static_cast<int32_t>(NumberIn(update.Get("progress"), INT32_MIN, INT32_MAX));
    const Json& latest = update.Get("latest");
    info.hasLatest = latest.kind == Json::Object;
    if (info.hasLatest) {
        AssignServiceText(info.latest.version, latest.Get("version"));
        AssignServiceText(info.latest.date, latest.Get("date"));
        AssignServiceText(info.latest.notes_sk, latest.Get("notes_sk"));
        AssignServiceText(info.latest.notes_en, latest.Get("notes_en"));
        info.latest.build = static_cast<int32_t>(NumberIn(latest.Get("build"), INT32_MIN, INT32_MAX));
        info.latest.size = NumberIn(latest.Get("size"), 0, INT64_MAX);
    }
    const Json& last = update.Get("last_install");
    if (last.kind == Json::Object) {
        AssignServiceText(info.last_install.version, last.Get("version"));
        AssignServiceText(info.last_install.result, last.Get("result"));
        AssignServiceText(info.last_install.detail, last.Get("detail"));
        info.last_install.time = last.Get("time").AsInt64Plain();
    }
}

}  // namespace

ServiceStatus StatusFromJson(const Json& reply) {
    ServiceStatus s;
    AssignServiceText(s.version, reply.Get("version"));
    AssignServiceText(s.build, reply.Get("build"));
    s.enabled = reply.Get("enabled").AsBoolOr(false);
    s.filters = static_cast<int32_t>(NumberIn(reply.Get("filters"), 0, INT32_MAX));
    s.boot_filter = reply.Get("boot_filter").AsBoolOr(false);
    AssignServiceText(s.last_error, reply.Get("last_error"));
    AssignServiceText(s.fallback, reply.Get("fallback"));
    AssignServiceText(s.fallback_cause, reply.Get("fallback_cause"));
    AssignServiceText(s.fallback_from, reply.Get("fallback_from"));
    ReadTextList(reply.Get("warnings"), s.warnings);
    ReadTextList(reply.Get("changed_apps"), s.changed_apps);
    const Json& lists = reply.Get("blocklists");
    if (lists.kind == Json::Array) {
        const size_t n = std::min(lists.Size(), kMaxStatusItems);
        s.blocklists.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const Json& list = lists.At(i);
            BlocklistStatus& b = s.blocklists[i];
            AssignServiceText(b.id, list.Get("id"));
            AssignServiceText(b.source, list.Get("source"));
            AssignServiceText(b.error, list.Get("error"));
            b.entries = NumberIn(list.Get("entries"), 0, INT64_MAX);
            b.updated = list.Get("updated").AsInt64Plain();
        }
    }
    s.blocklists_busy = reply.Get("blocklists_busy").AsBoolOr(false);
    const Json& update = reply.Get("update");
    s.hasUpdate = update.kind == Json::Object;
    if (s.hasUpdate) ReadUpdate(update, s.update);
    return s;
}

bool IsUpdateBusy(const std::wstring& state) {
    return state == L"checking" || state == L"downloading" || state == L"verifying" || state == L"installing";
}

void App::RequestStatus() {
    if (!statusFetch.Begin()) return;
    Json command = Json::MakeObject();
    command["cmd"] = Json("status");
    service.Request(
        std::move(command),
        [this](const Reply& reply) {
            const bool again = statusFetch.End();
            OnStatusReply(reply);
            if (again) RequestStatus();
        },
        std::function<void(Reply&)>(), RequestPriority::First);
}

void App::OnStatusReply(const Reply& reply) {
    if (!reply.ok) return;
    const UpdateInfo previous = view.status.update;
    view.status = StatusFromJson(reply.data);
    view.statusKnown = true;
    OnUpdateStatus(previous);
    OnBlocklistStatus();
    UpdateTray();
}

Standing StandingOf(const ServiceView& v) {
    switch (v.connState) {
    case kConnConnected:
        break;
    case kConnNotRunning:
        return Standing::NotRunning;
    case kConnAccessDenied:
        return Standing::AccessDenied;
    case kConnError:
        return Standing::CannotConnect;
    default:
        return Standing::Connecting;
    }
    if (!v.haveConfig) return v.ConfigUnreadable() ? Standing::ConfigUnreadable : Standing::Connecting;
    // Whatever the copy's switch says, the service blocks everything.
    if (v.statusKnown && v.status.fallback == L"strict") return Standing::Emergency;
    return v.config.enabled ? Standing::Protected : Standing::ProtectionOff;
}

StatusTold StatusOf(const ServiceView& v) {
    StatusTold s;
    s.standing = StandingOf(v);
    s.canChange = v.connState == kConnConnected && v.haveConfig && !v.applyBusy;
    switch (s.standing) {
    case Standing::Connecting:
        s.title = Translate(L"Connecting\u2026");
        s.line = Translate(L"Please wait");
        s.text = Translate(L"Connecting to the Brackmoor service\u2026");
        break;
    case Standing::NotRunning:
        s.tone = Tone::Warning;
        s.remedy = Remedy::StartService;
        s.remedyEnabled = true;
        s.title = Translate(L"Service not running");
        s.line = Translate(L"Retrying\u2026");
        s.text = Translate(L"The Brackmoor service is not running, so settings cannot be changed. Retrying every 2 "
                           L"seconds\u2026");
        break;
    case Standing::AccessDenied:
        s.tone = Tone::Warning;
        s.title = Translate(L"Administrator rights required");
        s.line = Translate(L"Changes are disabled");
        s.text = Translate(L"Run Brackmoor as administrator to manage the firewall.");
        break;
    case Standing::CannotConnect:
        s.tone = Tone::Warning;
        s.title = Translate(L"Cannot connect to the service");
        s.line = Translate(L"Retrying\u2026");
        s.text = Translate(L"Brackmoor cannot reach its service, so settings cannot be changed. It keeps trying.");
        s.detail = v.connError;
        break;
    case Standing::ConfigUnreadable:
        s.tone = Tone::Warning;
        s.remedy = Remedy::RestoreFromBackup;
        s.remedyEnabled = !v.applyBusy;
        s.title = Translate(L"Configuration unreadable");
        s.line = Translate(L"The service is running");
        s.text = Translate(L"The service is running, but its configuration could not be read.");
        s.detail = v.configError;
        break;
    case Standing::Emergency:
        s.tone = Tone::Bad;
        s.remedy = Remedy::RestoreFromBackup;
        s.remedyEnabled = !v.applyBusy;
        s.title = Translate(L"Emergency mode \u2014 everything is blocked");
        s.line = Translate(L"Everything is blocked");
        s.text = v.status.fallback_cause == L"missing"
                     ? Translate(L"The settings file was missing. Brackmoor blocks all connections and does not know "
                                 L"your allowed applications. Restore your settings from a backup.")
                     : Translate(L"The settings file was damaged. Brackmoor blocks all connections and does not know "
                                 L"your allowed applications. Restore your settings from a backup.");
        break;
    case Standing::ProtectionOff:
        s.tone = Tone::Bad;
        s.remedy = Remedy::TurnOn;
        s.remedyEnabled = s.canChange;
        s.title = Translate(L"Protection is off");
        s.line = Translate(L"All traffic is allowed");
        s.text = Translate(L"Brackmoor is not filtering anything. Every application can connect to the internet.");
        break;
    case Standing::Protected:
        s.tone = Tone::Good;
        s.title = Translate(L"Protected");
        s.text = Translate(L"All connections are blocked except for the applications and rules you allowed.");
        break;
    }
    return s;
}

const wchar_t* NoDataText(const StatusTold& status) {
    if (status.standing == Standing::Connecting)
        return Translate(L"The configuration will appear once the service is connected.");
    return status.text;
}
