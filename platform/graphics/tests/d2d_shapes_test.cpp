// Direct2D shapes read back from the presented frame: fills, strokes, clips,
// transforms, DPI, fill modes, arcs, gradients, bitmaps and alpha.
#include <cmath>

#include "support/gfx_support.h"

namespace {

using gfxtest::DrawingTest;
using gfxtest::IsColour;
using gfxtest::PixelAt;

// Adds nothing to DrawingTest but a suite name. Tests release the geometries, sinks, styles,
// gradients and bitmaps they create themselves, but not what MakeTarget and Brush return.
class Shapes : public DrawingTest {};

const D2D1_COLOR_F kRed{1, 0, 0, 1};
const D2D1_COLOR_F kBlue{0, 0, 1, 1};

// The target is 60 pixels wide at each DPI while the rectangle is given in DIPs, so its pixel span
// grows: 10..20 at 96, 15..30 at 144 and 20..40 at 192. GetSize shrinks the other way: 60 pixels
// at 144 DPI are 40 DIPs.
TEST_F(Shapes, FillsRectanglesInDipsScaledByTheDpi) {
    struct Case {
        float dpi;
        // insideX also serves as the row in both probes, which works because the rectangle is
        // square and lies on the diagonal.
        int insideX, outsideX;  // pixels of a rectangle 10..20 DIPs wide
    } cases[] = {{96, 15, 21}, {144, 22, 31}, {192, 30, 41}};
    for (const Case& c : cases) {
        auto* t = MakeTarget(60, 60, c.dpi);
        auto* red = Brush(kRed);
        winsim::Image img = Draw(t, [&](ID2D1RenderTarget* rt) { rt->FillRectangle(D2D1::RectF(10, 10, 20, 20), red); });
        EXPECT_TRUE(IsColour(img, c.insideX, c.insideX, 255, 0, 0)) << c.dpi;
        EXPECT_TRUE(IsColour(img, c.outsideX, c.insideX, 255, 255, 255)) << c.dpi;
        D2D1_SIZE_F size = t->GetSize();
        EXPECT_FLOAT_EQ(size.width, 60 * 96.f / c.dpi);
    }
}

TEST_F(Shapes, AntialiasedEdgesCoverPartOfAPixelAndAliasedOnesDoNot) {
    auto* t = MakeTarget(20, 20);
    auto* red = Brush(kRed);
    winsim::Image img = Draw(t, [&](ID2D1RenderTarget* rt) { rt->FillRectangle(D2D1::RectF(2.5f, 2, 8, 8), red); });
    // The left edge at 2.5 cuts pixel 2 in half. Green is 255 in the white background and 0 in
    // red, so half coverage gives about 128.
    gfxtest::Px edge = PixelAt(img, 2, 5);
    EXPECT_NEAR(edge.g, 128, 10);  // half covered: white and red mixed
    t->SetAntialiasMode(D2D1_ANTIALIAS_MODE_ALIASED);
    img = Draw(t, [&](ID2D1RenderTarget* rt) { rt->FillRectangle(D2D1::RectF(2.4f, 2, 8, 8), red); });
    gfxtest::Px aliased = PixelAt(img, 2, 5);
    // Either full value passes: the test rules out a blend without fixing which side of the edge
    // the pixel falls on.
    EXPECT_TRUE(aliased.g == 0 || aliased.g == 255);
}

TEST_F(Shapes, RoundedRectanglesLeaveTheirCornersEmpty) {
    auto* t = MakeTarget(40, 40);
    auto* red = Brush(kRed);
    winsim::Image img = Draw(t, [&](ID2D1RenderTarget* rt) {
        rt->FillRoundedRectangle(D2D1::RoundedRect(D2D1::RectF(0, 0, 40, 40), 12, 12), red);
    });
    EXPECT_TRUE(IsColour(img, 0, 0, 255, 255, 255));
    EXPECT_TRUE(IsColour(img, 39, 39, 255, 255, 255));
    EXPECT_TRUE(IsColour(img, 20, 0, 255, 0, 0));
    EXPECT_TRUE(IsColour(img, 0, 20, 255, 0, 0));
    EXPECT_TRUE(IsColour(img, 5, 5, 255, 0, 0));
}

// A stroke of width 2 on the edge x = 5 covers 4..6, which is exactly pixels 4 and 5. Probing 3
// and 6 as well catches a stroke laid wholly inside or outside the outline.
TEST_F(Shapes, StrokesAreCentredOnTheOutline) {
    auto* t = MakeTarget(30, 30);
    auto* blue = Brush(kBlue);
    winsim::Image img = Draw(t, [&](ID2D1RenderTarget* rt) { rt->DrawRectangle(D2D1::RectF(5, 5, 25, 25), blue, 2); });
    EXPECT_TRUE(IsColour(img, 4, 15, 0, 0, 255));
    EXPECT_TRUE(IsColour(img, 5, 15, 0, 0, 255));
    EXPECT_TRUE(IsColour(img, 3, 15, 255, 255, 255));
    EXPECT_TRUE(IsColour(img, 6, 15, 255, 255, 255));
    EXPECT_TRUE(IsColour(img, 15, 15, 255, 255, 255));
}

TEST_F(Shapes, EllipsesAndLines) {
    auto* t = MakeTarget(40, 40);
    auto* red = Brush(kRed);
    auto* blue = Brush(kBlue);
    winsim::Image img = Draw(t, [&](ID2D1RenderTarget* rt) {
        // Radii 10 and 5 span x 10..30 and y 15..25. Pixel (11, 16) is inside that box but outside
        // the curve: (8.5/10)² + (3.5/5)² is about 1.21, above 1. A plain rectangle would
        // therefore fail the test.
        rt->FillEllipse(D2D1::Ellipse(D2D1::Point2F(20, 20), 10, 5), red);
        // Width 2 around y = 35 covers rows 34 and 35 whole, so both are pure blue despite
        // antialiasing.
        rt->DrawLine(D2D1::Point2F(0, 35), D2D1::Point2F(40, 35), blue, 2);
    });
    EXPECT_TRUE(IsColour(img, 20, 20, 255, 0, 0));
    EXPECT_TRUE(IsColour(img, 28, 20, 255, 0, 0));
    EXPECT_TRUE(IsColour(img, 20, 27, 255, 255, 255));  // beyond the vertical radius
    EXPECT_TRUE(IsColour(img, 11, 16, 255, 255, 255));  // outside near the left end
    EXPECT_TRUE(IsColour(img, 20, 34, 0, 0, 255));
    EXPECT_TRUE(IsColour(img, 20, 35, 0, 0, 255));
    EXPECT_TRUE(IsColour(img, 20, 32, 255, 255, 255));
}

TEST_F(Shapes, AxisAlignedClipsKeepWholePixelsWhenAliased) {
    auto* t = MakeTarget(40, 40);
    auto* red = Brush(kRed);
    winsim::Image img = Draw(t, [&](ID2D1RenderTarget* rt) {
        rt->PushAxisAlignedClip(D2D1::RectF(10.4f, 10.6f, 20.5f, 30), D2D1_ANTIALIAS_MODE_ALIASED);
        rt->FillRectangle(D2D1::RectF(0, 0, 40, 40), red);
        rt->PopAxisAlignedClip();
    });
    // Pixel centres 10.5 and 19.5 lie inside; 9.5 and 20.5 do not.
    EXPECT_TRUE(IsColour(img, 10, 20, 255, 0, 0, 0));
    EXPECT_TRUE(IsColour(img, 19, 20, 255, 0, 0, 0));
    EXPECT_TRUE(IsColour(img, 9, 20, 255, 255, 255, 0));
    // The centre of this pixel, 20.5, falls exactly on the clip's right edge, which counts as
    // outside.
    EXPECT_TRUE(IsColour(img, 20, 20, 255, 255, 255, 0));
    // The same rule vertically: the top edge at 10.6 leaves out row 10, whose centre is 10.5, and
    // keeps row 11.
    EXPECT_TRUE(IsColour(img, 15, 10, 255, 255, 255, 0));
    EXPECT_TRUE(IsColour(img, 15, 11, 255, 0, 0, 0));
}

// Clips are placed by the transform in force when they are pushed. Moved by 10, the outer one
// covers x 10..30 and the inner one x 15..50, y 0..20; together they leave x 15..30, y 0..20.
TEST_F(Shapes, ClipsFollowTheTransformAndNestAndClearStaysInside) {
    auto* t = MakeTarget(40, 40);
    auto* red = Brush(kRed);
    winsim::Image img = Draw(t, [&](ID2D1RenderTarget* rt) {
        rt->SetTransform(D2D1::Matrix3x2F::Translation(10, 0));
        rt->PushAxisAlignedClip(D2D1::RectF(0, 0, 20, 40), D2D1_ANTIALIAS_MODE_ALIASED);
        rt->PushAxisAlignedClip(D2D1::RectF(5, 0, 40, 20), D2D1_ANTIALIAS_MODE_ALIASED);
        D2D1_COLOR_F blue = kBlue;
        // Clear ignores shapes but must respect the clips, so only the intersection turns blue.
        rt->Clear(&blue);
        rt->PopAxisAlignedClip();
        // Drawn after one pop, so the outer clip alone applies. The rectangle reaches x 50 in
        // pixels, yet pixel 32 stays white because the clip ends at 30.
        rt->FillRectangle(D2D1::RectF(0, 30, 40, 40), red);
        rt->PopAxisAlignedClip();
    });
    EXPECT_TRUE(IsColour(img, 16, 10, 0, 0, 255));    // inside both clips
    EXPECT_TRUE(IsColour(img, 12, 10, 255, 255, 255)); // outside the inner clip
    EXPECT_TRUE(IsColour(img, 16, 25, 255, 255, 255)); // below the inner clip
    EXPECT_TRUE(IsColour(img, 12, 35, 255, 0, 0));     // outer clip only
    EXPECT_TRUE(IsColour(img, 32, 35, 255, 255, 255)); // right of the outer clip
}

TEST_F(Shapes, TransformsScaleMoveAndRotate) {
    auto* t = MakeTarget(60, 60);
    auto* red = Brush(kRed);
    winsim::Image img = Draw(t, [&](ID2D1RenderTarget* rt) {
        // The left factor applies first: 5 is scaled to 10, then moved to 20. In the opposite
        // order the square would cover 20..30 and the probe at (15, 15) would be white.
        rt->SetTransform(D2D1::Matrix3x2F::Scale(2, 2) * D2D1::Matrix3x2F::Translation(10, 10));
        rt->FillRectangle(D2D1::RectF(0, 0, 5, 5), red);  // pixels 10..20
        rt->SetTransform(D2D1::Matrix3x2F::Rotation(90, D2D1::Point2F(40, 40)));
        rt->FillRectangle(D2D1::RectF(40, 38, 55, 42), red);  // becomes x 38..42, y 40..55
        D2D1_MATRIX_3X2_F got;
        rt->GetTransform(&got);
        // For a rotation _12 is the sine of the angle, so 1 means a quarter turn, clockwise on
        // screen as y points down.
        EXPECT_NEAR(got._12, 1.f, 1e-6);
        rt->SetTransform(D2D1::IdentityMatrix());
    });
    EXPECT_TRUE(IsColour(img, 15, 15, 255, 0, 0));
    EXPECT_TRUE(IsColour(img, 21, 15, 255, 255, 255));
    EXPECT_TRUE(IsColour(img, 40, 50, 255, 0, 0));
    // This pixel would be red if the bar had been drawn without its rotation.
    EXPECT_TRUE(IsColour(img, 50, 40, 255, 255, 255));
}

// Two overlapping squares in one geometry: the winding rule fills the
// overlap, the alternate rule leaves it empty.
TEST_F(Shapes, GeometryFillModes) {
    // The squares cover 10..30 and 20..40 and share 20..30. Both run in the same direction, so the
    // overlap has a winding count of 2: non-zero for the winding rule, even for the alternate
    // rule.
    for (D2D1_FILL_MODE mode : {D2D1_FILL_MODE_WINDING, D2D1_FILL_MODE_ALTERNATE}) {
        ID2D1PathGeometry* g = nullptr;
        // ASSERT rather than EXPECT, because the pointer is used straight away and a failed call
        // would leave it null.
        ASSERT_EQ(d2d->CreatePathGeometry(&g), S_OK);
        ID2D1GeometrySink* sink = nullptr;
        ASSERT_EQ(g->Open(&sink), S_OK);
        sink->SetFillMode(mode);
        D2D1_POINT_2F a[] = {{30, 10}, {30, 30}, {10, 30}};
        sink->BeginFigure(D2D1::Point2F(10, 10), D2D1_FIGURE_BEGIN_FILLED);
        // Three points follow the start point; the closed figure end supplies the fourth side.
        sink->AddLines(a, 3);
        sink->EndFigure(D2D1_FIGURE_END_CLOSED);
        D2D1_POINT_2F b[] = {{40, 20}, {40, 40}, {20, 40}};
        sink->BeginFigure(D2D1::Point2F(20, 20), D2D1_FIGURE_BEGIN_FILLED);
        sink->AddLines(b, 3);
        sink->EndFigure(D2D1_FIGURE_END_CLOSED);
        // The geometry can be queried and drawn only once its sink is closed, so this must come
        // before GetFigureCount and FillGeometry.
        ASSERT_EQ(sink->Close(), S_OK);
        sink->Release();
        UINT32 figures = 0;
        g->GetFigureCount(&figures);
        EXPECT_EQ(figures, 2u);
        auto* t = MakeTarget(50, 50);
        auto* red = Brush(kRed);
        winsim::Image img = Draw(t, [&](ID2D1RenderTarget* rt) { rt->FillGeometry(g, red); });
        EXPECT_TRUE(IsColour(img, 15, 15, 255, 0, 0));
        EXPECT_TRUE(IsColour(img, 35, 35, 255, 0, 0));
        if (mode == D2D1_FILL_MODE_WINDING) EXPECT_TRUE(IsColour(img, 25, 25, 255, 0, 0));
        else EXPECT_TRUE(IsColour(img, 25, 25, 255, 255, 255));
        g->Release();
    }
}

// The end points are a full diameter apart, so both possible arcs are half circles and only the
// sweep direction tells them apart. With y pointing down, clockwise from left to right passes over
// the top (y 10) and counter-clockwise passes under the bottom (y 30).
TEST_F(Shapes, EndpointArcsSweepTheRequestedWay) {
    struct Case {
        D2D1_SWEEP_DIRECTION sweep;
        int probeY;  // the half circle's side
    } cases[] = {{D2D1_SWEEP_DIRECTION_CLOCKWISE, 12}, {D2D1_SWEEP_DIRECTION_COUNTER_CLOCKWISE, 28}};
    for (const Case& c : cases) {
        ID2D1PathGeometry* g = nullptr;
        ASSERT_EQ(d2d->CreatePathGeometry(&g), S_OK);
        ID2D1GeometrySink* sink = nullptr;
        ASSERT_EQ(g->Open(&sink), S_OK);
        // From the left to the right end of a circle of radius 10 around (20, 20).
        sink->BeginFigure(D2D1::Point2F(10, 20), D2D1_FIGURE_BEGIN_FILLED);
        sink->AddArc(D2D1::ArcSegment(D2D1::Point2F(30, 20), D2D1::SizeF(10, 10), 0, c.sweep, D2D1_ARC_SIZE_SMALL));
        sink->EndFigure(D2D1_FIGURE_END_CLOSED);
        ASSERT_EQ(sink->Close(), S_OK);
        sink->Release();
        D2D1_RECT_F bounds;
        ASSERT_EQ(g->GetBounds(nullptr, &bounds), S_OK);
        // The horizontal extent is 10..30 for either sweep, so this checks the arc's radius and
        // centre but not its side.
        EXPECT_NEAR(bounds.left, 10, 0.01);
        EXPECT_NEAR(bounds.right, 30, 0.01);
        auto* t = MakeTarget(40, 40);
        auto* red = Brush(kRed);
        winsim::Image img = Draw(t, [&](ID2D1RenderTarget* rt) { rt->FillGeometry(g, red); });
        EXPECT_TRUE(IsColour(img, 20, c.probeY, 255, 0, 0)) << c.sweep;
        // The mirrored row, 28 for a probe at 12, must stay white; a full circle would fill both.
        EXPECT_TRUE(IsColour(img, 20, 40 - c.probeY, 255, 255, 255)) << c.sweep;
        g->Release();
    }
}

// Hollow keeps the figure out of fills, and open leaves out the edge from (30, 30) back to (10,
// 10). The same geometry is both filled and stroked, so one frame shows both rules.
TEST_F(Shapes, OpenHollowFiguresAreStrokedNotFilledWithRoundCaps) {
    ID2D1PathGeometry* g = nullptr;
    ASSERT_EQ(d2d->CreatePathGeometry(&g), S_OK);
    ID2D1GeometrySink* sink = nullptr;
    ASSERT_EQ(g->Open(&sink), S_OK);
    sink->BeginFigure(D2D1::Point2F(10, 10), D2D1_FIGURE_BEGIN_HOLLOW);
    sink->AddLine(D2D1::Point2F(30, 10));
    sink->AddLine(D2D1::Point2F(30, 30));
    sink->EndFigure(D2D1_FIGURE_END_OPEN);
    ASSERT_EQ(sink->Close(), S_OK);
    sink->Release();
    ID2D1StrokeStyle* style = nullptr;
    ASSERT_EQ(d2d->CreateStrokeStyle(D2D1::StrokeStyleProperties(D2D1_CAP_STYLE_ROUND, D2D1_CAP_STYLE_ROUND,
                                                                 D2D1_CAP_STYLE_ROUND, D2D1_LINE_JOIN_MITER, 10.f,
                                                                 D2D1_DASH_STYLE_SOLID, 0.f),
                                     nullptr, 0, &style),
              S_OK);
    auto* t = MakeTarget(40, 40);
    auto* red = Brush(kRed);
    winsim::Image img = Draw(t, [&](ID2D1RenderTarget* rt) {
        rt->FillGeometry(g, red);
        rt->DrawGeometry(g, red, 4, style);
    });
    EXPECT_TRUE(IsColour(img, 20, 10, 255, 0, 0));
    // The pixel also lies on the diagonal that would close the figure, so it would turn red if the
    // open end were stroked shut.
    EXPECT_TRUE(IsColour(img, 20, 20, 255, 255, 255));  // not filled
    // At stroke width 4 the cap is a half disc of radius 2 around (10, 10), ending at x = 8. It
    // covers this pixel only in part, so the colour is not pure red. A flat cap would end at x =
    // 10 and leave it white.
    EXPECT_TRUE(IsColour(img, 8, 10, 255, 0, 0, 60));   // the round cap reaches left of the start
    style->Release();
    g->Release();
}

// Follows a geometry through its states: while the sink is open, a second Open and any query are
// refused; after Close, even a failed one, queries work again.
TEST_F(Shapes, GeometriesRefuseDrawingBeforeTheirSinkIsClosed) {
    ID2D1PathGeometry* g = nullptr;
    ASSERT_EQ(d2d->CreatePathGeometry(&g), S_OK);
    ID2D1GeometrySink* sink = nullptr;
    ASSERT_EQ(g->Open(&sink), S_OK);
    ID2D1GeometrySink* second = nullptr;
    EXPECT_EQ(g->Open(&second), D2DERR_WRONG_STATE);
    UINT32 n = 0;
    EXPECT_EQ(g->GetFigureCount(&n), D2DERR_WRONG_STATE);
    // This figure is deliberately left without EndFigure to make Close fail.
    sink->BeginFigure(D2D1::Point2F(0, 0), D2D1_FIGURE_BEGIN_FILLED);
    sink->AddLine(D2D1::Point2F(10, 0));
    // Closing with a figure still open fails and leaves the geometry empty.
    EXPECT_EQ(sink->Close(), D2DERR_WRONG_STATE);
    sink->Release();
    EXPECT_EQ(g->GetFigureCount(&n), S_OK);
    // The started figure is discarded rather than counted.
    EXPECT_EQ(n, 0u);
    g->Release();
}

// Cleared to transparent black so that the background adds nothing. Alpha 0.5 becomes about 128,
// and red is stored as 1 × 0.5, also about 128; a pixel left in straight alpha would read 255.
TEST_F(Shapes, StraightAlphaColoursArePremultipliedInThePixels) {
    auto* t = MakeTarget(10, 10);
    D2D1_COLOR_F halfRed{1, 0, 0, 0.5f};
    auto* brush = Brush(halfRed);
    winsim::Image img = Draw(
        t, [&](ID2D1RenderTarget* rt) { rt->FillRectangle(D2D1::RectF(0, 0, 10, 10), brush); }, D2D1_COLOR_F{0, 0, 0, 0});
    gfxtest::Px p = PixelAt(img, 5, 5);
    EXPECT_NEAR(p.a, 128, 1);
    EXPECT_NEAR(p.r, 128, 1);
    EXPECT_EQ(p.g, 0);
}

// Clearing with alpha 0.25 must still give alpha 255 and full green. If the alpha were applied,
// green would come out near 64.
TEST_F(Shapes, OpaqueTargetsIgnoreAlpha) {
    auto* t = MakeTarget(10, 10, 96, D2D1_ALPHA_MODE_IGNORE);
    winsim::Image img = Draw(t, [](ID2D1RenderTarget*) {}, D2D1_COLOR_F{0, 1, 0, 0.25f});
    gfxtest::Px p = PixelAt(img, 3, 3);
    EXPECT_EQ(p.a, 255);
    EXPECT_EQ(p.g, 255);
}

// The odd width puts the centre of pixel 50, at 50.5, exactly halfway along the 101 DIP gradient,
// where red and blue should match. Pixel 2 lies about 2.5% along, so red is still near 249, above
// the limit of 240; pixel 98 mirrors it for blue.
TEST_F(Shapes, LinearGradientsRunFromStartToEnd) {
    auto* t = MakeTarget(101, 10);
    D2D1_GRADIENT_STOP stops[] = {{0, kRed}, {1, kBlue}};
    ID2D1GradientStopCollection* collection = nullptr;
    ASSERT_EQ(t->CreateGradientStopCollection(stops, 2, D2D1_GAMMA_2_2, D2D1_EXTEND_MODE_CLAMP, &collection), S_OK);
    ID2D1LinearGradientBrush* brush = nullptr;
    ASSERT_EQ(t->CreateLinearGradientBrush(
                  D2D1::LinearGradientBrushProperties(D2D1::Point2F(0, 0), D2D1::Point2F(101, 0)), collection, &brush),
              S_OK);
    winsim::Image img = Draw(t, [&](ID2D1RenderTarget* rt) { rt->FillRectangle(D2D1::RectF(0, 0, 101, 10), brush); });
    EXPECT_GT(PixelAt(img, 2, 5).r, 240);
    EXPECT_GT(PixelAt(img, 98, 5).b, 240);
    gfxtest::Px mid = PixelAt(img, 50, 5);
    EXPECT_NEAR(mid.r, mid.b, 12);
    brush->Release();
    collection->Release();
}

TEST_F(Shapes, BitmapsAreDrawnIntoTheirDestination) {
    auto* t = MakeTarget(40, 40);
    // 2 x 2 pixels: red, blue / blue, red (premultiplied BGRA).
    const uint32_t pixels[] = {0xFFFF0000, 0xFF0000FF, 0xFF0000FF, 0xFFFF0000};
    ID2D1Bitmap* bitmap = nullptr;
    // The pitch of 8 bytes is one row of two 4-byte pixels.
    ASSERT_EQ(t->CreateBitmap(D2D1::SizeU(2, 2), pixels, 8,
                              D2D1::BitmapProperties(D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM,
                                                                       D2D1_ALPHA_MODE_PREMULTIPLIED)),
                              &bitmap),
              S_OK);
    winsim::Image img = Draw(t, [&](ID2D1RenderTarget* rt) {
        // Each source pixel is enlarged to 10 x 10. Nearest neighbour keeps the four blocks pure:
        // pixel 27 maps to (27.5 - 10) / 10 = 1.75, which is source column 1. Smooth interpolation
        // would blend colours across the block borders.
        rt->DrawBitmap(bitmap, D2D1::RectF(10, 10, 30, 30), 1.f, D2D1_BITMAP_INTERPOLATION_MODE_NEAREST_NEIGHBOR);
    });
    EXPECT_TRUE(IsColour(img, 12, 12, 255, 0, 0));
    // Together with the next probe this tells rows from columns, and the red corners show that the
    // pattern is not shifted by a pixel.
    EXPECT_TRUE(IsColour(img, 27, 12, 0, 0, 255));
    EXPECT_TRUE(IsColour(img, 12, 27, 0, 0, 255));
    EXPECT_TRUE(IsColour(img, 27, 27, 255, 0, 0));
    EXPECT_TRUE(IsColour(img, 5, 5, 255, 255, 255));
    // Just past the right edge at 30, so the bitmap must not spill over its destination.
    EXPECT_TRUE(IsColour(img, 31, 20, 255, 255, 255));
    D2D1_SIZE_U px = bitmap->GetPixelSize();
    EXPECT_EQ(px.width, 2u);
    bitmap->Release();
}

}  // namespace
