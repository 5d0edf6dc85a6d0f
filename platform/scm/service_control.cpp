// The managing side of the simulated Service Control Manager: creating,
// configuring, deleting, starting and controlling services. A started
// service runs its program as a detached LocalSystem process; controls reach
// that program's dispatcher over a local socket of the machine.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "platform/base/win_env.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_strings.h"
#include "platform/machine/machine.h"
#include "platform/processes/spawn.h"
#include "platform/scm/scm_internal.h"
#include "platform/security/win_security.h"

namespace winsim::scm {

std::string ControlSocketName(const std::wstring& serviceName) {
    uint64_t h = 1469598103934665603ull;
    for (char c : MachineRoot()) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    std::wstring lower;
    for (wchar_t c : serviceName) lower += static_cast<wchar_t>(ToUpperChar(c));
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return std::string("winsim-scm/") + hex + "/" + Narrow(lower);
}

namespace {

constexpr int kStartTimeoutMs = 30000;
constexpr int kControlTimeoutMs = 30000;

std::vector<std::wstring> DependencyNames(LPCWSTR list) {
    std::vector<std::wstring> out;
    if (!list) return out;
    for (const wchar_t* p = list; *p; p += wcslen(p) + 1) out.push_back(p);
    return out;
}

uint64_t NewRunId() {
    static std::mt19937_64 rng(std::random_device{}() ^ static_cast<uint64_t>(getpid()));
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    uint64_t id;
    do id = rng();
    while (id == 0);
    return id;
}

// The program file of a command line: the quoted first part, else the text
// up to the first blank; the rest are its arguments.
void SplitImage(const std::wstring& commandLine, std::wstring& image, std::vector<std::string>& args) {
    std::wstring line = commandLine;
    DWORD needed = ExpandEnvironmentStringsW(line.c_str(), nullptr, 0);
    if (needed) {
        std::vector<wchar_t> buf(needed);
        if (ExpandEnvironmentStringsW(line.c_str(), buf.data(), needed)) line = buf.data();
    }
    size_t pos = 0;
    if (!line.empty() && line[0] == L'"') {
        size_t end = line.find(L'"', 1);
        image = line.substr(1, end == std::wstring::npos ? std::wstring::npos : end - 1);
        pos = end == std::wstring::npos ? line.size() : end + 1;
    } else {
        size_t end = line.find(L' ');
        image = line.substr(0, end);
        pos = end == std::wstring::npos ? line.size() : end;
    }
    std::wstring rest = line.substr(pos);
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == L' ') ++i;
        if (i >= rest.size()) break;
        std::wstring arg;
        bool quoted = false;
        while (i < rest.size() && (quoted || rest[i] != L' ')) {
            if (rest[i] == L'"')
                quoted = !quoted;
            else
                arg += rest[i];
            ++i;
        }
        args.push_back(Narrow(arg));
    }
}

DWORD AcceptFlagOf(DWORD control) {
    switch (control) {
        case SERVICE_CONTROL_STOP: return SERVICE_ACCEPT_STOP;
        case SERVICE_CONTROL_SHUTDOWN: return SERVICE_ACCEPT_SHUTDOWN;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE: return SERVICE_ACCEPT_PAUSE_CONTINUE;
        case SERVICE_CONTROL_PARAMCHANGE: return SERVICE_ACCEPT_PARAMCHANGE;
        case SERVICE_CONTROL_SESSIONCHANGE: return SERVICE_ACCEPT_SESSIONCHANGE;
        case SERVICE_CONTROL_PRESHUTDOWN: return SERVICE_ACCEPT_PRESHUTDOWN;
        default: return 0;
    }
}

int ConnectControlSocket(const std::wstring& name) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string abstract = ControlSocketName(name);
    size_t n = std::min(abstract.size(), sizeof addr.sun_path - 1);
    memcpy(addr.sun_path + 1, abstract.data(), n);
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool WaitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

void FillStatus(const std::wstring& name, SERVICE_STATUS* status) {
    ServiceRecord r;
    if (!status || !FindService(name, r)) return;
    SERVICE_STATUS_PROCESS s = StatusOf(r);
    memcpy(status, &s, sizeof(SERVICE_STATUS));
}

}  // namespace
}  // namespace winsim::scm

namespace winsim {

DWORD SendServiceControl(const std::wstring& name, DWORD control, DWORD eventType, DWORD sessionId,
                         SERVICE_STATUS* status) {
    using namespace scm;
    ServiceRecord r;
    if (!FindService(name, r)) return ERROR_SERVICE_DOES_NOT_EXIST;
    FillStatus(r.name, status);
    if (r.state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    if (r.state == SERVICE_START_PENDING || r.state == SERVICE_STOP_PENDING) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    DWORD flag = AcceptFlagOf(control);
    if (flag && !(r.controlsAccepted & flag)) return ERROR_INVALID_SERVICE_CONTROL;
    if (r.runId == 0 || !r.connected) {
        // A seeded service has no program of its own: the manager plays it.
        if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
            UpdateServices([&](std::vector<ServiceRecord>& all) {
                for (auto& s : all) {
                    if (!SameServiceName(s.name, r.name)) continue;
                    s.state = SERVICE_STOPPED;
                    s.processId = 0;
                    s.controlsAccepted = 0;
                    return true;
                }
                return false;
            });
            FillStatus(r.name, status);
        }
        return ERROR_SUCCESS;
    }
    int fd = ConnectControlSocket(r.name);
    if (fd < 0) return ERROR_SERVICE_NOT_ACTIVE;
    DWORD request[3] = {control, eventType, sessionId};
    DWORD result = ERROR_SERVICE_REQUEST_TIMEOUT;
    if (send(fd, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request) &&
        WaitReadable(fd, kControlTimeoutMs)) {
        DWORD reply = 0;
        if (recv(fd, &reply, sizeof reply, MSG_WAITALL) == static_cast<ssize_t>(sizeof reply))
            result = reply;
        else
            result = ERROR_SERVICE_NOT_ACTIVE;  // the program ended while handling it
    }
    close(fd);
    FillStatus(r.name, status);
    return result;
}

}  // namespace winsim

using namespace winsim;
using namespace winsim::scm;

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR) {
    auto m = ObjectAs<ManagerObject>(manager);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!(m->access & SC_MANAGER_CREATE_SERVICE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (!ValidServiceName(serviceName)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    const DWORD baseType = serviceType & ~SERVICE_INTERACTIVE_PROCESS;
    if ((baseType != SERVICE_WIN32_OWN_PROCESS && baseType != SERVICE_WIN32_SHARE_PROCESS &&
         baseType != SERVICE_KERNEL_DRIVER && baseType != SERVICE_FILE_SYSTEM_DRIVER) ||
        startType > SERVICE_DISABLED || errorControl > SERVICE_ERROR_CRITICAL || !binaryPathName ||
        !*binaryPathName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::wstring display = displayName && *displayName ? displayName : serviceName;
    DWORD error = ERROR_SUCCESS;
    bool ok = UpdateServices([&](std::vector<ServiceRecord>& all) {
        for (auto it = all.begin(); it != all.end(); ++it) {
            if (!SameServiceName(it->name, serviceName)) continue;
            // One marked for deletion whose last handle went with a process
            // that ended is gone; until then the name is taken.
            if (it->deletePending && it->state == SERVICE_STOPPED && !ServiceHandlesOpen(it->name)) {
                all.erase(it);
                break;
            }
            error = it->deletePending ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
            return false;
        }
        for (const auto& s : all) {
            if (SameServiceName(s.displayName, display) || SameServiceName(s.name, display)) {
                error = ERROR_DUPLICATE_SERVICE_NAME;
                return false;
            }
        }
        ServiceRecord r;
        r.name = serviceName;
        r.displayName = display;
        r.type = serviceType;
        r.startType = startType;
        r.errorControl = errorControl;
        r.commandLine = binaryPathName;
        r.loadOrderGroup = loadOrderGroup ? loadOrderGroup : L"";
        r.dependencies = DependencyNames(dependencies);
        r.account = serviceStartName && *serviceStartName ? serviceStartName
                                                          : ((serviceType & SERVICE_WIN32) ? L"LocalSystem" : L"");
        all.push_back(std::move(r));
        return true;
    });
    if (!ok) {
        SetLastError(error != ERROR_SUCCESS ? error : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (tagId) *tagId = 0;
    return NewHandle(std::make_shared<ServiceObject>(serviceName, MapServiceAccess(desiredAccess)));
}

namespace {

// Read-modify-write of the service behind a handle; `change` sets the
// last error and returns false to refuse.
BOOL ChangeRecord(const ServiceObject& service, const std::function<bool(ServiceRecord&)>& change) {
    DWORD error = ERROR_SERVICE_DOES_NOT_EXIST;
    bool ok = UpdateServices([&](std::vector<ServiceRecord>& all) {
        for (auto& s : all) {
            if (!SameServiceName(s.name, service.name)) continue;
            if (s.deletePending) {
                error = ERROR_SERVICE_MARKED_FOR_DELETE;
                return false;
            }
            error = ERROR_SUCCESS;
            if (!change(s)) {
                error = GetLastError();
                return false;
            }
            return true;
        }
        return false;
    });
    if (!ok) {
        SetLastError(error != ERROR_SUCCESS ? error : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

BOOL ChangeServiceConfigW(SC_HANDLE handle, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCWSTR binaryPathName, LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies,
                          LPCWSTR serviceStartName, LPCWSTR, LPCWSTR displayName) {
    auto service = ServiceFor(handle, SERVICE_CHANGE_CONFIG);
    if (!service) return FALSE;
    if ((startType != SERVICE_NO_CHANGE && startType > SERVICE_DISABLED) ||
        (errorControl != SERVICE_NO_CHANGE && errorControl > SERVICE_ERROR_CRITICAL) ||
        (binaryPathName && !*binaryPathName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BOOL ok = ChangeRecord(*service, [&](ServiceRecord& r) {
        if (serviceType != SERVICE_NO_CHANGE) r.type = serviceType;
        if (startType != SERVICE_NO_CHANGE) r.startType = startType;
        if (errorControl != SERVICE_NO_CHANGE) r.errorControl = errorControl;
        if (binaryPathName) r.commandLine = binaryPathName;
        if (loadOrderGroup) r.loadOrderGroup = loadOrderGroup;
        if (dependencies) r.dependencies = DependencyNames(dependencies);
        if (serviceStartName && *serviceStartName) r.account = serviceStartName;
        if (displayName && *displayName) r.displayName = displayName;
        return true;
    });
    if (ok && tagId) *tagId = 0;
    return ok;
}

BOOL ChangeServiceConfig2W(SC_HANDLE handle, DWORD infoLevel, LPVOID info) {
    auto service = ServiceFor(handle, SERVICE_CHANGE_CONFIG);
    if (!service) return FALSE;
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    switch (infoLevel) {
        case SERVICE_CONFIG_DESCRIPTION: {
            auto* d = static_cast<SERVICE_DESCRIPTIONW*>(info);
            if (!d->lpDescription) return TRUE;
            return ChangeRecord(*service, [&](ServiceRecord& r) {
                r.description = d->lpDescription;
                return true;
            });
        }
        case SERVICE_CONFIG_FAILURE_ACTIONS: {
            auto* f = static_cast<SERVICE_FAILURE_ACTIONSW*>(info);
            if (f->lpsaActions) {
                for (DWORD i = 0; i < f->cActions; ++i) {
                    if (f->lpsaActions[i].Type == SC_ACTION_RESTART && !(service->access & SERVICE_START)) {
                        SetLastError(ERROR_ACCESS_DENIED);
                        return FALSE;
                    }
                    if (f->lpsaActions[i].Type > SC_ACTION_RUN_COMMAND) {
                        SetLastError(ERROR_INVALID_PARAMETER);
                        return FALSE;
                    }
                }
            }
            return ChangeRecord(*service, [&](ServiceRecord& r) {
                if (f->lpRebootMsg) r.rebootMessage = f->lpRebootMsg;
                if (f->lpCommand) r.failureCommand = f->lpCommand;
                if (f->lpsaActions) {
                    r.resetPeriod = f->dwResetPeriod;
                    r.failureActions.clear();
                    for (DWORD i = 0; i < f->cActions; ++i)
                        r.failureActions.emplace_back(static_cast<DWORD>(f->lpsaActions[i].Type),
                                                      f->lpsaActions[i].Delay);
                    r.failureCount = 0;
                }
                return true;
            });
        }
        case SERVICE_CONFIG_FAILURE_ACTIONS_FLAG: {
            bool on = static_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(info)->fFailureActionsOnNonCrashFailures != FALSE;
            return ChangeRecord(*service, [&](ServiceRecord& r) {
                r.failureOnNonCrash = on;
                return true;
            });
        }
        case SERVICE_CONFIG_SERVICE_SID_INFO: {
            DWORD type = static_cast<SERVICE_SID_INFO*>(info)->dwServiceSidType;
            if (type != SERVICE_SID_TYPE_NONE && type != SERVICE_SID_TYPE_UNRESTRICTED &&
                type != SERVICE_SID_TYPE_RESTRICTED) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            return ChangeRecord(*service, [&](ServiceRecord& r) {
                r.sidType = type;
                return true;
            });
        }
        default:
            SetLastError(ERROR_INVALID_LEVEL);
            return FALSE;
    }
}

BOOL DeleteService(SC_HANDLE handle) {
    auto service = ServiceFor(handle, DELETE);
    if (!service) return FALSE;
    DWORD error = ERROR_SERVICE_DOES_NOT_EXIST;
    bool ok = UpdateServices([&](std::vector<ServiceRecord>& all) {
        for (auto it = all.begin(); it != all.end(); ++it) {
            if (!SameServiceName(it->name, service->name)) continue;
            if (it->deletePending) {
                error = ERROR_SERVICE_MARKED_FOR_DELETE;
                return false;
            }
            // It goes once it has stopped and its last handle is closed (the
            // caller's among them); until then it is only marked.
            it->deletePending = true;
            return true;
        }
        return false;
    });
    if (!ok) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

namespace {

BOOL StartNamed(const std::wstring& name, int depth);

// The manager starts the services a service depends on first; one that is
// missing, marked for deletion, disabled or fails to start fails the start.
// Dependencies on load-order groups ("+name") are not modelled.
DWORD StartDependencies(const ServiceRecord& r, int depth) {
    for (const std::wstring& name : r.dependencies) {
        if (name.empty() || name[0] == L'+') continue;
        ServiceRecord d;
        if (!FindService(name, d) || d.deletePending) return ERROR_SERVICE_DEPENDENCY_DELETED;
        if (d.state != SERVICE_STOPPED) continue;
        if (d.startType == SERVICE_DISABLED || depth >= 16) return ERROR_SERVICE_DEPENDENCY_FAIL;
        if (!StartNamed(d.name, depth + 1) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
            return ERROR_SERVICE_DEPENDENCY_FAIL;
    }
    return ERROR_SUCCESS;
}

}  // namespace

BOOL StartServiceW(SC_HANDLE handle, DWORD, LPCWSTR*) {
    auto service = ServiceFor(handle, SERVICE_START);
    if (!service) return FALSE;
    return StartNamed(service->name, 0);
}

namespace {

BOOL StartNamed(const std::wstring& name, int depth) {
    ServiceRecord r;
    if (!FindService(name, r)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return FALSE;
    }
    if (r.deletePending) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return FALSE;
    }
    if (r.startType == SERVICE_DISABLED) {
        SetLastError(ERROR_SERVICE_DISABLED);
        return FALSE;
    }
    if (r.state != SERVICE_STOPPED) {
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return FALSE;
    }
    if (DWORD error = StartDependencies(r, depth)) {
        SetLastError(error);
        return FALSE;
    }
    std::wstring image;
    std::vector<std::string> args;
    SplitImage(r.commandLine, image, args);
    std::string host;
    struct stat st;
    bool exists = HostPathOf(image, host) && stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // A service that shares a host process (svchost.exe) is played by the
    // manager, whatever file its command line names.
    const bool simulated = !(r.type & SERVICE_WIN32_OWN_PROCESS);
    if (!exists && !simulated) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    const uint64_t runId = simulated ? 0 : NewRunId();
    DWORD error = ERROR_SUCCESS;
    bool claimed = UpdateServices([&](std::vector<ServiceRecord>& all) {
        for (auto& s : all) {
            if (!SameServiceName(s.name, r.name)) continue;
            if (s.state != SERVICE_STOPPED) {
                error = ERROR_SERVICE_ALREADY_RUNNING;
                return false;
            }
            s.state = simulated ? SERVICE_RUNNING : SERVICE_START_PENDING;
            s.processId = simulated ? 4000 + static_cast<DWORD>(runId % 1000) : 0;
            s.controlsAccepted = simulated ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
            s.win32ExitCode = 0;
            s.serviceSpecificExitCode = 0;
            s.checkPoint = 0;
            s.waitHint = simulated ? 0 : 2000;
            s.runId = runId;
            s.connected = false;
            return true;
        }
        error = ERROR_SERVICE_DOES_NOT_EXIST;
        return false;
    });
    if (!claimed) {
        SetLastError(error != ERROR_SUCCESS ? error : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (simulated) return TRUE;

    auto finish = [&](DWORD exitCode) {
        UpdateServices([&](std::vector<ServiceRecord>& all) {
            for (auto& s : all) {
                if (!SameServiceName(s.name, r.name) || s.runId != runId) continue;
                if (s.processId) kill(static_cast<pid_t>(s.processId), SIGKILL);
                s.state = SERVICE_STOPPED;
                s.processId = 0;
                s.controlsAccepted = 0;
                s.win32ExitCode = exitCode;
                s.runId = 0;  // its watcher lets it go
                return true;
            }
            return false;
        });
    };
    SpawnOptions o;
    o.program = host;
    o.args = args;
    o.detached = true;
    o.env[kMonitorVariable] = Narrow(r.name);
    o.env[kRunVariable] = std::to_string(runId);
    o.env["WINSIM_ROOT"] = MachineRoot();
    o.env["WINSIM_IDENTITY"] = "system";
    // Services run in session 0, whichever session their starter is in.
    o.env["WINSIM_SESSION"] = "0";
    o.unsetEnv.push_back(kServiceVariable);
    // A service gets the system's environment, not its starter's.
    o.unsetEnv.push_back(kEnvironmentVariable);
    int spawnError = 0;
    if (SpawnProgram(o, &spawnError) < 0) {
        DWORD code = spawnError == ENOENT ? ERROR_FILE_NOT_FOUND
                     : spawnError == EACCES ? ERROR_ACCESS_DENIED
                                            : ERROR_NOT_ENOUGH_MEMORY;
        finish(code);
        SetLastError(code);
        return FALSE;
    }
    // Returns once the program's dispatcher has connected, as Windows does.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    for (;;) {
        ServiceRecord now;
        if (!FindService(r.name, now) || now.runId != runId) return TRUE;  // taken over meanwhile
        if (now.connected) return TRUE;
        if (now.state == SERVICE_STOPPED) {
            SetLastError(now.win32ExitCode ? now.win32ExitCode : ERROR_SERVICE_REQUEST_TIMEOUT);
            return FALSE;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            finish(ERROR_SERVICE_REQUEST_TIMEOUT);
            SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
            return FALSE;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

BOOL ControlService(SC_HANDLE handle, DWORD control, LPSERVICE_STATUS status) {
    DWORD needed;
    switch (control) {
        case SERVICE_CONTROL_STOP: needed = SERVICE_STOP; break;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
        case SERVICE_CONTROL_PARAMCHANGE: needed = SERVICE_PAUSE_CONTINUE; break;
        case SERVICE_CONTROL_INTERROGATE: needed = SERVICE_INTERROGATE; break;
        default:
            if (control >= 128 && control <= 255) {
                needed = SERVICE_USER_DEFINED_CONTROL;
                break;
            }
            // Shutdown, session changes and the like come only from the system.
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
    }
    if (!status) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto service = ServiceFor(handle, needed);
    if (!service) return FALSE;
    DWORD result = SendServiceControl(service->name, control, 0, 0, status);
    if (result != ERROR_SUCCESS) {
        SetLastError(result);
        return FALSE;
    }
    return TRUE;
}
