// Text measuring through the width cache (hits and misses) and one frame of
// 2,000 rows of labels drawn through a Renderer into a head-less window, in
// CPU time, with the heap allocations of a steady frame.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench/support/alloc_count.h"
#include "platform/graphics/present.h"
#include "platform/graphics/sim_graphics.h"
#include "ui/foundation/render.h"

namespace {

void Discard(HWND, const void*, int, int, int) {}

struct Graphics {
    Graphics() {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        InitGraphics();
        // Presenting is the windows area's cost, not drawing's.
        winsim::SetPresentHandler(Discard);
    }
};
Graphics& Ensure() {
    static Graphics graphics;
    return graphics;
}

void BM_MeasureTextCached(benchmark::State& state) {
    Ensure();
    MeasureText(L"Allowed connections of applications", 400, 14);
    for (auto _ : state) benchmark::DoNotOptimize(MeasureText(L"Allowed connections of applications", 400, 14));
}
BENCHMARK(BM_MeasureTextCached);

void BM_MeasureTextUncached(benchmark::State& state) {
    Ensure();
    std::vector<std::wstring> texts;
    for (int i = 0; i < 4096; ++i) texts.push_back(L"C:\\Program Files\\App " + std::to_wstring(i) + L"\\app.exe");
    size_t i = 0;
    float size = 13;
    for (auto _ : state) {
        // A new size every round of texts keeps every call a miss.
        if (i == texts.size()) {
            i = 0;
            size += 0.1f;
        }
        benchmark::DoNotOptimize(MeasureText(texts[i++], 400, size));
    }
}
BENCHMARK(BM_MeasureTextUncached);

// One frame as a list page draws it: alternate row fills, a name and a
// detail label per row, inside a scroll area's clip.
void BM_FrameOf2000LabelRows(benchmark::State& state) {
    Ensure();
    std::vector<std::wstring> names, details;
    for (int i = 0; i < 2000; ++i) {
        names.push_back(L"Application " + std::to_wstring(i));
        details.push_back(L"C:\\Program Files\\Vendor " + std::to_wstring(i % 50) + L"\\app" + std::to_wstring(i) +
                          L".exe");
    }
    static int window = 0x6000;
    HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(window += 0x10));
    winsim::SetFallbackClientSize(hwnd, 1000, 720);
    Renderer r;
    r.hwnd = hwnd;
    const D2D1_COLOR_F background = ColorFromArgb(0xFF202020), row = ColorFromArgb(0xFF2B2B2B),
                       text = ColorFromArgb(0xFFFFFFFF), muted = ColorFromArgb(0xFFC5C5C5);
    TextStyle nameStyle, detailStyle;
    nameStyle.weight = 600;
    detailStyle.size = 12;
    float scroll = static_cast<float>(state.range(0));
    auto frame = [&] {
        r.BeginDraw();
        r.target->Clear(background);
        r.target->PushAxisAlignedClip(D2D1::RectF(0, 40, 1000, 720), D2D1_ANTIALIAS_MODE_ALIASED);
        for (int i = 0; i < 2000; ++i) {
            float y = 40 + i * 36.f - scroll;
            if (i % 2) r.FillRect({16, y, 968, 36}, row, 4);
            r.DrawLabel(names[i], {28, y, 400, 36}, text, nameStyle);
            r.DrawLabel(details[i], {440, y, 540, 36}, muted, detailStyle);
        }
        r.target->PopAxisAlignedClip();
        r.EndDraw();
    };
    frame();  // the first frame makes the target and fills the caches
    frame();
    uint64_t allocations = 0, frames = 0;
    for (auto _ : state) {
        uint64_t before = bench::HeapAllocations();
        frame();
        allocations += bench::HeapAllocations() - before;
        ++frames;
    }
    state.counters["allocs/frame"] = static_cast<double>(allocations) / static_cast<double>(frames);
}
// Scrolled to the top, and to the middle of the list.
BENCHMARK(BM_FrameOf2000LabelRows)->Arg(0)->Arg(36000)->Unit(benchmark::kMicrosecond);

// The same rows when only the visible ones are drawn, as a scroll area that
// skips rows outside its view does.
void BM_FrameOfVisibleLabelRows(benchmark::State& state) {
    Ensure();
    std::vector<std::wstring> names;
    for (int i = 0; i < 2000; ++i) names.push_back(L"Application " + std::to_wstring(i));
    HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x6F00));
    winsim::SetFallbackClientSize(hwnd, 1000, 720);
    Renderer r;
    r.hwnd = hwnd;
    TextStyle style;
    auto frame = [&] {
        r.BeginDraw();
        r.target->Clear(ColorFromArgb(0xFF202020));
        for (int i = 0; i < 2000; ++i) {
            float y = 40 + i * 36.f;
            if (y + 36 < 40 || y > 720) continue;
            r.DrawLabel(names[i], {28, y, 400, 36}, ColorFromArgb(0xFFFFFFFF), style);
        }
        r.EndDraw();
    };
    frame();
    for (auto _ : state) frame();
}
BENCHMARK(BM_FrameOfVisibleLabelRows)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
