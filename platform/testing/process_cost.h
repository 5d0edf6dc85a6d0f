// What processes have spent so far, for benchmarks that set a cost beside a
// time measured on a busy machine. Benchmarks only; the system's code never
// includes this.
#pragma once

#include <cstdint>

namespace winsim {

struct ProcessCost {
    double cpuSeconds = 0;  // time on a processor of its live threads
    uint64_t switches = 0;  // voluntary and involuntary context switches of its live threads
};

// The cost of process `pid` (0: this process) so far; zeros when it cannot be read.
ProcessCost CostOfProcess(int pid = 0);

}  // namespace winsim
