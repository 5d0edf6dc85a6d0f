#include "shared/latch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

// Runs on Linux and under Wine, where the Windows build's C++ library has no
// futex: the case in which the library's own latch could miss a wake-up.
TEST(Latch, WaitReturnsOnlyOnceEveryThreadCountedDown) {
    constexpr int kThreads = 4;
    Latch latch(kThreads);
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));
            ++done;
            latch.CountDown();
        });
    latch.Wait();
    EXPECT_EQ(done.load(), kThreads);
    for (auto& t : threads) t.join();
    // Counting past zero changes nothing; a reached latch never waits again.
    latch.CountDown();
    latch.Wait();
}

TEST(Latch, NoWakeUpIsLostWhenTheCountRacesTheWait) {
    // A thread announces itself after a varying delay around the moment the
    // starter begins to wait, many times over: a lost wake-up hangs here.
    for (int round = 0; round < 1000; ++round) {
        Latch started(1);
        const auto delay = std::chrono::microseconds(round % 61);
        std::thread t([&] {
            const auto until = std::chrono::steady_clock::now() + delay;
            while (std::chrono::steady_clock::now() < until) {
            }
            started.CountDown();
        });
        started.Wait();
        t.join();
    }
}
