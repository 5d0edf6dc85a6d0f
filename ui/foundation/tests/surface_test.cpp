// Frames of a drawn window: the two passes, hover, clicks, capture, focus,
// timers and tooltips, driven by the exact messages Windows sends.
#include <gtest/gtest.h>

#include "support/harness.h"

namespace {

class FrameTest : public SurfaceTest {};

TEST_F(FrameTest, ButtonDrawsAndClicks) {
    Open(300, 120);
    int clicks = 0;
    surface_->draw = [&](Ui& ui) {
        if (ui.Button(Ui::Id("ok"), RectF{20, 20, 120, 32}, L"Allow", 1)) ++clicks;
    };
    InvalidateRect(hwnd_, nullptr, FALSE);
    Pump();
    Screenshot("frame-button");
    Move(60, 36);
    Advance(20);
    Click(60, 36);
    EXPECT_EQ(clicks, 1);
}

}  // namespace
