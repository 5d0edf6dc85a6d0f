#include <unistd.h>
#include <sys/syscall.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

#include "platform/base/handles.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_sync.h"
#include "platform/machine/clock_watch.h"
#include "platform/machine/win_time.h"

namespace winsim {
std::condition_variable& WaitCondition();

namespace {

// A timed wait or Sleep lasts its time on the machine's clock: it ends when
// the tick count passes its end, also when a test (in any process of the
// machine) moves the clock forward, and at the latest when the time has
// passed on the host's clock. The tick count runs with the host's clock,
// stands still or jumps forward, so a wait sleeps to its end on the host's
// clock and looks at the tick count again only when told the clock moved.
// Where moves by other processes cannot be heard, it looks once a second.
constexpr auto kUnheardLook = std::chrono::milliseconds(1000);

// Sleep's own waiters, apart from the objects' so that no signal wakes them.
std::mutex& SleepMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::condition_variable& SleepCondition() {
    static auto* cv = new std::condition_variable;
    return *cv;
}

// How many times the clock moved; changed under both waiters' mutexes, so a
// waiter that saw the old count is already waiting when told.
std::atomic<uint64_t> g_clockMoves{0};

void ClockMoved() {
    {
        std::lock_guard<std::mutex> waits(WaitMutex());
        std::lock_guard<std::mutex> sleeps(SleepMutex());
        g_clockMoves.fetch_add(1, std::memory_order_relaxed);
    }
    NotifyWaiters();
    SleepCondition().notify_all();
}

// Whether every move of the clock wakes the timed waits. Called before a wait
// sleeps, outside the waiters' mutexes.
bool ClockMovesHeard() {
    static const bool listening = [] {
        OnClockMoved(ClockMoved);
        return true;
    }();
    (void)listening;
    return KeepClockWatched();
}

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
    uint64_t moves = g_clockMoves.load(std::memory_order_relaxed);
    const ULONGLONG tickEnd = ms != INFINITE && ms != 0 ? GetTickCount64() + ms : 0;
    bool prepared = false, heard = false;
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
        if (!prepared) {
            // It may start the watching thread: not under the lock every
            // waiter and signaller takes. The objects are looked at again.
            prepared = true;
            lock.unlock();
            heard = ClockMovesHeard();
            lock.lock();
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            // One last look: a signal may have come with the timeout.
            ms = 0;
            continue;
        }
        bool look = false;
        if (g_clockMoves.load(std::memory_order_relaxed) == moves) {
            const auto until = heard ? deadline : std::min(deadline, now + kUnheardLook);
            look = WaitCondition().wait_until(lock, until) == std::cv_status::timeout && !heard;
        }
        const uint64_t seen = g_clockMoves.load(std::memory_order_relaxed);
        if (look || seen != moves) {
            moves = seen;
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
    uint64_t moves = g_clockMoves.load(std::memory_order_relaxed);
    const ULONGLONG tickEnd = GetTickCount64() + ms;
    const bool heard = ClockMovesHeard();
    std::unique_lock<std::mutex> lock(SleepMutex());
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        bool look = false;
        if (g_clockMoves.load(std::memory_order_relaxed) == moves) {
            const auto until = heard ? deadline : std::min(deadline, now + kUnheardLook);
            look = SleepCondition().wait_until(lock, until) == std::cv_status::timeout && !heard;
        }
        const uint64_t seen = g_clockMoves.load(std::memory_order_relaxed);
        if (look || seen != moves) {
            moves = seen;
            lock.unlock();
            if (GetTickCount64() >= tickEnd) return;
            lock.lock();
        }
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
