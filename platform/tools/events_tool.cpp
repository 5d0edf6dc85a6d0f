// winsim events: the machine's event logs, as a test fills them for the
// diagnostics to find.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/eventlog/sim_eventlog.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_time.h"
#include "platform/tools/tool.h"

namespace winsim::tool {
namespace {

const char* const kUsage =
    "events LOG | events add LOG [--provider NAME] [--level 1-5] [--id N] [--age-days D] --text TEXT\n"
    "     | events clear LOG\n"
    "    the events of a log (Application, System, Security, Setup), adds one (the level 1 critical to\n"
    "    5 verbose, D days old), or empties the log";

int Events(const Args& args) {
    if (args.size() == 1) {
        std::wstring log = Widen(args[0]);
        for (const auto& e : eventlog::Events(log))
            printf("%llu  level %u  id %u  %s  %s\n", static_cast<unsigned long long>(e.recordId), e.level, e.eventId,
                   Narrow(e.provider).c_str(), Narrow(e.message).c_str());
        return 0;
    }
    if (args.size() == 2 && args[0] == "clear") {
        eventlog::ClearEvents(Widen(args[1]));
        return 0;
    }
    if (args.size() < 4 || args[0] != "add") return Usage(kUsage);
    const char* text = Value(args, "--text");
    if (!text) return Usage(kUsage);
    eventlog::Event e;
    e.message = Widen(text);
    if (const char* p = Value(args, "--provider")) e.provider = Widen(p);
    if (const char* l = Value(args, "--level")) e.level = static_cast<uint8_t>(atoi(l));
    if (const char* i = Value(args, "--id")) e.eventId = static_cast<uint32_t>(strtoul(i, nullptr, 10));
    if (e.level < 1 || e.level > 5) return Usage(kUsage);
    if (const char* d = Value(args, "--age-days")) {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        uint64_t t = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
        e.timeCreated = t - static_cast<uint64_t>(atof(d) * 864000000000.0);
    }
    uint64_t id = eventlog::AddEvent(Widen(args[1]), e);
    if (!id) return Report(false, "the machine has no log " + args[1], "events");
    printf("record %llu\n", static_cast<unsigned long long>(id));
    return 0;
}

Registration g_events("events", kUsage, Events);

}  // namespace
}  // namespace winsim::tool
