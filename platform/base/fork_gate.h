// Forks of a process whose stand-ins run threads of their own. The C
// library's allocator guards itself across a fork, a sanitizer's does not:
// a child forked while another thread is inside the heap inherits it locked.
#pragma once

#include <functional>
#include <mutex>

namespace winsim {

// The gate a fork waits at. A background thread holds it while it uses the
// heap outside every lock a fork handler takes, and takes no such lock while
// holding it. Installs the fork handler on first use.
std::mutex& ForkGate();

// Starts a detached thread running `body` and returns once it runs, so that
// the thread's own setting up (a sanitizer's uses the heap) is over before
// the caller can fork. Throws as std::thread does.
void StartDetachedThread(std::function<void()> body);

}  // namespace winsim
