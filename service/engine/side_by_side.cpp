#include "service/engine/side_by_side.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

// How long a helper waits for the next call before it ends: applies in a
// burst (a user allowing one program after another) come seconds apart, and
// an idle service keeps no thread of them, nor wakes for one.
constexpr auto kHelperLinger = std::chrono::seconds(10);

struct Helpers {
    std::mutex lock;
    std::condition_variable wake;  // a call wants helpers
    std::condition_variable done;  // the last helper of a call finished
    void (*run)(void*) = nullptr;
    void* context = nullptr;
    size_t wanted = 0;   // helpers the call still takes in
    size_t running = 0;  // helpers in the call's run
    size_t alive = 0;
    bool serving = false;  // a call is using the helpers
};

Helpers& TheHelpers() {
    static auto* helpers = new Helpers;
    return *helpers;
}

void Help() {
    Helpers& h = TheHelpers();
    std::unique_lock<std::mutex> lock(h.lock);
    for (;;) {
        if (h.wanted > 0) {
            --h.wanted;
            ++h.running;
            void (*run)(void*) = h.run;
            void* context = h.context;
            lock.unlock();
            run(context);
            lock.lock();
            if (--h.running == 0) h.done.notify_one();
            continue;
        }
        if (h.wake.wait_for(lock, kHelperLinger) == std::cv_status::timeout && h.wanted == 0) {
            --h.alive;
            return;
        }
    }
}

// The way of a second caller while the kept helpers serve another.
void RunOnThreadsOfItsOwn(size_t helpers, void (*run)(void*), void* context) {
    std::vector<std::thread> threads;
    for (size_t t = 0; t < helpers; ++t) {
        try {
            threads.emplace_back(run, context);
        } catch (...) {
            break;
        }
    }
    run(context);
    for (std::thread& thread : threads) thread.join();
}

}  // namespace

void RunSideBySide(size_t helpers, void (*run)(void*), void* context) {
    Helpers& h = TheHelpers();
    size_t toWake = 0;
    bool served = false;
    {
        std::lock_guard<std::mutex> lock(h.lock);
        if (!h.serving) {
            h.serving = true;
            while (h.alive < helpers) {
                try {
                    std::thread(Help).detach();
                } catch (...) {
                    break;
                }
                ++h.alive;
            }
            h.run = run;
            h.context = context;
            h.wanted = std::min(helpers, h.alive);
            h.running = 0;
            toWake = h.wanted;
            served = true;
        }
    }
    if (!served) return RunOnThreadsOfItsOwn(helpers, run, context);
    for (size_t i = 0; i < toWake; ++i) h.wake.notify_one();
    run(context);
    std::unique_lock<std::mutex> lock(h.lock);
    // Helpers that have not begun stay out: the work is done.
    h.wanted = 0;
    h.done.wait(lock, [&] { return h.running == 0; });
    h.run = nullptr;
    h.context = nullptr;
    h.serving = false;
}
