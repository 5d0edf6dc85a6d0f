// Who another process of the machine runs as, and what a caller may do with
// a process of someone else. Internal to the platform layer.
#pragma once

#include "platform/base/win_types.h"
#include "platform/machine/machine.h"

namespace winsim {

// The identity another process's environment names, as CurrentIdentity()
// reads it there, else the one of its uid (read from /proc when not given).
Identity IdentityOfProcess(DWORD pid, DWORD uid);
Identity IdentityOfProcess(DWORD pid);

}  // namespace winsim
