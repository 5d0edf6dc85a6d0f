// winsim services / winsim service: the simulated service manager's database.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/machine/machine.h"
#include "platform/scm/service_db.h"
#include "platform/tools/tool.h"
#include "platform/scm/win_svc.h"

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

Registration g_list("services", "services [--win32]      list the service manager's services", List);
Registration g_set("service",
                   "service NAME [--display T] [--path CMD] [--type own|share|kernel|filesystem|N]\n"
                   "          [--start boot|system|auto|demand|disabled] [--sidtype none|unrestricted|restricted]\n"
                   "          [--state stopped|running|paused|...] [--pid N] [--account A] [--group G]\n"
                   "                          add a service or change one",
                   Set);

}  // namespace
}  // namespace winsim::tool
