// The simulated machine and windows that the user interface's benchmarks
// draw on, head-less.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>

#include "bench/support/alloc_count.h"
#include "platform/graphics/sim_graphics.h"
#include "platform/win.h"

class App;

namespace bench {

// Once per program: a fresh machine in a temporary folder, a head-less
// display, the clock frozen, COM, English and the graphics stand-in.
// `settleClock` first lets the machine's clock file age past the two
// seconds in which a just-made machine reads it afresh on every call, as a
// program that has run a while sees it.
void HeadlessMachine(bool settleClock = false);

// A shown pop-up window of that size on the head-less display, whose
// procedure does nothing of its own.
HWND HeadlessWindow(int width, int height);

// The main window's App drawing into `hwnd` with the light palette,
// without its pipe clients.
void AttachApp(App& app, HWND hwnd);

// The main window's App on a head-less window of its size (1180 x 760),
// drawing with the light palette, without its pipe clients: a benchmark of a
// page sets the service's state as its replies would, calls Settle() and
// measures.
class MainWindowBench {
public:
    // `settleClock` as for HeadlessMachine, which this makes first.
    explicit MainWindowBench(bool settleClock = false);
    virtual ~MainWindowBench();
    MainWindowBench(const MainWindowBench&) = delete;
    MainWindowBench& operator=(const MainWindowBench&) = delete;

    // What one frame of the page runs: by default the App's frame.
    virtual void Frame();
    // Past the first frames and the animations they start: three frames,
    // 400 ms, three frames.
    void Settle();
    // A press at (x, y) pending: the frame runs its layout pass and its
    // drawing pass.
    void PressFrame(float x, float y);
    // Frames with no input once everything is warm, with the rasterizer off:
    // the heap allocations and text layouts of each, reported on `state`.
    // Defined here, as only a benchmark built with the allocation counter
    // (one that includes alloc_count.h itself) can call it.
    void MeasureSteadyFrames(benchmark::State& state) {
        winsim::SetPixelsDrawn(false);
        for (int i = 0; i < 3; ++i) Frame();
        SteadyFrames counts;
        for (auto _ : state)
            counts.Measure([&] { Frame(); }, [] { return winsim::GetGraphicsCounters().textLayoutsCreated; });
        winsim::SetPixelsDrawn(true);
        counts.Report(state);
    }

    std::unique_ptr<App> app;
    HWND hwnd = nullptr;
};

}  // namespace bench
