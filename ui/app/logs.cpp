// The activity log and the allowed connections: asked of the service, the
// first read on the UI thread, the second on the request thread and handed
// over finished.
#include "ui/app/logs.h"

#include <algorithm>
#include <cstdint>

#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/app/reply_readers.h"
#include "ui/app/service_events.h"

namespace {

// Package monikers remembered; a reply naming ever new packages must not
// grow the cache for the whole run.
constexpr size_t kMaxPackageNames = 4096;

Json Command(const char* name) {
    Json command = Json::MakeObject();
    command["cmd"] = Json(name);
    return command;
}

}  // namespace

void ReadLogReply(const Json& reply, std::vector<BlockedEvent>& log) {
    const Json& events = reply.Get("events");
    const size_t n = events.kind == Json::Array ? events.Size() : 0;
    const size_t first = n > kLogLimit ? n - kLogLimit : 0;
    log.resize(n - first);
    for (size_t i = first; i < n; ++i) ReadBlockedEvent(events.At(i), log[i - first]);
}

AllowedConn AllowedConnFromJson(const Json& c) {
    AllowedConn a;
    AssignServiceText(a.app, c.Get("app"));
    AssignServiceText(a.package_sid, c.Get("package_sid"));
    const Json& dir = c.Get("dir");
    a.direction = dir.kind == Json::String && dir.stringValue == std::string_view("in") ? 1 : 0;
    a.protocol = static_cast<int32_t>(NumberIn(c.Get("protocol"), 0, 255));
    AssignServiceText(a.remote_addr, c.Get("remote_addr"));
    a.remote_port = static_cast<int32_t>(NumberIn(c.Get("remote_port"), 0, 65535));
    a.first = c.Get("first").AsInt64Plain();
    a.last = c.Get("last").AsInt64Plain();
    a.count = NumberIn(c.Get("count"), 0, INT64_MAX);
    AssignServiceText(a.rule, c.Get("rule"));
    return a;
}

std::shared_ptr<std::vector<AllowedConn>> ReadAllowedReply(const Json& reply) {
    auto list = std::make_shared<std::vector<AllowedConn>>();
    const Json& connections = reply.Get("connections");
    if (connections.kind != Json::Array) return list;
    const size_t n = std::min(connections.Size(), kAllowedLimit);
    list->reserve(n);
    for (size_t i = 0; i < n; ++i) list->push_back(AllowedConnFromJson(connections.At(i)));
    return list;
}

void App::RequestLog() {
    service.Request(Command("get_log"), [this](const Reply& reply) {
        if (!reply.ok) return;
        ReadLogReply(reply.data, view.log);
        view.logLoaded = true;
        ++view.blockedCounter;
    });
}

void App::RequestAllowed() {
    if (view.connState != kConnConnected || allowedBusy) return;
    allowedBusy = true;
    allowedRequestTick = GetTickCount64();
    service.Request(
        Command("get_allowed"),
        [this](const Reply& reply) {
            allowedBusy = false;
            if (!reply.ok || !reply.extra) return;
            allowed = std::move(*std::static_pointer_cast<std::vector<AllowedConn>>(reply.extra));
            for (AllowedConn& c : allowed) {
                if (c.package_sid.empty()) continue;
                auto it = packageNames.find(c.package_sid);
                if (it == packageNames.end()) {
                    if (packageNames.size() >= kMaxPackageNames) packageNames.clear();
                    it = packageNames.emplace(c.package_sid, PackageMonikerFromSid(c.package_sid)).first;
                }
                if (!it->second.empty()) c.app = L"package:" + Trim(it->second);
            }
            allowedLogging = reply.data.Get("enabled").AsBoolOr(false);
            allowedLoaded = true;
            ++allowedRevision;
        },
        [](Reply& reply) { reply.extra = ReadAllowedReply(reply.data); });
}
