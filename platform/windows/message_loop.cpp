// A thread's reading of its queue: posted messages and input first, then
// WM_PAINT and WM_TIMER when nothing else waits, as Windows makes them.
// Timers run on the machine's tick count, so a test that moves the simulated
// clock sees them fire without waiting.
#include <algorithm>
#include <chrono>
#include <mutex>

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
        ULONGLONG now = GetTickCount64();
        Window* best = nullptr;
        UINT_PTR bestId = 0;
        ULONGLONG bestDue = ~0ull;
        for (auto& [h, w] : S().windows) {
            if (!mine(*w)) continue;
            for (auto& [id, t] : w->timers) {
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

ULONGLONG NextTimerDueLocked(Queue& q) {
    ULONGLONG due = ~0ull;
    for (auto& [h, w] : S().windows)
        if (w->queue.get() == &q && !w->destroying)
            for (auto& [id, t] : w->timers) due = std::min(due, t.due);
    return due;
}

// The calling thread's queue, made at its first use.
std::shared_ptr<Queue> OwnQueue() {
    std::lock_guard<std::mutex> lock(S().m);
    return QueueOfLocked(std::this_thread::get_id());
}

}  // namespace

void PostQuitMessage(int exitCode) {
    std::lock_guard<std::mutex> lock(S().m);
    auto q = QueueOfLocked(std::this_thread::get_id());
    q->quit = true;
    q->quitCode = exitCode;
    q->wake.notify_all();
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
        // The machine's clock can be moved or frozen by a test, so a timer's
        // due time is re-checked often rather than slept towards.
        ULONGLONG due = NextTimerDueLocked(*q);
        ULONGLONG now = GetTickCount64();
        auto wait = std::chrono::milliseconds(due == ~0ull ? 50 : std::min<ULONGLONG>(due > now ? due - now : 0, 50));
        if (winsim::display::Active()) wait = std::min(wait, std::chrono::milliseconds(5));
        q->wake.wait_for(lock, wait);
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
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Timers run on the machine's clock, which a test may move: look often.
        auto step = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(
                                                                                      display::Active() ? 5 : 20));
        q->wake.wait_for(lock, step);
    }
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
