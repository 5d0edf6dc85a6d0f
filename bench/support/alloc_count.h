// Allocation counts for benchmarks. The build adds alloc_count.cpp to a
// benchmark whose own source includes this, and only such a benchmark may
// call what is declared here: that file replaces operator new, and C's
// allocator where no sanitizer owns it, for the whole program.
#pragma once

#include <cstdint>
#include <functional>

namespace benchmark {
class State;
}

namespace bench {

// Calls of operator new so far.
uint64_t HeapAllocations();
// Bytes asked of operator new so far.
uint64_t HeapBytes();
// Calls of malloc, calloc and realloc so far: cairo, pango and fontconfig
// allocate there. Zero under a sanitizer, which owns those functions.
uint64_t CAllocations();
bool CountsCAllocations();

// Heap allocations per iteration of the loop measured after it was made,
// reported as `name`.
class AllocationCount {
public:
    AllocationCount() : before_(HeapAllocations()) {}
    void Report(benchmark::State& state, const char* name = "allocs") const;

private:
    uint64_t before_;
};

// A frame with no input, repeated: what each reaches of the heap through
// operator new, of the C allocator, and how many text layouts it made
// (counted by `layouts`, which returns a running total).
struct SteadyFrames {
    uint64_t frames = 0, news = 0, cs = 0, layouts = 0;
    void Measure(const std::function<void()>& frame, const std::function<uint64_t()>& layoutsMade);
    // "new_per_frame", "malloc_per_frame" where counted, and `layoutsName`.
    void Report(benchmark::State& state, const char* layoutsName = "layouts_per_frame") const;
};

}  // namespace bench
