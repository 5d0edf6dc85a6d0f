// The Applications page with 500 and 2,000 entries of every kind, head-less:
// a two-pass frame (a press pending) without the rasterizer, the first frame
// after the configuration changed, and the heap allocations and text layouts
// of a steady frame.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/alloc_count.h"
#include "bench/support/headless.h"
#include "platform/graphics/sim_graphics.h"
#include "platform/windows/sim_windows.h"
#include "ui/app/app.h"

namespace {

// The main window on the Applications page, without its pipe clients.
struct AppsWindow : bench::MainWindowBench {
    explicit AppsWindow(int entries) {
        ServiceView& v = app->view;
        v.connState = kConnConnected;
        v.haveConfig = true;
        v.statusKnown = true;
        FILETIME ft;
        GetSystemTimeAsFileTime(&ft);
        const int64_t now = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
        for (int i = 0; i < entries; ++i) {
            AppEntry e;
            const std::wstring n = std::to_wstring(i);
            switch (i % 6) {
            case 0: e.path = L"C:\\Program Files\\Fabrikam\\App" + n + L"\\app" + n + L".exe"; break;
            case 1: e.path = L"service:Svc" + n; break;
            case 2: e.path = L"package:Contoso.App" + n + L"_8wekyb3d8bbwe"; break;
            case 3: e.path = L"%LOCALAPPDATA%\\Tools\\tool" + n + L".exe"; break;
            case 4: e.path = L"C:\\Games\\*\\game" + n + L".exe"; break;
            default: e.path = L"C:\\Windows\\System32\\prog" + n + L".exe"; break;
            }
            e.action = i % 5 != 0;
            e.inbound = i % 7 == 0;
            e.signer = i % 3 ? L"Fabrikam Software Ltd" : L"";
            if (i % 11 == 0) {
                e.added = now;
                e.expires = now + 3600LL * 10000000;
            }
            v.config.apps.push_back(e);
        }
        ++v.configRevision;
        app->page = kPageApplications;
        Settle();
    }
    void TwoPassFrame() { PressFrame(700, 500); }
};

void BM_AppsPageTwoPassFrameNoPixels(benchmark::State& state) {
    AppsWindow w(static_cast<int>(state.range(0)));
    winsim::SetPixelsDrawn(false);
    w.TwoPassFrame();
    for (auto _ : state) w.TwoPassFrame();
    winsim::SetPixelsDrawn(true);
}
BENCHMARK(BM_AppsPageTwoPassFrameNoPixels)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);

// The first frame after the configuration changed: every entry's name,
// description and search text made again, and the list sorted.
void BM_AppsPageFrameAfterAChange(benchmark::State& state) {
    AppsWindow w(static_cast<int>(state.range(0)));
    winsim::SetPixelsDrawn(false);
    for (auto _ : state) {
        ++w.app->view.configRevision;
        w.app->Frame();
    }
    winsim::SetPixelsDrawn(true);
}
BENCHMARK(BM_AppsPageFrameAfterAChange)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_AppsPageSteadyFrameAllocations(benchmark::State& state) {
    AppsWindow w(static_cast<int>(state.range(0)));
    w.MeasureSteadyFrames(state);
}
BENCHMARK(BM_AppsPageSteadyFrameAllocations)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
