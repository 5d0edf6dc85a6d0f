#include <unistd.h>
#include <sys/syscall.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "platform/base/handles.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_sync.h"
#include "platform/machine/win_time.h"

namespace winsim {
std::condition_variable& WaitCondition();

namespace {

// A timed wait or Sleep lasts its time on the machine's clock: it ends when
// the tick count passes its end, also when a test (in any process of the
// machine) moves the clock forward, and at the latest when the time has
// passed on the host's clock. The tick count is looked at once a slice: a
// twentieth of the wait, between 10 ms and 200 ms.
std::chrono::milliseconds Slice(DWORD ms) { return std::chrono::milliseconds(std::clamp<DWORD>(ms / 20, 10, 200)); }

class Event : public KObject {
public:
    Event(bool manual, bool initial) : manual_(manual), set_(initial) {}
    bool Signaled() const override { return set_; }
    void Acquire() override {
        if (!manual_) set_ = false;
    }
    void Set(bool on) { set_ = on; }

private:
    bool manual_;
    bool set_;
};

// Named events live as long as a handle to them is open, as on Windows.
std::mutex g_namesMutex;
std::map<std::wstring, std::weak_ptr<Event>> g_namedEvents;

}  // namespace
}  // namespace winsim

using namespace winsim;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (name && *name) {
        std::lock_guard<std::mutex> lock(g_namesMutex);
        auto& slot = g_namedEvents[name];
        if (auto existing = slot.lock()) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return NewHandle(existing);
        }
        auto ev = std::make_shared<Event>(manualReset != 0, initialState != 0);
        slot = ev;
        SetLastError(ERROR_SUCCESS);
        return NewHandle(ev);
    }
    SetLastError(ERROR_SUCCESS);
    return NewHandle(std::make_shared<Event>(manualReset != 0, initialState != 0));
}

static BOOL SetEventState(HANDLE h, bool on) {
    auto ev = ObjectAs<Event>(h);
    if (!ev) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> lock(WaitMutex());
        ev->Set(on);
    }
    if (on) NotifyWaiters();
    return TRUE;
}

BOOL SetEvent(HANDLE h) { return SetEventState(h, true); }
BOOL ResetEvent(HANDLE h) { return SetEventState(h, false); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<KObject>> objects;
    objects.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        auto o = ObjectOf(handles[i]);
        if (!o) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects.push_back(std::move(o));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    const auto slice = Slice(ms);
    const ULONGLONG tickEnd = ms != INFINITE && ms != 0 ? GetTickCount64() + ms : 0;
    std::unique_lock<std::mutex> lock(WaitMutex());
    for (;;) {
        if (waitAll) {
            bool all = true;
            for (auto& o : objects) all = all && o->Signaled();
            if (all) {
                for (auto& o : objects) o->Acquire();
                return WAIT_OBJECT_0;
            }
        } else {
            // The lowest signalled index wins, as on Windows.
            for (DWORD i = 0; i < count; ++i) {
                if (objects[i]->Signaled()) {
                    objects[i]->Acquire();
                    return WAIT_OBJECT_0 + i;
                }
            }
        }
        if (ms == 0) return WAIT_TIMEOUT;
        if (ms == INFINITE) {
            WaitCondition().wait(lock);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            // One last look: a signal may have come with the timeout.
            ms = 0;
            continue;
        }
        if (WaitCondition().wait_until(lock, std::min(deadline, now + slice)) == std::cv_status::timeout) {
            // The clock is read outside the lock every waiter and signaller takes.
            lock.unlock();
            const bool passed = GetTickCount64() >= tickEnd;
            lock.lock();
            if (passed) ms = 0;
        }
    }
}

DWORD WaitForSingleObject(HANDLE h, DWORD ms) { return WaitForMultipleObjects(1, &h, FALSE, ms); }

void Sleep(DWORD ms) {
    if (ms == 0 || ms == INFINITE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    const auto slice = Slice(ms);
    const ULONGLONG tickEnd = GetTickCount64() + ms;
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, slice));
        if (GetTickCount64() >= tickEnd) return;
    }
}

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

namespace {

// Ids asked of the kernel once per process and thread: pipes and waits ask
// for them on every operation. A fork makes the child's thread ask again.
std::atomic<unsigned> g_forks{0};

unsigned Forks() {
    static const bool counted = [] {
        pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)counted;
    return g_forks.load(std::memory_order_relaxed);
}

}  // namespace

DWORD GetCurrentProcessId() {
    static std::atomic<unsigned> seen{~0u};
    static std::atomic<DWORD> pid{0};
    const unsigned forks = Forks();
    if (seen.load(std::memory_order_acquire) != forks) {
        pid.store(static_cast<DWORD>(getpid()), std::memory_order_relaxed);
        seen.store(forks, std::memory_order_release);
    }
    return pid.load(std::memory_order_relaxed);
}

DWORD GetCurrentThreadId() {
    thread_local unsigned seen = ~0u;
    thread_local DWORD tid = 0;
    const unsigned forks = Forks();
    if (seen != forks) {
        tid = static_cast<DWORD>(syscall(SYS_gettid));
        seen = forks;
    }
    return tid;
}
