// How often a thread has gone to sleep, as the kernel counts it, for tests
// that show a wait sleeps through instead of waking to poll.
#pragma once

namespace winsim {

// Voluntary context switches of thread `tid` of this process so far (0: the
// calling thread); 0 when they cannot be read.
unsigned long SleepsOfThread(unsigned long tid = 0);

}  // namespace winsim
