// The palette's tables, the accent rules and the dark-mode setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>
#include <vector>

#include "platform/registry/sim_registry.h"
#include "platform/testing/machine_fixture.h"
#include "platform/windows/sim_windows.h"
#include "ui/foundation/theme.h"

namespace {

const wchar_t kAccentKey[] = L"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Accent";
const wchar_t kThemeKey[] = L"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

class ThemeTest : public winsim::MachineTest {
protected:
    void TearDown() override {
        winsim::SetColorizationColor(nullptr);
        MachineTest::TearDown();
    }
};

void ExpectColour(const D2D1_COLOR_F& c, float r, float g, float b, float a, const char* what) {
    EXPECT_NEAR(c.r, r, 0.0015f) << what;
    EXPECT_NEAR(c.g, g, 0.0015f) << what;
    EXPECT_NEAR(c.b, b, 0.0015f) << what;
    EXPECT_NEAR(c.a, a, 0.0015f) << what;
}

void ExpectBytes(const D2D1_COLOR_F& c, int r, int g, int b, int a, const char* what) {
    ExpectColour(c, r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f, what);
}

TEST_F(ThemeTest, FixedRolesFollowTheTables) {
    struct Case {
        int role;
        const char* name;
        int dark[4], light[4];
    } cases[] = {
        {3, "accentDisabled", {255, 255, 255, 40}, {0, 0, 0, 55}},
        {5, "textOnAccent", {0, 0, 0, 255}, {255, 255, 255, 255}},
        {6, "windowBackground", {32, 32, 32, 255}, {243, 243, 243, 255}},
        {7, "layerFill", {58, 58, 58, 76}, {255, 255, 255, 128}},
        {14, "textPrimary", {255, 255, 255, 255}, {0, 0, 0, 228}},
        {17, "textDisabled", {255, 255, 255, 93}, {0, 0, 0, 92}},
        {24, "inputFillFocused", {30, 30, 30, 179}, {255, 255, 255, 255}},
        {25, "subtleFillHover", {255, 255, 255, 15}, {0, 0, 0, 9}},
        {33, "critical", {255, 153, 164, 255}, {196, 43, 28, 255}},
        {36, "dangerHover", {209, 58, 43, 255}, {177, 39, 25, 255}},
        {40, "neutralBackground", {255, 255, 255, 8}, {246, 246, 246, 179}},
        {44, "tooltipFill", {44, 44, 44, 255}, {249, 249, 249, 255}},
        {47, "scrollThumb", {255, 255, 255, 139}, {0, 0, 0, 114}},
        {48, "brand", {63, 174, 245, 255}, {10, 143, 232, 255}},
        {50, "inactive", {154, 160, 166, 255}, {138, 144, 153, 255}},
    };
    Palette dark = BuildPalette(true), light = BuildPalette(false);
    EXPECT_TRUE(dark.dark);
    EXPECT_FALSE(light.dark);
    EXPECT_FALSE(dark.backdrop);
    EXPECT_FALSE(light.backdrop);
    for (const Case& c : cases) {
        ExpectBytes(dark.Role(c.role), c.dark[0], c.dark[1], c.dark[2], c.dark[3], c.name);
        ExpectBytes(light.Role(c.role), c.light[0], c.light[1], c.light[2], c.light[3], c.name);
    }
    ExpectBytes(dark.inactive, 154, 160, 166, 255, "last field is role 50");
    ExpectBytes(dark.solidFillAlt, 32, 32, 32, 255, "same as windowBackground");
}

TEST_F(ThemeTest, WithoutAccentSettingsTheDefaultBlueIsUsed) {
    Palette dark = BuildPalette(true), light = BuildPalette(false);
    ExpectColour(dark.accent, 0.5f, 0.735f, 0.916f, 1, "dark accent");
    ExpectColour(dark.accentText, 0.6f, 0.788f, 0.933f, 1, "dark text shade");
    ExpectColour(light.accent, 0.0f, 0.376f, 0.665f, 1, "light accent");
    ExpectColour(light.accentText, 0.0f, 0.282f, 0.499f, 1, "light text shade");
    ExpectColour(dark.accentHover, 0.5f, 0.735f, 0.916f, 0.9f, "hover alpha");
    ExpectColour(light.accentPressed, 0.0f, 0.376f, 0.665f, 0.8f, "pressed alpha");
}

TEST_F(ThemeTest, TheColorizationColourStandsInForTheAccentPalette) {
    uint32_t colour = 0x80FF0000;  // its alpha is ignored
    winsim::SetColorizationColor(&colour);
    ExpectColour(BuildPalette(true).accent, 1.0f, 0.5f, 0.5f, 1, "halfway to white");
    ExpectColour(BuildPalette(false).accent, 0.8f, 0.0f, 0.0f, 1, "20 % towards black");
    ExpectColour(BuildPalette(false).accentText, 0.6f, 0.0f, 0.0f, 1, "40 % towards black");

    // An accent palette shorter than 32 bytes is ignored.
    ASSERT_TRUE(winsim::reg::PutValue(kAccentKey, L"AccentPalette", REG_BINARY, std::string(28, '\x40')));
    ExpectColour(BuildPalette(false).accent, 0.8f, 0.0f, 0.0f, 1, "short palette ignored");
}

TEST_F(ThemeTest, TheAccentPaletteGivesBothThemesTheirEntries) {
    std::string entries;
    for (int i = 0; i < 8; ++i) entries += std::string{char(10 * i), char(20 * i), char(30 * i), char(0xFF)};
    ASSERT_TRUE(winsim::reg::PutValue(kAccentKey, L"AccentPalette", REG_BINARY, entries));
    uint32_t colour = 0xFF00FF00;
    winsim::SetColorizationColor(&colour);  // the palette wins
    Palette dark = BuildPalette(true), light = BuildPalette(false);
    ExpectBytes(dark.accent, 10, 20, 30, 255, "dark: entry 1");
    ExpectColour(dark.accentText, (10 + 245 * 0.2f) / 255, (20 + 235 * 0.2f) / 255, (30 + 225 * 0.2f) / 255, 1,
                 "dark text: entry 1 moved 20 % to white");
    ExpectBytes(light.accent, 40, 80, 120, 255, "light: entry 4");
    ExpectBytes(light.accentText, 50, 100, 150, 255, "light text: entry 5");
}

TEST_F(ThemeTest, DarkOnlyWhenAppsAreSetToDark) {
    EXPECT_FALSE(SystemPrefersDark()) << "missing value means light";
    ASSERT_TRUE(winsim::reg::PutDword(kThemeKey, L"AppsUseLightTheme", 1));
    EXPECT_FALSE(SystemPrefersDark());
    ASSERT_TRUE(winsim::reg::PutDword(kThemeKey, L"AppsUseLightTheme", 0));
    EXPECT_TRUE(SystemPrefersDark());
    ASSERT_TRUE(winsim::reg::PutString(kThemeKey, L"AppsUseLightTheme", L"0"));
    EXPECT_FALSE(SystemPrefersDark()) << "only a DWORD counts";
}


// The colour a stack of layers shows: each drawn over the one before.
D2D1_COLOR_F Composite(std::initializer_list<D2D1_COLOR_F> layers) {
    D2D1_COLOR_F out{0, 0, 0, 1};
    for (const auto& c : layers)
        out = D2D1_COLOR_F{c.r * c.a + out.r * (1 - c.a), c.g * c.a + out.g * (1 - c.a), c.b * c.a + out.b * (1 - c.a), 1};
    return out;
}

double Luminance(const D2D1_COLOR_F& c) {
    auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
}

double Contrast(const D2D1_COLOR_F& text, const D2D1_COLOR_F& background) {
    const double a = Luminance(Composite({background, text})), b = Luminance(background);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// Every colour text is drawn in, against every background it is drawn on,
// reaches 4.5:1 in both themes (disabled text aside, which only marks a
// control that cannot be used).
TEST_F(ThemeTest, EveryTextColourIsReadableOnItsBackgrounds) {
    using Role = D2D1_COLOR_F Palette::*;
    struct Case {
        const char* text;
        Role colour;
        std::vector<std::pair<const char*, std::vector<Role>>> backgrounds;
    };
    // The surfaces plain text sits on: the window, a card on it, a card on
    // the content layer, and the solid fill of dialogs and pop-ups.
    const std::vector<std::pair<const char*, std::vector<Role>>> surfaces = {
        {"window", {&Palette::windowBackground}},
        {"card", {&Palette::windowBackground, &Palette::cardFill}},
        {"card on layer", {&Palette::windowBackground, &Palette::layerFill, &Palette::cardFill}},
        {"hovered card", {&Palette::windowBackground, &Palette::cardFillAlt}},
        {"solid", {&Palette::solidFill}},
    };
    auto with = [&](std::vector<std::pair<const char*, std::vector<Role>>> more) {
        auto all = surfaces;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const auto tinted = with({{"error bar", {&Palette::criticalBackground}},
                              {"warning bar", {&Palette::cautionBackground}},
                              {"success bar", {&Palette::successBackground}}});
    const Case cases[] = {
        {"textPrimary", &Palette::textPrimary, tinted},
        {"textSecondary", &Palette::textSecondary,
         with({{"error bar", {&Palette::criticalBackground}},
               {"warning bar", {&Palette::cautionBackground}},
               {"neutral pill", {&Palette::windowBackground, &Palette::cardFill, &Palette::neutralBackground}}})},
        {"textTertiary", &Palette::textTertiary, surfaces},
        {"textMuted", &Palette::textMuted, surfaces},
        {"accentText", &Palette::accentText, surfaces},
        {"success", &Palette::success, with({{"success pill", {&Palette::successBackground}}})},
        {"critical", &Palette::critical, with({{"error pill", {&Palette::criticalBackground}}})},
        // Error lines, "Blocked" pills and the chat's "Not sent" line: the
        // strong red is a fill, under white text.
        {"caution", &Palette::caution, with({{"warning pill", {&Palette::cautionBackground}}})},
        {"textOnAccent", &Palette::textOnAccent, {{"accent button", {&Palette::accent}}}},
        {"tooltipText", &Palette::tooltipText, {{"tooltip", {&Palette::tooltipFill}}}},
    };
    for (bool dark : {false, true}) {
        const Palette p = BuildPalette(dark);
        for (const Case& c : cases)
            for (const auto& [where, layers] : c.backgrounds) {
                D2D1_COLOR_F background{0, 0, 0, 1};
                for (Role layer : layers) background = Composite({background, p.*layer});
                EXPECT_GE(Contrast(p.*c.colour, background), 4.5)
                    << (dark ? "dark: " : "light: ") << c.text << " on " << where;
            }
        // The danger button and the pop-up's header: white on the strong red.
        EXPECT_GE(Contrast(D2D1_COLOR_F{1, 1, 1, 1}, p.danger), 4.5) << (dark ? "dark" : "light");
    }
}

}  // namespace
