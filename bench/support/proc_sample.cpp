/*
 * Samples a process's CPU time and its threads' voluntary context switches from Linux's /proc.
 * TakeProcess stamps the time, walks the task folder, then reads the CPU time, so the values are
 * taken in turn, not at one instant. What cannot be read counts as zero.
 */
#include "bench/support/proc_sample.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace bench {

namespace {

double ProcessCpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields 14 and 15 (user and system time) follow the name in
    // parentheses, which may itself hold spaces.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    // Skips the parenthesis and the space, so fields[0] is field 3, and fields[11] and fields[12]
    // are 14 and 15. At 100 ticks a second, 250 and 50 give 3.0 seconds.
    size_t at = close + 2;
    while (at < text.size() && fields.size() < 13) {
        const size_t space = text.find(' ', at);
        fields.push_back(text.substr(at, space - at));
        if (space == std::string::npos) break;
        at = space + 1;
    }
    if (fields.size() < 13) return 0;
    return static_cast<double>(std::strtoull(fields[11].c_str(), nullptr, 10) +
                               std::strtoull(fields[12].c_str(), nullptr, 10)) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

// Threads that ended before the sample are not in the map, so a later total can be smaller.
uint64_t ProcessSample::TotalSwitches() const {
    uint64_t total = 0;
    for (const auto& [tid, n] : switches) total += n;
    return total;
}

uint64_t StatusValue(const std::string& path, const char* key) {
    std::ifstream status(path);
    const size_t length = std::char_traits<char>::length(key);
    // The key must start the line, which keeps "voluntary_ctxt_switches:" from matching
    // "nonvoluntary_ctxt_switches:".
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + length, nullptr, 10);
    return 0;
}

ProcessSample TakeProcess(pid_t pid) {
    ProcessSample sample;
    sample.at = std::chrono::steady_clock::now();
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = opendir(tasks.c_str())) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            sample.switches[e->d_name] =
                StatusValue(tasks + "/" + e->d_name + "/status", "voluntary_ctxt_switches:");
        }
        closedir(dir);
    }
    sample.cpu = ProcessCpuSeconds(pid);
    return sample;
}

}  // namespace bench
