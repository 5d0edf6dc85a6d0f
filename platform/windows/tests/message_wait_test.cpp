// A thread reading its queue sleeps while nothing comes for it: it wakes for
// what is posted, sent or typed, for its timers when due, and when the
// machine's clock is moved, and otherwise not at all.
#include <gtest/gtest.h>

#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/machine/sim_clock.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"
#include "platform/windows/sim_windows.h"
#include "platform/windows/tests/support/loop_thread.h"
#include "platform/windows/window_internal.h"

namespace {

using winsim::testing::LoopThread;

class MessageWaitTest : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        setenv("WINSIM_DISPLAY", "headless", 1);
    }
    static void Idle(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    // The window's thread has drawn and settled after it was made.
    static void Settle(LoopThread& loop) {
        ASSERT_TRUE(loop.WaitFor(WM_PAINT));
        Idle(200);
    }
};

// A window and its timer, nothing else: the thread wakes once a period.
// Before, it woke every 50 ms head-less (every 5 ms with a display) to look
// at the clock.
TEST_F(MessageWaitTest, AnIdleWindowWakesOnlyForItsTimer) {
    LoopThread loop(L"idle", 250);
    ASSERT_NE(loop.Window(), nullptr);
    Settle(loop);
    uint64_t wakes = loop.WakeUps();
    int ticks = loop.Count(WM_TIMER);
    Idle(1500);
    uint64_t woke = loop.WakeUps() - wakes;
    int ticked = loop.Count(WM_TIMER) - ticks;
    EXPECT_GE(ticked, 2) << "the timer still fires";
    EXPECT_LE(woke, static_cast<uint64_t>(ticked) + 2) << ticked << " ticks";
    EXPECT_TRUE(loop.CloseAndJoin());
}

// Without a timer the thread sleeps until a message comes, from another
// thread or another process of the session, and wakes for it at once.
TEST_F(MessageWaitTest, WithoutTimersOnlyAMessageWakesTheThread) {
    LoopThread loop(L"no timer", 0);
    ASSERT_NE(loop.Window(), nullptr);
    Settle(loop);
    uint64_t wakes = loop.WakeUps();
    Idle(500);
    EXPECT_EQ(loop.WakeUps(), wakes) << "nothing came";

    std::thread([&] { PostMessageW(loop.Window(), WM_APP + 1, 0, 0); }).join();
    ASSERT_TRUE(loop.WaitFor(WM_APP + 1));
    EXPECT_EQ(loop.WakeUps(), wakes + 1);

    const char* tools = getenv("WINSIM_TEST_TOOLS");
    if (tools) {
        UINT shown = RegisterWindowMessageW(L"Loop.Thread.Show");
        std::string cmd = "'" + std::string(tools) + "/winsim' post-message LOOP.THREAD.TEST LOOP.THREAD.SHOW 1 >/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        ASSERT_TRUE(loop.WaitFor(shown)) << "posted by another process";
    }
    // WM_CLOSE from another thread ends the loop (WM_DESTROY, WM_QUIT).
    EXPECT_TRUE(loop.CloseAndJoin());
}

// A test (or a tool) moving the clock makes a timer due: the sleeping thread
// learns of it from the move itself, whichever process moved it.
TEST_F(MessageWaitTest, AMoveOfTheClockWakesTheThreadForItsTimer) {
    LoopThread loop(L"long timer", 60000);
    ASSERT_NE(loop.Window(), nullptr);
    Settle(loop);
    uint64_t wakes = loop.WakeUps();
    Idle(300);
    EXPECT_EQ(loop.WakeUps(), wakes) << "a minute's timer lets the thread sleep";

    winsim::AdvanceClock(60000);
    ASSERT_TRUE(loop.WaitFor(WM_TIMER, 1)) << "moved by this process";
    Idle(300);
    wakes = loop.WakeUps();

    // Another process of the machine moves it: seen through the clock's file.
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        // Nothing of this process's but its memory: a program of its own.
        close_range(3, ~0u, 0);
        winsim::AdvanceClock(60000);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(loop.WaitFor(WM_TIMER, 2)) << "moved by another process";
    EXPECT_LE(loop.WakeUps() - wakes, 3u);
    EXPECT_TRUE(loop.CloseAndJoin());
}

// A modal loop's wait sleeps the time it was given when nothing comes, and
// ends at once for a message.
TEST_F(MessageWaitTest, AModalWaitSleepsItsTimeOrEndsForAMessage) {
    HWND h = CreateWindowExW(0, L"Static.Wait", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    if (!h) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = L"Static.Wait";
        ASSERT_NE(RegisterClassExW(&wc), 0);
        h = CreateWindowExW(0, L"Static.Wait", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    }
    ASSERT_NE(h, nullptr);
    winsim::PumpMessages();
    uint64_t wakes = winsim::WakeUpsOf(h);
    EXPECT_FALSE(winsim::WaitForQueue(300));
    EXPECT_LE(winsim::WakeUpsOf(h) - wakes, 1u);

    std::thread poster([&] {
        Idle(100);
        PostMessageW(h, WM_APP + 2, 0, 0);
    });
    EXPECT_TRUE(winsim::WaitForQueue(20000));
    poster.join();
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, h, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_APP + 2));
    DestroyWindow(h);
}

}  // namespace
