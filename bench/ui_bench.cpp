// Frames of drawn windows, head-less: the widget gallery and a list of 2,000
// rows, each with a press pending (layout pass plus drawing pass), and the
// heap allocations and text layouts of a steady frame with no input.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

#include "bench/support/alloc_count.h"
#include "bench/support/headless.h"
#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"
#include "platform/graphics/sim_graphics.h"
#include "platform/windows/sim_windows.h"
#include "ui/foundation/render.h"
#include "ui/foundation/surface.h"
#include "ui/foundation/tests/support/gallery.h"

namespace {

class BenchSurface : public Surface {
public:
    std::function<void(Ui&)> draw;
    void Draw() override {
        if (!ui.layoutPass && renderer.target) renderer.target->Clear(palette->windowBackground);
        draw(ui);
    }
};

struct Window {
    Palette palette = BuildPalette(true);
    BenchSurface surface;
    HWND hwnd = nullptr;

    Window(int width, int height) {
        // Frames read the clock as a program that has run a while does.
        bench::HeadlessMachine(/*settleClock=*/true);
        hwnd = bench::HeadlessWindow(width, height);
        surface.hwnd = hwnd;
        surface.renderer.hwnd = hwnd;
        surface.palette = &palette;
    }
    ~Window() { DestroyWindow(hwnd); }
    // A press on empty space: the frame runs its layout pass and its drawing pass.
    void TwoPassFrame() {
        surface.ui.mouseX = 2;
        surface.ui.mouseY = 2;
        surface.ui.pressed = true;
        surface.Frame();
        surface.ui.mouseDown = false;
    }
};

void DrawList(Ui& ui) {
    RectF view{0, 0, ui.width, ui.height};
    uint64_t id = Ui::Id("bench.list");
    float offset = ui.BeginScroll(id, view);
    static const std::wstring names[4] = {L"C:\\Program Files\\Mozilla Firefox\\firefox.exe",
                                          L"C:\\Windows\\System32\\svchost.exe", L"service:Dnscache",
                                          L"C:\\Users\\Ann\\AppData\\Local\\Programs\\app.exe"};
    TextStyle style;
    // Every row hit-tests; only the rows in view are drawn, as pages do.
    for (int i = 0; i < 2000; ++i) {
        RectF row{8, i * 28.0f - offset, ui.width - 28, 28};
        Interaction in = ui.Interact(CombineId(id, static_cast<uint64_t>(i) + 1000), row, true, false);
        if (ui.layoutPass || row.y + row.h < view.y || row.y > view.y + view.h) continue;
        if (in.hot) ui.renderer->FillRect(row, ui.palette->subtleFillHover, 4);
        ui.renderer->DrawLabel(names[i % 4], RectF{row.x + 4, row.y, row.w - 8, row.h}, ui.palette->textPrimary, style);
    }
    ui.EndScroll(id, 2000 * 28.0f);
}

void BM_GalleryTwoPassFrame(benchmark::State& state) {
    Window w(kGalleryWidth, kGalleryHeight);
    GalleryModel model;
    w.surface.draw = [&](Ui& ui) { DrawGallery(ui, model); };
    w.TwoPassFrame();
    for (auto _ : state) w.TwoPassFrame();
}
BENCHMARK(BM_GalleryTwoPassFrame)->Unit(benchmark::kMicrosecond);

// The same frame with the rasterizer switched off: what the frame costs in the
// code that lays out and issues the drawing, which on Windows hands its pixels
// to the GPU.
void BM_GalleryTwoPassFrameNoPixels(benchmark::State& state) {
    Window w(kGalleryWidth, kGalleryHeight);
    GalleryModel model;
    w.surface.draw = [&](Ui& ui) { DrawGallery(ui, model); };
    w.TwoPassFrame();
    winsim::SetPixelsDrawn(false);
    for (auto _ : state) w.TwoPassFrame();
    winsim::SetPixelsDrawn(true);
}
BENCHMARK(BM_GalleryTwoPassFrameNoPixels)->Unit(benchmark::kMicrosecond);

void BM_List2000TwoPassFrame(benchmark::State& state) {
    Window w(800, 600);
    w.surface.draw = DrawList;
    w.TwoPassFrame();
    for (auto _ : state) w.TwoPassFrame();
}
BENCHMARK(BM_List2000TwoPassFrame)->Unit(benchmark::kMicrosecond);

// Frames with no input after the caches are warm: how often they reach the
// heap through operator new (our code and the stand-ins' C++ layer alike),
// how often through the C allocator (also cairo's and pango's rasterizing,
// which on Windows is the graphics driver's), and how many text layouts our
// code had made for it. Argument 1: with pixels; 0: the rasterizer off.
void CountSteadyFrames(benchmark::State& state, Window& w) {
    const bool pixels = state.range(0) != 0;
    winsim::SetPixelsDrawn(pixels);
    for (int i = 0; i < 3; ++i) w.surface.Frame();
    bench::SteadyFrames counts;
    for (auto _ : state) counts.Measure([&] { w.surface.Frame(); }, [] { return TextLayoutsMade(); });
    winsim::SetPixelsDrawn(true);
    counts.Report(state, "layouts_made_per_frame");
    state.SetLabel(pixels ? "pixels" : "no pixels");
}

void BM_GallerySteadyFrameAllocations(benchmark::State& state) {
    Window w(kGalleryWidth, kGalleryHeight);
    GalleryModel model;
    w.surface.draw = [&](Ui& ui) { DrawGallery(ui, model); };
    CountSteadyFrames(state, w);
}
BENCHMARK(BM_GallerySteadyFrameAllocations)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_ListSteadyFrameAllocations(benchmark::State& state) {
    Window w(800, 600);
    w.surface.draw = DrawList;
    CountSteadyFrames(state, w);
}
BENCHMARK(BM_ListSteadyFrameAllocations)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
