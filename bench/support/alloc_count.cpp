#include "bench/support/alloc_count.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Each thread counts in a slot of its own, a cache line apart from the
// others', and a reading sums the slots: with one counter for all, the
// threads a program runs side by side waited on its line at every
// allocation, which the program measured has no counter to make them do.
// Threads started after as many others share a slot, still counted right.
struct alignas(64) Counts {
    std::atomic<uint64_t> allocations{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> cAllocations{0};
};
constexpr size_t kSlots = 64;
Counts g_counts[kSlots];
std::atomic<size_t> g_nextSlot{0};
thread_local size_t t_slot = kSlots;  // none taken yet

Counts& Mine() {
    if (t_slot == kSlots) t_slot = g_nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return g_counts[t_slot];
}

uint64_t Sum(std::atomic<uint64_t> Counts::*field) {
    uint64_t total = 0;
    for (const Counts& counts : g_counts) total += (counts.*field).load(std::memory_order_relaxed);
    return total;
}
}  // namespace

// The replacements allocate with malloc and free with free, a pair GCC
// cannot see through once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
    Counts& counts = Mine();
    counts.allocations.fetch_add(1, std::memory_order_relaxed);
    counts.bytes.fetch_add(n, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
// Every other form frees as this one allocates, so that no allocation
// reaches a sanitizer's allocator through one form and leaves through another.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n) { return ::operator new(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return ::operator new(n, std::nothrow); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

// A sanitizer owns C's allocator; GCC says so by a macro, clang by a feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BM_SANITIZED 1
#endif
#endif
#if !defined(BM_SANITIZED) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define BM_COUNT_C 1
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* malloc(size_t n) {
    Mine().cAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
    Mine().cAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
    Mine().cAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
#endif

namespace bench {

uint64_t HeapAllocations() { return Sum(&Counts::allocations); }
uint64_t HeapBytes() { return Sum(&Counts::bytes); }
uint64_t CAllocations() { return Sum(&Counts::cAllocations); }
bool CountsCAllocations() {
#ifdef BM_COUNT_C
    return true;
#else
    return false;
#endif
}

void AllocationCount::Report(benchmark::State& state, const char* name) const {
    if (state.iterations() == 0) return;
    state.counters[name] =
        static_cast<double>(HeapAllocations() - before_) / static_cast<double>(state.iterations());
}

void SteadyFrames::Measure(const std::function<void()>& frame, const std::function<uint64_t()>& layoutsMade) {
    const uint64_t before = HeapAllocations();
    const uint64_t cBefore = CAllocations();
    const uint64_t layoutsBefore = layoutsMade();
    frame();
    news += HeapAllocations() - before;
    cs += CAllocations() - cBefore;
    layouts += layoutsMade() - layoutsBefore;
    ++frames;
}

void SteadyFrames::Report(benchmark::State& state, const char* layoutsName) const {
    if (frames == 0) return;
    const double n = static_cast<double>(frames);
    state.counters["new_per_frame"] = static_cast<double>(news) / n;
    if (CountsCAllocations()) state.counters["malloc_per_frame"] = static_cast<double>(cs) / n;
    state.counters[layoutsName] = static_cast<double>(layouts) / n;
}

}  // namespace bench
