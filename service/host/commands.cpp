#include "service/host/commands.h"

#include <cwctype>
#include <mutex>

#include "platform/win.h"
#include "service/engine/activity.h"
#include "service/engine/apply.h"
#include "service/engine/blocklists.h"
#include "service/engine/fileid.h"
#include "service/engine/hooks.h"
#include "service/engine/logs.h"
#include "service/engine/netevents.h"
#include "service/engine/policy.h"
#include "service/engine/wfp.h"
#include "service/host/seams.h"
#include "service/host/state.h"
#include "service/host/store.h"
#include "service/host/update.h"
#include "shared/appspec.h"
#include "shared/config.h"
#include "shared/events.h"
#include "shared/paths.h"
#include "shared/service_queries.h"
#include "shared/text.h"

namespace {

// Lenient member readers: a member of another kind reads as the default.
std::wstring TextMember(const Json& request, const char* key, const std::wstring& def = std::wstring()) {
    const Json& value = request.Get(key);
    return value.kind == Json::String ? FromUtf8(value.stringValue) : def;
}

bool BoolMember(const Json& request, const char* key) {
    const Json& value = request.Get(key);
    return value.kind == Json::Bool && value.boolValue;
}

int64_t NumberMember(const Json& request, const char* key, int64_t def) {
    const Json& value = request.Get(key);
    return value.kind == Json::Number ? value.AsInt64(def) : def;
}

Json OkReply() {
    Json reply = Json::MakeObject();
    reply["ok"] = Json(true);
    return reply;
}

// The update object while no update work is known to the service.
Json IdleUpdateStatus(const Config& config) {
    Json update = Json::MakeObject();
    update["state"] = Json("idle");
    update["auto"] = Json(config.updates_auto_check);
    update["channel"] = Json(ReadUpdateChannel());
    update["last_check"] = Json(static_cast<int64_t>(LastCheckTime.load()));
    return update;
}

Json FileInfo(const Json& request) {
    std::wstring path = TextMember(request, "path");
    if (path.empty()) return ErrorReply(L"missing path");
    if (IsServiceSpec(path)) {
        ServiceInfo info;
        path = QueryServiceInfo(ServiceNameOf(path), info) ? info.programPath : std::wstring();
    }
    FileIdentity identity;
    if (!path.empty()) {
        if (!IsLocalFilePath(path)) return ErrorReply(L"not a local file: " + path);
        identity = GetFileIdentity(path);
    }
    Json reply = OkReply();
    reply["exists"] = Json(identity.exists);
    reply["signed"] = Json(identity.is_signed);
    reply["signer"] = Json(identity.signer);
    return reply;
}

Json SetModuleCommand(const Json& request) {
    const std::wstring id = TextMember(request, "id");
    const bool enable = BoolMember(request, "enabled");
    const bool remove = BoolMember(request, "remove");
    const std::wstring grant = TextMember(request, "grant");

    std::lock_guard<std::recursive_mutex> lock(ConfigLock());
    Config copy = ActiveConfig();
    std::wstring error;
    const bool changed = Seams().SetModule ? Seams().SetModule(copy, id, enable, grant, error, remove)
                                           : (error = L"unknown module: " + id, false);
    if (!changed) return ErrorReply(error);
    Json reply = SetConfig(std::move(copy));
    if (reply.Get("ok").AsBool()) {
        ServiceLog(L"Module %s turned %s", id.c_str(), enable ? L"ON" : L"OFF");
        if (Seams().SuperviseModules) Seams().SuperviseModules(ActiveConfig());
    }
    return reply;
}

Json GetAllowed() {
    bool enabled = false;
    {
        std::lock_guard<std::recursive_mutex> lock(ConfigLock());
        enabled = ActiveConfig().enabled && ActiveConfig().log_allowed;
    }
    Json rules = Json::MakeArray();
    Json connections = Json::MakeArray();
    {
        std::lock_guard<std::mutex> lock(TrackLock());
        for (const std::wstring& name : Tracking().TrackedRules) rules.PushBack(Json(name));
        for (const auto& [key, connection] : AllowedConns()) connections.PushBack(AllowedConnToJson(connection));
    }
    Json reply = OkReply();
    reply["enabled"] = Json(enabled);
    reply["tracked_rules"] = std::move(rules);
    reply["connections"] = std::move(connections);
    return reply;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "\\server\share", the "\\.\" and "\\?\" namespaces (devices, pipes, any
// volume) and the NT form "\??\".
bool IsNamespacePath(const std::wstring& path) {
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return true;
    return path.size() >= 4 && IsSeparator(path[0]) && path[1] == L'?' && path[2] == L'?' && IsSeparator(path[3]);
}

}  // namespace

bool IsLocalFilePath(const std::wstring& path) {
    if (IsSystemSpec(path)) return true;
    const std::wstring expanded = ExpandEnv(path);
    if (IsNamespacePath(expanded)) return false;
    // A relative or root-relative name is a file of the drive the working
    // folder lies on.
    std::wstring full(MAX_PATH, L'\0');
    DWORD n = GetFullPathNameW(expanded.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n >= full.size()) {
        full.assign(n, L'\0');
        n = GetFullPathNameW(expanded.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    // What cannot be resolved cannot be opened either: the lookup finds
    // nothing.
    if (n == 0 || n >= full.size()) return true;
    full.resize(n);
    if (IsNamespacePath(full)) return false;
    if (full.size() < 3 || full[1] != L':' || !IsSeparator(full[2])) return true;
    const wchar_t letter = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(full[0])));
    if (letter < L'A' || letter > L'Z') return true;
    const wchar_t root[] = {letter, L':', L'\\', 0};
    return GetDriveTypeW(root) != DRIVE_REMOTE;
}

Json BuildStatus() {
    const Config& config = ActiveConfig();
    Json status = Json::MakeObject();
    status["ok"] = Json(true);
    status["version"] = Json(kProductVersion);
    status["build"] = Json(kBuildNumber);
    status["enabled"] = Json(config.enabled);
    status["filters"] = Json(static_cast<int64_t>(FilterCount()));
    status["boot_filter"] = Json(BootFilters().BootFiltersPresent);
    status["last_error"] = Json(LastError());
    status["blocklists"] = BlocklistStatusJson();
    status["blocklists_busy"] = Json(BlocklistRunning.load());
    status["update"] = Seams().UpdateStatusToJson ? Seams().UpdateStatusToJson(config) : IdleUpdateStatus(config);
    if (!Fallback().empty()) {
        status["fallback"] = Json(Fallback());
        status["fallback_cause"] = Json(FallbackCause());
        if (!FallbackFrom().empty()) status["fallback_from"] = Json(FallbackFrom());
    }
    status["net_events"] = Json(static_cast<int64_t>(NetEventCount.load()));
    status["net_drops"] = Json(static_cast<int64_t>(NetDropCount.load()));
    Json warnings = Json::MakeArray();
    for (const std::wstring& warning : ApplyWarnings()) warnings.PushBack(Json(warning));
    status["warnings"] = std::move(warnings);
    Json changed = Json::MakeArray();
    for (const std::wstring& path : ChangedApps()) changed.PushBack(Json(path));
    status["changed_apps"] = std::move(changed);
    status["modules_running"] = Json(static_cast<int64_t>(Seams().CountRunningModules ? Seams().CountRunningModules() : 0));
    return status;
}

namespace {

// `owned`: the request itself when the caller has no further use for it;
// `apps`: its entries when they were read with it.
Json SetConfigCommand(const Json& request, Json* owned, AppsReader* apps) {
    Config config;
    std::wstring error;
    if (!ConfigFromJsonUnsized(request.Get("config"), config, &error, apps))
        return ErrorReply(L"Invalid configuration: " + error);
    if (owned) *owned = Json();  // `request` is gone from here on
    // Kept through the apply: without the room the reader grew the list by
    // (up to as much again); the little a reader of the text made room for
    // beyond them is not worth a copy of them all.
    if (config.apps.capacity() - config.apps.size() > config.apps.size() / 8) config.apps.shrink_to_fit();
    // The sender's copy may be older than the removal of a temporary
    // permission that ran out: such an entry is not taken back.
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const int64_t now =
        static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    ExpiredApps(config, now, now - static_cast<int64_t>(GetTickCount64()) * 10000);
    // Worked out before the lock is taken: a configuration past the
    // bound is refused at once, and no other command waits meanwhile.
    if (!ExpansionWithinBound(config, error)) return ErrorReply(error);
    std::lock_guard<std::recursive_mutex> lock(ConfigLock());
    config.modules = ActiveConfig().modules;
    // Whether it reads back is checked once, on the text that is written.
    return SetConfig(std::move(config), L"Invalid configuration: ");
}

}  // namespace

Json HandlePipeCommand(const Json& request) {
    if (ServiceStopping) return ErrorReply(L"the service is stopping");
    const Json& cmdMember = request.Get("cmd");
    const std::string cmd = cmdMember.kind == Json::String ? cmdMember.stringValue : std::string();
    // These inspect the module files under the configuration lock; a file
    // new to the service is read before it, so other requests go on.
    if ((cmd == "get_modules" || cmd == "set_module" || cmd == "set_config") && Seams().PrepareModuleInspection)
        Seams().PrepareModuleInspection();

    if (cmd == "status") {
        std::lock_guard<std::recursive_mutex> lock(ConfigLock());
        return BuildStatus();
    }
    if (cmd == "get_config") {
        Json reply = OkReply();
        std::lock_guard<std::recursive_mutex> lock(ConfigLock());
        reply["config"] = ConfigToJson(ActiveConfig());
        return reply;
    }
    if (cmd == "set_config") return SetConfigCommand(request, nullptr, nullptr);
    if (cmd == "get_modules") {
        Json reply = OkReply();
        std::lock_guard<std::recursive_mutex> lock(ConfigLock());
        reply["modules"] = Seams().ModulesToJson ? Seams().ModulesToJson(ActiveConfig()) : Json::MakeArray();
        return reply;
    }
    if (cmd == "set_module") return SetModuleCommand(request);
    if (cmd == "get_log") {
        Json reply = OkReply();
        reply["events"] = RecentEventsJson();
        return reply;
    }
    if (cmd == "get_allowed") return GetAllowed();
    if (cmd == "update_blocklists") {
        std::lock_guard<std::recursive_mutex> lock(ConfigLock());
        ScheduleBlocklistUpdate(ActiveConfig(), true);
        return OkReply();
    }
    if (cmd == "check_update") {
        std::lock_guard<std::recursive_mutex> lock(ConfigLock());
        if (Seams().UpdateTick) Seams().UpdateTick(ActiveConfig(), true);
        return OkReply();
    }
    if (cmd == "install_update") {
        const DWORD session = static_cast<DWORD>(NumberMember(request, "session", -1));
        const std::wstring language = TextMember(request, "lang");
        std::wstring error;
        if (Seams().StartUpdateInstall && Seams().StartUpdateInstall(session, language, WakeEvent.load(), error))
            return OkReply();
        return ErrorReply(error.empty() ? L"no update is available" : error);
    }
    if (cmd == "clear_allowed") {
        std::lock_guard<std::mutex> lock(TrackLock());
        AllowedConns().clear();
        return OkReply();
    }
    if (cmd == "clear_log") {
        ClearRecentEvents();
        return OkReply();
    }
    if (cmd == "file_info") return FileInfo(request);
    return ErrorReply(L"unknown command: " + FromUtf8(cmd));
}

namespace {

Json HandleOwnedCommand(Json& request, AppsReader* apps) {
    const Json& cmd = request.Get("cmd");
    const bool setConfig = cmd.kind == Json::String && cmd.stringValue == "set_config";
    if (ServiceStopping || !setConfig) return HandlePipeCommand(static_cast<const Json&>(request));
    if (Seams().PrepareModuleInspection) Seams().PrepareModuleInspection();
    return SetConfigCommand(request, &request, apps);
}

}  // namespace

Json HandlePipeCommand(Json&& request) { return HandleOwnedCommand(request, nullptr); }

bool ParsePipeRequest(std::string_view text, PipeRequest& request, std::string* error) {
    return Json::Parse(text, request.json, error, &request.apps);
}

Json HandlePipeCommand(PipeRequest&& request) { return HandleOwnedCommand(request.json, &request.apps); }
