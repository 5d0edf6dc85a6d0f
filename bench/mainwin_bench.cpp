// The main window's frame and the lists behind the Overview and the
// Activity log, head-less, with the activity log holding 2,000 entries and
// 2,000 allowed connections: a two-pass frame (a press pending) with the
// sidebar, the status card, the Activity log's header and a banner, with
// and without the rasterizer; the heap allocations and text layouts of a
// steady frame; and the builders, when something changed and when nothing
// did.
#include <benchmark/benchmark.h>

#include <string>


#include "bench/support/alloc_count.h"
#include "bench/support/headless.h"
#include "platform/graphics/sim_graphics.h"
#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"
#include "platform/windows/sim_windows.h"
#include "ui/app/app.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"


namespace {

constexpr int kRows = 2000;

// The main window's App on a window of its own size, without its pipe
// clients: the service's state is set as its replies would set it.
struct MainWindow : bench::MainWindowBench {
    MainWindow() {
        ServiceView& v = app->view;
        v.connState = kConnConnected;
        v.haveConfig = true;
        v.config.enabled = true;
        v.config.log_allowed = true;
        v.statusKnown = true;
        v.status.filters = 148;
        static const wchar_t* apps[] = {L"C:\\Program Files\\Mozilla Firefox\\firefox.exe",
                                        L"C:\\Windows\\System32\\svchost.exe", L"System",
                                        L"C:\\Users\\Ann\\AppData\\Local\\Programs\\Fabrikam\\sync.exe"};
        static const wchar_t* reasons[] = {L"default", L"app", L"rule", L"default"};
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        const int64_t t = static_cast<int64_t>(winsim::FileTimeValue(now));
        for (int i = 0; i < kRows; ++i) {
            BlockedEvent e;
            e.time = t - static_cast<int64_t>(kRows - i) * 600000000LL;
            e.app = std::wstring(apps[i % 4]) + (i % 8 < 4 ? L"" : L"x");
            e.reason = reasons[i % 4];
            e.direction = i % 5 == 0;
            e.protocol = i % 3 == 0 ? 17 : 6;
            e.remote_addr = L"203.0.113." + std::to_wstring(i % 250);
            e.remote_port = 443 + i % 7;
            e.rule = i % 4 == 2 ? L"Block the printer" : L"";
            e.count = 1 + i % 9;
            v.log.push_back(e);
            AllowedConn c;
            c.app = e.app;
            c.protocol = e.protocol;
            c.remote_addr = e.remote_addr;
            c.remote_port = e.remote_port;
            c.first = e.time;
            c.last = e.time + (i % 13) * 10000000LL;
            c.count = 1 + i % 17;
            app->allowed.push_back(c);
        }
        ++v.blockedCounter;
        ++app->allowedRevision;
        app->page = kPageActivity;
        app->ShowBanner(kBannerSuccess, L"Fabrikam Sync can now connect.", L"", false);
        // Past the banner's slide and the sidebar's first frames.
        Settle();
    }
    // What a frame of the Activity log runs: its page asks for the lists it
    // shows (built already: only the keys are compared), then the frame.
    void Frame() override {
        app->BuildBlockedRows();
        app->BuildOverviewStats();
        app->Frame();
    }
    // A press on empty space of the page: the layout pass and the drawing pass.
    void TwoPassFrame() { PressFrame(700, 500); }
};

void BM_MainWindowTwoPassFrame(benchmark::State& state) {
    MainWindow w;
    for (auto _ : state) w.TwoPassFrame();
}
BENCHMARK(BM_MainWindowTwoPassFrame)->Unit(benchmark::kMicrosecond);

// Without the rasterizer, which stands in for the GPU: the cost of our
// drawing code, the widgets and the calls into the drawing interfaces.
void BM_MainWindowTwoPassFrameNoPixels(benchmark::State& state) {
    MainWindow w;
    winsim::SetPixelsDrawn(false);
    w.TwoPassFrame();
    for (auto _ : state) w.TwoPassFrame();
    winsim::SetPixelsDrawn(true);
}
BENCHMARK(BM_MainWindowTwoPassFrameNoPixels)->Unit(benchmark::kMicrosecond);

// A frame with no input once everything is warm: heap allocations and text
// layouts made, with the rasterizer off.
void BM_MainWindowSteadyFrameAllocations(benchmark::State& state) {
    MainWindow w;
    w.MeasureSteadyFrames(state);
}
BENCHMARK(BM_MainWindowSteadyFrameAllocations)->Unit(benchmark::kMicrosecond);

// The builders over 2,000 entries when their input changed: the blocked
// view with a search, the allowed view with a search and its sort, and the
// Overview's statistics.
void BM_BuildBlockedRowsSearch(benchmark::State& state) {
    MainWindow w;
    w.app->logView.blockedSearch = L"udp";
    for (auto _ : state) {
        ++w.app->view.configRevision;
        w.app->BuildBlockedRows();
    }
    state.counters["rows"] = static_cast<double>(w.app->logView.blockedRows.size());
}
BENCHMARK(BM_BuildBlockedRowsSearch)->Unit(benchmark::kMicrosecond);

void BM_BuildAllowedRowsSearchAndSort(benchmark::State& state) {
    MainWindow w;
    w.app->logView.allowedSearch = L"44";
    w.app->logView.allowedSort = 1;
    for (auto _ : state) {
        ++w.app->allowedRevision;
        w.app->BuildAllowedRows();
    }
    state.counters["rows"] = static_cast<double>(w.app->logView.allowedRows.size());
}
BENCHMARK(BM_BuildAllowedRowsSearchAndSort)->Unit(benchmark::kMicrosecond);

void BM_BuildAllowedRowsSort(benchmark::State& state) {
    MainWindow w;
    for (auto _ : state) {
        ++w.app->allowedRevision;
        w.app->BuildAllowedRows();
    }
}
BENCHMARK(BM_BuildAllowedRowsSort)->Unit(benchmark::kMicrosecond);

void BM_BuildOverviewStats(benchmark::State& state) {
    MainWindow w;
    for (auto _ : state) {
        ++w.app->view.blockedCounter;
        w.app->BuildOverviewStats();
    }
    state.counters["rows"] = static_cast<double>(w.app->overviewStats.rows.size());
}
BENCHMARK(BM_BuildOverviewStats)->Unit(benchmark::kMicrosecond);

// The call every frame makes while nothing changed.
void BM_BuildersUnchanged(benchmark::State& state) {
    MainWindow w;
    w.app->logView.blockedSearch = L"udp";
    w.app->logView.allowedSearch = L"44";
    for (auto _ : state) {
        w.app->BuildBlockedRows();
        w.app->BuildAllowedRows();
        w.app->BuildOverviewStats();
    }
}
BENCHMARK(BM_BuildersUnchanged)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
