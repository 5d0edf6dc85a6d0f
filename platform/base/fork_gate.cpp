#include "platform/base/fork_gate.h"

#include <pthread.h>

#include <future>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace winsim {

namespace {

// Threads whose body is over and which are on their way out, guarded by the
// gate. A thread's end gives its share of the heap back (a sanitizer's
// allocator does so outside every lock a fork handler could take), so a fork
// first waits for these to be gone.
std::vector<pthread_t>& Ending() {
    static auto* ending = new std::vector<pthread_t>;
    return *ending;
}

// With the gate held.
void JoinEnding() {
    for (pthread_t thread : Ending()) pthread_join(thread, nullptr);
    Ending().clear();
}

struct Start {
    std::function<void()> body;
    std::promise<void> running;
};

void* Run(void* argument) {
    std::unique_ptr<Start> start(static_cast<Start*>(argument));
    start->running.set_value();
    start->body();
    std::lock_guard<std::mutex> gate(ForkGate());
    start.reset();
    // Those that ended before are joined here, so that a process that never
    // forks keeps at most one.
    JoinEnding();
    Ending().push_back(pthread_self());
    return nullptr;
}

}  // namespace

std::mutex& ForkGate() {
    static std::mutex* gate = [] {
        auto* m = new std::mutex;
        Ending().reserve(16);
        pthread_atfork(
            [] {
                ForkGate().lock();
                JoinEnding();
            },
            [] { ForkGate().unlock(); },
            [] {
                // The parent's threads are not the child's to join.
                Ending().clear();
                ForkGate().unlock();
            });
        return m;
    }();
    return *gate;
}

void StartDetachedThread(std::function<void()> body) {
    ForkGate();
    auto start = std::make_unique<Start>();
    start->body = std::move(body);
    std::future<void> started = start->running.get_future();
    pthread_t thread;
    const int error = pthread_create(&thread, nullptr, Run, start.get());
    if (error) throw std::system_error(error, std::generic_category(), "pthread_create");
    // The thread owns it now; the future keeps the shared state alive.
    start.release();
    started.wait();
}

}  // namespace winsim
