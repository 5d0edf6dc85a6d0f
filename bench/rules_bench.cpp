// The Rules page with the predefined rules and 1,000 rules of the user's
// own, head-less: a two-pass frame (a press pending) with and without the
// rasterizer, the first frame after the configuration changed, and the heap
// allocations and text layouts of a steady frame.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "platform/graphics/sim_graphics.h"
#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"
#include "platform/windows/sim_windows.h"
#include "ui/app/app.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

namespace {

uint64_t g_allocations = 0;

}  // namespace

void* operator new(size_t n) {
    ++g_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

#if !defined(__SANITIZE_ADDRESS__)
// C allocations too (cairo, pango, fontconfig), counted where no sanitizer
// owns malloc.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
uint64_t g_cAllocations = 0;
extern "C" void* malloc(size_t n) {
    ++g_cAllocations;
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
    ++g_cAllocations;
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
    ++g_cAllocations;
    return __libc_realloc(p, n);
}
#define BM_COUNT_C 1
#endif

namespace {

constexpr int kCustomRules = 1000;

LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

void MachineOnce() {
    static bool once = [] {
        char tmpl[] = "/tmp/bm-rules-bench-XXXXXX";
        std::string root = mkdtemp(tmpl);
        winsim::CreateMachine(root, nullptr);
        winsim::SetMachineRoot(root);
        setenv("WINSIM_DISPLAY", "headless", 1);
        winsim::FreezeClock(true);
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        InitLanguage(L"en");
        InitGraphics();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = Proc;
        wc.lpszClassName = L"Bench.RulesPage";
        RegisterClassExW(&wc);
        return true;
    }();
    (void)once;
}

// The main window on the Rules page, without its pipe clients: the
// predefined rules and 1,000 of the user's own of every kind.
struct RulesWindow {
    std::unique_ptr<App> app = std::make_unique<App>();
    HWND hwnd = nullptr;

    RulesWindow() {
        MachineOnce();
        hwnd = CreateWindowExW(0, L"Bench.RulesPage", L"", WS_POPUP, 0, 0, 1180, 760, nullptr, nullptr, nullptr,
                               nullptr);
        app->hwnd = hwnd;
        app->renderer.hwnd = hwnd;
        app->themePalette = BuildPalette(false);
        app->palette = &app->themePalette;
        ShowWindow(hwnd, SW_SHOW);

        ServiceView& v = app->view;
        v.connState = kConnConnected;
        v.haveConfig = true;
        v.statusKnown = true;
        for (int i = 0; i < kCustomRules; ++i) {
            Rule r;
            r.name = L"Custom rule " + std::to_wstring(i);
            r.enabled = i % 7 != 0;
            r.action = i % 3 != 0;
            r.direction = i % 3;
            r.protocol = i % 4 == 0 ? 0 : (i % 4 == 1 ? 6 : (i % 4 == 2 ? 17 : 1));
            r.remote = i % 2 ? L"10.0.0.0/8, 192.168.1.10-192.168.1.20" : L"";
            r.remote_ports = i % 4 == 1 ? L"80, 443" : L"";
            r.local_ports = i % 4 == 3 ? L"8" : L"";
            r.app = i % 5 == 0 ? L"C:\\Program Files\\Fabrikam\\app" + std::to_wstring(i) + L".exe" : L"";
            v.config.rules.push_back(r);
        }
        ++v.configRevision;
        app->page = kPageRules;
        for (int i = 0; i < 3; ++i) app->Frame();
        winsim::AdvanceClock(400);
        for (int i = 0; i < 3; ++i) app->Frame();
    }
    ~RulesWindow() {
        app.reset();
        DestroyWindow(hwnd);
    }
    // A press on the page: the layout pass and the drawing pass.
    void TwoPassFrame() {
        app->ui.mouseX = 700;
        app->ui.mouseY = 500;
        app->ui.pressed = true;
        app->ui.mouseDown = true;
        app->Frame();
        app->ui.mouseDown = false;
    }
};

void BM_RulesPageTwoPassFrame(benchmark::State& state) {
    RulesWindow w;
    for (auto _ : state) w.TwoPassFrame();
}
BENCHMARK(BM_RulesPageTwoPassFrame)->Unit(benchmark::kMicrosecond);

// Without the rasterizer: our drawing code, the widgets and the calls into
// the drawing interfaces.
void BM_RulesPageTwoPassFrameNoPixels(benchmark::State& state) {
    RulesWindow w;
    winsim::SetPixelsDrawn(false);
    w.TwoPassFrame();
    for (auto _ : state) w.TwoPassFrame();
    winsim::SetPixelsDrawn(true);
}
BENCHMARK(BM_RulesPageTwoPassFrameNoPixels)->Unit(benchmark::kMicrosecond);

// The first frame after the configuration changed: every row's name,
// summary and description height made again.
void BM_RulesPageFrameAfterAChange(benchmark::State& state) {
    RulesWindow w;
    winsim::SetPixelsDrawn(false);
    for (auto _ : state) {
        ++w.app->view.configRevision;
        w.app->Frame();
    }
    winsim::SetPixelsDrawn(true);
}
BENCHMARK(BM_RulesPageFrameAfterAChange)->Unit(benchmark::kMicrosecond);

// A frame with no input once everything is warm: heap allocations and text
// layouts made, with the rasterizer off.
void BM_RulesPageSteadyFrameAllocations(benchmark::State& state) {
    RulesWindow w;
    winsim::SetPixelsDrawn(false);
    for (int i = 0; i < 3; ++i) w.app->Frame();
    uint64_t frames = 0, news = 0, cs = 0, layouts = 0;
    for (auto _ : state) {
        uint64_t before = g_allocations;
#ifdef BM_COUNT_C
        uint64_t cBefore = g_cAllocations;
#endif
        uint64_t layoutsBefore = winsim::GetGraphicsCounters().textLayoutsCreated;
        w.app->Frame();
        news += g_allocations - before;
#ifdef BM_COUNT_C
        cs += g_cAllocations - cBefore;
#endif
        layouts += winsim::GetGraphicsCounters().textLayoutsCreated - layoutsBefore;
        ++frames;
    }
    winsim::SetPixelsDrawn(true);
    state.counters["new_per_frame"] = static_cast<double>(news) / static_cast<double>(frames);
#ifdef BM_COUNT_C
    state.counters["malloc_per_frame"] = static_cast<double>(cs) / static_cast<double>(frames);
#endif
    state.counters["layouts_per_frame"] = static_cast<double>(layouts) / static_cast<double>(frames);
    (void)cs;
}
BENCHMARK(BM_RulesPageSteadyFrameAllocations)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
