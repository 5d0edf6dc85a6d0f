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

// Whether this process may open another at all: a standard user (or an
// administrator's limited token) is granted nothing on a process of
// LocalSystem, whose access list names only SYSTEM and the Administrators.
bool MayOpenProcess(pid_t pid);

}  // namespace winsim
