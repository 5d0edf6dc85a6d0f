// The service's event stream on the UI thread: the connection's state, the
// refresh after every connection, and the events turned into requests and
// notices.
#include "ui/app/service_events.h"

#include <algorithm>
#include <climits>

#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/app/popups.h"
#include "ui/app/reply_readers.h"
#include "ui/foundation/lang.h"

namespace {

// Expiries that come this close after each other, while their notice is
// still up, gather into it.
constexpr uint64_t kExpiryGatherMs = 4000;
// Programs named in one gathered notice; more would not fit it anyway.
constexpr size_t kMaxGatheredNames = 64;

int32_t ConnStateOf(uint32_t code) {
    switch (code) {
    case ERROR_ACCESS_DENIED:
        return kConnAccessDenied;
    case ERROR_BROKEN_PIPE:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_OPERATION_ABORTED:
        return kConnNotRunning;
    default:
        return kConnError;
    }
}

}  // namespace

void ReadBlockedEvent(const Json& event, BlockedEvent& out) {
    out.time = event.Get("time").AsInt64Plain();
    AssignServiceText(out.app, event.Get("app"));
    const Json& dir = event.Get("dir");
    out.direction = dir.kind == Json::String && dir.stringValue == std::string_view("in") ? 1 : 0;
    out.protocol = static_cast<int32_t>(NumberIn(event.Get("protocol"), 0, 255));
    AssignServiceText(out.local_addr, event.Get("local_addr"));
    out.local_port = static_cast<int32_t>(NumberIn(event.Get("local_port"), 0, 65535));
    AssignServiceText(out.remote_addr, event.Get("remote_addr"));
    out.remote_port = static_cast<int32_t>(NumberIn(event.Get("remote_port"), 0, 65535));
    AssignServiceText(out.reason, event.Get("reason"));
    AssignServiceText(out.rule, event.Get("rule"));
    AssignServiceText(out.package_sid, event.Get("package_sid"));
    AssignServiceText(out.service, event.Get("service"));
    const Json& count = event.Get("count");
    const int64_t n = count.kind == Json::Number ? count.AsInt64Plain() : 1;
    out.count = n < 2 ? 1 : static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
}

BlockedEvent BlockedEventFromJson(const Json& event) {
    BlockedEvent record;
    ReadBlockedEvent(event, record);
    return record;
}

bool SameConnection(const BlockedEvent& a, const BlockedEvent& b) {
    if (a.direction != b.direction || a.protocol != b.protocol) return false;
    if (a.reason != b.reason || a.remote_addr != b.remote_addr) return false;
    if (a.direction == 1 ? a.local_port != b.local_port : a.remote_port != b.remote_port) return false;
    if (!EqualsNoCase(a.app, b.app)) return false;
    if (a.package_sid != b.package_sid || a.rule != b.rule) return false;
    return a.service.empty() || b.service.empty() || EqualsNoCase(a.service, b.service);
}

void App::OnServiceEvent(const StreamMsg& msg) {
    if (msg.kind == kStreamConnected) {
        view.connState = kConnConnected;
        // A look-up that never got its answer is asked again.
        ForgetPendingPublishers();
        view.connError.clear();
        RequestStatus();
        RequestConfig();
        RequestLog();
        RequestModules();
        lastStatusPoll = GetTickCount64();
    } else if (msg.kind == kStreamLost) {
        view.connState = ConnStateOf(msg.code);
        view.connError = msg.error;
        if (popup && popup->hwnd) ShowWindow(popup->hwnd, SW_HIDE);
    } else if (msg.kind == kStreamMessage) {
        const Json& type = msg.message.Get("type");
        const std::string_view kind =
            type.kind == Json::String ? std::string_view(type.stringValue.data(), type.stringValue.size())
                                      : std::string_view();
        if (kind == "blocked") {
            OnBlocked(BlockedEventFromJson(msg.message.Get("event")));
        } else if (kind == "update_status") {
            RequestStatus();
        } else if (kind == "config_changed") {
            RequestStatus();
            RequestConfig();
            RequestModules();
        } else if (kind == "app_updated") {
            ShowNotice(UpdateNotice(ServiceText(msg.message.Get("new_path")), ServiceText(msg.message.Get("signer"))));
            RequestConfig();
        } else if (kind == "app_expired") {
            ShowNotice(ExpiryNotice(ServiceText(msg.message.Get("path"))));
            RequestConfig();
        }
    }
}

void App::ShowNotice(const ToastNotice& notice) {
    if (toast) toast->Show(notice.title, notice.body, notice.detail, notice.kind, nullptr);
}

ToastNotice App::UpdateNotice(const std::wstring& newPath, const std::wstring& signer) {
    ToastNotice notice;
    const std::wstring name = AppDisplayName(newPath);
    EvictAppIcons(icons, newPath);
    publishers.erase(ToLower(newPath));
    notice.title = TranslateFormat(L"%s was updated \u2014 access kept", name.c_str());
    notice.body = TranslateFormat(L"New version at %s", newPath.c_str());
    if (!signer.empty()) notice.body += L"\n" + TranslateFormat(L"Verified publisher: %s", signer.c_str());
    notice.detail = newPath;
    notice.kind = kToastDone;
    return notice;
}

ToastNotice App::ExpiryNotice(const std::wstring& path) {
    const std::wstring name = AppDisplayName(path);
    const uint64_t now = GetTickCount64();
    if (!(now - updatedAppsTick <= kExpiryGatherMs && toast && toast->IsVisible())) updatedApps.clear();
    updatedAppsTick = now;
    if (updatedApps.size() < kMaxGatheredNames &&
        std::find(updatedApps.begin(), updatedApps.end(), name) == updatedApps.end())
        updatedApps.push_back(name);

    ToastNotice notice;
    for (size_t i = 0; i < updatedApps.size(); ++i) {
        if (i) notice.body += L", ";
        notice.body += updatedApps[i];
    }
    notice.body += L"\n";
    notice.body += Translate(L"Brackmoor will ask the next time it tries to connect.");
    notice.title = updatedApps.size() == 1 ? Translate(L"Temporary permission ended")
                                           : Translate(L"Temporary permissions ended");
    notice.detail = path;
    notice.kind = kToastAttention;
    return notice;
}
