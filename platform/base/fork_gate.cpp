#include "platform/base/fork_gate.h"

#include <pthread.h>

#include <future>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

// ThreadSanitizer guards its own heap across a fork, and counts a thread
// that ended without being joined as leaked: there, threads are detached.
#if defined(__SANITIZE_THREAD__)
#define BM_JOIN_ENDING 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BM_JOIN_ENDING 0
#endif
#endif
#ifndef BM_JOIN_ENDING
#define BM_JOIN_ENDING 1
#endif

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
#if BM_JOIN_ENDING
    // Those that ended before are joined here, so that a process that never
    // forks keeps at most one.
    JoinEnding();
    Ending().push_back(pthread_self());
#endif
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
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (!BM_JOIN_ENDING) pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, Run, start.get());
    pthread_attr_destroy(&attributes);
    if (error) throw std::system_error(error, std::generic_category(), "pthread_create");
    // The thread owns it now; the future keeps the shared state alive.
    start.release();
    started.wait();
}

}  // namespace winsim
