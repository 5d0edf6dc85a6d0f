// Module supervision: every module the user turned on and approved runs in
// every active user session as that session's user; instances left by an
// earlier service run are taken over, ended ones restarted unless the user
// closed them or they keep failing, and turned-off ones ended.
#include <algorithm>

#include "service/engine/hooks.h"
#include "service/engine/logs.h"
#include "service/host/module_state.h"
#include "service/host/modules.h"
#include "service/host/state.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace {

// Sessions with a signed-in user that are in use, in enumeration order.
std::vector<DWORD> ActiveSessions() {
    std::vector<DWORD> out;
    PWTS_SESSION_INFOW info = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count)) return out;
    for (DWORD i = 0; i < count; ++i) {
        if (info[i].State != WTSActive || info[i].SessionId == 0) continue;
        HANDLE token = nullptr;
        if (!WTSQueryUserToken(info[i].SessionId, &token)) continue;
        CloseHandle(token);
        out.push_back(info[i].SessionId);
    }
    WTSFreeMemory(info);
    return out;
}

// An instance of the module's program already running in the session.
bool FindRunningInstance(const ModuleInfo& info, DWORD session, DWORD& pid, HANDLE& process) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    const std::wstring exe = FileNameOf(info.path);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL more = Process32FirstW(snap, &entry); more && !found; more = Process32NextW(snap, &entry)) {
        if (!EqualsNoCase(entry.szExeFile, exe)) continue;
        DWORD inSession = 0;
        if (!ProcessIdToSessionId(entry.th32ProcessID, &inSession) || inSession != session) continue;
        HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                               entry.th32ProcessID);
        if (!h) continue;
        std::vector<WCHAR> buffer(520);
        DWORD size = static_cast<DWORD>(buffer.size());
        if (QueryFullProcessImageNameW(h, 0, buffer.data(), &size) &&
            EqualsNoCase(std::wstring(buffer.data(), size), info.path)) {
            pid = entry.th32ProcessID;
            process = h;
            found = true;
        } else {
            CloseHandle(h);
        }
    }
    CloseHandle(snap);
    return found;
}

bool Listed(const std::vector<DWORD>& sessions, DWORD s) {
    return std::find(sessions.begin(), sessions.end(), s) != sessions.end();
}

}  // namespace

bool StartModuleInSession(const ModuleInfo& info, DWORD session, ModuleProcess& record, std::wstring& error) {
    HANDLE token = nullptr;
    if (!WTSQueryUserToken(session, &token)) {
        error = L"no user token: " + ErrorText(GetLastError());
        return false;
    }
    LPVOID environment = nullptr;
    if (!CreateEnvironmentBlock(&environment, token, FALSE)) environment = nullptr;
    std::wstring commandLine = L"\"" + info.path + L"\" --from-service";
    const size_t slash = info.path.rfind(L'\\');
    const std::wstring folder = slash == std::wstring::npos ? info.path : info.path.substr(0, slash);
    std::wstring desktop = L"winsta0\\default";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.lpDesktop = desktop.data();
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessAsUserW(token, info.path.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                         CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, environment,
                                         folder.c_str(), &si, &pi);
    const DWORD lastError = GetLastError();
    if (environment) DestroyEnvironmentBlock(environment);
    CloseHandle(token);
    if (!ok) {
        error = ErrorText(lastError);
        return false;
    }
    if (pi.hThread) CloseHandle(pi.hThread);
    record = ModuleProcess{info.id, session, pi.dwProcessId, pi.hProcess, info.manifest.permissions};
    return true;
}

void SuperviseModules(const Config& config) {
    std::vector<ModuleInfo> infos;
    for (const BuiltinModule& b : BuiltinModules()) infos.push_back(InspectModule(b.id));
    std::vector<std::wstring> active;
    for (const ModuleInfo& info : infos)
        if (ModuleMayRun(config, info)) active.push_back(info.id);
    auto isActive = [&](const std::wstring& id) { return std::find(active.begin(), active.end(), id) != active.end(); };

    for (const ModuleInfo& info : infos) {
        const bool want = isActive(info.id);
        bool have;
        {
            std::lock_guard<std::mutex> lock(ModulesLock());
            have = Modules().firewallExceptions.count(info.id) != 0;
        }
        if (want == have || !info.manifest_ok) continue;
        const bool ok = SetModuleFirewallException(info, want);
        ServiceLog(L"Windows Defender Firewall exception for module %s %s%s", info.id.c_str(),
                   want ? L"added" : L"removed", ok ? L"" : L" - FAILED");
        std::lock_guard<std::mutex> lock(ModulesLock());
        if (want)
            Modules().firewallExceptions.insert(info.id);
        else
            Modules().firewallExceptions.erase(info.id);
    }

    if (!active.empty())
        OpenModulePipe();
    else
        CloseModulePipe();

    const std::vector<DWORD> sessions = ActiveSessions();

    std::lock_guard<std::mutex> lock(ModulesLock());
    ModulesState& state = Modules();
    for (auto it = state.processes.begin(); it != state.processes.end();) {
        ModuleProcess& p = *it;
        if (WaitForSingleObject(p.process, 0) != WAIT_OBJECT_0) {
            if (isActive(p.id)) {
                ++it;
                continue;
            }
            TerminateProcess(p.process, 1);
            ServiceLog(L"Module %s stopped in session %lu (turned off)", p.id.c_str(), p.session);
        } else {
            DWORD code = 0;
            GetExitCodeProcess(p.process, &code);
            const ModuleSessionKey key{p.id, p.session};
            if (code == kModuleClosedByUser) {
                state.closedByUser.insert(key);
                ServiceLog(L"Module %s closed by the user in session %lu", p.id.c_str(), p.session);
            } else {
                std::vector<uint64_t>& times = state.exitTimes[key];
                const uint64_t now = GetTickCount64();
                times.push_back(now);
                while (!times.empty() && now - times.front() > kModuleFailureWindowMs) times.erase(times.begin());
                ServiceLog(L"Module %s ended unexpectedly in session %lu (exit code 0x%08lX)", p.id.c_str(),
                           p.session, code);
                if (times.size() >= kModuleFailureLimit) {
                    state.givenUp.insert(key);
                    ServiceLog(L"Module %s ended 3 times within 10 minutes - not started again in session %lu until "
                               L"the next sign-in",
                               p.id.c_str(), p.session);
                }
            }
        }
        CloseHandle(p.process);
        it = state.processes.erase(it);
    }

    for (auto it = state.closedByUser.begin(); it != state.closedByUser.end();)
        it = Listed(sessions, it->session) ? std::next(it) : state.closedByUser.erase(it);
    for (auto it = state.givenUp.begin(); it != state.givenUp.end();)
        it = Listed(sessions, it->session) ? std::next(it) : state.givenUp.erase(it);
    for (auto it = state.exitTimes.begin(); it != state.exitTimes.end();)
        it = Listed(sessions, it->first.session) ? std::next(it) : state.exitTimes.erase(it);

    for (const ModuleInfo& info : infos) {
        if (!isActive(info.id)) continue;
        for (DWORD session : sessions) {
            const bool hasRecord = std::any_of(state.processes.begin(), state.processes.end(), [&](const ModuleProcess& p) {
                return p.id == info.id && p.session == session;
            });
            if (hasRecord) continue;
            const ModuleSessionKey key{info.id, session};
            if (state.closedByUser.count(key) || state.givenUp.count(key)) continue;
            DWORD pid = 0;
            HANDLE process = nullptr;
            if (FindRunningInstance(info, session, pid, process)) {
                state.processes.push_back(ModuleProcess{info.id, session, pid, process, info.manifest.permissions});
                ServiceLog(L"Module %s already runs in session %lu (process %lu) - taken over", info.id.c_str(),
                           session, pid);
                continue;
            }
            ModuleProcess record;
            std::wstring error;
            if (StartModuleInSession(info, session, record, error)) {
                state.processes.push_back(record);
                ServiceLog(L"Module %s started in session %lu (process %lu)", info.id.c_str(), session, record.pid);
            } else {
                ServiceLog(L"Module %s could not be started in session %lu: %s", info.id.c_str(), session,
                           error.c_str());
                std::vector<uint64_t>& times = state.exitTimes[key];
                times.push_back(GetTickCount64());
                if (times.size() >= kModuleFailureLimit) state.givenUp.insert(key);
            }
        }
    }
}

void ReleaseModuleProcesses() {
    std::lock_guard<std::mutex> lock(ModulesLock());
    for (ModuleProcess& p : Modules().processes) CloseHandle(p.process);
    Modules().processes.clear();
}

void InstallModuleStatusProvider() {
    std::lock_guard<std::mutex> lock(ModulesLock());
    Modules().statusProvider = [] {
        std::lock_guard<std::recursive_mutex> config(ConfigLock());
        Json reply = Json::MakeObject();
        reply["ok"] = Json(true);
        reply["protection"] = Json(ActiveConfig().enabled);
        reply["brackmoor"] = Json(kProductVersion);
        return reply;
    };
}
