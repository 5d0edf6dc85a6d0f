// Graphics set-up, font families by style, the text-format cache, MeasureText
// with its width cache, MeasureTextHeight and CreateTextLayout.
#include <string>

#include "platform/base/sim_libraries.h"
#include "platform/graphics/sim_graphics.h"
#include "platform/testing/machine_fixture.h"
#include "support/graphics_fixture.h"

namespace {

using testing_support::GraphicsTest;

class TextMeasure : public GraphicsTest {};

std::wstring FamilyOf(IDWriteTextFormat* format) {
    wchar_t name[64] = {};
    format->GetFontFamilyName(name, 64);
    return name;
}

TEST_F(TextMeasure, InitPicksTheNewerFamiliesWhereTheyExist) {
    EXPECT_EQ(TextFamily, L"Segoe UI Variable Text");
    EXPECT_EQ(DisplayFamily, L"Segoe UI Variable Display");
    EXPECT_EQ(IconFamily, L"Segoe Fluent Icons");
    EXPECT_NE(D2DFactory, nullptr);
    EXPECT_NE(DWriteFactory, nullptr);
    EXPECT_NE(WicFactory, nullptr);
}

class FamiliesOnABuild : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    }
    void TearDown() override {
        ShutdownGraphics();
        CoUninitialize();
        MachineTest::TearDown();
    }
};

// On Windows 10 the program draws with the families that build ships; a
// later start on Windows 11 takes the newer ones again.
TEST_F(FamiliesOnABuild, OnWindows10TheOlderFamiliesAreUsed) {
    winsim::SetWindowsBuild(19045);
    ASSERT_TRUE(InitGraphics());
    EXPECT_EQ(TextFamily, L"Segoe UI");
    EXPECT_EQ(DisplayFamily, L"Segoe UI");
    EXPECT_EQ(IconFamily, L"Segoe MDL2 Assets");
    EXPECT_GT(MeasureText(L"Allowed applications", 400, 14), 0.f);
    EXPECT_EQ(FamilyOf(GetTextFormat(400, true, false, 16)), L"Segoe MDL2 Assets");
    ShutdownGraphics();
    winsim::SetWindowsBuild(22631);
    ASSERT_TRUE(InitGraphics());
    EXPECT_EQ(TextFamily, L"Segoe UI Variable Text");
    EXPECT_EQ(IconFamily, L"Segoe Fluent Icons");
}

TEST_F(TextMeasure, FamiliesFollowSizeAndIconFlag) {
    struct Case {
        float size;
        bool icon;
        const std::wstring* family;
    } cases[] = {{14, false, &TextFamily},
                 {19.99f, false, &TextFamily},
                 {20, false, &DisplayFamily},
                 {28, false, &DisplayFamily},
                 {10, true, &IconFamily},
                 {32, true, &IconFamily}};
    for (const Case& c : cases) {
        // Each from an empty cache: 19.99 and 20 share the key of size 200 tenths.
        ShutdownGraphics();
        ASSERT_TRUE(InitGraphics());
        IDWriteTextFormat* format = GetTextFormat(400, c.icon, false, c.size);
        ASSERT_NE(format, nullptr);
        EXPECT_EQ(FamilyOf(format), *c.family) << c.size;
    }
}

TEST_F(TextMeasure, FormatsAreCachedBySizeToATenthWeightIconAndWrap) {
    size_t before = TextFormatCacheSize();
    IDWriteTextFormat* a = GetTextFormat(400, false, false, 14);
    EXPECT_EQ(GetTextFormat(400, false, false, 14.04f), a);  // rounds to the same tenth
    EXPECT_NE(GetTextFormat(400, false, false, 14.06f), a);
    EXPECT_NE(GetTextFormat(600, false, false, 14), a);
    EXPECT_NE(GetTextFormat(400, true, false, 14), a);
    IDWriteTextFormat* wrapping = GetTextFormat(400, false, true, 14);
    EXPECT_NE(wrapping, a);
    EXPECT_EQ(TextFormatCacheSize(), before + 5);
    EXPECT_EQ(a->GetWordWrapping(), DWRITE_WORD_WRAPPING_NO_WRAP);
    DWRITE_TRIMMING trimming{};
    IDWriteInlineObject* sign = nullptr;
    a->GetTrimming(&trimming, &sign);
    EXPECT_EQ(trimming.granularity, DWRITE_TRIMMING_GRANULARITY_CHARACTER);
    EXPECT_NE(sign, nullptr);
    if (sign) sign->Release();
    EXPECT_EQ(wrapping->GetWordWrapping(), DWRITE_WORD_WRAPPING_WRAP);
    wrapping->GetTrimming(&trimming, &sign);
    EXPECT_EQ(trimming.granularity, DWRITE_TRIMMING_GRANULARITY_NONE);
}

TEST_F(TextMeasure, EmptyTextMeasuresZeroWithoutALayout) {
    winsim::ResetGraphicsCounters();
    EXPECT_EQ(MeasureText(L"", 400, 14), 0);
    EXPECT_EQ(winsim::GetGraphicsCounters().textLayoutsCreated, 0u);
}

TEST_F(TextMeasure, TrailingSpacesCount) {
    float a = MeasureText(L"a", 400, 14);
    EXPECT_GT(a, 0);
    EXPECT_GT(MeasureText(L"a ", 400, 14), a + 2);
}

TEST_F(TextMeasure, RepeatedMeasuresComeFromTheCache) {
    winsim::ResetGraphicsCounters();
    float first = MeasureText(L"Applications", 600, 14);
    EXPECT_EQ(winsim::GetGraphicsCounters().textLayoutsCreated, 1u);
    EXPECT_EQ(MeasureText(L"Applications", 600, 14), first);
    EXPECT_EQ(MeasureText(L"Applications", 600, 14.05f), first);  // trunc(140.5) = 140: the same key
    EXPECT_EQ(winsim::GetGraphicsCounters().textLayoutsCreated, 1u);
    float bigger = MeasureText(L"Applications", 600, 14.1f);
    EXPECT_GT(bigger, first);
    float regular = MeasureText(L"Applications", 400, 14);
    EXPECT_LT(regular, first);
    EXPECT_EQ(winsim::GetGraphicsCounters().textLayoutsCreated, 3u);
}

TEST_F(TextMeasure, TheWidthCacheIsEmptiedWholeAboveTwentyThousandEntries) {
    // Fill to exactly 20,000 entries of this test's own texts.
    size_t start = TextWidthCacheSize();
    int n = 0;
    auto text = [](int i) { return L"w" + std::to_wstring(i); };
    while (TextWidthCacheSize() < 20000) MeasureText(text(n++), 400, 12);
    ASSERT_EQ(TextWidthCacheSize(), 20000u);
    (void)start;
    MeasureText(text(n++), 400, 12);  // the 20,001st is stored
    EXPECT_EQ(TextWidthCacheSize(), 20001u);
    MeasureText(text(0), 400, 12);  // a hit changes nothing
    EXPECT_EQ(TextWidthCacheSize(), 20001u);
    float w = MeasureText(text(n++), 400, 12);  // the next miss empties it first
    EXPECT_EQ(TextWidthCacheSize(), 1u);
    EXPECT_GT(w, 0);
}

TEST_F(TextMeasure, HeightsWrapToTheWidth) {
    const wchar_t* text = L"Brackmoor will stop filtering and close: every application can connect.";
    float one = MeasureTextHeight(L"x", 400, 14, 1000);
    float wide = MeasureTextHeight(text, 400, 14, 2000);
    float narrow = MeasureTextHeight(text, 400, 14, 120);
    EXPECT_NEAR(wide, one, 0.01);
    EXPECT_GT(narrow, 3 * one);
    EXPECT_GT(MeasureTextHeight(text, 400, 14, 0), narrow);  // at least one unit wide
}

// Pages ask for the same heights every frame: a repeated one lays nothing
// out, and every width, weight and size is its own.
TEST_F(TextMeasure, RepeatedHeightsComeFromTheCache) {
    const wchar_t* text = L"Every program can reach the network until protection is turned on again.";
    winsim::ResetGraphicsCounters();
    const float narrow = MeasureTextHeight(text, 400, 14, 120);
    const float wide = MeasureTextHeight(text, 400, 14, 600);
    const float bold = MeasureTextHeight(text, 700, 14, 120);
    const float bigger = MeasureTextHeight(text, 400, 20, 120);
    EXPECT_EQ(winsim::GetGraphicsCounters().textLayoutsCreated, 4u);
    EXPECT_GT(narrow, wide);
    EXPECT_GT(bigger, narrow);
    EXPECT_GT(bold, 0);
    EXPECT_EQ(MeasureTextHeight(text, 400, 14, 120), narrow);
    EXPECT_EQ(MeasureTextHeight(text, 400, 14, 600), wide);
    EXPECT_EQ(MeasureTextHeight(text, 700, 14, 120), bold);
    EXPECT_EQ(winsim::GetGraphicsCounters().textLayoutsCreated, 4u);
    EXPECT_NE(MeasureTextHeight(text, 400, 14, 120.5f), 0);  // another width: measured anew
    EXPECT_EQ(winsim::GetGraphicsCounters().textLayoutsCreated, 5u);
}

TEST_F(TextMeasure, CreateTextLayoutFollowsTheStyle) {
    TextStyle style;
    style.wrap = false;
    style.valign = 2;
    IDWriteTextLayout* layout = CreateTextLayout(L"one two three four", style, 30, 0);
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->GetWordWrapping(), DWRITE_WORD_WRAPPING_NO_WRAP);
    EXPECT_EQ(layout->GetParagraphAlignment(), DWRITE_PARAGRAPH_ALIGNMENT_FAR);
    EXPECT_EQ(layout->GetTextAlignment(), DWRITE_TEXT_ALIGNMENT_LEADING);
    EXPECT_EQ(layout->GetMaxWidth(), 30);
    EXPECT_EQ(layout->GetMaxHeight(), 1);  // at least one unit
    DWRITE_TEXT_METRICS m{};
    layout->GetMetrics(&m);
    EXPECT_EQ(m.lineCount, 1u);
    layout->Release();
    style.wrap = true;
    layout = CreateTextLayout(L"one two three four", style, 30, 100);
    layout->GetMetrics(&m);
    EXPECT_GT(m.lineCount, 1u);
    layout->Release();
}

TEST_F(TextMeasure, AFailingFormatMeansNoTextAndZeroSizes) {
    winsim::GraphicsFaults faults;
    faults.textFormat = true;
    winsim::SetGraphicsFaults(faults);
    EXPECT_EQ(GetTextFormat(400, false, false, 17.5f), nullptr);
    EXPECT_EQ(MeasureText(L"nothing to measure", 400, 17.5f), 0);
    EXPECT_EQ(MeasureTextHeight(L"nothing", 400, 17.5f, 100), 0);
    TextStyle style;
    style.size = 17.5f;
    EXPECT_EQ(CreateTextLayout(L"nothing", style, 100, 100), nullptr);
    winsim::ClearGraphicsFaults();
    // Nothing was cached for the failure: the format is made now.
    EXPECT_NE(GetTextFormat(400, false, false, 17.5f), nullptr);
}

TEST_F(TextMeasure, ColourHelpers) {
    struct Case {
        uint32_t argb;
        float r, g, b, a;
    } cases[] = {{0xFF000000, 0, 0, 0, 1}, {0x80FF0000, 1, 0, 0, 128 / 255.f}, {0x0000FF00, 0, 1, 0, 0},
                 {0xFF102030, 16 / 255.f, 32 / 255.f, 48 / 255.f, 1}};
    for (const Case& c : cases) {
        D2D1_COLOR_F colour = ColorFromArgb(c.argb);
        EXPECT_FLOAT_EQ(colour.r, c.r);
        EXPECT_FLOAT_EQ(colour.g, c.g);
        EXPECT_FLOAT_EQ(colour.b, c.b);
        EXPECT_FLOAT_EQ(colour.a, c.a);
    }
    D2D1_COLOR_F half = WithAlpha(ColorFromArgb(0x80FF0000), 0.5f);
    EXPECT_FLOAT_EQ(half.a, 64 / 255.f);
    EXPECT_FLOAT_EQ(half.r, 1);
}

TEST(GraphicsSetUp, FailsWhenAFactoryCannotBeMade) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    struct Case {
        bool d2d, dwrite, wic;
    } cases[] = {{true, false, false}, {false, true, false}, {false, false, true}};
    for (const Case& c : cases) {
        winsim::GraphicsFaults faults;
        faults.d2dFactory = c.d2d;
        faults.dwriteFactory = c.dwrite;
        faults.wicFactory = c.wic;
        winsim::SetGraphicsFaults(faults);
        EXPECT_FALSE(InitGraphics());
        ShutdownGraphics();
        EXPECT_EQ(D2DFactory, nullptr);
        EXPECT_EQ(DWriteFactory, nullptr);
        EXPECT_EQ(WicFactory, nullptr);
    }
    winsim::ClearGraphicsFaults();
    uint64_t live = winsim::GetGraphicsCounters().liveObjects;
    ASSERT_TRUE(InitGraphics());
    GetTextFormat(400, false, false, 13);
    ShutdownGraphics();
    EXPECT_LE(winsim::GetGraphicsCounters().liveObjects, live);  // formats, marks and factories released
    CoUninitialize();
}

}  // namespace
