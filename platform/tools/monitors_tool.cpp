// winsim monitors: the session's monitor layout, as a test or a person sets
// up a desktop of several screens and DPIs.
#include <cstdio>
#include <string>

#include "platform/tools/tool.h"
#include "platform/windows/sim_monitors.h"

namespace winsim::tool {
namespace {

const char* const kUsage =
    "monitors [set AREA WORK DPI [AREA WORK DPI ...] | default]\n"
    "    lists the session's monitors, or lays them out: AREA and WORK are L,T,R,B in screen pixels,\n"
    "    DPI 96 to 480; the first monitor is the primary one and starts at 0,0";

bool ParseRect(const std::string& text, RECT& r) {
    long v[4];
    int used = 0;
    if (sscanf(text.c_str(), "%ld,%ld,%ld,%ld%n", &v[0], &v[1], &v[2], &v[3], &used) != 4 ||
        used != static_cast<int>(text.size()))
        return false;
    r = RECT{static_cast<LONG>(v[0]), static_cast<LONG>(v[1]), static_cast<LONG>(v[2]), static_cast<LONG>(v[3])};
    return true;
}

std::string Show(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

int Monitors(const Args& args) {
    if (args.empty()) {
        int n = 0;
        for (const auto& m : winsim::Monitors())
            printf("%d  area %s  work %s  dpi %u%s\n", ++n, Show(m.area).c_str(), Show(m.work).c_str(), m.dpi,
                   m.primary ? "  primary" : "");
        return 0;
    }
    if (args.size() == 1 && args[0] == "default") return Report(SetMonitors({}), "cannot write the layout", "monitors");
    if (args[0] != "set" || args.size() < 4 || (args.size() - 1) % 3 != 0) return Usage(kUsage);
    std::vector<Monitor> layout;
    for (size_t i = 1; i < args.size(); i += 3) {
        Monitor m;
        char* end = nullptr;
        unsigned long dpi = strtoul(args[i + 2].c_str(), &end, 10);
        if (!ParseRect(args[i], m.area) || !ParseRect(args[i + 1], m.work) || *end || args[i + 2].empty())
            return Usage(kUsage);
        m.dpi = static_cast<UINT>(dpi);
        m.primary = layout.empty();
        layout.push_back(m);
    }
    return Report(SetMonitors(layout),
                  "a layout needs its primary monitor at 0,0, work areas inside their monitors and DPIs of 96 to 480",
                  "monitors");
}

Registration g_monitors("monitors", kUsage, Monitors);

}  // namespace
}  // namespace winsim::tool
