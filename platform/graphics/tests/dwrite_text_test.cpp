// DirectWrite text: metrics, wrapping, trimming, alignment, per-range weight,
// hit tests in UTF-16 positions (also outside the Basic Multilingual Plane),
// font families and icon glyphs, and text drawn by the target.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/sim_libraries.h"
#include "platform/testing/machine_fixture.h"
#include "support/gfx_support.h"

namespace {

using gfxtest::DrawingTest;

class Text : public DrawingTest {};

DWRITE_TEXT_METRICS Metrics(IDWriteTextLayout* layout) {
    DWRITE_TEXT_METRICS m{};
    EXPECT_EQ(layout->GetMetrics(&m), S_OK);
    return m;
}

TEST_F(Text, WidthsIncludeTrailingWhiteSpaceOnlyWhereAsked) {
    DWRITE_TEXT_METRICS a = Metrics(Layout(L"a", 14, 1000, 100));
    DWRITE_TEXT_METRICS aSpace = Metrics(Layout(L"a ", 14, 1000, 100));
    EXPECT_GT(a.width, 3);
    EXPECT_FLOAT_EQ(aSpace.width, a.width);
    EXPECT_GT(aSpace.widthIncludingTrailingWhitespace, a.widthIncludingTrailingWhitespace + 2);
    DWRITE_TEXT_METRICS empty = Metrics(Layout(L"", 14, 1000, 100));
    EXPECT_EQ(empty.width, 0);
    EXPECT_EQ(empty.lineCount, 1u);
    EXPECT_GT(empty.height, 14);  // one line of the font's height
    EXPECT_EQ(empty.layoutWidth, 1000);
}

TEST_F(Text, WidthsScaleWithSizeAndWeight) {
    float w14 = Metrics(Layout(L"Protected", 14, 1000, 100)).width;
    float w28 = Metrics(Layout(L"Protected", 28, 1000, 100)).width;
    EXPECT_NEAR(w28, 2 * w14, 0.5);  // unhinted widths are linear in the size
    const wchar_t* words = L"Protected Allowed Blocked";
    float regular = Metrics(Layout(words, 14, 1000, 100)).width;
    IDWriteTextLayout* bold = Layout(words, 14, 1000, 100);
    ASSERT_EQ(bold->SetFontWeight(DWRITE_FONT_WEIGHT_BOLD, {0, 25}), S_OK);
    EXPECT_GT(Metrics(bold).width, regular + 4);
    IDWriteTextLayout* part = Layout(words, 14, 1000, 100);
    part->SetFontWeight(DWRITE_FONT_WEIGHT_BOLD, {0, 9});
    float wPart = Metrics(part).width;
    EXPECT_GT(wPart, regular + 1);
    EXPECT_LT(wPart, Metrics(bold).width - 1);
}

TEST_F(Text, WrapsAtWordsAndBreaksLongWordsButNotWithoutWrapping) {
    IDWriteTextLayout* wrapped = Layout(L"one two three four five six", 14, 60, 1000);
    DWRITE_TEXT_METRICS m = Metrics(wrapped);
    EXPECT_GE(m.lineCount, 3u);
    EXPECT_LE(m.width, 60);
    DWRITE_LINE_METRICS lines[10];
    UINT32 count = 0;
    ASSERT_EQ(wrapped->GetLineMetrics(lines, 10, &count), S_OK);
    EXPECT_EQ(count, m.lineCount);
    UINT32 total = 0;
    for (UINT32 i = 0; i < count; ++i) total += lines[i].length;
    EXPECT_EQ(total, 27u);
    EXPECT_EQ(wrapped->GetLineMetrics(lines, 1, &count), E_NOT_SUFFICIENT_BUFFER);

    IDWriteTextLayout* longWord = Layout(L"Supercalifragilistic", 14, 40, 1000);
    EXPECT_GE(Metrics(longWord).lineCount, 2u);

    IDWriteTextLayout* single = Layout(L"one two three four five six", 14, 60, 1000);
    ASSERT_EQ(single->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP), S_OK);
    DWRITE_TEXT_METRICS s = Metrics(single);
    EXPECT_EQ(s.lineCount, 1u);
    EXPECT_GT(s.width, 60);

    IDWriteTextLayout* breaks = Layout(L"first\nsecond\r\nthird", 14, 1000, 1000);
    DWRITE_TEXT_METRICS b = Metrics(breaks);
    EXPECT_EQ(b.lineCount, 3u);
    ASSERT_EQ(breaks->GetLineMetrics(lines, 10, &count), S_OK);
    EXPECT_EQ(lines[0].length, 6u);
    EXPECT_EQ(lines[0].newlineLength, 1u);
    EXPECT_EQ(lines[1].newlineLength, 2u);
}

TEST_F(Text, EllipsisTrimmingKeepsOneLineInsideTheWidth) {
    IDWriteTextFormat* format = Format(L"Segoe UI", 14);
    format->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP);
    IDWriteInlineObject* sign = nullptr;
    ASSERT_EQ(dwrite->CreateEllipsisTrimmingSign(format, &sign), S_OK);
    DWRITE_TRIMMING trimming{DWRITE_TRIMMING_GRANULARITY_CHARACTER, 0, 0};
    ASSERT_EQ(format->SetTrimming(&trimming, sign), S_OK);
    sign->Release();
    const wchar_t* text = L"A long label that does not fit into its box";
    IDWriteTextLayout* layout = nullptr;
    ASSERT_EQ(dwrite->CreateTextLayout(text, static_cast<UINT32>(std::wcslen(text)), format, 120, 30, &layout), S_OK);
    DWRITE_TEXT_METRICS m = Metrics(layout);
    EXPECT_EQ(m.lineCount, 1u);
    EXPECT_LE(m.width, 120.5f);
    EXPECT_GT(m.width, 80);
    DWRITE_LINE_METRICS line;
    UINT32 count = 0;
    layout->GetLineMetrics(&line, 1, &count);
    EXPECT_TRUE(line.isTrimmed);
    layout->Release();
}

TEST_F(Text, AlignmentPlacesTheTextInItsBox) {
    struct Case {
        DWRITE_TEXT_ALIGNMENT h;
        DWRITE_PARAGRAPH_ALIGNMENT v;
        float left;  // in units of the free width
        float top;   // in units of the free height
    } cases[] = {{DWRITE_TEXT_ALIGNMENT_LEADING, DWRITE_PARAGRAPH_ALIGNMENT_NEAR, 0, 0},
                 {DWRITE_TEXT_ALIGNMENT_CENTER, DWRITE_PARAGRAPH_ALIGNMENT_CENTER, 0.5f, 0.5f},
                 {DWRITE_TEXT_ALIGNMENT_TRAILING, DWRITE_PARAGRAPH_ALIGNMENT_FAR, 1, 1}};
    for (const Case& c : cases) {
        IDWriteTextLayout* layout = Layout(L"Centred ", 14, 200, 100);
        layout->SetTextAlignment(c.h);
        layout->SetParagraphAlignment(c.v);
        DWRITE_TEXT_METRICS m = Metrics(layout);
        EXPECT_NEAR(m.left, (200 - m.width) * c.left, 0.01) << c.h;
        EXPECT_NEAR(m.top, (100 - m.height) * c.top, 0.01) << c.v;
        // Hit tests see the same placement.
        float x = 0, y = 0;
        DWRITE_HIT_TEST_METRICS hit;
        layout->HitTestTextPosition(0, FALSE, &x, &y, &hit);
        EXPECT_NEAR(x, m.left, 0.01);
        EXPECT_NEAR(y, m.top, 0.01);
    }
}

// "a", U+2000B (two UTF-16 units), "b": positions 0, 1, 3 and the end 4.
const wchar_t kNonBmp[] = {L'a', static_cast<wchar_t>(0x2000B), L'b', 0};

TEST_F(Text, HitTestTextPositionCountsUtf16Units) {
    IDWriteTextLayout* layout = Layout(kNonBmp, 20, 1000, 100);
    float x0, x1, x3, x4, x2, y;
    DWRITE_HIT_TEST_METRICS m0, m1, m2, m3, m4;
    ASSERT_EQ(layout->HitTestTextPosition(0, FALSE, &x0, &y, &m0), S_OK);
    ASSERT_EQ(layout->HitTestTextPosition(1, FALSE, &x1, &y, &m1), S_OK);
    ASSERT_EQ(layout->HitTestTextPosition(2, FALSE, &x2, &y, &m2), S_OK);
    ASSERT_EQ(layout->HitTestTextPosition(3, FALSE, &x3, &y, &m3), S_OK);
    ASSERT_EQ(layout->HitTestTextPosition(4, FALSE, &x4, &y, &m4), S_OK);
    EXPECT_EQ(layout->HitTestTextPosition(5, FALSE, &x4, &y, &m4), E_INVALIDARG);
    EXPECT_EQ(x0, 0);
    EXPECT_LT(x0, x1);
    EXPECT_LT(x1, x3);
    EXPECT_LT(x3, x4);
    EXPECT_EQ(m1.textPosition, 1u);
    EXPECT_EQ(m1.length, 2u);  // the surrogate pair is one cluster
    EXPECT_EQ(m2.textPosition, 1u);
    EXPECT_FLOAT_EQ(x2, x1);   // inside the pair: the character's leading edge
    EXPECT_EQ(m3.textPosition, 3u);
    EXPECT_EQ(m4.textPosition, 4u);
    EXPECT_EQ(m4.length, 0u);
    float trailing;
    ASSERT_EQ(layout->HitTestTextPosition(1, TRUE, &trailing, &y, &m1), S_OK);
    EXPECT_NEAR(trailing, x3, 0.01);
    EXPECT_NEAR(m1.width, x3 - x1, 0.01);
}

TEST_F(Text, HitTestPointFindsPositionAndSide) {
    IDWriteTextLayout* layout = Layout(kNonBmp, 20, 1000, 100);
    float x1, x3, x4, y;
    DWRITE_HIT_TEST_METRICS m;
    layout->HitTestTextPosition(1, FALSE, &x1, &y, &m);
    layout->HitTestTextPosition(3, FALSE, &x3, &y, &m);
    layout->HitTestTextPosition(4, FALSE, &x4, &y, &m);
    struct Case {
        float x, y;
        UINT32 position;
        BOOL trailing, inside;
    } cases[] = {
        {x1 + (x3 - x1) * 0.25f, 10, 1, FALSE, TRUE},  // left half of the wide character
        {x1 + (x3 - x1) * 0.75f, 10, 1, TRUE, TRUE},   // right half: trailing, length 2
        {-20, 10, 0, FALSE, FALSE},                   // left of the text
        {x4 + 40, 10, 3, TRUE, FALSE},                // right of it: the last character's trailing side
        {x3 + 1, 500, 3, FALSE, FALSE},               // below: the last line
    };
    for (const Case& c : cases) {
        BOOL trailing = 2, inside = 2;
        ASSERT_EQ(layout->HitTestPoint(c.x, c.y, &trailing, &inside, &m), S_OK);
        EXPECT_EQ(m.textPosition, c.position) << c.x << "," << c.y;
        EXPECT_EQ(trailing, c.trailing) << c.x << "," << c.y;
        EXPECT_EQ(inside, c.inside) << c.x << "," << c.y;
        // The caller's caret: the position, plus the length on the trailing side.
        UINT32 caret = m.textPosition + (trailing ? m.length : 0);
        EXPECT_LE(caret, 4u);
    }
}

TEST_F(Text, HitTestTextRangeGivesOneRectanglePerLine) {
    IDWriteTextLayout* layout = Layout(kNonBmp, 20, 1000, 100);
    DWRITE_HIT_TEST_METRICS ranges[8];
    UINT32 count = 0;
    ASSERT_EQ(layout->HitTestTextRange(1, 2, 10, 5, ranges, 8, &count), S_OK);
    ASSERT_EQ(count, 1u);
    float x1, x3, y;
    DWRITE_HIT_TEST_METRICS m;
    layout->HitTestTextPosition(1, FALSE, &x1, &y, &m);
    layout->HitTestTextPosition(3, FALSE, &x3, &y, &m);
    EXPECT_NEAR(ranges[0].left, 10 + x1, 0.01);
    EXPECT_NEAR(ranges[0].width, x3 - x1, 0.01);
    EXPECT_NEAR(ranges[0].top, 5, 0.01);
    EXPECT_EQ(ranges[0].length, 2u);

    IDWriteTextLayout* lines = Layout(L"first line\nsecond line\nthird", 14, 1000, 100);
    // From "rst line" to "th" of the third line.
    ASSERT_EQ(lines->HitTestTextRange(2, 23, 0, 0, ranges, 8, &count), S_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_LT(ranges[0].top, ranges[1].top);
    EXPECT_EQ(lines->HitTestTextRange(2, 23, 0, 0, ranges, 2, &count), E_NOT_SUFFICIENT_BUFFER);
    EXPECT_EQ(count, 3u);
}

TEST_F(Text, FamiliesAreFoundByTheirWindowsNames) {
    IDWriteFontCollection* fonts = nullptr;
    ASSERT_EQ(dwrite->GetSystemFontCollection(&fonts, FALSE), S_OK);
    struct Case {
        const wchar_t* name;
        BOOL exists;
    } cases[] = {{L"Segoe UI", TRUE},           {L"Segoe UI Variable Text", TRUE}, {L"Segoe UI Variable Display", TRUE},
                 {L"Segoe MDL2 Assets", TRUE},  {L"Segoe Fluent Icons", TRUE},     {L"Inter", TRUE},
                 {L"No Such Family 42", FALSE}};
    for (const Case& c : cases) {
        UINT32 index = 0;
        BOOL exists = 2;
        ASSERT_EQ(fonts->FindFamilyName(c.name, &index, &exists), S_OK);
        EXPECT_EQ(exists, c.exists) << std::wstring(c.name).size();
    }
    fonts->Release();
    IDWriteTextFormat* format = Format(L"Segoe UI", 14, DWRITE_FONT_WEIGHT_SEMI_BOLD);
    wchar_t name[32];
    ASSERT_EQ(format->GetFontFamilyName(name, 32), S_OK);
    EXPECT_EQ(std::wstring(name), L"Segoe UI");
    EXPECT_EQ(format->GetFontFamilyName(name, 4), E_NOT_SUFFICIENT_BUFFER);
    EXPECT_EQ(format->GetFontWeight(), DWRITE_FONT_WEIGHT_SEMI_BOLD);
}

// Every weight of every text family the program asks for is a face of its
// own in one installed family: no weight borrowed from a display cut and
// none thickened from a lighter face.
TEST_F(Text, EachTextWeightIsARealFaceOfOneFamily) {
    std::string family;
    for (const wchar_t* name : {L"Segoe UI", L"Segoe UI Variable Text", L"Segoe UI Variable Display"})
        for (uint32_t weight : {400u, 600u, 700u}) {
            winsim::ResolvedFace face = winsim::FaceFor(name, weight);
            SCOPED_TRACE(face.file);
            EXPECT_FALSE(face.synthesized);
            EXPECT_EQ(face.weight, static_cast<int>(weight));
            if (family.empty()) family = face.family;
            EXPECT_EQ(face.family, family);
        }
    EXPECT_FALSE(family.empty());
}

TEST_F(Text, EveryScriptOfTheTranslationsHasGlyphs) {
    const wchar_t* samples[] = {
        L"Brackmoor — Protected",  L"Slovenčina Čeština Română Türkçe Magyar Polski",
        L"Українська Русский",     L"Tiếng Việt: Cho phép kết nối",
        L"हिन्दी",                   L"日本語 中文（简体） 한국어",
        L"Português (Brasil) Français Español Italiano Nederlands Deutsch Bahasa Indonesia",
    };
    for (const wchar_t* s : samples) EXPECT_EQ(winsim::UnknownGlyphCount(Layout(s, 14, 1000, 100)), 0);
}

TEST_F(Text, EveryMappedIconHasAGlyph) {
    std::vector<uint32_t> codes = winsim::MappedIconCodePoints();
    ASSERT_GE(codes.size(), 56u);
    for (uint32_t code : codes) {
        wchar_t text[2] = {static_cast<wchar_t>(code), 0};
        IDWriteTextLayout* layout = Layout(text, 16, 100, 100, L"Segoe MDL2 Assets");
        EXPECT_EQ(winsim::UnknownGlyphCount(layout), 0) << std::hex << code;
        EXPECT_GT(Metrics(layout).width, 8) << std::hex << code;
        EXPECT_NE(winsim::IconCodePointFor(code), 0u);
    }
}

// Each mapped code point is drawn as an icon of its own: no two of them
// give the same picture.
TEST_F(Text, EveryMappedIconIsDrawnUnlikeTheOthers) {
    IDWriteTextFormat* format = Format(L"Segoe Fluent Icons", 20);
    format->SetTextAlignment(DWRITE_TEXT_ALIGNMENT_CENTER);
    format->SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> drawn;
    for (uint32_t code : winsim::MappedIconCodePoints()) {
        auto* t = MakeTarget(32, 32);
        auto* ink = Brush({0, 0, 0, 1});
        const wchar_t text[1] = {static_cast<wchar_t>(code)};
        winsim::Image img = Draw(t, [&](ID2D1RenderTarget* rt) {
            D2D1_RECT_F box = D2D1::RectF(0, 0, 32, 32);
            rt->DrawText(text, 1, format, &box, ink);
        });
        for (const auto& [other, pixels] : drawn)
            EXPECT_TRUE(pixels != img.pixels) << std::hex << "U+" << other << " and U+" << code << " are drawn alike";
        drawn.emplace_back(code, img.pixels);
    }
}

TEST_F(Text, TheTargetDrawsTextInItsBrushColour) {
    auto* t = MakeTarget(200, 40);
    auto* red = Brush({1, 0, 0, 1});
    IDWriteTextFormat* format = Format(L"Segoe UI", 20, DWRITE_FONT_WEIGHT_BOLD);
    format->SetTextAlignment(DWRITE_TEXT_ALIGNMENT_TRAILING);
    const wchar_t* text = L"IIII";
    winsim::Image img = Draw(t, [&](ID2D1RenderTarget* rt) {
        D2D1_RECT_F box = D2D1::RectF(0, 0, 200, 40);
        rt->DrawText(text, 4, format, &box, red);
    });
    // Ink only at the right end, in red.
    int reddest = 255, inkLeft = 200;
    for (int x = 0; x < 200; ++x)
        for (int y = 0; y < 40; ++y) {
            gfxtest::Px p = gfxtest::PixelAt(img, x, y);
            if (p.g < 128) {
                inkLeft = std::min(inkLeft, x);
                reddest = std::min(reddest, p.g);
            }
        }
    EXPECT_GT(inkLeft, 140);
    EXPECT_LT(reddest, 30);
    EXPECT_GT(gfxtest::PixelAt(img, inkLeft + 1, 20).r, 200);
}

TEST_F(Text, FormatAndLayoutCreationCanBeMadeToFail) {
    winsim::GraphicsFaults faults;
    faults.textFormat = true;
    winsim::SetGraphicsFaults(faults);
    IDWriteTextFormat* format = nullptr;
    EXPECT_EQ(dwrite->CreateTextFormat(L"Segoe UI", nullptr, DWRITE_FONT_WEIGHT_NORMAL, DWRITE_FONT_STYLE_NORMAL,
                                       DWRITE_FONT_STRETCH_NORMAL, 14, L"", &format),
              E_FAIL);
    EXPECT_EQ(format, nullptr);
    winsim::ClearGraphicsFaults();
    format = Format(L"Segoe UI", 14);
    faults = winsim::GraphicsFaults();
    faults.textLayout = true;
    winsim::SetGraphicsFaults(faults);
    IDWriteTextLayout* layout = nullptr;
    EXPECT_EQ(dwrite->CreateTextLayout(L"x", 1, format, 10, 10, &layout), E_FAIL);
    EXPECT_EQ(layout, nullptr);
    EXPECT_EQ(dwrite->CreateTextLayout(L"x", 1, nullptr, 10, 10, &layout), E_INVALIDARG);
}

class FamiliesOfABuild : public winsim::MachineTest {};

// Segoe UI Variable and Segoe Fluent Icons ship from Windows 11 on; a
// Windows 10 machine has only Segoe UI and Segoe MDL2 Assets.
TEST_F(FamiliesOfABuild, TheNewerFamiliesExistOnlyOnTheBuildsThatShipThem) {
    IDWriteFactory* factory = nullptr;
    ASSERT_EQ(DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, IID_IDWriteFactory,
                                  reinterpret_cast<IUnknown**>(&factory)),
              S_OK);
    IDWriteFontCollection* fonts = nullptr;
    ASSERT_EQ(factory->GetSystemFontCollection(&fonts, FALSE), S_OK);
    struct Case {
        DWORD build;
        const wchar_t* name;
        BOOL exists;
    } cases[] = {{22631, L"Segoe UI Variable Text", TRUE}, {19045, L"Segoe UI Variable Text", FALSE},
                 {19045, L"Segoe UI Variable Display", FALSE}, {19045, L"Segoe Fluent Icons", FALSE},
                 {19045, L"Segoe UI", TRUE},                {19045, L"Segoe MDL2 Assets", TRUE},
                 {22000, L"Segoe Fluent Icons", TRUE},     {22000, L"Segoe UI Variable Display", TRUE}};
    for (const Case& c : cases) {
        winsim::SetWindowsBuild(c.build);
        UINT32 index = 0;
        BOOL exists = 2;
        ASSERT_EQ(fonts->FindFamilyName(c.name, &index, &exists), S_OK);
        EXPECT_EQ(exists, c.exists) << c.build << " " << std::wstring(c.name).size();
    }
    fonts->Release();
    factory->Release();
}

}  // namespace
