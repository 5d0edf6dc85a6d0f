// The table of windows and the queues of the threads that made them: the
// lookups every call starts with, posting into a queue, calling a window's
// procedure, and what the rest of the layer asks of the table.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/base/win_errors.h"
#include "platform/machine/win_time.h"
#include "platform/windows/activation.h"
#include "platform/windows/window_internal.h"
#include "platform/windows/window_table.h"

using namespace winsim::windows;

namespace winsim::windows {

State& S() {
    static State* s = new State;  // outlives every static destructor that may still touch windows
    return *s;
}

std::shared_ptr<Queue> QueueOfLocked(std::thread::id id) {
    auto& q = S().queues[id];
    if (!q) {
        q = std::make_shared<Queue>();
        q->owner = id;
    }
    return q;
}

std::shared_ptr<Window> FindLocked(HWND h) {
    auto it = S().windows.find(h);
    if (it == S().windows.end() || it->second->destroying) return nullptr;
    return it->second;
}

std::shared_ptr<Window> Find(HWND h) {
    std::lock_guard<std::mutex> lock(S().m);
    return FindLocked(h);
}

DWORD Now32() { return static_cast<DWORD>(GetTickCount64()); }

void Queue::Notify() {
    wake.notify_all();
    if (sleeping && wakeFd >= 0) {
        eventfd_write(wakeFd, 1);
        sleeping = false;  // one write is enough until it sleeps again
    }
}

void NotifyAll() {
    std::lock_guard<std::mutex> lock(S().m);
    for (auto& [id, q] : S().queues) q->Notify();
}

void PostLocked(const std::shared_ptr<Queue>& q, HWND h, UINT message, WPARAM w, LPARAM l) {
    MSG msg{h, message, w, l, Now32(), S().pointer};
    q->posted.push_back(msg);
    q->Notify();
}

LRESULT CallProc(HWND h, UINT message, WPARAM w, LPARAM l) {
    auto win = Find(h);
    if (!win) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // NCCREATE may run before the window is in the table's visible state.
    return win->proc ? win->proc(h, message, w, l) : DefWindowProcW(h, message, w, l);
}

RECT ClientLocked(const Window& w) {
    RECT c{w.rect.left + w.insets.left, w.rect.top + w.insets.top, w.rect.right - w.insets.right,
           w.rect.bottom - w.insets.bottom};
    c.right = std::max(c.right, c.left);
    c.bottom = std::max(c.bottom, c.top);
    return c;
}

RECT ClientOf(const Window& w) {
    std::lock_guard<std::mutex> lock(S().m);
    return ClientLocked(w);
}

}  // namespace winsim::windows

namespace winsim {

DWORD OwnWindowThread(HWND h) {
    auto w = Find(h);
    return w ? w->threadId : 0;
}

std::vector<HWND> ProcessTopLevelWindows() {
    std::lock_guard<std::mutex> lock(S().m);
    std::vector<std::pair<uintptr_t, HWND>> all;
    for (auto& [h, w] : S().windows)
        if (!w->destroying && !w->parent) all.push_back({reinterpret_cast<uintptr_t>(h), h});
    std::sort(all.begin(), all.end());
    std::vector<HWND> out;
    for (auto& [k, h] : all) out.push_back(h);
    return out;
}

}  // namespace winsim

namespace winsim::activation {

bool FactsOf(HWND h, Facts& f) {
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(h);
    while (w && w->parent) {
        auto up = FindLocked(w->parent);
        if (!up) break;
        w = up;
    }
    if (!w) return false;
    f.topLevel = w->handle;
    f.exStyle = w->exStyle;
    f.visible = w->visible;
    f.callerOwns = w->queue->owner == std::this_thread::get_id();
    return true;
}

}  // namespace winsim::activation
