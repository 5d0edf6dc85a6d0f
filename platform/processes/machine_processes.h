// The processes of the simulated machine: host processes that run on the
// same machine folder. Internal to the platform layer.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace winsim {

struct MachineProcess {
    pid_t pid = 0;
    pid_t parent = 0;
    std::wstring image;  // Windows path of the program file
    DWORD session = 0;
};

// False for a process that has ended, is no process of this machine or
// cannot be read.
bool ReadMachineProcess(pid_t pid, MachineProcess& out);
std::vector<MachineProcess> MachineProcesses();

// Whether this process may open another with the rights `desired`, as the
// process's security descriptor and integrity level allow
// (process_security.cpp).
bool MayOpenProcess(pid_t pid, DWORD desired);

}  // namespace winsim
