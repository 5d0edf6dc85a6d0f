#include "platform/testing/thread_sleeps.h"

#include <cstdio>
#include <string>

namespace winsim {

unsigned long SleepsOfThread(unsigned long tid) {
    const std::string path =
        tid == 0 ? std::string("/proc/thread-self/status") : "/proc/self/task/" + std::to_string(tid) + "/status";
    FILE* status = fopen(path.c_str(), "re");
    if (!status) return 0;
    unsigned long n = 0;
    char line[256];
    while (fgets(line, sizeof line, status))
        if (sscanf(line, "voluntary_ctxt_switches: %lu", &n) == 1) break;
    fclose(status);
    return n;
}

}  // namespace winsim
