// The per-window Renderer: its target's life (made on demand, device loss,
// generations, failure), the layout pass, and each primitive's geometry read
// back from the window's frame.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/graphics/sim_graphics.h"
#include "platform/machine/machine.h"
#include "support/graphics_fixture.h"

namespace {

using testing_support::At;
using testing_support::GraphicsTest;
using testing_support::Near;
using testing_support::Rgb;

// Each frame made through the helper below starts from this colour, and the ink search relies on
// it: a pixel counts as drawn only by being darker than white.
const D2D1_COLOR_F kWhite{1, 1, 1, 1};
const D2D1_COLOR_F kBlack{0, 0, 0, 1};

// Draws one frame at a time into a Renderer and reads it back from the window as an image. The
// tests then sample single pixels, or reduce the image to the bounds of its ink where exact pixels
// would depend on the shape of glyphs and curves.
class RendererTest : public GraphicsTest {
protected:
    // One frame: clear to white, draw, present; returns the frame.
    template <class Fn>
    winsim::Image Frame(Renderer& r, Fn fn) {
        // The ASSERT_ macros return without a value, so a helper that returns an image has to use
        // EXPECT_. The next line dereferences the target, which means a caller needs a Renderer
        // that can make one and whose skip flag is off.
        EXPECT_TRUE(r.BeginDraw());
        r.target->Clear(kWhite);
        fn(r);
        r.EndDraw();
        // The base class is named explicitly because the template above hides its Frame. The
        // picture is read after EndDraw, once the drawing has been presented.
        return GraphicsTest::Frame(r.hwnd);
    }

    // Bounds of the pixels darker than the white background.
    struct Ink {
        // The start values lie beyond the reach of an image, so the first dark pixel replaces all
        // four. Both ends are inclusive: a single pixel at x = 5 gives left = right = 5, and a
        // width is right - left + 1. With no ink, right stays at -1, which is what Any tests.
        int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
        bool Any() const { return right >= 0; }
    };
    // The darkest channel decides, so pure red counts as ink although its red is 255. For black on
    // white, a threshold of 200 takes in pixels covered by roughly a fifth or more, which includes
    // soft text edges; 128 keeps those covered by about half, which places the edge of a shape
    // more exactly.
    static Ink InkOf(const winsim::Image& img, int threshold = 200) {
        Ink ink;
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x) {
                Rgb p = At(img, x, y);
                if (std::min({p.r, p.g, p.b}) < threshold) {
                    ink.left = std::min(ink.left, x);
                    ink.top = std::min(ink.top, y);
                    ink.right = std::max(ink.right, x);
                    ink.bottom = std::max(ink.bottom, y);
                }
            }
        return ink;
    }
};

TEST_F(RendererTest, TheTargetIsMadeOnDemandAtTheClientSize) {
    Renderer r;
    r.hwnd = Window(123, 45);
    EXPECT_EQ(r.target, nullptr);
    EXPECT_EQ(r.generation, 1u);
    // The first BeginDraw makes target and brush and moves the generation from 1 to 2. The second
    // one below finds them and leaves it at 2, while Discard counts as a change too and gives 3.
    ASSERT_TRUE(r.BeginDraw());
    ASSERT_NE(r.target, nullptr);
    ASSERT_NE(r.brush, nullptr);
    EXPECT_EQ(r.generation, 2u);
    D2D1_SIZE_U size = r.target->GetPixelSize();
    EXPECT_EQ(size.width, 123u);
    EXPECT_EQ(size.height, 45u);
    // The two settings belong together: ClearType blends each colour channel separately and needs
    // an opaque background, which a target that ignores alpha provides.
    EXPECT_EQ(r.target->GetPixelFormat().alphaMode, D2D1_ALPHA_MODE_IGNORE);
    EXPECT_EQ(r.target->GetTextAntialiasMode(), D2D1_TEXT_ANTIALIAS_MODE_CLEARTYPE);
    r.EndDraw();
    ASSERT_TRUE(r.BeginDraw());  // kept across frames
    EXPECT_EQ(r.generation, 2u);
    r.EndDraw();
    r.Discard();
    EXPECT_EQ(r.target, nullptr);
    EXPECT_EQ(r.brush, nullptr);
    EXPECT_EQ(r.generation, 3u);
}

TEST_F(RendererTest, AWindowWithoutAreaGetsOnePixelAndTransparentOnesKeepAlpha) {
    Renderer r;
    // A Direct2D target cannot be made without area, so a client size of 0 x 0 has to be raised to
    // 1 x 1 for BeginDraw to succeed.
    r.hwnd = Window(0, 0);
    // Set before the first BeginDraw, because the alpha mode is fixed when the target is created.
    r.transparent = true;
    ASSERT_TRUE(r.BeginDraw());
    D2D1_SIZE_U size = r.target->GetPixelSize();
    EXPECT_EQ(size.width, 1u);
    EXPECT_EQ(size.height, 1u);
    EXPECT_EQ(r.target->GetPixelFormat().alphaMode, D2D1_ALPHA_MODE_PREMULTIPLIED);
    // ClearType has no single coverage value to store as alpha, so a target with premultiplied
    // alpha uses grayscale text instead.
    EXPECT_EQ(r.target->GetTextAntialiasMode(), D2D1_TEXT_ANTIALIAS_MODE_GRAYSCALE);
    // An alpha of 0 has to arrive in the window's frame; a target that ignored alpha could not
    // carry it there.
    r.target->Clear(D2D1::ColorF(0.f, 0.f, 0.f, 0.f));
    r.EndDraw();
    EXPECT_EQ(GraphicsTest::Frame(r.hwnd).Alpha(0, 0), 0);
}

TEST_F(RendererTest, TheScaleSetsTheDpi) {
    Renderer r;
    r.hwnd = Window(150, 150);
    r.scale = 1.5f;
    winsim::Image img = Frame(r, [](Renderer& r) { r.FillRect({10, 10, 20, 20}, kBlack); });
    float dx = 0, dy = 0;
    r.target->GetDpi(&dx, &dy);
    // 96 dpi is a scale of 1, so 1.5 gives 144. The rectangle runs from 10 to 30 units, which is
    // 15 to 45 pixels: 16 and 44 lie just inside it and 46 just outside.
    EXPECT_FLOAT_EQ(dx, 144);
    EXPECT_TRUE(Near(At(img, 16, 16), {0, 0, 0}));
    EXPECT_TRUE(Near(At(img, 44, 44), {0, 0, 0}));
    EXPECT_TRUE(Near(At(img, 46, 46), {255, 255, 255}));
}

TEST_F(RendererTest, DeviceLossRemakesTheTargetWithANewGeneration) {
    Renderer r;
    r.hwnd = Window(20, 20);
    ASSERT_TRUE(r.BeginDraw());
    r.EndDraw();
    // Stands at 2 after the first target. The loss below makes it 3 and the new target 4, so a
    // resource tied to one generation cannot be mistaken for one of the next.
    uint32_t made = r.generation;
    // Emptied here so that the list read further down holds only what the device loss caused.
    winsim::ClearFallbackInvalidations();
    winsim::GraphicsFaults faults;
    faults.deviceLosses = 1;
    winsim::SetGraphicsFaults(faults);
    // The loss does not show at this point, as BeginDraw still succeeds. It comes out in EndDraw,
    // which drops target and brush and raises the generation.
    ASSERT_TRUE(r.BeginDraw());
    r.EndDraw();
    EXPECT_EQ(r.target, nullptr);
    EXPECT_EQ(r.brush, nullptr);
    EXPECT_EQ(r.generation, made + 1);
    // The lost frame never reached the window, so EndDraw has to ask for another paint, and
    // exactly once.
    std::vector<HWND> invalidated = winsim::FallbackInvalidations();
    ASSERT_EQ(invalidated.size(), 1u);
    EXPECT_EQ(invalidated[0], r.hwnd);
    // The next paint draws on a new target.
    winsim::Image img = Frame(r, [](Renderer& r) { r.FillRect({0, 0, 20, 20}, kBlack); });
    EXPECT_EQ(r.generation, made + 2);
    EXPECT_TRUE(Near(At(img, 10, 10), {0, 0, 0}));
}

TEST_F(RendererTest, AFailedTargetSkipsThePaint) {
    Renderer r;
    r.hwnd = Window(20, 20);
    winsim::GraphicsFaults faults;
    // One creation fails and the next succeeds, which is why the second BeginDraw below works
    // without the faults being reset.
    faults.renderTargetCreations = 1;
    winsim::SetGraphicsFaults(faults);
    EXPECT_FALSE(r.BeginDraw());
    EXPECT_EQ(r.target, nullptr);
    // Nothing was made, so the generation stays where it began; it moves only with a real change
    // of target.
    EXPECT_EQ(r.generation, 1u);
    r.FillRect({0, 0, 10, 10}, kBlack);  // harmless without a target
    r.EndDraw();
    EXPECT_TRUE(r.BeginDraw());
    r.EndDraw();
}

TEST_F(RendererTest, TheLayoutPassReachesNothing) {
    Renderer r;
    r.hwnd = Window(50, 50);
    r.skip = true;
    // The counters add up across calls, so they are cleared before a stretch whose total is
    // checked.
    winsim::ResetGraphicsCounters();
    // True without a target: the caller is meant to run its whole drawing code for the layout, and
    // each primitive has to cope with the null target by itself.
    EXPECT_TRUE(r.BeginDraw());
    EXPECT_EQ(r.target, nullptr);
    r.FillRect({0, 0, 10, 10}, kBlack);
    r.FillRectGradient({0, 0, 10, 10}, kBlack, kWhite);
    r.StrokeRect({0, 0, 10, 10}, kBlack, 2, 1);
    r.DrawLine(kBlack, 0, 0, 5, 5, 1);
    r.FillCircle(kBlack, 5, 5, 3);
    r.StrokeCircle(kBlack, 5, 5, 3, 1);
    r.DrawLabel(L"text", {0, 0, 40, 20}, kBlack, TextStyle());
    r.DrawGlyph(0xE711, {0, 0, 20, 20}, kBlack, 10);
    r.DrawShadow({0, 0, 10, 10}, 4, 8, 0.3f);
    r.DrawLogoMark({0, 0, 20, 20}, kBlack);
    r.DrawLogoAlertMark({0, 0, 20, 20}, kBlack);
    r.DrawWordmark({0, 0, 60, 10}, kBlack);
    r.EndDraw();
    winsim::GraphicsCounters c = winsim::GetGraphicsCounters();
    EXPECT_EQ(c.drawCalls, 0u);
    EXPECT_EQ(c.renderTargetsCreated, 0u);
    EXPECT_EQ(winsim::PresentCount(r.hwnd), 0u);
    // With a target made, the layout pass still leaves it alone.
    r.skip = false;
    ASSERT_TRUE(r.BeginDraw());
    r.EndDraw();
    // The frame just drawn was presented, so the count is compared with this value and not with 0.
    uint64_t presented = winsim::PresentCount(r.hwnd);
    r.skip = true;
    EXPECT_TRUE(r.BeginDraw());
    r.FillRect({0, 0, 10, 10}, kBlack);
    r.EndDraw();
    EXPECT_EQ(winsim::PresentCount(r.hwnd), presented);
}

TEST_F(RendererTest, InvisibleFillsAndEmptyRectanglesCostNothing) {
    Renderer r;
    r.hwnd = Window(20, 20);
    ASSERT_TRUE(r.BeginDraw());
    // The cut-off for alpha lies between 0.001, which is skipped, and 0.002, which is drawn. A
    // width of 0 and a height of -1 both count as empty, however opaque the colour.
    struct Case {
        RectF rect;
        float alpha;
        bool draws;
    } cases[] = {{{0, 0, 10, 10}, 0.001f, false}, {{0, 0, 10, 10}, 0.002f, true}, {{0, 0, 0, 10}, 1, false},
                 {{0, 0, 10, -1}, 1, false},      {{0, 0, 10, 10}, 1, true}};
    for (const Case& c : cases) {
        // Cleared for each case, so the count read after the fill is that one call's: 0 or 1.
        winsim::ResetGraphicsCounters();
        r.FillRect(c.rect, {0, 0, 0, c.alpha}, 2);
        EXPECT_EQ(winsim::GetGraphicsCounters().drawCalls, c.draws ? 1u : 0u) << c.alpha << " " << c.rect.w;
    }
    // The same rule for the other primitives: too faint a stroke, a gradient or label without
    // width, an empty text, glyph code 0 and a null layout each end before a draw call. A label is
    // judged by its width alone, as the last call of this test shows.
    winsim::ResetGraphicsCounters();
    r.StrokeRect({0, 0, 10, 10}, {0, 0, 0, 0.001f}, 0, 1);
    r.FillRectGradient({0, 0, 0, 10}, kBlack, kWhite);
    r.DrawLabel(L"", {0, 0, 10, 10}, kBlack, TextStyle());
    r.DrawLabel(L"x", {0, 0, 0, 10}, kBlack, TextStyle());
    r.DrawGlyph(0, {0, 0, 10, 10}, kBlack, 8);
    r.DrawLayout(nullptr, kBlack, 0, 0);
    EXPECT_EQ(winsim::GetGraphicsCounters().drawCalls, 0u);
    r.DrawLabel(L"x", {0, 0, 10, -5}, kBlack, TextStyle());  // a negative height still draws
    EXPECT_EQ(winsim::GetGraphicsCounters().drawCalls, 1u);
    r.EndDraw();
}

TEST_F(RendererTest, StrokesLieInsideTheRectangle) {
    Renderer r;
    r.hwnd = Window(30, 30);
    // Width 2 on {0, 0, 10, 10}: the outline {1, 1, 9, 9} covers pixels 0..1 and 8..9.
    winsim::Image img = Frame(r, [](Renderer& r) { r.StrokeRect({0, 0, 10, 10}, kBlack, 0, 2); });
    EXPECT_TRUE(Near(At(img, 0, 5), {0, 0, 0}));
    EXPECT_TRUE(Near(At(img, 1, 5), {0, 0, 0}));
    EXPECT_TRUE(Near(At(img, 2, 5), {255, 255, 255}));
    EXPECT_TRUE(Near(At(img, 9, 5), {0, 0, 0}));
    EXPECT_TRUE(Near(At(img, 10, 5), {255, 255, 255}));
    // Radius 1 with width 4: the corner radius is 0, so the corner is full.
    img = Frame(r, [](Renderer& r) { r.StrokeRect({0, 0, 20, 20}, kBlack, 1, 4); });
    EXPECT_TRUE(Near(At(img, 0, 0), {0, 0, 0}));
    EXPECT_TRUE(Near(At(img, 19, 19), {0, 0, 0}));
    // A stroke of width 4 covers pixels 0 to 3 and 16 to 19, so (4, 4) is the first one inside the
    // outline and must still show the background.
    EXPECT_TRUE(Near(At(img, 4, 4), {255, 255, 255}));
    // A real radius rounds the corner away.
    img = Frame(r, [](Renderer& r) { r.StrokeRect({0, 0, 20, 20}, kBlack, 8, 2); });
    EXPECT_TRUE(Near(At(img, 0, 0), {255, 255, 255}));
}

TEST_F(RendererTest, GradientsRunLeftToRight) {
    Renderer r;
    r.hwnd = Window(100, 10);
    winsim::Image img =
        Frame(r, [](Renderer& r) { r.FillRectGradient({0, 0, 100, 10}, {1, 0, 0, 1}, {0, 0, 1, 1}); });
    // The centre of pixel 1 lies 1.5 % along the way, so red is still about 251; the centre of
    // pixel 98 lies at 98.5 %, which leaves red near 4. The limits of 240 and 20 leave room for
    // rounding.
    EXPECT_GT(At(img, 1, 5).r, 240);
    EXPECT_GT(At(img, 98, 5).b, 240);
    EXPECT_LT(At(img, 98, 5).r, 20);
}

// The brush of one gradient is kept for the next: another place or other
// colours still draw where and what they are asked, and a lost target
// takes the kept brush with it.
TEST_F(RendererTest, AKeptGradientFollowsPlaceAndColours) {
    Renderer r;
    r.hwnd = Window(200, 20);
    // Both fills use the same colours, so the brush can be kept, but its end points have to move.
    // If they stayed at 0 and 100, the second fill would lie past the end and be blue from its
    // left edge on.
    winsim::Image img = Frame(r, [](Renderer& r) {
        r.FillRectGradient({0, 0, 100, 10}, {1, 0, 0, 1}, {0, 0, 1, 1});
        r.FillRectGradient({100, 10, 100, 10}, {1, 0, 0, 1}, {0, 0, 1, 1});
    });
    EXPECT_GT(At(img, 101, 15).r, 240) << "the second fill starts red at its own left edge";
    EXPECT_GT(At(img, 198, 15).b, 240);
    // Other colours at another size. Both ends are the same green, so the pixel in the middle
    // proves the change wherever the end points lie.
    img = Frame(r, [](Renderer& r) { r.FillRectGradient({0, 0, 200, 20}, {0, 1, 0, 1}, {0, 1, 0, 1}); });
    EXPECT_TRUE(Near(At(img, 100, 10), {0, 255, 0}));
    // The gradient brush belongs to the target that made it and has to go with it; the fill after
    // this must build a new one.
    r.Discard();
    EXPECT_EQ(r.gradient, nullptr);
    img = Frame(r, [](Renderer& r) { r.FillRectGradient({0, 0, 200, 20}, {0, 1, 0, 1}, {0, 1, 0, 1}); });
    EXPECT_TRUE(Near(At(img, 100, 10), {0, 255, 0}));
}

TEST_F(RendererTest, LabelsAlignAndEndInAnEllipsisInsideTheirWidth) {
    Renderer r;
    r.hwnd = Window(300, 40);
    TextStyle style;
    winsim::Image img = Frame(r, [&](Renderer& r) {
        r.DrawLabel(L"A long label that does not fit into a hundred units", {10, 0, 100, 40}, kBlack, style);
    });
    auto ink = InkOf(img);
    ASSERT_TRUE(ink.Any());
    EXPECT_GE(ink.left, 10);
    EXPECT_LE(ink.right, 110);
    EXPECT_GT(ink.right, 90);  // the ellipsis fills the width
    // Centred both ways.
    style.halign = 1;
    img = Frame(r, [&](Renderer& r) { r.DrawLabel(L"Mid", {0, 0, 300, 40}, kBlack, style); });
    ink = InkOf(img);
    // The ink of "Mid" has no descender, so its middle is not quite that of the line box. The
    // tolerances of 3 and 4 pixels allow for that and for the space around the letters.
    EXPECT_NEAR((ink.left + ink.right) / 2.0, 150, 3);
    EXPECT_NEAR((ink.top + ink.bottom) / 2.0, 20, 4);
    // Alignment 2 is the far end on both axes: the right edge and the bottom.
    style.halign = 2;
    style.valign = 2;
    img = Frame(r, [&](Renderer& r) { r.DrawLabel(L"End", {0, 0, 300, 40}, kBlack, style); });
    ink = InkOf(img);
    EXPECT_GT(ink.right, 290);
    EXPECT_GT(ink.bottom, 30);
}

// A label is laid out once and kept: it draws exactly what DrawText with the
// label's format and box would (alignments, wrapping, the ellipsis, the
// icon font), and drawing it again in the next frame lays nothing out.
TEST_F(RendererTest, ALabelDrawsAsDrawTextWouldAndIsLaidOutOnce) {
    Renderer r;
    r.hwnd = Window(320, 60);
    auto style = [](uint32_t h, uint32_t v, bool wrap, bool icon, float size) {
        TextStyle s;
        s.halign = h;
        s.valign = v;
        s.wrap = wrap;
        s.icon = icon;
        s.size = size;
        return s;
    };
    const std::wstring longText = L"A label far too long for the width it was given, in two lines or cut short";
    struct Case {
        std::wstring text;
        TextStyle style;
        RectF box;
    } cases[] = {
        {L"Leading", style(0, 0, false, false, 14), {8, 4, 300, 50}},
        {L"Centred", style(1, 1, false, false, 14), {0, 0, 320, 60}},
        {L"Trailing", style(2, 2, false, false, 20), {0, 0, 320, 60}},
        {longText, style(0, 1, false, false, 14), {10, 0, 150, 60}},
        {longText, style(1, 0, true, false, 12), {10, 0, 200, 60}},
        {L"\xE713", style(1, 1, false, true, 16), {100, 10, 40, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(winsim::Narrow(c.text));
        const winsim::Image byText = Frame(r, [&](Renderer& r) {
            // The reference image. GetTextFormat takes no alignment, so both are set here on the
            // format it returns, with the same mapping of 0, 1 and 2 that the label has to follow.
            IDWriteTextFormat* format = GetTextFormat(c.style.weight, c.style.icon, c.style.wrap, c.style.size);
            // Leaves only the lambda, not the test: Frame still ends and presents its frame, and
            // the comparison below runs.
            ASSERT_NE(format, nullptr);
            format->SetTextAlignment(c.style.halign == 0   ? DWRITE_TEXT_ALIGNMENT_LEADING
                                     : c.style.halign == 1 ? DWRITE_TEXT_ALIGNMENT_CENTER
                                                           : DWRITE_TEXT_ALIGNMENT_TRAILING);
            format->SetParagraphAlignment(c.style.valign == 0   ? DWRITE_PARAGRAPH_ALIGNMENT_NEAR
                                          : c.style.valign == 1 ? DWRITE_PARAGRAPH_ALIGNMENT_CENTER
                                                                : DWRITE_PARAGRAPH_ALIGNMENT_FAR);
            r.brush->SetColor(&kBlack);
            // RectF holds a place and a size, Direct2D wants edges: {10, 0, 150, 60} becomes left
            // 10, top 0, right 160, bottom 60.
            D2D1_RECT_F box = D2D1::RectF(c.box.x, c.box.y, c.box.x + c.box.w, c.box.y + c.box.h);
            r.target->DrawText(c.text.data(), static_cast<UINT32>(c.text.size()), format, &box, r.brush,
                               D2D1_DRAW_TEXT_OPTIONS_NONE, DWRITE_MEASURING_MODE_NATURAL);
        });
        const winsim::Image byLabel = Frame(r, [&](Renderer& r) { r.DrawLabel(c.text, c.box, kBlack, c.style); });
        // Two blank images would be equal as well, so ink has to be there before the comparison
        // means anything.
        ASSERT_TRUE(InkOf(byLabel).Any());
        EXPECT_EQ(byLabel.pixels, byText.pixels);

        winsim::ResetGraphicsCounters();
        // Starts a new text frame. The layout was asked for in the one before, so it must still be
        // kept, and the same label has to draw from it with no new layout.
        BeginTextFrame();
        const winsim::Image again = Frame(r, [&](Renderer& r) { r.DrawLabel(c.text, c.box, kBlack, c.style); });
        EXPECT_EQ(winsim::GetGraphicsCounters().textLayoutsCreated, 0u);
        EXPECT_EQ(again.pixels, byLabel.pixels);
    }
}

// Kept layouts are bounded, but one asked for in this frame or the last is
// never taken away, however many others come: a widget may hold it while it
// draws.
TEST_F(RendererTest, KeptLayoutsGiveWayOnlyOnceNotAskedForSinceTheLastFrame) {
    TextStyle style;
    BeginTextFrame();
    // The cache keeps ownership: the test never releases this pointer, unlike one from
    // CreateTextLayout. It may be used as long as the text is asked for in each frame.
    IDWriteTextLayout* held = CachedTextLayout(L"Held through the frame", style, 200, 30);
    ASSERT_NE(held, nullptr);
    EXPECT_NE(CachedTextLayout(L"Held through the frame", style, 200, 30, 4), held);  // a bold title is another
    // All 600 are asked for in the same frame as the held one, so none may be dropped and the
    // cache has to grow past its usual bound. The same pointer coming back afterwards shows the
    // held layout was not laid out again.
    for (int i = 0; i < 600; ++i) CachedTextLayout(L"Row " + std::to_wstring(i), style, 200, 30);
    EXPECT_GE(TextLayoutCacheSize(), 600u);
    EXPECT_EQ(CachedTextLayout(L"Held through the frame", style, 200, 30), held);

    winsim::ResetGraphicsCounters();
    // Two steps are needed. After the first, the earlier layouts still count as asked for in the
    // last frame; after the second they do not and may go.
    BeginTextFrame();
    BeginTextFrame();
    CachedTextLayout(L"A newcomer", style, 200, 30);
    // At most the newcomer is left. The held layout is gone from the cache, so its old pointer
    // must not be used from here on.
    EXPECT_LE(TextLayoutCacheSize(), 1u);
    CachedTextLayout(L"Held through the frame", style, 200, 30);
    EXPECT_EQ(winsim::GetGraphicsCounters().textLayoutsCreated, 2u);  // the newcomer and the held one again
}

TEST_F(RendererTest, GlyphsAreCentredInASquareOfTwiceTheirSize) {
    Renderer r;
    r.hwnd = Window(40, 20);
    // Size 8 in a 40 x 20 rectangle: the 16 x 16 box centred at (20, 10).
    winsim::Image img = Frame(r, [](Renderer& r) { r.DrawGlyph(0xE73E, {0, 0, 40, 20}, kBlack, 8); });
    // The box runs from 12 to 28 across and from 2 to 18 down. Being as high as 16 of the 20
    // units, it would show a glyph placed at the top or left instead of the middle.
    auto ink = InkOf(img);
    ASSERT_TRUE(ink.Any());
    EXPECT_GE(ink.left, 12);
    EXPECT_LE(ink.right, 28);
    EXPECT_GE(ink.top, 2);
    EXPECT_LE(ink.bottom, 18);
    EXPECT_NEAR((ink.left + ink.right) / 2.0, 20, 2);
    EXPECT_NEAR((ink.top + ink.bottom) / 2.0, 10, 2);
}

TEST_F(RendererTest, LayoutsDrawAtTheirOrigin) {
    Renderer r;
    r.hwnd = Window(200, 60);
    TextStyle style;
    // Top alignment, so that the ink starts near the origin; centred in the 40 units of height it
    // would begin lower and hide a wrong offset.
    style.valign = 0;
    IDWriteTextLayout* layout = CreateTextLayout(L"Title and text", style, 150, 40);
    ASSERT_NE(layout, nullptr);
    // The range is a start and a length: five characters from 0, the word "Title".
    layout->SetFontWeight(DWRITE_FONT_WEIGHT_SEMI_BOLD, {0, 5});
    winsim::Image img = Frame(r, [&](Renderer& r) { r.DrawLayout(layout, kBlack, 30, 20); });
    // CreateTextLayout hands over a reference, which is given back only after the frame that draws
    // from it has ended.
    layout->Release();
    auto ink = InkOf(img);
    EXPECT_GE(ink.left, 30);
    // The first letter has a little space at its left, so the ink may begin up to 3 pixels after
    // the origin but never before it.
    EXPECT_LE(ink.left, 33);
    EXPECT_GE(ink.top, 20);
}

TEST_F(RendererTest, ShadowsFadeOutwardAndSitLower) {
    Renderer r;
    r.hwnd = Window(120, 120);
    winsim::Image img = Frame(r, [](Renderer& r) { r.DrawShadow({30, 30, 60, 60}, 8, 16, 1.0f); });
    // Both samples lie 10 units outside the rectangle, which spans 30 to 90, so only the downward
    // shift of 0.35 x 16 = 5.6 units can make them differ.
    int above = At(img, 60, 20).r, below = At(img, 60, 100).r;
    EXPECT_LT(below, above);               // shifted down by 0.35 x spread
    EXPECT_LT(At(img, 60, 60).r, above);   // darkest under the rectangle
    EXPECT_EQ(At(img, 60, 2).r, 255);      // nothing beyond the spread
    // The inner layers stack to the documented alpha: 1 - prod(1 - a_i).
    double clear = 1;
    // Layer 8 adds an alpha of 0.2 / 8 = 0.025 and layer 1 adds 1.075 / 8, about 0.134. The centre
    // lies under all eight, which lets about 0.51 of the white through: a value near 130.
    for (int i = 8; i >= 1; --i) clear *= 1 - (1.0 / 8) * (1.2 - i / 8.0);
    EXPECT_NEAR(At(img, 60, 60).r, 255 * clear, 3);
}

TEST_F(RendererTest, MarksFillTheirSquareCentredInTheRectangle) {
    Renderer r;
    r.hwnd = Window(140, 100);
    // 100 x 60: a 60 x 60 emblem at x offset 20.
    winsim::Image img = Frame(r, [](Renderer& r) { r.DrawLogoMark({0, 0, 100, 60}, kBlack); });
    auto ink = InkOf(img, 128);
    ASSERT_TRUE(ink.Any());
    // The path is stored for a square of side 1 and does not touch its sides: scaled by 60 and
    // moved by 20, its ink runs from about 21.7 to 78.3.
    EXPECT_NEAR(ink.left, 20 + 0.0288 * 60, 1.5);
    EXPECT_NEAR(ink.right, 20 + 0.9717 * 60, 1.5);
    EXPECT_NEAR(ink.top, 0, 1);
    EXPECT_NEAR(ink.bottom, 59, 1.5);
    // The keyhole is open.
    EXPECT_TRUE(Near(At(img, 50, 25), {255, 255, 255}, 40));
    // The alert variant reaches above the square.
    img = Frame(r, [](Renderer& r) { r.DrawLogoAlertMark({0, 30, 100, 60}, kBlack); });
    ink = InkOf(img, 128);
    // The part above the square is 0.20076 x 60, about 12 pixels, so the top is near 18. The
    // rectangle starts at y = 30 to leave room for it in the window.
    EXPECT_NEAR(ink.top, 30 - 0.20076 * 60, 1.5);
    EXPECT_NEAR(ink.bottom, 89, 1.5);
}

TEST_F(RendererTest, TheWordmarkIsAsHighAsItsRectangleAndAboutSixTimesAsWide) {
    Renderer r;
    r.hwnd = Window(200, 40);
    // Only the height of 20 sets the size: the ink comes out about 121 wide and runs far past the
    // rectangle's own width, which does not clip it.
    winsim::Image img = Frame(r, [](Renderer& r) { r.DrawWordmark({10, 10, 20, 20}, kBlack); });
    auto ink = InkOf(img, 128);
    ASSERT_TRUE(ink.Any());
    EXPECT_NEAR(ink.left, 10, 1.5);
    EXPECT_NEAR(ink.right - ink.left + 1, 121, 3);
    EXPECT_NEAR(ink.top, 10, 1.5);
    EXPECT_NEAR(ink.bottom, 29, 1.5);
}

TEST_F(RendererTest, MarkCommandsBuildClosedWindingFigures) {
    // Unknown ops are ignored; 'Z' without an open figure does nothing; an
    // open figure is closed at the end.
    const PathCommand commands[] = {{'M', 0, 0, 0, 0, 0, 0}, {'L', 1, 0, 0, 0, 0, 0}, {'L', 1, 1, 0, 0, 0, 0},
                                    {'Z', 0, 0, 0, 0, 0, 0}, {'Z', 0, 0, 0, 0, 0, 0}, {'Q', 5, 5, 0, 0, 0, 0},
                                    {'M', 2, 0, 0, 0, 0, 0}, {'C', 3, 0, 3, 1, 2, 1}};
    ID2D1PathGeometry* g = BuildPathGeometry(commands, 8, 0.5f);
    ASSERT_NE(g, nullptr);
    UINT32 figures = 0;
    // Direct2D answers this only for a geometry whose sink has been closed, so S_OK also shows
    // that the builder finished it. The second 'Z' must not add a figure to the count.
    ASSERT_EQ(g->GetFigureCount(&figures), S_OK);
    EXPECT_EQ(figures, 2u);
    D2D1_RECT_F bounds;
    g->GetBounds(nullptr, &bounds);
    // If the 'Q' were not ignored, its point (5, 5) would stretch the bounds to 5.5 on the right
    // and 5 at the bottom.
    EXPECT_FLOAT_EQ(bounds.left, 0.5f);  // x offset on x only
    EXPECT_FLOAT_EQ(bounds.right, 3.5f);
    EXPECT_FLOAT_EQ(bounds.bottom, 1);
    g->Release();
    // The tables share one unit square, which is what lets the drawing code scale them by a single
    // side. The lower limit for the top is the reach of the alert variant.
    for (auto table : {std::make_pair(LogoMarkCommands, LogoMarkCommandCount),
                       std::make_pair(LogoAlertMarkCommands, LogoAlertMarkCommandCount),
                       std::make_pair(WordmarkCommands, WordmarkCommandCount)}) {
        ID2D1PathGeometry* mark = BuildPathGeometry(table.first, table.second, 0);
        ASSERT_NE(mark, nullptr);
        mark->GetBounds(nullptr, &bounds);
        EXPECT_GE(bounds.left, -0.004f);
        EXPECT_LE(bounds.right, 1.0f);
        EXPECT_GE(bounds.top, -0.2008f);
        EXPECT_LE(bounds.bottom, 1.0f);
        mark->Release();
    }
}

TEST_F(RendererTest, ResizeFollowsTheClientArea) {
    Renderer r;
    r.hwnd = Window(30, 20);
    r.Resize();  // nothing without a target
    EXPECT_EQ(r.target, nullptr);
    ASSERT_TRUE(r.BeginDraw());
    r.EndDraw();
    // A height of 0, as a window without a visible client area can have, is raised to 1 just as
    // when the target is made; the width is taken as it is.
    winsim::SetFallbackClientSize(r.hwnd, 64, 0);
    r.Resize();
    D2D1_SIZE_U size = r.target->GetPixelSize();
    EXPECT_EQ(size.width, 64u);
    EXPECT_EQ(size.height, 1u);
}

}  // namespace

namespace {

// Where a wrapped sentence broke inside the path it holds: every line end
// that falls inside the path, as the text before it.
std::vector<std::wstring> BreaksInside(const std::vector<std::wstring>& lines, const std::wstring& text,
                                       const std::wstring& path) {
    std::vector<std::wstring> breaks;
    // The path has to occur in the text. For "at C:\a\b" the range is 3 to 9; a line ending at 8
    // gives the break "C:\a\", while one ending exactly at 3 or 9 lies outside the path and is
    // left out.
    const size_t from = text.find(path), to = from + path.size();
    size_t at = 0;
    // The last line is left out, since its end is the end of the text and no break.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        // Each search goes on from the end of the line before, so a repeated word is not found too
        // early and spaces dropped at a break are stepped over. The lines must be literal pieces
        // of the text.
        at = text.find(lines[i], at) + lines[i].size();
        if (at > from && at < to) breaks.push_back(text.substr(from, at - from));
    }
    return breaks;
}

}  // namespace

TEST_F(RendererTest, AWrappedPathBreaksOnlyAfterItsSeparatorsAndANameNever) {
    struct Case {
        std::wstring before, path, after;
    } cases[] = {
        {L"New version at ", L"C:\\Program Files\\Tool\\2.0\\Tool.exe", L""},
        {L"Wildcards * and ? are allowed in folder and file names, e.g. ",
         L"C:\\Users\\Administrator\\AppData\\Local\\Discord\\app-*\\Discord.exe", L""},
        {L"the service could not write ", L"C:\\ProgramData\\Brackmoor\\config.json.tmp", L"; the service stopped"},
        {L"Open ", L"\\\\server\\share\\Team Files\\report-2026.docx", L" from the share"},
        {L"Brackmoor downloads it, checks that ", KeepTogether(L"KORVELLAN s. r. o."), L" signed it, and installs it."},
    };
    Renderer r;
    r.hwnd = Window(600, 200);
    TextStyle style;
    style.size = 14;
    style.wrap = true;
    style.valign = 0;
    for (const Case& c : cases) {
        const std::wstring text = c.before + c.path + c.after;
        // A kept-together name holds no-break spaces, while the lines are compared with a text of
        // ordinary ones. Each is replaced one for one, so positions stay the same.
        std::wstring shown = c.path;
        for (wchar_t& ch : shown)
            if (ch == 0x00A0) ch = L' ';
        const std::wstring plain = c.before + shown + c.after;
        // The widest piece that may not break: below it a line must break
        // a piece, as any text too wide for its line does.
        float widest = 0;
        size_t start = 0, separators = 0;
        // The number of separators at the front that allow no break: one for "C:\", three for
        // "\\server\". The first piece is therefore "C:\Program Files\" or "\\server\share\".
        const size_t skip = c.path.rfind(L"\\\\", 0) == 0 ? 3 : 1;
        for (size_t i = 0; i <= shown.size(); ++i) {
            // The separator is counted inside the condition, so the order of the tests matters:
            // only a backslash raises the count, and the end of the text closes the last piece
            // without touching it.
            const bool end = i == shown.size() || (shown[i] == L'\\' && ++separators > skip);
            if (!end) continue;
            widest = std::max(widest, MeasureText(shown.substr(start, i + 1 - start), 400, 14));
            start = i + 1;
        }
        // A name has no separators and is a single piece. It is measured with its no-break spaces,
        // as it is drawn.
        if (c.path.find(L'\\') == std::wstring::npos) widest = MeasureText(c.path, 400, 14);
        // Starts just above the widest piece, where no break inside one can be excused, and goes
        // up in steps of 13 so that the line ends fall at many different places.
        for (float width = std::ceil(widest) + 2; width <= 560; width += 13) {
            RecordDrawnTexts(true);
            Frame(r, [&](Renderer& rr) { rr.DrawLabel(text, RectF{0, 0, width, 200}, kBlack, style); });
            // Taken while recording is still on, and once per width, so that each list holds the
            // one label just drawn.
            std::vector<DrawnText> drawn = TakeDrawnTexts();
            RecordDrawnTexts(false);
            ASSERT_EQ(drawn.size(), 1u);
            const bool name = c.path.find(L'\\') == std::wstring::npos;
            // Every line fits unless a piece that may not break is wider.
            for (const std::wstring& breakAt : BreaksInside(drawn[0].lines, plain, shown)) {
                if (name)
                    ADD_FAILURE() << "name broken after \"" << std::string(breakAt.begin(), breakAt.end()) << "\" at "
                                  << width;
                if (!name) {
                    EXPECT_EQ(breakAt.back(), L'\\') << std::string(breakAt.begin(), breakAt.end()) << " at " << width;
                    // "C:\" has 3 characters; a break there would leave the drive alone at the end
                    // of a line.
                    EXPECT_GT(breakAt.size(), 3u) << "broken inside the drive at " << width;
                }
            }
            EXPECT_EQ(MeasureTextHeight(text, 400, 14, width) > 0, true);
        }
    }
}

TEST_F(RendererTest, TheRecordOfDrawnTextsTellsACutLabel) {
    Renderer r;
    r.hwnd = Window(400, 100);
    TextStyle style;
    style.size = 14;
    const std::wstring text = L"Not on the allowed list";
    // The width of the uncut text is measured, not written down, so the two boxes stay one unit
    // too wide and 20 units too narrow whatever the font's metrics are.
    const float whole = MeasureText(text, 400, 14);
    RecordDrawnTexts(true);
    Frame(r, [&](Renderer& rr) {
        rr.DrawLabel(text, RectF{0, 0, whole + 1, 20}, kBlack, style);
        rr.DrawLabel(text, RectF{0, 30, whole - 20, 20}, kBlack, style);
    });
    std::vector<DrawnText> drawn = TakeDrawnTexts();
    RecordDrawnTexts(false);
    ASSERT_EQ(drawn.size(), 2u);
    // The records come in the order of drawing: the wide box first, then the narrow one.
    EXPECT_FALSE(drawn[0].cut);
    EXPECT_TRUE(drawn[1].cut);
}
