// Forks beside the stand-ins' background threads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/fork_gate.h"

namespace {

// Forks a child that starts a thread and allocates; false when it hung.
::testing::AssertionResult ChildCanUseTheHeap() {
    const pid_t pid = fork();
    if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
    if (pid == 0) {
        std::thread worker([] {
            std::vector<std::string> made;
            for (size_t size = 8; size < 8192; size += size / 4 + 8) made.emplace_back(size, 'c');
        });
        worker.join();
        _exit(0);
    }
    int status = 0;
    pid_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return ::testing::AssertionFailure() << "the child hung";
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return ::testing::AssertionFailure() << "the child failed";
    return ::testing::AssertionSuccess();
}

// A child forked while background threads are starting and churning the
// heap behind the gate can still start threads and allocate: no lock of
// the heap is inherited held. Each round starts a thread just before the
// fork, when a sanitizer's heap is busiest setting it up.
TEST(ForkGateTest, ChildrenForkedBesideBackgroundThreadsCanUseTheHeap) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    for (int round = 0; round < 40; ++round) {
        winsim::StartDetachedThread([stop] {
            while (!stop->load()) {
                {
                    std::lock_guard<std::mutex> gate(winsim::ForkGate());
                    std::vector<std::unique_ptr<int>> churn;
                    for (int i = 0; i < 64; ++i) churn.push_back(std::make_unique<int>(i));
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        ASSERT_TRUE(ChildCanUseTheHeap()) << "round " << round;
    }
    stop->store(true);
}

// A thread's end gives its share of a sanitizer's heap back outside every
// lock; a child forked just then must not inherit that heap locked. Each
// round forks while the threads started just before are ending.
TEST(ForkGateTest, ChildrenForkedAsBackgroundThreadsEndCanUseTheHeap) {
    for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 8; ++i)
            winsim::StartDetachedThread([] {
                // Blocks of many sizes, so that the thread's end has much
                // to give back.
                std::lock_guard<std::mutex> gate(winsim::ForkGate());
                std::vector<std::string> churn;
                for (size_t size = 8; size < 8192; size += size / 4 + 8) churn.emplace_back(size, 't');
            });
        ASSERT_TRUE(ChildCanUseTheHeap()) << "round " << round;
    }
}

}  // namespace
