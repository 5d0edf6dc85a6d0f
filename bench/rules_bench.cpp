// The Rules page with the predefined rules and 1,000 rules of the user's
// own, head-less: a two-pass frame (a press pending) with and without the
// rasterizer, the first frame after the configuration changed, and the heap
// allocations and text layouts of a steady frame.
#include <benchmark/benchmark.h>

#include <string>


#include "bench/support/alloc_count.h"
#include "bench/support/headless.h"
#include "platform/graphics/sim_graphics.h"
#include "platform/machine/machine.h"
#include "platform/windows/sim_windows.h"
#include "ui/app/app.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"


namespace {

constexpr int kCustomRules = 1000;

// The main window on the Rules page, without its pipe clients: the
// predefined rules and 1,000 of the user's own of every kind.
struct RulesWindow : bench::MainWindowBench {
    RulesWindow() {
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
        Settle();
    }
    // A press on the page: the layout pass and the drawing pass.
    void TwoPassFrame() { PressFrame(700, 500); }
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
    w.MeasureSteadyFrames(state);
}
BENCHMARK(BM_RulesPageSteadyFrameAllocations)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
