// winsim tasks: the machine's scheduled tasks, the runs of schtasks.exe, and
// its failure switch.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/machine/machine.h"
#include "platform/taskschd/sim_tasks.h"
#include "platform/tools/tool.h"

namespace winsim::tool {
namespace {

const char* const kUsage =
    "tasks [runs | fail EXIT_CODE|hang [--runs N] | fail off]\n"
    "    the machine's scheduled tasks (name, run level, triggers, action, registered by); the runs of\n"
    "    schtasks.exe with their exit codes; or makes its next N runs (all runs without --runs) end\n"
    "    with EXIT_CODE or hang until ended";

int Tasks(const Args& args) {
    if (args.empty()) {
        for (const auto& t : tasks::Registered()) {
            std::wstring triggers;
            for (const auto& tr : t.triggers) triggers += (triggers.empty() ? L"" : L",") + tr;
            printf("%s  %s  %s  %s %s  %s%s\n", Narrow(t.name).c_str(), Narrow(t.runLevel).c_str(),
                   Narrow(triggers.empty() ? L"-" : triggers).c_str(), Narrow(t.command).c_str(),
                   Narrow(t.arguments).c_str(), Narrow(t.registeredBy).c_str(), t.enabled ? "" : "  disabled");
        }
        return 0;
    }
    if (args.size() == 1 && args[0] == "runs") {
        for (const auto& r : tasks::SchtasksRuns()) printf("%d  %s\n", r.exitCode, Narrow(r.arguments).c_str());
        return 0;
    }
    if (args.size() == 2 && args[0] == "fail" && args[1] == "off") {
        tasks::SetSchtasksFault({});
        return 0;
    }
    if ((args.size() == 2 || args.size() == 4) && args[0] == "fail") {
        tasks::SchtasksFault f;
        f.active = true;
        if (args[1] == "hang") {
            f.hang = true;
        } else {
            char* end = nullptr;
            f.exitCode = static_cast<int>(strtol(args[1].c_str(), &end, 0));
            if (*end || args[1].empty()) return Usage(kUsage);
        }
        if (args.size() == 4) {
            if (args[2] != "--runs") return Usage(kUsage);
            f.runs = atoi(args[3].c_str());
            if (f.runs <= 0) return Usage(kUsage);
        }
        tasks::SetSchtasksFault(f);
        return 0;
    }
    return Usage(kUsage);
}

Registration g_tasks("tasks", kUsage, Tasks);

}  // namespace
}  // namespace winsim::tool
