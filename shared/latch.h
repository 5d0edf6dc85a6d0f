#pragma once
// A count that threads bring down and others wait to reach zero.
//
// The standard library's std::latch and std::atomic::wait cannot be used:
// where the platform has no futex (the Windows build's C++ library) they can
// miss the wake-up that raced with the wait, and the waiter then sleeps for
// ever. This one keeps the count under a mutex, so no wake-up is lost.

#include <condition_variable>
#include <cstddef>
#include <mutex>

class Latch {
public:
    explicit Latch(std::ptrdiff_t count) : count_(count) {}
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    void CountDown() {
        std::lock_guard<std::mutex> lock(lock_);
        if (count_ > 0 && --count_ == 0) reached_.notify_all();
    }

    void Wait() {
        std::unique_lock<std::mutex> lock(lock_);
        reached_.wait(lock, [this] { return count_ == 0; });
    }

private:
    std::mutex lock_;
    std::condition_variable reached_;
    std::ptrdiff_t count_;
};
