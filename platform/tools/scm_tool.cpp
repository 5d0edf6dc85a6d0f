// winsim services / winsim service: the simulated service manager's database.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/machine/machine.h"
#include "platform/scm/service_db.h"
#include "platform/tools/tool.h"
#include "platform/scm/win_svc.h"
#include "platform/base/win_errors.h"
#include "platform/security/win_security.h"

namespace winsim::tool {
namespace {

const Named kTypes[] = {{"kernel", SERVICE_KERNEL_DRIVER},
                        {"filesystem", SERVICE_FILE_SYSTEM_DRIVER},
                        {"own", SERVICE_WIN32_OWN_PROCESS},
                        {"share", SERVICE_WIN32_SHARE_PROCESS}};
const Named kStarts[] = {{"boot", SERVICE_BOOT_START},
                         {"system", SERVICE_SYSTEM_START},
                         {"auto", SERVICE_AUTO_START},
                         {"demand", SERVICE_DEMAND_START},
                         {"disabled", SERVICE_DISABLED}};
const Named kSidTypes[] = {{"none", SERVICE_SID_TYPE_NONE},
                           {"unrestricted", SERVICE_SID_TYPE_UNRESTRICTED},
                           {"restricted", SERVICE_SID_TYPE_RESTRICTED}};
const Named kStates[] = {{"stopped", SERVICE_STOPPED},         {"start-pending", SERVICE_START_PENDING},
                         {"stop-pending", SERVICE_STOP_PENDING}, {"running", SERVICE_RUNNING},
                         {"continue-pending", SERVICE_CONTINUE_PENDING}, {"pause-pending", SERVICE_PAUSE_PENDING},
                         {"paused", SERVICE_PAUSED}};

std::string TypeText(DWORD type) {
    std::string text = Show(kTypes, type & ~SERVICE_INTERACTIVE_PROCESS);
    if (type & SERVICE_INTERACTIVE_PROCESS) text += "+interactive";
    return text;
}

int List(const Args& args) {
    bool win32Only = Flag(args, "--win32");
    for (const auto& r : LoadServices()) {
        if (win32Only && !(r.type & SERVICE_WIN32)) continue;
        printf("%-28s %-13s pid %-6u %-12s %-8s sid %-12s %s\n    %s\n", Narrow(r.name).c_str(),
               Show(kStates, r.state).c_str(), r.processId, TypeText(r.type).c_str(), Show(kStarts, r.startType).c_str(),
               Show(kSidTypes, r.sidType).c_str(), Narrow(r.displayName).c_str(), Narrow(r.commandLine).c_str());
    }
    return 0;
}

int Set(const Args& args) {
    if (args.empty() || args[0].rfind("--", 0) == 0) {
        fprintf(stderr, "winsim service: name the service first\n");
        return 2;
    }
    std::wstring name = Widen(args[0]);
    if (name.find_first_of(L"\\/") != std::wstring::npos || name.size() > 256) {
        fprintf(stderr, "winsim service: invalid service name '%s'\n", args[0].c_str());
        return 2;
    }
    ServiceRecord r;
    bool exists = FindService(name, r);
    if (!exists) {
        r.name = name;
        r.displayName = name;
        r.account = L"LocalSystem";
    }
    struct Option {
        const char* flag;
        bool (*apply)(ServiceRecord&, const char*);
    };
    static const Option kOptions[] = {
        {"--display", [](ServiceRecord& s, const char* v) { s.displayName = Widen(v); return true; }},
        {"--path", [](ServiceRecord& s, const char* v) { s.commandLine = Widen(v); return true; }},
        {"--account", [](ServiceRecord& s, const char* v) { s.account = Widen(v); return true; }},
        {"--group", [](ServiceRecord& s, const char* v) { s.loadOrderGroup = Widen(v); return true; }},
        {"--type", [](ServiceRecord& s, const char* v) { return Parse(kTypes, v, s.type); }},
        {"--start", [](ServiceRecord& s, const char* v) { return Parse(kStarts, v, s.startType); }},
        {"--sidtype", [](ServiceRecord& s, const char* v) { return Parse(kSidTypes, v, s.sidType); }},
        {"--state", [](ServiceRecord& s, const char* v) { return Parse(kStates, v, s.state); }},
        {"--pid", [](ServiceRecord& s, const char* v) {
             char* end = nullptr;
             unsigned long pid = strtoul(v, &end, 10);
             s.processId = static_cast<DWORD>(pid);
             return *v && !*end;
         }},
    };
    for (size_t i = 1; i < args.size(); i += 2) {
        const Option* option = nullptr;
        for (const auto& o : kOptions)
            if (args[i] == o.flag) option = &o;
        if (!option || i + 1 >= args.size()) {
            fprintf(stderr, "winsim service: unknown or incomplete option '%s'\n", args[i].c_str());
            return 2;
        }
        if (!option->apply(r, args[i + 1].c_str())) {
            fprintf(stderr, "winsim service: invalid value '%s' for %s\n", args[i + 1].c_str(), args[i].c_str());
            return 2;
        }
    }
    if (r.state == SERVICE_STOPPED) r.processId = 0;
    if (r.state == SERVICE_RUNNING && !r.controlsAccepted)
        r.controlsAccepted = SERVICE_ACCEPT_STOP | ((r.type & SERVICE_WIN32) ? SERVICE_ACCEPT_SHUTDOWN : 0);
    if (!PutService(r)) {
        fprintf(stderr, "winsim service: cannot write the service database of %s\n", MachineRoot().c_str());
        return 1;
    }
    printf("%s %s\n", exists ? "changed" : "added", Narrow(r.name).c_str());
    return 0;
}

// ---- sc: the service manager's operations through the Windows API ----------

const Named kControls[] = {{"stop", SERVICE_CONTROL_STOP},
                           {"interrogate", SERVICE_CONTROL_INTERROGATE},
                           {"shutdown", SERVICE_CONTROL_SHUTDOWN},
                           {"sessionchange", SERVICE_CONTROL_SESSIONCHANGE}};
const Named kSessionEvents[] = {{"logon", WTS_SESSION_LOGON},   {"logoff", WTS_SESSION_LOGOFF},
                                {"lock", WTS_SESSION_LOCK},     {"unlock", WTS_SESSION_UNLOCK},
                                {"connect", WTS_CONSOLE_CONNECT}, {"disconnect", WTS_CONSOLE_DISCONNECT}};

int Fail(const char* what, DWORD code) {
    fprintf(stderr, "winsim sc: %s failed: error %u\n", what, code);
    return 1;
}

void PrintStatus(const std::string& name, const SERVICE_STATUS& s) {
    printf("%s: %s (exit %u, service-specific %u, checkpoint %u, wait hint %u ms, accepts 0x%x)\n", name.c_str(),
           Show(kStates, s.dwCurrentState).c_str(), s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwCheckPoint,
           s.dwWaitHint, s.dwControlsAccepted);
}

int Sc(const Args& args) {
    if (args.size() < 2) {
        fprintf(stderr, "winsim sc: usage: sc start|stop|query|qc|delete|control NAME\n");
        return 2;
    }
    const std::string& verb = args[0];
    std::wstring name = Widen(args[1]);
    if (verb == "control") {
        uint32_t control = 0;
        if (args.size() < 3 || !Parse(kControls, args[2].c_str(), control)) {
            fprintf(stderr, "winsim sc control: name the control (stop, interrogate, shutdown, sessionchange)\n");
            return 2;
        }
        uint32_t event = WTS_SESSION_LOGON, session = 1;
        if (const char* e = Value(args, "--event"); e && !Parse(kSessionEvents, e, event)) return 2;
        if (const char* v = Value(args, "--session")) session = static_cast<uint32_t>(strtoul(v, nullptr, 10));
        SERVICE_STATUS status{};
        DWORD result = SendServiceControl(name, control, event, session, &status);
        if (result != 0) return Fail("the control", result);
        PrintStatus(args[1], status);
        return 0;
    }
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return Fail("OpenSCManager", GetLastError());
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG |
                                                                (verb == "start" ? SERVICE_START : 0) |
                                                                (verb == "stop" ? SERVICE_STOP : 0) |
                                                                (verb == "delete" ? DELETE : 0));
    if (!service) {
        DWORD e = GetLastError();
        CloseServiceHandle(manager);
        return Fail("OpenService", e);
    }
    int rc = 0;
    SERVICE_STATUS status{};
    if (verb == "start") {
        if (!StartServiceW(service, 0, nullptr)) rc = Fail("StartService", GetLastError());
    } else if (verb == "stop") {
        if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) rc = Fail("ControlService", GetLastError());
    } else if (verb == "delete") {
        if (!DeleteService(service)) rc = Fail("DeleteService", GetLastError());
    } else if (verb == "qc") {
        ServiceRecord r;
        if (!FindService(name, r)) {
            rc = Fail("query", ERROR_SERVICE_DOES_NOT_EXIST);
        } else {
            std::string deps, actions;
            for (const auto& d : r.dependencies) deps += (deps.empty() ? "" : " ") + Narrow(d);
            for (const auto& a : r.failureActions)
                actions += (actions.empty() ? "" : ", ") + std::string(a.first == 1 ? "restart" : a.first == 0 ? "none" : "other") +
                           " after " + std::to_string(a.second) + " ms";
            printf("%s\n  display: %s\n  type: %s, start: %s, error control %u\n  path: %s\n  depends on: %s\n"
                   "  account: %s\n  description: %s\n  failure actions: %s (reset after %u s, also on errors: %s)\n"
                   "%s",
                   Narrow(r.name).c_str(), Narrow(r.displayName).c_str(), TypeText(r.type).c_str(),
                   Show(kStarts, r.startType).c_str(), r.errorControl, Narrow(r.commandLine).c_str(), deps.c_str(),
                   Narrow(r.account).c_str(), Narrow(r.description).c_str(), actions.c_str(), r.resetPeriod,
                   r.failureOnNonCrash ? "yes" : "no", r.deletePending ? "  marked for deletion\n" : "");
        }
    } else if (verb != "query") {
        rc = 2;
        fprintf(stderr, "winsim sc: unknown operation '%s'\n", verb.c_str());
    }
    if (rc == 0 && verb != "qc" && verb != "delete") {
        if (QueryServiceStatus(service, &status)) {
            ServiceRecord r;
            PrintStatus(args[1], status);
            if (FindService(name, r) && r.processId) printf("  process %u\n", r.processId);
        } else {
            rc = Fail("QueryServiceStatus", GetLastError());
        }
    }
    if (Flag(args, "--hold")) {
        // The handle stays open, as a program that watches the service keeps
        // it, until the standard input ends (or the program is killed).
        printf("holding\n");
        fflush(stdout);
        int c;
        while ((c = getchar()) != EOF && c != '\n') {
        }
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return rc;
}

Registration g_sc("sc",
                  "sc start|stop|query|qc|delete NAME [--hold] | sc control NAME stop|interrogate|sessionchange\n"
                  "          [--event logon|logoff|lock|unlock|connect|disconnect] [--session ID]\n"
                  "                          drive a service as the service manager does; --hold keeps the\n"
                  "                          service's handle open until the standard input ends",
                  Sc);
Registration g_list("services", "services [--win32]      list the service manager's services", List);
Registration g_set("service",
                   "service NAME [--display T] [--path CMD] [--type own|share|kernel|filesystem|N]\n"
                   "          [--start boot|system|auto|demand|disabled] [--sidtype none|unrestricted|restricted]\n"
                   "          [--state stopped|running|paused|...] [--pid N] [--account A] [--group G]\n"
                   "                          add a service or change one",
                   Set);

}  // namespace
}  // namespace winsim::tool
