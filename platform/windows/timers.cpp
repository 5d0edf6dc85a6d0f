// Window timers: their WM_TIMER comes from the queue of the thread that owns
// the window, when due on the machine's tick count.
#include <algorithm>

#include "platform/base/win_errors.h"
#include "platform/machine/win_time.h"
#include "platform/windows/window_table.h"

using namespace winsim::windows;

UINT_PTR SetTimer(HWND h, UINT_PTR id, UINT elapse, TIMERPROC) {
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(h);
    // The window must belong to the calling thread, whose queue the timer's
    // messages come from.
    if (!w || w->queue->owner != std::this_thread::get_id()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    UINT period = std::clamp<UINT>(elapse, 10, 0x7FFFFFFF);  // USER_TIMER_MINIMUM and _MAXIMUM
    w->timers[id] = Timer{period, GetTickCount64() + period};
    w->queue->Notify();
    return id ? id : 1;
}

BOOL KillTimer(HWND h, UINT_PTR id) {
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(h);
    if (!w || !w->timers.erase(id)) {
        SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // A WM_TIMER already taken from the queue is not recalled, as on Windows.
    return TRUE;
}

namespace winsim {

UINT TimerPeriod(HWND h, UINT_PTR id) {
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(h);
    if (!w) return 0;
    auto it = w->timers.find(id);
    return it == w->timers.end() ? 0 : it->second.period;
}

}  // namespace winsim
