// The Task Scheduler's part in a sign-in: the logon tasks whose principal
// takes in the user start in the user's new session, with the token their
// run level gives ("Principal.RunLevel" and "LogonTrigger" in the task
// schema): HighestAvailable runs an administrator's full token and a
// standard user's own, LeastPrivilege the token the user signed in with.
// Each start's result is kept as the task's last run result.
#include <strings.h>

#include <sstream>

#include "platform/base/win_env.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_sync.h"
#include "platform/machine/machine.h"
#include "platform/processes/win_process.h"
#include "platform/security/win_security.h"
#include "platform/sessions/sim_sessions.h"
#include "platform/sessions/win_wts.h"
#include "platform/taskschd/sim_tasks.h"
#include "platform/taskschd/tasks_internal.h"

namespace winsim::tasks {
namespace {

std::string LogonRunsPath() { return StatePath("tasks-logon-runs"); }

bool Same(const std::wstring& a, const std::wstring& b) {
    return strcasecmp(Narrow(a).c_str(), Narrow(b).c_str()) == 0;
}

// Whether the task's principal (a group's SID or name, a user's name or SID)
// takes in this user.
bool Includes(const std::wstring& principal, const Identity& user, bool administrator) {
    if (principal == L"S-1-5-32-545" || Same(principal, L"Users") || Same(principal, L"BUILTIN\\Users")) return true;
    if (principal == L"S-1-5-32-544" || Same(principal, L"Administrators") ||
        Same(principal, L"BUILTIN\\Administrators"))
        return administrator;
    return Same(principal, user.userName) || principal == user.sid;
}

void Record(const LogonRun& run) {
    MachineFileLock lock(LogonRunsPath() + ".lock");
    std::string text;
    ReadFileWhole(LogonRunsPath(), text);
    text += Narrow(run.task) + "\t" + Narrow(run.user) + "\t" + std::to_string(run.session) + "\t" +
            std::to_string(run.result) + "\t" + std::to_string(run.processId) + "\n";
    WriteFileWhole(LogonRunsPath(), text);
}

}  // namespace

void RunLogonTasks(const std::wstring& userName, DWORD session, bool administrator) {
    for (const Task& task : Registered()) {
        bool logon = false;
        for (const auto& t : task.triggers) logon = logon || t == L"LogonTrigger";
        Identity who = UserIdentity(userName);
        if (!task.enabled || !logon || task.command.empty() || !Includes(task.principal, who, administrator))
            continue;
        if (administrator && (task.runLevel == L"HighestAvailable" || UserAccountControl())) {
            who.account = Account::Administrator;
            who.elevated = task.runLevel == L"HighestAvailable";
        }
        LogonRun run{task.name, userName, session, ERROR_SUCCESS, 0};
        // The user's own environment, and who runs where.
        std::wstring block;
        LPVOID environment = nullptr;
        if (HANDLE token = NewSessionTokenHandle(who, session)) {
            if (CreateEnvironmentBlock(&environment, token, FALSE))
                for (auto* e = static_cast<const wchar_t*>(environment); *e; e += wcslen(e) + 1)
                    block += std::wstring(e) + L'\0';
            if (environment) DestroyEnvironmentBlock(environment);
            CloseHandle(token);
        }
        const std::wstring identity = who.account == Account::Administrator
                                          ? (who.elevated ? L"admin:" : L"limited:") + who.userName
                                          : L"user:" + who.userName;
        block += L"WINSIM_IDENTITY=" + identity + L'\0';
        block += L"WINSIM_SESSION=" + std::to_wstring(session) + L'\0';
        block += L"WINSIM_ROOT=" + Widen(MachineRoot()) + L'\0';
        block += L'\0';
        std::wstring line = task.command + (task.arguments.empty() ? L"" : L" " + task.arguments);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        // The scheduler's start outlives whoever signed the user in.
        if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                           CREATE_UNICODE_ENVIRONMENT | CREATE_BREAKAWAY_FROM_JOB, block.data(), nullptr, &startup,
                           &process)) {
            run.processId = process.dwProcessId;
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
        } else {
            run.result = GetLastError();
        }
        Record(run);
    }
}

std::vector<LogonRun> LogonRuns() {
    std::vector<LogonRun> out;
    std::string text;
    if (!ReadFileWhole(LogonRunsPath(), text)) return out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string task, user, session, result, pid;
        if (!std::getline(fields, task, '\t') || !std::getline(fields, user, '\t') ||
            !std::getline(fields, session, '\t') || !std::getline(fields, result, '\t') || !std::getline(fields, pid))
            continue;
        out.push_back({Widen(task), Widen(user), static_cast<DWORD>(std::stoul(session)),
                       static_cast<DWORD>(std::stoul(result)), static_cast<DWORD>(std::stoul(pid))});
    }
    return out;
}

}  // namespace winsim::tasks
