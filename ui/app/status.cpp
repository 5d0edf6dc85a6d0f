// The status: asked of the service, read into a new ServiceStatus and put in
// place of the last one.
#include "ui/app/status.h"

#include <algorithm>
#include <climits>

#include "ui/app/app.h"
#include "ui/app/reply_readers.h"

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
    Json command = Json::MakeObject();
    command["cmd"] = Json("status");
    service.Request(std::move(command), [this](const Reply& reply) { OnStatusReply(reply); });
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
