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
// watch saw another process move it. Each listener is added once, for the
// process's life; a few at most.
void OnClockMoved(void (*listener)());
// Keeps a thread of the process watching the machine's clock, so that the
// listeners hear of another process's move while no thread of the process
// looks at ClockWatch itself. False when the clock cannot be watched (no
// inotify left, no machine folder): then only this process's moves are heard.
bool KeepClockWatched();

}  // namespace winsim
