// The stock widgets: sizes, colours by state, animations and what they report.
#include <gtest/gtest.h>

#include <cmath>

#include "support/harness.h"

namespace {

class WidgetTest : public SurfaceTest {
protected:
    void SetUp() override {
        SurfaceTest::SetUp();
        Open(500, 300);
    }
    uint32_t Rgb(float x, float y) { return Image().At(Px(x), Px(y)) & 0xFFFFFF; }
    // What a colour looks like drawn over the window background.
    uint32_t Over(const D2D1_COLOR_F& c) {
        const D2D1_COLOR_F& bg = palette_.windowBackground;
        auto ch = [&](float f, float b) { return static_cast<uint32_t>(std::lround((f * c.a + b * (1 - c.a)) * 255)); };
        return (ch(c.r, bg.r) << 16) | (ch(c.g, bg.g) << 8) | ch(c.b, bg.b);
    }
    static bool Near(uint32_t a, uint32_t b, int tolerance = 3) {
        for (int s = 0; s < 24; s += 8)
            if (std::abs(static_cast<int>((a >> s) & 0xFF) - static_cast<int>((b >> s) & 0xFF)) > tolerance) return false;
        return true;
    }
    void Redraw() {
        InvalidateRect(hwnd_, nullptr, FALSE);
        Pump();
    }
};

TEST_F(WidgetTest, ButtonWidths) {
    EXPECT_EQ(ButtonWidth(L"", 0xE74D, 14), 40);
    float w = MeasureText(L"Allow", 400, 14);
    EXPECT_EQ(ButtonWidth(L"Allow", 0, 14), std::ceil(w + 24));
    EXPECT_EQ(ButtonWidth(L"Allow", 0xE710, 14), std::ceil(w + 48));
}

TEST_F(WidgetTest, AButtonShowingProgressIsDisabledAndDrawsItsBar) {
    int clicks = 0;
    RectF r{20, 20, 208, 32};
    surface_->draw = [&](Ui& ui) {
        if (ui.Button(Ui::Id("p"), r, L"Working", 2, true, 0, 0.5f)) ++clicks;
        ui.Button(Ui::Id("q"), RectF{20, 80, 100, 32}, L"Next", 0);
    };
    Redraw();
    // The bar: {x + 4, y + h - 4, 0.5 x (w - 8), 2} in the danger colour.
    float barEnd = r.x + 4 + 0.5f * (r.w - 8);
    EXPECT_TRUE(Near(Rgb(barEnd - 3, r.y + r.h - 3), Over(palette_.danger)));
    EXPECT_FALSE(Near(Rgb(barEnd + 3, r.y + r.h - 3), Over(palette_.danger)));
    // The standard disabled fill, not the danger fill.
    EXPECT_TRUE(Near(Rgb(r.x + 10, r.y + 8), Over(palette_.controlFillDisabled), 4));
    Move(r.x + 10, r.y + 10);
    Advance(20);
    Click(r.x + 10, r.y + 10);
    EXPECT_EQ(clicks, 0);
    Key(VK_TAB);
    EXPECT_EQ(surface_->ui.focusId, Ui::Id("q")) << "cannot be focused";
}

TEST_F(WidgetTest, ASubtleButtonIsInvisibleAtRestAndKeepsItsTextWhileHeld) {
    RectF r{20, 20, 120, 32};
    surface_->draw = [&](Ui& ui) { ui.Button(Ui::Id("s"), r, L"", 3); };
    Redraw();
    EXPECT_EQ(Rgb(r.x + 10, r.y + 10), Over(palette_.windowBackground));
    Move(r.x + 10, r.y + 10);
    Advance(20);
    Press(r.x + 10, r.y + 10);
    EXPECT_TRUE(Near(Rgb(r.x + 10, r.y + 10), Over(palette_.subtleFillPressed)));
}

TEST_F(WidgetTest, AToggleAnimatesItsKnobAndStretchesItWhilePressed) {
    bool on = false;
    RectF r{20, 20, 40, 20};
    surface_->draw = [&](Ui& ui) {
        if (ui.Toggle(Ui::Id("t"), r, on)) on = !on;
    };
    Redraw();
    uint64_t pos = CombineId(Ui::Id("t"), 1);
    Move(30, 30);
    Advance(20);
    Press(30, 30);
    // Held: the knob is a 17 x 14 pill reaching towards the middle.
    float cx = r.x + 10;
    EXPECT_TRUE(Near(Rgb(cx + 8, r.y + 10), Over(palette_.toggleKnob), 6)) << "stretched right of the knob";
    Release(30, 30);
    ASSERT_TRUE(on);
    EXPECT_LT(surface_->ui.anims[pos].value, 1.0f);
    float t0 = static_cast<float>(GetTickCount64());
    float last = 0;
    while (surface_->ui.anims[pos].value < 1.0f && GetTickCount64() - t0 < 400) {
        Advance(15);
        EXPECT_GE(surface_->ui.anims[pos].value, last);
        last = surface_->ui.anims[pos].value;
    }
    EXPECT_EQ(surface_->ui.anims[pos].value, 1.0f);
    // The click is seen after the knob's animation was asked for in that
    // pass, so it starts one frame later and then takes 160 ms.
    EXPECT_LE(GetTickCount64() - t0, 15 + 160 + 15) << "the knob travels in 160 ms";
    // On: the track is the accent, and its border has faded out.
    Move(300, 200);
    Advance(200);
    EXPECT_TRUE(Near(Rgb(r.x + 2, r.y + 10), Over(palette_.accent), 12));
}

TEST_F(WidgetTest, SegmentedWithoutSelectionOrLabels) {
    int chosen = -2, chosenEmpty = -2;
    int selected = -1;
    RectF r{20, 20, 300, 32};
    surface_->draw = [&](Ui& ui) {
        int c = ui.Segmented(Ui::Id("s"), r, {L"One", L"Two", L"Three"}, selected);
        if (c >= 0) chosen = c;
        chosenEmpty = ui.Segmented(Ui::Id("e"), RectF{20, 80, 100, 32}, {}, -1);
    };
    Redraw();
    EXPECT_FALSE(Near(Rgb(r.x + 30, r.y + 4), Over(palette_.accent))) << "no indicator";
    EXPECT_EQ(chosenEmpty, -1);
    EXPECT_TRUE(Near(Rgb(40, 84), Over(palette_.controlFill), 4)) << "the background of an empty one";
    Move(r.x + 20, r.CenterY());
    Advance(20);
    Click(r.x + 20, r.CenterY());
    EXPECT_EQ(chosen, 0) << "any segment reports a click";
    selected = 0;
    chosen = -2;
    Advance(20);
    Click(r.x + 20, r.CenterY());
    EXPECT_EQ(chosen, -2) << "the selected one reports nothing";
    Move(r.x + 250, r.CenterY());
    Advance(20);
    Click(r.x + 250, r.CenterY());
    EXPECT_EQ(chosen, 2);
}

TEST_F(WidgetTest, AChipWithoutCountHasNoBadgeAndPillsMeasureAlike) {
    RectF r{20, 20, 120, 30};
    float layoutWidth = 0, drawWidth = 0;
    surface_->draw = [&](Ui& ui) {
        ui.Chip(Ui::Id("c"), r, L"All", L"", false);
        float w = ui.Pill(L"Allowed", palette_.success, palette_.successBackground, 0xE930, 20, 100);
        (ui.layoutPass ? layoutWidth : drawWidth) = w;
    };
    Redraw();
    float tw = MeasureText(L"All", 400, 14);
    EXPECT_TRUE(Near(Rgb(r.x + 14 + tw + 12, r.CenterY()), Over(palette_.controlFill), 4)) << "no badge after the label";
    Move(400, 250);
    Press(400, 250);  // a press brings a layout pass
    Release(400, 250);
    EXPECT_GT(layoutWidth, 0);
    EXPECT_EQ(layoutWidth, drawWidth);
    EXPECT_EQ(drawWidth, std::ceil(MeasureText(L"Allowed", 600, 12) + 36));
}

TEST_F(WidgetTest, InfoBarHeights) {
    EXPECT_EQ(InfoBarHeight(L"", L"", false, 400), 48);
    EXPECT_EQ(InfoBarHeight(L"Saved", L"", true, 400), 48);
    std::wstring longText(400, L'x');
    for (int i = 40; i < 400; i += 41) longText[i] = L' ';
    // The close button takes 32 more units of width from the message.
    float open = MeasureTextHeight(L"Title   " + longText, 400, 14, 500 - 48 - 16);
    float closable = MeasureTextHeight(L"Title   " + longText, 400, 14, 500 - 48 - 48);
    EXPECT_EQ(InfoBarHeight(L"Title", longText, false, 500), std::max(std::ceil(open) + 28, 48.0f));
    EXPECT_EQ(InfoBarHeight(L"Title", longText, true, 500), std::max(std::ceil(closable) + 28, 48.0f));
    EXPECT_EQ(InfoBarHeight(L"", longText, false, 500),
              std::max(std::ceil(MeasureTextHeight(longText, 400, 14, 436)) + 28, 48.0f)) << "no title, no spaces";
}

TEST_F(WidgetTest, InfoBarCloseButtonReportsItsClick) {
    bool closed = false;
    RectF r{20, 20, 400, 48};
    surface_->draw = [&](Ui& ui) { closed |= ui.InfoBar(Ui::Id("bar"), r, 3, L"Error", L"details", true); };
    Redraw();
    EXPECT_TRUE(Near(Rgb(r.x + 24, r.y + 24 - 6), Over(palette_.critical), 8)) << "the severity's circle";
    float bx = r.x + r.w - 40 + 16, by = r.y + 8 + 16;
    Move(bx, by);
    Advance(20);
    Click(bx, by);
    EXPECT_TRUE(closed);
}

TEST_F(WidgetTest, LinksAskForTheHandAndSpinnersForFrames) {
    bool spin = false;
    surface_->draw = [&](Ui& ui) {
        ui.Link(Ui::Id("l"), L"Details", true, 20, 30);
        if (spin) ui.Spinner(palette_.accent, 200, 100, 10);
    };
    Redraw();
    Move(25, 30);
    Advance(20);
    SendMessageW(hwnd_, WM_SETCURSOR, reinterpret_cast<WPARAM>(hwnd_), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    EXPECT_EQ(winsim::ShownCursorId(), 32649u);
    Move(300, 200);
    Advance(20);
    SendMessageW(hwnd_, WM_SETCURSOR, reinterpret_cast<WPARAM>(hwnd_), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    EXPECT_EQ(winsim::ShownCursorId(), 32512u);
    spin = true;
    Redraw();
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(surface_->animTimerOn) << "a spinner keeps frames coming";
        Advance(15);
    }
    Screenshot("widgets-spinner");
}

}  // namespace
