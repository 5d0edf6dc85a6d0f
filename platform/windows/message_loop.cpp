// A thread's reading of its queue: posted messages and input first, then
// WM_PAINT and WM_TIMER when nothing else waits, as Windows makes them.
// Timers run on the machine's tick count, so a test that moves the simulated
// clock sees them fire without waiting. A thread with nothing to read
// sleeps until something comes or its nearest timer is due, and no longer
// wakes to look.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>

#include "platform/machine/clock_watch.h"
#include "platform/machine/win_time.h"
#include "platform/windows/activation.h"
#include "platform/windows/display.h"
#include "platform/windows/window_internal.h"
#include "platform/windows/window_table.h"

using namespace winsim::windows;

namespace {

// Keys and buttons as the reading thread sees them, updated when an input
// message is taken from the queue (GetKeyState is the synchronous state).
void TrackKeyState(Queue& q, const MSG& msg) {
    auto set = [&](int vk, bool down) {
        if (down && !(q.keys[vk] & 0x80)) q.keys[vk] ^= 0x01;
        q.keys[vk] = static_cast<uint8_t>((q.keys[vk] & 0x01) | (down ? 0x80 : 0));
    };
    switch (msg.message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYUP: {
        bool down = msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN;
        int vk = static_cast<int>(msg.wParam & 0xFF);
        if (vk == VK_PACKET) break;
        set(vk, down);
        if (vk == VK_SHIFT || vk == VK_LSHIFT || vk == VK_RSHIFT) set(VK_SHIFT, down);
        if (vk == VK_CONTROL || vk == VK_LCONTROL || vk == VK_RCONTROL) set(VK_CONTROL, down);
        break;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        set(VK_LBUTTON, true);
        break;
    case WM_LBUTTONUP:
        set(VK_LBUTTON, false);
        break;
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK:
        set(VK_RBUTTON, true);
        break;
    case WM_RBUTTONUP:
        set(VK_RBUTTON, false);
        break;
    default:
        break;
    }
}

bool Matches(const MSG& msg, HWND filter, UINT lo, UINT hi) {
    if (filter && msg.hwnd != filter) return false;
    if (lo == 0 && hi == 0) return true;
    return msg.message >= lo && msg.message <= hi;
}

// The next message for the calling thread, if one is ready. Lock held.
bool NextLocked(Queue& q, MSG& out, HWND filter, UINT lo, UINT hi, bool remove) {
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        if (!Matches(*it, filter, lo, hi)) continue;
        out = *it;
        if (remove) {
            q.posted.erase(it);
            TrackKeyState(q, out);
        }
        return true;
    }
    if (q.quit && !filter) {
        out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, Now32(), S().pointer};
        if (remove) q.quit = false;
        return true;
    }
    auto mine = [&](const Window& w) { return w.queue.get() == &q && !w.destroying && (!filter || w.handle == filter); };
    if (Matches(MSG{nullptr, WM_PAINT, 0, 0, 0, {}}, nullptr, lo, hi)) {
        for (auto& [h, w] : S().windows) {
            if (mine(*w) && w->invalid && w->visible && !w->minimized) {
                out = MSG{h, WM_PAINT, 0, 0, Now32(), S().pointer};
                return true;  // stays until validated by BeginPaint
            }
        }
    }
    if (Matches(MSG{nullptr, WM_TIMER, 0, 0, 0, {}}, nullptr, lo, hi)) {
        ULONGLONG now = 0;
        bool read = false;  // the clock only when there is a timer to compare with
        Window* best = nullptr;
        UINT_PTR bestId = 0;
        ULONGLONG bestDue = ~0ull;
        for (auto& [h, w] : S().windows) {
            if (!mine(*w)) continue;
            for (auto& [id, t] : w->timers) {
                if (!read) {
                    now = GetTickCount64();
                    read = true;
                }
                if (t.due <= now && t.due < bestDue) {
                    best = w.get();
                    bestId = id;
                    bestDue = t.due;
                }
            }
        }
        if (best) {
            out = MSG{best->handle, WM_TIMER, bestId, 0, Now32(), S().pointer};
            if (remove) best->timers[bestId].due = now + best->timers[bestId].period;
            return true;
        }
    }
    return false;
}

// When the nearest timer that the reading could take is due; ~0 for none.
ULONGLONG NextTimerDueLocked(Queue& q, HWND filter, UINT lo, UINT hi) {
    ULONGLONG due = ~0ull;
    if (!Matches(MSG{nullptr, WM_TIMER, 0, 0, 0, {}}, nullptr, lo, hi)) return due;
    for (auto& [h, w] : S().windows)
        if (w->queue.get() == &q && !w->destroying && (!filter || w->handle == filter))
            for (auto& [id, t] : w->timers) due = std::min(due, t.due);
    return due;
}

// How long to sleep (poll()'s milliseconds) for a timer due on the tick
// count; -1 for none. The tick count follows the host's clock, stands still
// or jumps forward: never later than this, and a jump wakes the sleep.
int UntilDueLocked(ULONGLONG due) {
    if (due == ~0ull) return -1;
    ULONGLONG now = GetTickCount64();
    return due > now ? static_cast<int>(std::min<ULONGLONG>(due - now, INT_MAX)) : 0;
}

// The calling thread's queue, made at its first use.
std::shared_ptr<Queue> OwnQueue() {
    std::lock_guard<std::mutex> lock(S().m);
    return QueueOfLocked(std::this_thread::get_id());
}

// The thread's wake-up descriptor: made at its first sleep, closed when the
// thread ends. A forked child makes its own, as the parent's is shared.
struct WakeDescriptor {
    int fd = -1;
    pid_t pid = 0;
    std::shared_ptr<Queue> queue;
    ~WakeDescriptor() {
        if (fd < 0 || pid != getpid()) return;
        {
            std::lock_guard<std::mutex> lock(S().m);
            queue->wakeFd = -1;
            queue->sleeping = false;
        }
        close(fd);
    }
};
thread_local WakeDescriptor t_wake;

int WakeFdLocked(const std::shared_ptr<Queue>& q) {
    if (t_wake.fd >= 0 && t_wake.pid == getpid() && t_wake.queue == q) return t_wake.fd;
    if (t_wake.fd >= 0) close(t_wake.fd);
    t_wake.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    t_wake.pid = getpid();
    t_wake.queue = q;
    q->wakeFd = t_wake.fd;
    return t_wake.fd;
}

// Sleeps until something may have come for the thread: a message posted or
// sent, input, a window to paint (its wake-up descriptor), an event from the
// X server, or, when `timers` wait, a move of the machine's clock or `ms`
// (-1: no limit). Lock held on entry and on return.
void SleepLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Queue>& q, int ms, bool timers) {
    static const bool listening = [] {
        winsim::OnClockMoved(NotifyAll);
        return true;
    }();
    (void)listening;
    int wake = WakeFdLocked(q);
    if (wake < 0) {
        // Out of descriptors: looking every 50 ms is all that is left.
        q->wake.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 50 : std::min(ms, 50)));
        ++q->waits;
        return;
    }
    q->sleeping = true;
    lock.unlock();
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = pollfd{wake, POLLIN, 0};
    bool pending = false;
    int display = winsim::display::PrepareWait(pending);
    if (display >= 0) fds[n++] = pollfd{display, POLLIN, 0};
    int clock = timers ? winsim::ClockWatch() : -1;
    if (clock >= 0)
        fds[n++] = pollfd{clock, POLLIN, 0};
    else if (timers)
        ms = ms < 0 ? 1000 : std::min(ms, 1000);  // unwatched (no inotify left): a move seen within a second
    if (!pending && poll(fds, n, ms) > 0 && clock >= 0 && (fds[n - 1].revents & POLLIN)) winsim::ClockWatchFired();
    lock.lock();
    q->sleeping = false;
    ++q->waits;
    eventfd_t ignored;
    eventfd_read(wake, &ignored);
}

}  // namespace

void PostQuitMessage(int exitCode) {
    std::lock_guard<std::mutex> lock(S().m);
    auto q = QueueOfLocked(std::this_thread::get_id());
    q->quit = true;
    q->quitCode = exitCode;
    q->Notify();
}

BOOL PeekMessageW(LPMSG msg, HWND h, UINT lo, UINT hi, UINT remove) {
    std::shared_ptr<Queue> q = OwnQueue();
    for (;;) {
        RunSent(q);
        winsim::display::Poll();
        {
            std::lock_guard<std::mutex> lock(S().m);
            if (!NextLocked(*q, *msg, h, lo, hi, (remove & PM_REMOVE) != 0)) return FALSE;
        }
        // A click on an inactive window may activate it, or be eaten.
        if (!(remove & PM_REMOVE) || winsim::activation::BeforeButtonDown(*msg)) return TRUE;
    }
}

BOOL GetMessageW(LPMSG msg, HWND h, UINT lo, UINT hi) {
    std::shared_ptr<Queue> q = OwnQueue();
    for (;;) {
        RunSent(q);
        winsim::display::Poll();
        std::unique_lock<std::mutex> lock(S().m);
        if (NextLocked(*q, *msg, h, lo, hi, true)) {
            if (msg->message == WM_QUIT) return FALSE;
            lock.unlock();
            if (winsim::activation::BeforeButtonDown(*msg)) return TRUE;
            continue;
        }
        if (!q->sent.empty()) continue;  // came while we looked
        ULONGLONG due = NextTimerDueLocked(*q, h, lo, hi);
        SleepLocked(lock, q, UntilDueLocked(due), due != ~0ull);
    }
}

namespace winsim {

bool WaitForQueue(DWORD ms) {
    std::shared_ptr<Queue> q = OwnQueue();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        RunSent(q);
        display::Poll();
        std::unique_lock<std::mutex> lock(S().m);
        MSG ignored;
        if (NextLocked(*q, ignored, nullptr, 0, 0, false)) return true;
        if (!q->sent.empty()) continue;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Rounded up: waking a moment early would only look and sleep again.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        ULONGLONG due = NextTimerDueLocked(*q, nullptr, 0, 0);
        int untilDue = UntilDueLocked(due);
        int wait = static_cast<int>(std::min<long long>(left, INT_MAX));
        if (untilDue >= 0) wait = std::min(wait, untilDue);
        SleepLocked(lock, q, wait, due != ~0ull);
    }
}

uint64_t WakeUpsOf(HWND window) {
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(window);
    return w ? w->queue->waits : 0;
}

int PumpMessages() {
    int n = 0;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(msg.wParam));  // left for the loop that owns the thread
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        if (++n > 100000) break;  // a window that repaints itself forever
    }
    return n;
}

}  // namespace winsim
