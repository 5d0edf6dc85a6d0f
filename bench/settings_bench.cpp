// The Settings page, head-less, with downloaded lists, an update waiting,
// the record of allowed connections following four programs and an own
// list of 200 networks: a two-pass frame (a press pending) with and without
// the rasterizer, and the heap allocations and text layouts of a steady
// frame.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/alloc_count.h"
#include "bench/support/headless.h"
#include "platform/graphics/sim_graphics.h"
#include "platform/windows/sim_windows.h"
#include "ui/app/app.h"

namespace {

struct SettingsWindow : bench::MainWindowBench {
    SettingsWindow() {
        ServiceView& v = app->view;
        v.connState = kConnConnected;
        v.haveConfig = true;
        v.statusKnown = true;
        v.config.log_allowed = true;
        v.config.log_allowed_apps = {L"C:\\Apps\\browser.exe", L"C:\\Apps\\mail.exe", L"C:\\Apps\\chat.exe",
                                     L"C:\\Apps\\backup.exe"};
        std::wstring own;
        for (int i = 0; i < 200; ++i) own += (i ? L", " : L"") + std::wstring(L"198.51.100.") + std::to_wstring(i);
        v.config.custom_blocklist = own;
        BlocklistStatus drop;
        drop.id = L"drop";
        drop.source = L"download";
        drop.entries = 1400;
        drop.updated = 133800000000000000;
        v.status.blocklists = {drop};
        v.status.hasUpdate = true;
        v.status.update.state = L"available";
        v.status.update.hasLatest = true;
        v.status.update.latest.version = L"1.3.0";
        v.status.update.latest.date = L"2026-12-01";
        v.autostartState = 1;
        ++v.configRevision;
        app->page = kPageSettings;
        Settle();
    }
    void TwoPassFrame() { PressFrame(700, 500); }
};

void BM_SettingsPageTwoPassFrame(benchmark::State& state) {
    SettingsWindow w;
    for (auto _ : state) w.TwoPassFrame();
}
BENCHMARK(BM_SettingsPageTwoPassFrame)->Unit(benchmark::kMicrosecond);

// Without the rasterizer: our drawing code, the widgets and the calls into
// the drawing interfaces.
void BM_SettingsPageTwoPassFrameNoPixels(benchmark::State& state) {
    SettingsWindow w;
    winsim::SetPixelsDrawn(false);
    w.TwoPassFrame();
    for (auto _ : state) w.TwoPassFrame();
    winsim::SetPixelsDrawn(true);
}
BENCHMARK(BM_SettingsPageTwoPassFrameNoPixels)->Unit(benchmark::kMicrosecond);

void BM_SettingsPageSteadyFrameAllocations(benchmark::State& state) {
    SettingsWindow w;
    w.MeasureSteadyFrames(state);
}
BENCHMARK(BM_SettingsPageSteadyFrameAllocations)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
