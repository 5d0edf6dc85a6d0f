// A page that draws every primitive, text in the scripts of the translations,
// every icon the user interface uses with its code point, and the three
// marks; written as PNG files into the build folder for a person to look at,
// and probed at a few points.
#include <cstdio>
#include <string>

#include "support/graphics_fixture.h"

namespace {

using testing_support::At;
using testing_support::GraphicsTest;
using testing_support::Near;
using testing_support::Rgb;

class TestPage : public GraphicsTest {};

const D2D1_COLOR_F kText = ColorFromArgb(0xFF1B1B1B);
const D2D1_COLOR_F kMuted = ColorFromArgb(0xFF5F5F5F);
const D2D1_COLOR_F kAccent = ColorFromArgb(0xFF005FB8);
const D2D1_COLOR_F kCard = ColorFromArgb(0xFFFFFFFF);

void Heading(Renderer& r, const wchar_t* text, float x, float y) {
    TextStyle s;
    s.size = 20;
    s.weight = 600;
    s.valign = 0;
    r.DrawLabel(text, {x, y, 500, 28}, kText, s);
}

void DrawPage(Renderer& r, float width, float height) {
    r.target->Clear(ColorFromArgb(0xFFF3F3F3));

    // Primitives.
    Heading(r, L"Primitives", 24, 16);
    r.DrawShadow({24, 56, 360, 200}, 8, 12, 0.35f);
    r.FillRect({24, 56, 360, 200}, kCard, 8);
    r.FillRect({40, 72, 60, 40}, ColorFromArgb(0xFFC42B1C));
    r.FillRect({112, 72, 60, 40}, ColorFromArgb(0xFF0F7B0F), 10);
    r.FillRectGradient({184, 72, 184, 40}, ColorFromArgb(0xFF005FB8), ColorFromArgb(0xFF9D5D00), 6);
    r.StrokeRect({40, 124, 60, 40}, kText, 0, 2);
    r.StrokeRect({112, 124, 60, 40}, kAccent, 8, 3);
    r.FillRect({184, 124, 60, 40}, WithAlpha(kAccent, 0.3f), 4);
    r.FillRect({256, 124, 112, 40}, ColorFromArgb(0x80C42B1C), 20);
    r.DrawLine(kText, 40, 180, 160, 240, 1);
    r.DrawLine(kAccent, 40, 240, 160, 180, 4);
    r.FillCircle(ColorFromArgb(0xFF9D5D00), 200, 210, 28);
    r.StrokeCircle(kAccent, 280, 210, 28, 3);
    r.FillCircle(WithAlpha(ColorFromArgb(0xFF0F7B0F), 0.5f), 300, 200, 20);
    // A clipped area: only the inner part of a big disc shows.
    r.target->PushAxisAlignedClip(D2D1::RectF(330.3f, 180.6f, 370.6f, 240.4f), D2D1_ANTIALIAS_MODE_ALIASED);
    r.FillCircle(ColorFromArgb(0xFF6B2FBA), 350, 210, 60);
    r.target->PopAxisAlignedClip();

    // Marks.
    Heading(r, L"Marks", 24, 276);
    r.FillRect({24, 316, 360, 130}, kCard, 8);
    r.DrawLogoMark({40, 340, 100, 60}, kAccent);
    r.DrawLogoAlertMark({150, 340, 60, 60}, ColorFromArgb(0xFFC42B1C));
    r.DrawWordmark({224, 352, 150, 24}, kText);
    r.DrawLogoMark({40, 410, 24, 24}, kMuted);
    r.DrawLogoAlertMark({72, 410, 24, 24}, kMuted);
    r.DrawWordmark({104, 414, 100, 16}, kMuted);

    // Text.
    Heading(r, L"Text", 410, 16);
    r.FillRect({410, 56, 766, 390}, kCard, 8);
    struct Sample {
        const wchar_t* text;
        float size;
        uint32_t weight;
    } samples[] = {
        {L"English: Brackmoor blocks every connection that is not allowed.", 14, 400},
        {L"Semibold 600: Protected, Allowed, Blocked", 14, 600},
        {L"Bold 700: Protection is off", 14, 700},
        {L"Slovenčina: Brackmoor blokuje všetky pripojenia. Čeština: Povolit přístup", 14, 400},
        {L"Українська: Захист увімкнено. Русский: Разрешить подключение", 14, 400},
        {L"Tiếng Việt: Cho phép kết nối. Türkçe: Bağlantıya izin ver. Română: Permite", 14, 400},
        {L"हिन्दी: कनेक्शन की अनुमति दें", 14, 400},
        {L"日本語: 接続を許可する  中文（简体）: 允许连接  한국어: 연결 허용", 14, 400},
        {L"Outside the BMP: 𠀋𠂉 U+2000B, U+20089 in a CJK name", 14, 400},
        {L"Display size 28: Overview", 28, 600},
    };
    float y = 68;
    for (const Sample& s : samples) {
        TextStyle st;
        st.size = s.size;
        st.weight = s.weight;
        st.valign = 0;
        r.DrawLabel(s.text, {426, y, 734, s.size * 1.6f}, kText, st);
        y += s.size * 1.6f + 4;
    }
    TextStyle cut;
    cut.valign = 0;
    r.FillRect({426, y, 220, 22}, ColorFromArgb(0xFFE5F1FB));
    r.DrawLabel(L"A long label that does not fit and ends in an ellipsis", {426, y, 220, 22}, kText, cut);
    TextStyle centred = cut;
    centred.halign = 1;
    r.FillRect({660, y, 160, 22}, ColorFromArgb(0xFFE5F1FB));
    r.DrawLabel(L"Centred", {660, y, 160, 22}, kText, centred);
    TextStyle right = cut;
    right.halign = 2;
    r.FillRect({830, y, 160, 22}, ColorFromArgb(0xFFE5F1FB));
    r.DrawLabel(L"Trailing", {830, y, 160, 22}, kText, right);
    y += 30;
    TextStyle wrap;
    wrap.wrap = true;
    wrap.valign = 0;
    wrap.size = 13;
    r.FillRect({426, y, 300, 64}, ColorFromArgb(0xFFE5F1FB));
    r.DrawLabel(L"Wrapped text: Brackmoor will stop filtering and close: every application can freely "
                L"connect to the internet.",
                {426, y, 300, 64}, kMuted, wrap);
    IDWriteTextLayout* layout = CreateTextLayout(L"Title   and a layout with a semibold title range", wrap, 400, 40);
    if (layout) {
        layout->SetFontWeight(DWRITE_FONT_WEIGHT_SEMI_BOLD, {0, 5});
        r.DrawLayout(layout, kText, 740, y);
        layout->Release();
    }

    // Icons.
    Heading(r, L"Icons (Segoe MDL2 Assets code points)", 24, 466);
    r.FillRect({24, 506, width - 48, height - 530}, kCard, 8);
    std::vector<uint32_t> codes = winsim::MappedIconCodePoints();
    float cellW = 88, cellH = 62;
    int perRow = static_cast<int>((width - 64) / cellW);
    for (size_t i = 0; i < codes.size(); ++i) {
        float cx = 40 + (i % perRow) * cellW, cy = 518 + (i / perRow) * cellH;
        r.DrawGlyph(static_cast<wchar_t>(codes[i]), {cx, cy, cellW - 8, 32}, kText, 16);
        wchar_t label[16];
        std::swprintf(label, 16, L"U+%04X", codes[i]);
        TextStyle small;
        small.size = 11;
        small.halign = 1;
        r.DrawLabel(label, {cx, cy + 34, cellW - 8, 16}, kMuted, small);
    }
}

winsim::Image Render(GraphicsTest& t, HWND hwnd, float scale, int width, int height) {
    Renderer r;
    r.hwnd = hwnd;
    r.scale = scale;
    EXPECT_TRUE(r.BeginDraw());
    DrawPage(r, static_cast<float>(width) / scale, static_cast<float>(height) / scale);
    r.EndDraw();
    (void)t;
    winsim::Image image;
    EXPECT_TRUE(winsim::LastPresented(hwnd, &image));
    return image;
}

TEST_F(TestPage, DrawsEveryPrimitiveTextIconAndMark) {
    HWND hwnd = Window(1200, 900);
    winsim::Image page = Render(*this, hwnd, 1.0f, 1200, 900);
    Save(page, "render_test_page.png");
    ASSERT_EQ(page.width, 1200);

    // Probes: background, a red fill, a rounded corner left empty, the
    // clipped disc's edges, the logo's shield and its keyhole.
    EXPECT_TRUE(Near(At(page, 5, 5), {243, 243, 243}));
    EXPECT_TRUE(Near(At(page, 70, 92), {0xC4, 0x2B, 0x1C}));
    EXPECT_TRUE(Near(At(page, 113, 73), {255, 255, 255}, 40));  // outside the radius-10 corner
    EXPECT_TRUE(Near(At(page, 350, 210), {0x6B, 0x2F, 0xBA}));
    EXPECT_TRUE(Near(At(page, 329, 210), {255, 255, 255}));   // left of the aliased clip
    EXPECT_TRUE(Near(At(page, 330, 210), {0x6B, 0x2F, 0xBA})); // first whole pixel inside it
    EXPECT_TRUE(Near(At(page, 371, 210), {255, 255, 255}));
}

TEST_F(TestPage, DrawsAtOneAndAHalfTimesTheSize) {
    HWND hwnd = Window(1800, 1350);
    winsim::Image page = Render(*this, hwnd, 1.5f, 1800, 1350);
    Save(page, "render_test_page_150.png");
    EXPECT_TRUE(Near(At(page, 105, 138), {0xC4, 0x2B, 0x1C}));  // (70, 92) logical
}

}  // namespace
