// Independent work over many items spread over a few threads: the files of a
// large configuration are looked at side by side while the user waits for
// the apply, instead of one after another.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <thread>

#include "platform/win.h"

// The processors this process may run on: fewer than the machine has where
// the process was given a narrower affinity.
inline size_t ProcessorsToRunOn() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<size_t>(std::popcount(static_cast<unsigned long long>(process)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// How many threads ForEachSideBySide runs `count` items on (the calling one
// included).
inline size_t SideBySideThreads(size_t count, size_t perThread) {
    // Looking at a file is mostly system calls, which run side by side
    // well: up to eight threads still shorten an apply where the processors
    // are there.
    constexpr size_t kMostThreads = 8;
    return std::max<size_t>(1, std::min({kMostThreads, ProcessorsToRunOn(), perThread ? count / perThread : size_t{1}}));
}

// Runs `run` on up to `helpers` further threads while the calling thread
// runs it too, and returns once every thread that took part is done. A
// helper that has not begun by the time the calling thread's own run ends
// is left out: `run` must take its share of the work from what is left. The
// helpers are kept between calls for a quiet while, so a burst of applies
// does not start and end its threads at each one; none is kept once calls
// pause. A second caller while one is served starts threads of its own.
void RunSideBySide(size_t helpers, void (*run)(void*), void* context);

// Calls work(i) once for every i below `count`, on up to eight threads (no
// more than the processors the process may run on) when there are at least
// `perThread` items for each; in turn on the calling thread otherwise, or as
// far as no further thread can be started. `work` must be safe to call from
// several threads at once.
template <class Work>
void ForEachSideBySide(size_t count, size_t perThread, const Work& work) {
    // Items are taken a few at a time, so a thread that a slow file holds up
    // leaves the rest to the others.
    constexpr size_t kTaken = 16;
    const size_t threads = SideBySideThreads(count, perThread);
    std::atomic<size_t> next{0};
    auto run = [&] {
        for (size_t from; (from = next.fetch_add(kTaken)) < count;)
            for (size_t i = from, end = std::min(count, from + kTaken); i < end; ++i) work(i);
    };
    if (threads <= 1) return run();
    RunSideBySide(threads - 1, [](void* context) { (*static_cast<decltype(run)*>(context))(); }, &run);
}
