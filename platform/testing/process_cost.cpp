#include "platform/testing/process_cost.h"

#include <dirent.h>

#include <fstream>
#include <string>

namespace winsim {

ProcessCost CostOfProcess(int pid) {
    ProcessCost cost;
    const std::string base = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid));
    DIR* tasks = opendir((base + "/task").c_str());
    if (!tasks) return cost;
    while (dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        const std::string dir = base + "/task/" + task->d_name;
        // The first number is the time on a processor in nanoseconds.
        std::ifstream schedstat(dir + "/schedstat");
        unsigned long long onCpu = 0;
        if (schedstat >> onCpu) cost.cpuSeconds += static_cast<double>(onCpu) / 1e9;
        std::ifstream status(dir + "/status");
        std::string key;
        while (status >> key) {
            if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
                uint64_t n = 0;
                status >> n;
                cost.switches += n;
            }
        }
    }
    closedir(tasks);
    return cost;
}

}  // namespace winsim
