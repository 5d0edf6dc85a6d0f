// A burst of 10,000 blocked events reaching the user interface at once, as a
// scan or a misbehaving program makes them: the intake (log merging, its
// 2,000-record limit, the pop-up's queue) per event; the log, queue and
// number of times the card appeared afterwards (bounded, no storm of
// pop-ups); and the pop-up's two-pass frame while the burst's programs wait,
// with and without the rasterizer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench/support/headless.h"
#include "platform/graphics/sim_graphics.h"
#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"
#include "platform/windows/sim_windows.h"
#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/app/popups.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

namespace {

constexpr int kBurst = 10000;
constexpr int kPrograms = 50;  // distinct programs in the burst

std::wstring Program(int i) { return L"C:\\Users\\Ann\\Downloads\\tool" + std::to_wstring(i % kPrograms) + L".exe"; }

// The App with its pop-up, without pipe clients: connected, its
// configuration known, every program's publisher answered.
struct Burst {
    std::unique_ptr<App> app = std::make_unique<App>();
    std::vector<BlockedEvent> events;

    Burst() {
        bench::HeadlessMachine();
        app->themePalette = BuildPalette(false);
        app->palette = &app->themePalette;
        ServiceView& v = app->view;
        v.connState = kConnConnected;
        v.haveConfig = true;
        for (int i = 0; i < kPrograms; ++i) {
            PubInfo info;
            info.done = info.ok = info.exists = true;
            app->publishers[ToLower(Program(i))] = info;
        }
        app->popup = std::make_unique<NotifyPopup>();
        app->popup->Create(*app, L"Bench.Popup");
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        const int64_t t = static_cast<int64_t>(winsim::FileTimeValue(now));
        for (int i = 0; i < kBurst; ++i) {
            BlockedEvent e;
            e.time = t + i * 1000;
            e.app = Program(i);
            e.protocol = 6;
            e.remote_addr = L"203.0.113." + std::to_wstring(i % 250);
            e.remote_port = 1024 + i % 4000;  // most are connections of their own
            e.local_port = 50000 + i % 10000;
            e.reason = L"default";
            events.push_back(std::move(e));
        }
    }
    void Reset() {
        app->view.log.clear();
        app->popup->queue.clear();
        ShowWindow(app->popup->hwnd, SW_HIDE);
    }
    void Run() {
        for (const BlockedEvent& e : events) app->OnBlocked(e);
    }
    void TwoPassFrame() {
        NotifyPopup& p = *app->popup;
        p.ui.mouseX = 10;
        p.ui.mouseY = 10;
        p.ui.pressed = true;
        p.Frame();
    }
};

void BM_BlockedBurstIntake(benchmark::State& state) {
    Burst b;
    int shows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        b.Reset();
        const int before = winsim::MessageBeeps(MB_ICONEXCLAMATION);
        b.app->notifySound = true;
        state.ResumeTiming();
        b.Run();
        state.PauseTiming();
        shows = winsim::MessageBeeps(MB_ICONEXCLAMATION) - before;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    state.counters["log_records"] = static_cast<double>(b.app->view.log.size());
    state.counters["queued"] = static_cast<double>(b.app->popup->queue.size());
    state.counters["cards_shown"] = shows;
}
BENCHMARK(BM_BlockedBurstIntake)->Unit(benchmark::kMillisecond);

void BM_PopupFrameAfterBurst(benchmark::State& state) {
    Burst b;
    b.Run();
    const bool pixels = state.range(0) != 0;
    winsim::SetPixelsDrawn(pixels);
    for (int i = 0; i < 3; ++i) b.TwoPassFrame();
    for (auto _ : state) b.TwoPassFrame();
    winsim::SetPixelsDrawn(true);
    state.counters["queued"] = static_cast<double>(b.app->popup->queue.size());
}
BENCHMARK(BM_PopupFrameAfterBurst)->Arg(1)->Arg(0)->ArgName("pixels")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
