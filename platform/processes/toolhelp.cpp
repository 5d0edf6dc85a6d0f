// Process snapshots, sessions of processes, program paths of processes and
// starting programs as a session's user.
#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/handles.h"
#include "platform/base/win_env.h"
#include "platform/security/process_identity.h"
#include "platform/base/win_errors.h"
#include "platform/files/win_find.h"
#include "platform/machine/machine.h"
#include "platform/processes/machine_processes.h"
#include "platform/processes/win_process.h"
#include "platform/processes/win_toolhelp.h"
#include "platform/security/win_security.h"

namespace winsim {
namespace {

// NAME=value entries of a process's starting environment.
bool ReadEnviron(pid_t pid, std::vector<std::string>& entries) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    if (!in) return false;
    std::string entry;
    while (std::getline(in, entry, '\0')) entries.push_back(entry);
    return true;
}

std::string EnvOf(const std::vector<std::string>& entries, const std::string& name) {
    for (const std::string& e : entries)
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
            return e.substr(name.size() + 1);
    return {};
}

std::string OwnRoot() {
    const char* r = getenv("WINSIM_ROOT");
    return r ? r : "";
}

class Snapshot : public KObject {
public:
    std::vector<MachineProcess> processes;
    size_t next = 0;
};

BOOL Fill(HANDLE h, LPPROCESSENTRY32W entry, bool first) {
    auto snap = ObjectAs<Snapshot>(h);
    if (!snap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!entry || entry->dwSize < sizeof(PROCESSENTRY32W)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    if (first) snap->next = 0;
    if (snap->next >= snap->processes.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    const MachineProcess& p = snap->processes[snap->next++];
    const DWORD size = entry->dwSize;
    memset(entry, 0, sizeof(PROCESSENTRY32W));
    entry->dwSize = size;
    entry->th32ProcessID = static_cast<DWORD>(p.pid);
    entry->th32ParentProcessID = static_cast<DWORD>(p.parent);
    entry->cntThreads = 1;
    entry->pcPriClassBase = 8;
    std::wstring name = p.image.substr(p.image.rfind(L'\\') + 1);
    if (name.size() >= MAX_PATH) name.resize(MAX_PATH - 1);
    for (size_t i = 0; i < name.size(); ++i) entry->szExeFile[i] = name[i];
    return TRUE;
}

}  // namespace

// A process's state letter and parent from /proc; false once it is gone.
static bool StateAndParent(pid_t pid, char& state, long& parent) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may hold spaces and parentheses of its own.
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) return false;
    std::istringstream rest(line.substr(close + 2));
    return static_cast<bool>(rest >> state >> parent);
}

// A child of this process partway through its exec already has its new
// program but not yet its environment, which reads as empty for that
// moment. Only this process's children are waited for: they are the ones
// asked about as soon as they start.
static bool PartwayThroughExec(pid_t pid) {
    char state = 0;
    long parent = 0;
    if (!StateAndParent(pid, state, parent) || state == 'Z' || parent != getpid()) return false;
    char exe[PATH_MAX];
    return readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof(exe)) > 0;
}

bool ReadMachineProcess(pid_t pid, MachineProcess& out) {
    std::vector<std::string> env;
    if (pid != getpid()) {
        // A program just started is asked about at once by its starter: it
        // is waited for until its environment is there, briefly.
        for (int tries = 0;; ++tries) {
            env.clear();
            if (!ReadEnviron(pid, env)) return false;
            if (!env.empty() || tries == 100 || !PartwayThroughExec(pid)) break;
            usleep(1000);
        }
        if (EnvOf(env, "WINSIM_ROOT") != OwnRoot()) return false;
    }
    char exe[PATH_MAX];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof(exe) - 1);
    if (n <= 0) return false;  // ended (a zombie has no program any more)
    std::string path(exe, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    out.pid = pid;
    out.image = FinalWindowsPathOf(path);
    // A stand-in of one of the machine's programs is that program.
    const std::string standsFor = pid == getpid() ? (getenv("WINSIM_IMAGE") ? getenv("WINSIM_IMAGE") : "")
                                                  : EnvOf(env, "WINSIM_IMAGE");
    if (!standsFor.empty()) out.image = Widen(standsFor);
    const std::string session = pid == getpid() ? (getenv("WINSIM_SESSION") ? getenv("WINSIM_SESSION") : "")
                                                : EnvOf(env, "WINSIM_SESSION");
    out.session = static_cast<DWORD>(strtoul(session.c_str(), nullptr, 10));
    char state = 0;
    long parent = 0;
    if (StateAndParent(pid, state, parent)) {
        if (state == 'Z') return false;
        out.parent = static_cast<pid_t>(parent);
    }
    return true;
}

std::vector<MachineProcess> MachineProcesses() {
    std::vector<MachineProcess> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (*end || pid <= 0) continue;
        MachineProcess p;
        if (ReadMachineProcess(static_cast<pid_t>(pid), p)) out.push_back(p);
    }
    closedir(d);
    return out;
}

}  // namespace winsim

using namespace winsim;

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
    if (!(flags & TH32CS_SNAPPROCESS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto snap = std::make_shared<Snapshot>();
    snap->processes = MachineProcesses();
    return NewHandle(snap);
}

BOOL Process32FirstW(HANDLE h, LPPROCESSENTRY32W entry) { return Fill(h, entry, true); }
BOOL Process32NextW(HANDLE h, LPPROCESSENTRY32W entry) { return Fill(h, entry, false); }

BOOL ProcessIdToSessionId(DWORD pid, DWORD* session) {
    MachineProcess p;
    if (!session || pid == 0 || !ReadMachineProcess(static_cast<pid_t>(pid), p)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // It opens the process for its limited information.
    if (!MayOpenProcess(static_cast<pid_t>(pid), PROCESS_QUERY_LIMITED_INFORMATION)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    *session = p.session;
    return TRUE;
}

BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES pa,
                          LPSECURITY_ATTRIBUTES ta, BOOL inherit, DWORD flags, LPVOID environment,
                          LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION info) {
    Identity who;
    DWORD session = 0;
    if (!token || !IdentityOfToken(token, who) || !SessionOfToken(token, session)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (CurrentIdentity().account != Account::LocalSystem) {
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    if (environment && !(flags & CREATE_UNICODE_ENVIRONMENT)) {
        SetLastError(ERROR_INVALID_PARAMETER);  // this layer's blocks are always wide
        return FALSE;
    }
    // The given block, else the caller's own environment (not the user's:
    // a service that passes none hands its own to the user's program), then
    // who the program is and where it runs.
    std::vector<std::pair<std::wstring, std::wstring>> windows, ignored;
    if (environment)
        SplitEnvironmentBlock(static_cast<const wchar_t*>(environment), windows, ignored);
    else
        windows = CurrentEnvironment();
    std::wstring block;
    for (const auto& [name, value] : windows) block += name + L"=" + value + L'\0';
    const std::wstring identity = who.account == Account::LocalSystem ? L"system"
                                  : who.account == Account::Administrator
                                      ? (who.elevated ? L"admin:" : L"limited:") + who.userName
                                      : L"user:" + who.userName;
    block += L"WINSIM_IDENTITY=" + identity + L'\0';
    block += L"WINSIM_SESSION=" + std::to_wstring(session) + L'\0';
    block += L"WINSIM_ROOT=" + Widen(OwnRoot()) + L'\0';
    block += L'\0';
    return CreateProcessW(applicationName, commandLine, pa, ta, inherit, flags | CREATE_UNICODE_ENVIRONMENT,
                          block.data(), currentDirectory, startupInfo, info);
}
