// The widget context alone: ids, hover, presses, focus, the input guard,
// animations and scroll areas, pass by pass without a window.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "ui/foundation/ui.h"

namespace {

// Runs passes the way a surface does, without drawing.
class Passes {
public:
    Ui ui;
    Passes() {
        ui.width = 400;
        ui.height = 300;
    }
    void Pass(const std::function<void(Ui&)>& body, bool layout = false) {
        ui.layoutPass = layout;
        ui.hotNow = 0;
        ui.focusOrder.clear();
        ui.wantAnimation = false;
        ui.blocked = false;
        ui.clipStack.clear();
        ui.scrollStack.clear();
        body(ui);
        if (!layout) {
            if (ui.pressed) {
                ui.focusId = 0;
                ui.pressed = false;
            }
            if (ui.released) {
                ui.activeId = 0;
                ui.released = false;
            }
        }
        ui.hotPrev = ui.hotNow;
        ui.keys.clear();
        ui.wheel = 0;
    }
    void Pointer(float x, float y) {
        ui.mouseX = x;
        ui.mouseY = y;
    }
};

TEST(UiIds, FnvHashesAndCombinations) {
    EXPECT_EQ(Ui::Id(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(Ui::Id("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(Ui::Id("foobar"), 0x85944171f73967e8ull);
    EXPECT_EQ(Ui::Id("a", 5), CombineId(Ui::Id("a"), 5));
    EXPECT_EQ(Ui::Id("a", 0), Ui::Id("a")) << "seed 0 combines nothing";
    uint64_t h = Ui::Id("a");
    EXPECT_EQ(CombineId(h, 5), (((h >> 2) + (h << 6) + 5 + 0x9e3779b97f4a7c15ull) ^ h) * 0x100000001b3ull);
    EXPECT_NE(CombineId(h, 1), CombineId(h, 2));
    // A text's id seed hashes its UTF-16 code units low byte first, so a row
    // keeps its id on a system whose wide characters are 32 bits.
    EXPECT_EQ(Fnv1aUtf16(L""), 0xcbf29ce484222325ull);
    EXPECT_EQ(Fnv1aUtf16(L"a"), 620337896427418084ull);
    EXPECT_EQ(Fnv1aUtf16(L"\u00e9\u20ac"), 12061563322490400096ull);
}

TEST(UiHover, NewWidgetsAreHotFromTheSecondPassAndTheLastDrawnWins) {
    Passes p;
    p.Pointer(50, 50);
    Interaction a, b;
    auto body = [&](Ui& ui) {
        a = ui.Interact(1, RectF{0, 0, 100, 100}, true, true);
        b = ui.Interact(2, RectF{40, 40, 100, 100}, true, true);
    };
    p.Pass(body);
    EXPECT_FALSE(a.hot);
    EXPECT_FALSE(b.hot) << "not hot in the pass that first sees it under the pointer";
    p.Pass(body);
    EXPECT_FALSE(a.hot);
    EXPECT_TRUE(b.hot) << "the widget drawn later is on top";
    p.Pointer(10, 10);
    p.Pass(body);
    EXPECT_FALSE(a.hot);
    p.Pass(body);
    EXPECT_TRUE(a.hot);
    EXPECT_FALSE(p.ui.Interact(3, RectF{0, 0, 100, 100}, false, true).hot) << "disabled widgets are never hot";
}

TEST(UiPress, ClickNeedsPressAndReleaseOverTheWidget) {
    Passes p;
    p.Pointer(10, 10);
    Interaction r;
    auto body = [&](Ui& ui) { r = ui.Interact(7, RectF{0, 0, 50, 50}, true, true); };
    p.Pass(body);
    p.Pass(body);
    p.ui.pressed = p.ui.mouseDown = true;
    p.Pass(body);
    EXPECT_EQ(p.ui.activeId, 7u);
    EXPECT_TRUE(r.held);
    EXPECT_EQ(p.ui.focusId, 7u) << "a press focuses without a ring";
    EXPECT_FALSE(p.ui.focusRing);
    p.Pointer(100, 100);
    p.Pass(body);
    EXPECT_FALSE(r.held) << "not held while the pointer is off it";
    EXPECT_EQ(p.ui.activeId, 7u) << "still active until the release";
    p.ui.mouseDown = false;
    p.ui.released = true;
    p.Pass(body);
    EXPECT_FALSE(r.clicked);
    EXPECT_EQ(p.ui.activeId, 0u);

    // Pressed and released on it: a click.
    p.Pointer(10, 10);
    p.Pass(body);
    p.Pass(body);
    p.ui.pressed = p.ui.mouseDown = true;
    p.Pass(body);
    p.ui.mouseDown = false;
    p.ui.released = true;
    p.Pass(body);
    EXPECT_TRUE(r.clicked);
}

TEST(UiPress, TheInputGuardStopsPressesButNotHover) {
    Passes p;
    p.Pointer(10, 10);
    p.ui.now = 1000;
    p.ui.inputGuardUntil = 1250;
    Interaction r;
    auto body = [&](Ui& ui) { r = ui.Interact(7, RectF{0, 0, 50, 50}, true, true); };
    p.Pass(body);
    p.Pass(body);
    EXPECT_TRUE(r.hot);
    p.ui.pressed = p.ui.mouseDown = true;
    p.Pass(body);
    EXPECT_EQ(p.ui.activeId, 0u);
    p.ui.now = 1250;
    p.ui.pressed = true;
    p.Pass(body);
    EXPECT_EQ(p.ui.activeId, 7u);
}

TEST(UiKeys, EnterAndSpaceClickTheFocusedWidgetCtrlEnterDoesNot) {
    struct Case {
        uint32_t vk;
        bool ctrl;
        bool clicks;
    } cases[] = {{VK_RETURN, false, true}, {VK_SPACE, false, true}, {VK_RETURN, true, false}, {'A', false, false}};
    for (const Case& c : cases) {
        Passes p;
        p.ui.SetFocus(9, true);
        p.ui.keys.push_back(KeyPress{c.vk, c.ctrl, false, false});
        Interaction r;
        p.Pass([&](Ui& ui) { r = ui.Interact(9, RectF{0, 0, 10, 10}, true, true); });
        EXPECT_EQ(r.clicked, c.clicks) << c.vk << (c.ctrl ? " with Ctrl" : "");
        EXPECT_TRUE(r.focused);
        EXPECT_TRUE(r.ring);
    }
    Passes p;
    p.ui.keys.push_back(KeyPress{VK_ESCAPE, false, true, false});
    EXPECT_TRUE(p.ui.TakeKey(VK_ESCAPE, false)) << "Shift is ignored";
    EXPECT_FALSE(p.ui.TakeKey(VK_ESCAPE, false)) << "taken once";
    p.ui.keys.push_back(KeyPress{VK_RETURN, false, false, false});
    EXPECT_FALSE(p.ui.TakeKey(VK_RETURN, true)) << "Ctrl must match";
}

TEST(UiFocus, ADisabledWidgetLosesTheFocusAndBlockingHidesEverything) {
    Passes p;
    p.ui.SetFocus(5, true);
    p.Pass([](Ui& ui) { ui.Interact(5, RectF{0, 0, 10, 10}, false, true); });
    EXPECT_EQ(p.ui.focusId, 0u);
    p.Pointer(5, 5);
    Interaction r;
    auto blocked = [&](Ui& ui) {
        ui.blocked = true;
        r = ui.Interact(6, RectF{0, 0, 10, 10}, true, true);
    };
    p.Pass(blocked);
    p.Pass(blocked);
    EXPECT_FALSE(r.hot);
    EXPECT_TRUE(p.ui.focusOrder.empty());
}

TEST(UiAnimate, StartsAtTargetEasesOutAndRetargetsFromTheCurrentValue) {
    Ui ui;
    ui.now = 1000;
    EXPECT_EQ(ui.Animate(1, 1.0f, 100), 1.0f) << "a new id starts at its target";
    EXPECT_FALSE(ui.wantAnimation);
    EXPECT_EQ(ui.Animate(1, 0.0f, 100), 1.0f);
    EXPECT_TRUE(ui.wantAnimation);
    ui.now = 1050;
    EXPECT_NEAR(ui.Animate(1, 0.0f, 100), 1 - 0.875f, 1e-5) << "cubic ease-out at half time";
    ui.now = 1075;
    float mid = ui.Animate(1, 1.0f, 100);  // retarget: continues from the last value
    EXPECT_NEAR(mid, 0.125f, 1e-5);
    ui.now = 1175;
    EXPECT_EQ(ui.Animate(1, 1.0f, 100), 1.0f);
    EXPECT_EQ(ui.Animate(2, 0.0f, 0), 0.0f);
    EXPECT_EQ(ui.Animate(2, 5.0f, 0), 5.0f) << "duration 0 jumps";
}

class UiScroll : public ::testing::Test {
protected:
    Passes p;
    float offset = 0;
    float content = 1000;
    RectF view{0, 0, 200, 200};
    void Frame() {
        p.Pass([&](Ui& ui) {
            offset = ui.BeginScroll(77, view);
            ui.EndScroll(77, content);
        });
    }
    ScrollState& State() { return p.ui.scrolls[77]; }
};

TEST_F(UiScroll, WheelScrollsByNotchAndClampsWithoutOvershoot) {
    Frame();
    p.Pointer(100, 100);
    p.ui.wheel = -2;
    Frame();
    EXPECT_EQ(State().target, 144);
    for (int i = 0; i < 40; ++i) Frame();
    EXPECT_EQ(offset, 144);
    p.ui.wheel = -100;
    Frame();
    EXPECT_EQ(State().target, 800) << "content - view height";
    for (int i = 0; i < 60; ++i) Frame();
    EXPECT_EQ(offset, 800);
}

TEST_F(UiScroll, ContentThatFitsHasNoScrollbarAndLeavesTheWheel) {
    content = 150;
    State().target = State().offset = 40;
    p.Pointer(100, 100);
    p.ui.wheel = 1;
    float wheelAfter = 0;
    p.Pass([&](Ui& ui) {
        offset = ui.BeginScroll(77, view);
        ui.EndScroll(77, content);
        wheelAfter = ui.wheel;
    });
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(State().offset, 0);
    EXPECT_EQ(wheelAfter, 1) << "an enclosing area may take it";
}

TEST_F(UiScroll, InnerAreaTakesTheWheelAndClipsAreNested) {
    Frame();
    p.Pointer(60, 60);
    p.ui.wheel = -1;
    RectF inner{50, 50, 100, 100}, innerClip;
    p.Pass([&](Ui& ui) {
        ui.BeginScroll(77, view);
        ui.BeginScroll(78, inner);
        innerClip = ui.clipStack.back();
        ui.EndScroll(78, 400);
        ui.EndScroll(77, content);
    });
    p.Pass([&](Ui& ui) {
        ui.BeginScroll(77, view);
        ui.BeginScroll(78, RectF{150, 150, 100, 100});
        innerClip = ui.clipStack.back();
        ui.EndScroll(78, 400);
        ui.EndScroll(77, content);
    });
    EXPECT_EQ(p.ui.scrolls[78].target, 72);
    EXPECT_EQ(State().target, 0);
    EXPECT_EQ(innerClip.x, 150);
    EXPECT_EQ(innerClip.w, 50) << "clipped by the outer area";
    EXPECT_EQ(innerClip.h, 50);
}

TEST_F(UiScroll, OffsetsRoundToPhysicalPixels) {
    Renderer renderer;
    renderer.scale = 1.5f;
    renderer.skip = true;  // nothing is drawn
    p.ui.renderer = &renderer;
    Frame();
    State().offset = State().target = 10.2f;
    p.Pass([&](Ui& ui) {
        offset = ui.BeginScroll(77, view);
        ui.EndScroll(77, content);
    }, true);
    EXPECT_FLOAT_EQ(offset, 15.0f / 1.5f) << "10.2 x 1.5 = 15.3 rounds to 15 pixels";
    p.ui.renderer = nullptr;
}

TEST_F(UiScroll, PressingTheTrackJumpsAndDragsAndTheThumbHasAMinimumLength) {
    content = 100000;  // thumb would be tiny: it stays 28 long
    Frame();
    p.Pointer(195, 150);  // on the track, below the thumb
    Frame();
    Frame();
    p.ui.pressed = p.ui.mouseDown = true;
    Frame();
    float travel = (200 - 4) - 28.0f;
    float maxScroll = content - 200;
    float expected = std::clamp((150 - 2 - 14) / travel, 0.0f, 1.0f) * maxScroll;
    EXPECT_NEAR(State().target, expected, 1);
    EXPECT_TRUE(State().dragging);
    p.Pointer(195, 160);
    Frame();
    EXPECT_NEAR(State().target, expected + 10 * maxScroll / travel, 1);
    EXPECT_EQ(State().offset, State().target) << "no smoothing while dragging";
    p.Pointer(300, 400);  // off the track: the drag goes on
    Frame();
    EXPECT_EQ(State().target, maxScroll);
    p.ui.mouseDown = false;
    p.ui.released = true;
    Frame();
    EXPECT_FALSE(State().dragging);
}

TEST_F(UiScroll, ScrollIntoViewKeepsAMarginOf12) {
    Frame();
    p.Pass([&](Ui& ui) {
        ui.BeginScroll(77, view);
        ui.ScrollIntoView(RectF{0, 250, 100, 30});
        ui.EndScroll(77, content);
    });
    EXPECT_EQ(State().target, 250 + 30 - (200 - 12));
    EXPECT_TRUE(p.ui.repaint);
}

}  // namespace
