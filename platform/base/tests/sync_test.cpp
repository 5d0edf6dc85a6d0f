#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/machine/sim_clock.h"
#include "platform/testing/in_child.h"
#include "platform/testing/machine_fixture.h"
#include "platform/testing/thread_sleeps.h"
#include "platform/win.h"

namespace {

TEST(Events, AutoResetReleasesOneWait) {
    HANDLE ev = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(CloseHandle(ev));
    EXPECT_FALSE(CloseHandle(ev));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Events, ManualResetStaysSignalled) {
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetEvent(ev);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    ResetEvent(ev);
    EXPECT_EQ(WaitForSingleObject(ev, 10), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(ev);
}

TEST(Events, LowestSignalledIndexWinsAndWaitWakesFromAnotherThread) {
    HANDLE evs[3];
    for (auto& e : evs) e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetEvent(evs[2]);
    SetEvent(evs[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, evs, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, evs, FALSE, 0), WAIT_OBJECT_0 + 2);
    std::thread t([&] {
        Sleep(20);
        SetEvent(evs[0]);
    });
    EXPECT_EQ(WaitForMultipleObjects(3, evs, FALSE, INFINITE), WAIT_OBJECT_0);
    t.join();
    for (auto e : evs) CloseHandle(e);
}

TEST(Events, NamedEventsAreShared) {
    HANDLE a = CreateEventW(nullptr, TRUE, FALSE, L"Local\\Test.Named");
    HANDLE b = CreateEventW(nullptr, TRUE, FALSE, L"Local\\Test.Named");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    SetEvent(a);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    CloseHandle(a);
    CloseHandle(b);
}

TEST(Waits, RejectMoreThan64Handles) {
    HANDLE hs[65] = {};
    EXPECT_EQ(WaitForMultipleObjects(65, hs, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Timed waits and Sleep last their time on the machine's clock, so a test
// that moves the clock forward ends the waits it moves past, in this process
// and in the machine's others, without waiting for the host's clock.
class ClockWaits : public winsim::MachineTest {
protected:
    // Runs `wait` on a thread of its own; true once it returned.
    struct Waiter {
        explicit Waiter(std::function<void()> wait)
            : thread([this, wait = std::move(wait)] {
                  started = true;
                  wait();
                  done = true;
              }) {}
        ~Waiter() { thread.join(); }
        std::atomic<bool> started{false};
        std::atomic<bool> done{false};
        std::thread thread;
    };
    static bool Within(const std::function<bool()>& condition, int seconds) {
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
             std::chrono::steady_clock::now() < end;) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return condition();
    }
};

TEST_F(ClockWaits, MovingTheClockPastTheEndEndsTheWaitAndOnlyThat) {
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD shortResult = 0, longResult = 0;
    {
        // One and two minutes; the clock moves one and a half.
        Waiter sleeper([] { Sleep(60000); });
        Waiter shortWait([&] { shortResult = WaitForSingleObject(never, 60000); });
        Waiter longWait([&] { longResult = WaitForSingleObject(never, 120000); });
        Waiter longSleeper([] { Sleep(120000); });
        // A wait counts its time from when it began: on a loaded machine a
        // thread may begin only after the clock moved, so each must have begun.
        ASSERT_TRUE(Within([&] { return sleeper.started && shortWait.started && longWait.started &&
                                        longSleeper.started; }, 30));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        winsim::AdvanceClock(90000);
        EXPECT_TRUE(Within([&] { return sleeper.done && shortWait.done; }, 30));
        EXPECT_EQ(shortResult, static_cast<DWORD>(WAIT_TIMEOUT));
        // Longer than a slice of either: the longer waits still wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_FALSE(longWait.done);
        EXPECT_FALSE(longSleeper.done);
        winsim::AdvanceClock(30001);
        EXPECT_TRUE(Within([&] { return longWait.done && longSleeper.done; }, 30));
        EXPECT_EQ(longResult, static_cast<DWORD>(WAIT_TIMEOUT));
    }
    // A signal still ends a wait at once, and a short wait still ends on
    // the host's clock.
    SetEvent(never);
    EXPECT_EQ(WaitForSingleObject(never, 600000), WAIT_OBJECT_0);
    ResetEvent(never);
    EXPECT_EQ(WaitForSingleObject(never, 20), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(never);
}

TEST_F(ClockWaits, AnotherProcessOfTheMachineMovesTheClock) {
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        Sleep(3600000);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    // The child process is asleep for an hour; this one moves the clock.
    int status = -1;
    const bool ended = Within(
        [&] {
            winsim::AdvanceClock(60000);
            return waitpid(child, &status, WNOHANG) == child;
        },
        30);
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A timed wait sleeps its whole time: it wakes for its objects and for a
// move of the clock, here one made by another process of the machine, and
// never to look whether the clock moved. Its sleeps are counted by the
// kernel: the waiting thread's voluntary context switches.
TEST_F(ClockWaits, ATimedWaitWakesOnlyForTheClockAnotherProcessMoves) {
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE neither = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // What a process's first timed wait sets up once is over before counting.
    EXPECT_EQ(WaitForSingleObject(never, 1), static_cast<DWORD>(WAIT_TIMEOUT));
    Sleep(1);
    const struct {
        const char* name;
        std::function<bool()> wait;  // one minute, true when it timed out
    } cases[] = {
        {"WaitForSingleObject", [&] { return WaitForSingleObject(never, 60000) == WAIT_TIMEOUT; }},
        {"WaitForMultipleObjects",
         [&] {
             HANDLE both[2] = {never, neither};
             return WaitForMultipleObjects(2, both, TRUE, 60000) == WAIT_TIMEOUT;
         }},
        {"Sleep",
         [] {
             Sleep(60000);
             return true;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> timedOut{false};
        std::atomic<unsigned long> woke{0};
        {
            Waiter waiter([&] {
                const unsigned long before = winsim::SleepsOfThread();
                timedOut = c.wait();
                woke = winsim::SleepsOfThread() - before;
            });
            ASSERT_TRUE(Within([&] { return waiter.started.load(); }, 30));
            // Two seconds on the host's clock, where a wait that looked at the
            // machine's clock every 200 ms woke ten times.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            EXPECT_FALSE(waiter.done);
            EXPECT_EQ(winsim::InChild([] {
                          winsim::AdvanceClock(60001);
                          return 0;
                      }),
                      0);
            EXPECT_TRUE(Within([&] { return waiter.done.load(); }, 30));
        }
        EXPECT_TRUE(timedOut);
        // Its one sleep, and a lock the waking thread may still have held.
        EXPECT_LE(woke.load(), 3u);
    }
    CloseHandle(never);
    CloseHandle(neither);
}

}  // namespace

// The ids are asked of the kernel once, and again in a forked child, whose
// process and thread are new ones.
TEST(Ids, AForkedChildHasIdsOfItsOwn) {
    const DWORD parentProcess = GetCurrentProcessId(), parentThread = GetCurrentThreadId();
    ASSERT_EQ(parentProcess, static_cast<DWORD>(getpid()));
    ASSERT_EQ(parentThread, static_cast<DWORD>(syscall(SYS_gettid)));
    const int code = winsim::InChild([&] {
        if (GetCurrentProcessId() != static_cast<DWORD>(getpid()) || GetCurrentProcessId() == parentProcess) return 1;
        if (GetCurrentThreadId() != static_cast<DWORD>(syscall(SYS_gettid)) || GetCurrentThreadId() == parentThread)
            return 2;
        std::atomic<DWORD> other{0};
        std::thread([&] { other = GetCurrentThreadId(); }).join();
        return other == GetCurrentThreadId() || other == 0 ? 3 : 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(GetCurrentProcessId(), parentProcess);
    EXPECT_EQ(GetCurrentThreadId(), parentThread);
}
