// The process's cached answer of IsLocalSystem. Only wfp.cpp and the tests'
// seam (which forgets it after switching the process's identity) use it.
#pragma once

#include <atomic>

namespace wfp_identity {

// 0 unknown, 1 not LocalSystem, 2 LocalSystem.
extern std::atomic<int> localSystemState;

}  // namespace wfp_identity
