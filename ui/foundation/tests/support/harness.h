// A drawn window for tests: a Surface on a head-less window whose drawing is
// a function of the test, with the machine clock frozen.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/graphics/sim_graphics.h"
#include "platform/machine/sim_clock.h"
#include "platform/testing/machine_fixture.h"
#include "platform/windows/sim_windows.h"
#include "ui/foundation/surface.h"

class TestSurface : public Surface {
public:
    std::function<void(Ui&)> draw;
    int frames = 0;
    int layoutPasses = 0;
    int drawingPasses = 0;
    void Draw() override;
    void AfterFrame() override { ++frames; }
};

class SurfaceTest : public winsim::MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes the window (width x height physical pixels) and shows it.
    void Open(int width = 400, int height = 300, bool dark = true);
    void Pump() { winsim::PumpMessages(); }
    // Moves time and lets the timers that fell due run.
    void Advance(uint64_t ms);
    winsim::WindowImage Image();
    void Screenshot(const std::string& name);
    // Logical point to physical pixels of the window.
    int Px(float v) const { return static_cast<int>(v * surface_->scale); }

    void Move(float x, float y);
    void Press(float x, float y);
    void Release(float x, float y);
    void Click(float x, float y);
    void DoubleClick(float x, float y);
    void Key(UINT vk, bool ctrl = false, bool shift = false);
    void Type(const std::wstring& text);

    HWND hwnd_ = nullptr;
    Palette palette_;
    std::unique_ptr<TestSurface> surface_;
};

// Where screenshots go: the build folder.
std::string ScreenshotDir();
