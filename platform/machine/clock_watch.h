// Noticing that the machine's clock moved, for waits that must end when it
// does (a window timer due on the tick count) without reading the clock over
// and over. Internal to the platform layer.
#pragma once

namespace winsim {

// A descriptor that becomes readable when a process of the machine, this one
// included, rewrites the machine's clock; -1 when there is no machine folder
// to watch. Once it is readable, ClockWatchFired empties it and tells
// whether the clock was among what changed (and then calls the listener, so
// that other waiters look again).
int ClockWatch();
bool ClockWatchFired();
// Called after this process moved, froze or freed the clock, and when the
// watch saw another process move it. One listener per process.
void OnClockMoved(void (*listener)());

}  // namespace winsim
