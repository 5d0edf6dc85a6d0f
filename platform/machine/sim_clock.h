// The simulated machine's clock, for tests and the winsim tool. Internal to
// the platform layer and to tests; the system's code sees only win.h.
//
// The machine's time is the host's time plus offsets kept in the machine
// folder, so a test and a program started against the same machine see the
// same moved clock. The tick count (GetTickCount64) counts from the machine's
// last boot.
#pragma once

#include <cstdint>

#include "platform/base/win_types.h"

namespace winsim {

// Time passes: the wall clock and the tick count both move forward, and the
// timed waits and Sleep calls of the machine's processes that it moves past
// end.
void AdvanceClock(uint64_t milliseconds);
// The wall clock's distance from the host's clock, as set by someone who
// changes the computer's time; the tick count does not move.
void SetClockOffset(int64_t milliseconds);
int64_t ClockOffset();
// Sets the wall clock so that it reads `utc` now (tick count unchanged).
void SetClockTo(const FILETIME& utc);
// The machine starts again: the tick count restarts at zero. The wall
// clock's offset stays.
void RecordBoot();
// Stops time in this process (wall clock and tick count) until unfrozen, so a
// long test stays inside a time window; AdvanceClock still moves it.
void FreezeClock(bool frozen);
// The moment the machine started: the system time minus the tick count.
FILETIME BootTime();

// 100-ns units of a FILETIME as one number, and back.
inline uint64_t FileTimeValue(const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}
inline FILETIME MakeFileTime(uint64_t value) {
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

}  // namespace winsim
