#include "platform/base/fork_gate.h"

#include <pthread.h>

#include <future>
#include <thread>
#include <utility>

namespace winsim {

std::mutex& ForkGate() {
    static std::mutex* gate = [] {
        auto* m = new std::mutex;
        pthread_atfork([] { ForkGate().lock(); }, [] { ForkGate().unlock(); }, [] { ForkGate().unlock(); });
        return m;
    }();
    return *gate;
}

void StartDetachedThread(std::function<void()> body) {
    ForkGate();
    std::promise<void> running;
    std::future<void> started = running.get_future();
    // The promise goes with the thread: the caller may return while
    // set_value is still on its way out.
    std::thread([running = std::move(running), body = std::move(body)]() mutable {
        running.set_value();
        body();
    }).detach();
    started.wait();
}

}  // namespace winsim
