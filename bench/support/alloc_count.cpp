#include "bench/support/alloc_count.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_bytes{0};
std::atomic<uint64_t> g_cAllocations{0};
}  // namespace

// The replacements allocate with malloc and free with free, a pair GCC
// cannot see through once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(n, std::memory_order_relaxed);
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
    g_cAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
    g_cAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
    g_cAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
#endif

namespace bench {

uint64_t HeapAllocations() { return g_allocations.load(std::memory_order_relaxed); }
uint64_t HeapBytes() { return g_bytes.load(std::memory_order_relaxed); }
uint64_t CAllocations() { return g_cAllocations.load(std::memory_order_relaxed); }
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
