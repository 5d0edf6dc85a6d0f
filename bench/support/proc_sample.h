// What the kernel counts of a running process, for the benchmarks of idle
// programs: how often each thread woke and how much processor time it took.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace bench {

struct ProcessSample {
    std::chrono::steady_clock::time_point at;
    // Thread id -> voluntary context switches: each a sleep the thread woke
    // from, so the same figure for any way the thread waits.
    std::map<std::string, uint64_t> switches;
    // User and system time of the whole process, in seconds.
    double cpu = 0;

    uint64_t TotalSwitches() const;
};

ProcessSample TakeProcess(pid_t pid);

// The number after `key` on the line of a /proc status file that starts
// with it; 0 when there is none.
uint64_t StatusValue(const std::string& path, const char* key);

}  // namespace bench
