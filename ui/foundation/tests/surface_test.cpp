// Frames of a drawn window: the two passes, hover, clicks, capture, focus,
// timers and tooltips, driven by the exact messages Windows sends.
#include <gtest/gtest.h>

#include <cmath>

#include "support/harness.h"

namespace {

class FrameTest : public SurfaceTest {
protected:
    // Counts of passes since the last call.
    std::pair<int, int> Passes() {
        std::pair<int, int> r{surface_->layoutPasses, surface_->drawingPasses};
        surface_->layoutPasses = surface_->drawingPasses = 0;
        return r;
    }
    uint32_t Rgb(int x, int y) { return Image().At(Px(static_cast<float>(x)), Px(static_cast<float>(y))) & 0xFFFFFF; }
    static uint32_t Rgb(const D2D1_COLOR_F& c) {
        auto b = [](float v) { return static_cast<uint32_t>(std::lround(v * 255)); };
        return (b(c.r) << 16) | (b(c.g) << 8) | b(c.b);
    }
};

TEST_F(FrameTest, ButtonDrawsAndClicks) {
    Open(300, 120);
    int clicks = 0;
    surface_->draw = [&](Ui& ui) {
        if (ui.Button(Ui::Id("ok"), RectF{20, 20, 120, 32}, L"Allow", 1)) ++clicks;
    };
    InvalidateRect(hwnd_, nullptr, FALSE);
    Pump();
    Screenshot("frame-button");
    EXPECT_EQ(Rgb(24, 24), Rgb(palette_.accent));
    Move(60, 36);
    Advance(20);
    Click(60, 36);
    EXPECT_EQ(clicks, 1);
}

TEST_F(FrameTest, TheLayoutPassRunsOnlyWithAPressReleaseOrWheel) {
    Open();
    surface_->draw = [](Ui& ui) { ui.Button(Ui::Id("b"), RectF{10, 10, 80, 30}, L"B", 0); };
    Pump();
    Passes();
    struct Case {
        const char* what;
        std::function<void()> send;
        int layout, drawing;
    } cases[] = {
        {"move", [&] { winsim::SendMouseMove(hwnd_, 200, 200); }, 0, 1},
        {"press", [&] { PostMessageW(hwnd_, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(200, 200)); }, 1, 1},
        {"release", [&] { PostMessageW(hwnd_, WM_LBUTTONUP, 0, MAKELPARAM(200, 200)); }, 1, 1},
        {"wheel", [&] { PostMessageW(hwnd_, WM_MOUSEWHEEL, MAKEWPARAM(0, 120), MAKELPARAM(200, 200)); }, 1, 1},
        {"key", [&] { PostMessageW(hwnd_, WM_KEYDOWN, 'A', 1); }, 0, 1},
        {"char", [&] { PostMessageW(hwnd_, WM_CHAR, 'a', 1); }, 0, 1},
        {"control char", [&] { PostMessageW(hwnd_, WM_CHAR, 0x08, 1); }, 0, 0},
        {"minimize", [&] { SendMessageW(hwnd_, WM_SIZE, SIZE_MINIMIZED, 0); }, 0, 0},
        {"restore", [&] { SendMessageW(hwnd_, WM_SIZE, SIZE_RESTORED, MAKELPARAM(400, 300)); }, 0, 1},
    };
    for (auto& c : cases) {
        c.send();
        // Only the messages themselves: the timers they set are not run.
        MSG msg;
        while (PeekMessageW(&msg, hwnd_, 0, WM_TIMER - 1, PM_REMOVE) ||
               PeekMessageW(&msg, hwnd_, WM_TIMER + 1, 0xFFFF, PM_REMOVE))
            DispatchMessageW(&msg);
        auto [layout, drawing] = Passes();
        EXPECT_EQ(layout, c.layout) << c.what;
        EXPECT_EQ(drawing, c.drawing) << c.what;
    }
}

TEST_F(FrameTest, APressReachesTheWidgetUnderThePointerAfterTheLayoutChanged) {
    Open();
    float shift = 0;
    int clickedA = 0, clickedB = 0;
    surface_->draw = [&](Ui& ui) {
        if (ui.Button(Ui::Id("a"), RectF{10, 10 - shift, 100, 30}, L"A", 0)) ++clickedA;
        if (ui.Button(Ui::Id("b"), RectF{10, 50 - shift, 100, 30}, L"B", 0)) ++clickedB;
    };
    Move(50, 25);
    Advance(20);
    ASSERT_EQ(surface_->ui.hotPrev, Ui::Id("a"));
    shift = 40;  // the list scrolled under a still pointer: B is there now
    Click(50, 25);
    EXPECT_EQ(clickedA, 0);
    EXPECT_EQ(clickedB, 1);
}

TEST_F(FrameTest, HoverShowsOneAnimationFrameAfterTheMove) {
    Open();
    Interaction seen;
    surface_->draw = [&](Ui& ui) {
        seen = ui.Interact(Ui::Id("w"), RectF{10, 10, 100, 30}, true, true);
    };
    Pump();
    Move(50, 20);
    EXPECT_FALSE(seen.hot) << "the move's own pass only finds it";
    EXPECT_EQ(winsim::TimerPeriod(hwnd_, 0xA101), 15u) << "the hot change asks for another frame";
    Advance(14);
    EXPECT_FALSE(seen.hot);
    Advance(1);
    EXPECT_TRUE(seen.hot);
    // Nothing changes any more: the animation timer stops by itself.
    Advance(15);
    Advance(15);
    EXPECT_EQ(winsim::TimerPeriod(hwnd_, 0xA101), 0u);
    EXPECT_FALSE(surface_->animTimerOn);
}

TEST_F(FrameTest, CaptureFollowsTheButtonAndALeaveDuringCaptureKeepsThePointer) {
    Open();
    surface_->draw = [](Ui& ui) { ui.Button(Ui::Id("b"), RectF{10, 10, 80, 30}, L"B", 0); };
    Move(20, 20);
    Press(20, 20);
    EXPECT_EQ(GetCapture(), hwnd_);
    SendMessageW(hwnd_, WM_MOUSELEAVE, 0, 0);
    EXPECT_EQ(surface_->ui.mouseX, 20) << "a drag outside the window goes on";
    EXPECT_FALSE(surface_->trackingLeave);
    Release(20, 20);
    EXPECT_EQ(GetCapture(), nullptr);
    Move(30, 30);
    EXPECT_TRUE(surface_->trackingLeave);
    winsim::SendMouseAway();
    Pump();
    EXPECT_EQ(surface_->ui.mouseX, -10000) << "left the window: nothing is hovered";

    // The capture taken away while the button is held ends the press.
    Move(20, 20);
    Advance(20);
    Press(20, 20);
    ASSERT_NE(surface_->ui.activeId, 0u);
    ReleaseCapture();
    Pump();
    EXPECT_EQ(surface_->ui.activeId, 0u);
    EXPECT_FALSE(surface_->ui.mouseDown);
}

TEST_F(FrameTest, FocusMovesByTabAndIsClearedByAPressOnNothing) {
    Open();
    bool withWidgets = true;
    surface_->draw = [&](Ui& ui) {
        if (!withWidgets) return;
        for (int i = 0; i < 3; ++i) ui.Button(Ui::Id("f", i + 1), RectF{10, 10 + i * 40.0f, 80, 30}, L"F", 0);
    };
    Pump();
    Key(VK_TAB, false, true);
    EXPECT_EQ(surface_->ui.focusId, Ui::Id("f", 3)) << "Shift+Tab from no focus goes to the last";
    EXPECT_TRUE(surface_->ui.focusRing);
    Key(VK_TAB);
    EXPECT_EQ(surface_->ui.focusId, Ui::Id("f", 1)) << "wraps around";
    winsim::SendKeyPress(hwnd_, VK_TAB);
    winsim::SendKeyPress(hwnd_, VK_TAB);
    Pump();
    EXPECT_EQ(surface_->ui.focusId, Ui::Id("f", 3)) << "several presses, several steps";
    Key(VK_TAB, true);
    EXPECT_EQ(surface_->ui.focusId, Ui::Id("f", 3)) << "Ctrl+Tab is not for focus";
    Move(300, 250);
    Advance(20);
    Click(300, 250);
    EXPECT_EQ(surface_->ui.focusId, 0u) << "a press on empty space";
    withWidgets = false;
    Key(VK_TAB);
    EXPECT_EQ(surface_->ui.focusId, 0u) << "nothing to reach";
}

TEST_F(FrameTest, TabScrollsTheNewlyFocusedWidgetIntoView) {
    Open();
    uint64_t list = Ui::Id("list");
    surface_->draw = [&](Ui& ui) {
        RectF view{0, 0, 200, 200};
        float off = ui.BeginScroll(list, view);
        for (int i = 0; i < 20; ++i) ui.Button(Ui::Id("row", i + 1), RectF{10, 10 + i * 40.0f - off, 100, 30}, L"Row", 0);
        ui.EndScroll(list, 20 * 40.0f + 30);
    };
    Pump();
    Key(VK_TAB, false, true);  // to the last row, far below the view
    ASSERT_EQ(surface_->ui.focusId, Ui::Id("row", 20));
    for (int i = 0; i < 40; ++i) Advance(15);
    ScrollState& s = surface_->ui.scrolls[list];
    // The row's bottom ends 12 units above the view's bottom edge.
    EXPECT_EQ(s.target, 10 + 19 * 40.0f + 30 - (200 - 12));
    EXPECT_EQ(s.offset, s.target);
    EXPECT_FALSE(surface_->ui.tabMoved) << "only the pass after the Tab";
}

TEST_F(FrameTest, TooltipAfter600MsPlacedInsideTheWindow) {
    Open(300, 200);
    RectF anchor{250, 150, 32, 32};  // near the right and bottom edges
    bool second = false;
    surface_->draw = [&](Ui& ui) {
        ui.IconButton(Ui::Id("tip"), anchor, 0xE713, second ? L"Other" : L"Settings and more");
        if (second) ui.Tooltip(Ui::Id("tip2"), anchor, L"Other");
    };
    Move(260, 160);
    Advance(15);
    ASSERT_EQ(surface_->ui.tooltipId, Ui::Id("tip"));
    uint64_t start = surface_->ui.tooltipStart;
    float w = MeasureText(L"Settings and more", 400, 12) + 16;
    float x = 300 - w - 4, y = 150 - 28 - 6;  // shifted left, above the anchor
    auto shown = [&] { return Rgb(static_cast<int>(x) + 3, static_cast<int>(y) + 14) == Rgb(palette_.tooltipFill); };
    Advance(500);
    EXPECT_FALSE(shown());
    EXPECT_TRUE(surface_->animTimerOn) << "waiting for the delay keeps frames coming";
    while (GetTickCount64() - start < 600) Advance(15);
    EXPECT_TRUE(shown());
    Screenshot("tooltip");
    EXPECT_EQ(Rgb(static_cast<int>(x) - 2, static_cast<int>(y) + 14), Rgb(palette_.windowBackground));

    // No tooltip while the button is held.
    Press(260, 160);
    Advance(15);
    EXPECT_FALSE(shown());
    Release(260, 160);
    Advance(15);

    // Another id restarts the delay.
    second = true;
    Move(261, 160);
    EXPECT_EQ(surface_->ui.tooltipId, Ui::Id("tip2"));
    EXPECT_EQ(surface_->ui.tooltipStart, GetTickCount64());
}

TEST_F(FrameTest, ACaretTimerRunsWhileATextBoxHasTheFocus) {
    Open();
    std::wstring text;
    bool show = true;
    surface_->draw = [&](Ui& ui) {
        if (show) ui.TextBox(Ui::Id("t"), RectF{10, 10, 200, 32}, text, L"Hint");
    };
    Pump();
    EXPECT_EQ(winsim::TimerPeriod(hwnd_, 0xA102), 0u);
    Move(50, 20);
    Advance(20);
    Click(50, 20);
    EXPECT_EQ(winsim::TimerPeriod(hwnd_, 0xA102), 265u);
    EXPECT_TRUE(surface_->caretTimerOn);
    show = false;
    Advance(265);
    EXPECT_EQ(winsim::TimerPeriod(hwnd_, 0xA102), 0u);
    EXPECT_FALSE(surface_->caretTimerOn);
}

TEST_F(FrameTest, DeviceLossMakesANewTargetWithANewGeneration) {
    Open();
    surface_->draw = [](Ui& ui) { ui.Card(RectF{10, 10, 100, 100}, 8); };
    Pump();
    uint32_t generation = surface_->renderer.generation;
    ASSERT_NE(surface_->renderer.target, nullptr);
    winsim::GraphicsFaults faults;
    faults.deviceLosses = 1;
    winsim::SetGraphicsFaults(faults);
    InvalidateRect(hwnd_, nullptr, FALSE);
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, hwnd_, WM_PAINT, WM_PAINT, PM_REMOVE));
    DispatchMessageW(&msg);
    EXPECT_EQ(surface_->renderer.target, nullptr) << "the lost target is released";
    EXPECT_EQ(surface_->renderer.generation, generation + 1);
    Pump();  // the invalidation brings a paint that makes a new target
    EXPECT_NE(surface_->renderer.target, nullptr);
    EXPECT_EQ(surface_->renderer.generation, generation + 2);
    EXPECT_EQ(Rgb(5, 5), Rgb(palette_.windowBackground));
    winsim::ClearGraphicsFaults();
}

TEST_F(FrameTest, ScaledWindowsWorkInLogicalUnits) {
    Open(600, 450);
    surface_->SetScale(1.5f);
    int clicks = 0;
    float width = 0;
    surface_->draw = [&](Ui& ui) {
        width = ui.width;
        if (ui.Button(Ui::Id("s"), RectF{100, 100, 100, 40}, L"Scaled", 0)) ++clicks;
    };
    Move(150, 120);
    Advance(20);
    Click(150, 120);
    EXPECT_EQ(width, 400);
    EXPECT_EQ(clicks, 1);
    winsim::SendWheel(hwnd_, Px(150), Px(120), -120);
    Pump();
    EXPECT_FLOAT_EQ(surface_->ui.mouseX, 150) << "wheel points come in screen coordinates";
}

}  // namespace
