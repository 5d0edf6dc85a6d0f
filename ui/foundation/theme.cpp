#include "ui/foundation/theme.h"

#include <cstddef>
#include <cstdint>

namespace {

struct Rgba {
    uint8_t r, g, b, a;
};

// Roles 5 to 50, dark then light.
struct Fixed {
    Rgba dark, light;
};

const Fixed kFixed[] = {
    {{0, 0, 0, 255}, {255, 255, 255, 255}},        // textOnAccent
    {{32, 32, 32, 255}, {243, 243, 243, 255}},     // windowBackground
    {{58, 58, 58, 76}, {255, 255, 255, 128}},      // layerFill
    {{0, 0, 0, 25}, {0, 0, 0, 15}},                // layerStroke
    {{255, 255, 255, 13}, {255, 255, 255, 179}},   // cardFill
    {{255, 255, 255, 21}, {249, 249, 249, 128}},   // cardFillAlt
    {{0, 0, 0, 26}, {0, 0, 0, 15}},                // cardStroke
    {{44, 44, 44, 255}, {255, 255, 255, 255}},     // solidFill
    {{32, 32, 32, 255}, {243, 243, 243, 255}},     // solidFillAlt
    {{255, 255, 255, 255}, {0, 0, 0, 228}},        // textPrimary
    {{255, 255, 255, 197}, {0, 0, 0, 158}},        // textSecondary
    {{255, 255, 255, 135}, {0, 0, 0, 140}},        // textTertiary
    {{255, 255, 255, 93}, {0, 0, 0, 92}},          // textDisabled
    {{255, 255, 255, 15}, {255, 255, 255, 179}},   // controlFill
    {{255, 255, 255, 21}, {249, 249, 249, 128}},   // controlFillHover
    {{255, 255, 255, 8}, {249, 249, 249, 77}},     // controlFillPressed
    {{255, 255, 255, 11}, {249, 249, 249, 77}},    // controlFillDisabled
    {{255, 255, 255, 18}, {0, 0, 0, 15}},          // controlStroke
    {{255, 255, 255, 138}, {0, 0, 0, 114}},        // controlStrokeStrong
    {{30, 30, 30, 179}, {255, 255, 255, 255}},     // inputFillFocused
    {{255, 255, 255, 15}, {0, 0, 0, 9}},           // subtleFillHover
    {{255, 255, 255, 10}, {0, 0, 0, 6}},           // subtleFillPressed
    {{255, 255, 255, 21}, {0, 0, 0, 15}},          // divider
    {{255, 255, 255, 139}, {0, 0, 0, 114}},        // toggleStroke
    {{255, 255, 255, 197}, {0, 0, 0, 158}},        // toggleKnob
    {{108, 203, 95, 255}, {15, 123, 15, 255}},     // success
    {{57, 61, 27, 255}, {223, 246, 221, 255}},     // successBackground
    {{108, 203, 95, 255}, {15, 123, 15, 255}},     // successStrong
    {{255, 153, 164, 255}, {196, 43, 28, 255}},    // critical
    {{68, 39, 38, 255}, {253, 231, 233, 255}},     // criticalBackground
    {{196, 43, 28, 255}, {196, 43, 28, 255}},      // danger
    {{209, 58, 43, 255}, {177, 39, 25, 255}},      // dangerHover
    {{168, 38, 26, 255}, {156, 35, 22, 255}},      // dangerPressed
    {{252, 225, 0, 255}, {157, 93, 0, 255}},       // caution
    {{67, 53, 25, 255}, {255, 244, 206, 255}},     // cautionBackground
    {{255, 255, 255, 8}, {246, 246, 246, 179}},    // neutralBackground
    {{255, 255, 255, 197}, {0, 0, 0, 158}},        // textMuted
    {{255, 255, 255, 21}, {0, 0, 0, 15}},          // badgeFill
    {{0, 0, 0, 77}, {0, 0, 0, 77}},                // scrim
    {{44, 44, 44, 255}, {249, 249, 249, 255}},     // tooltipFill
    {{255, 255, 255, 255}, {0, 0, 0, 228}},        // tooltipText
    {{255, 255, 255, 255}, {0, 0, 0, 228}},        // focusRing
    {{255, 255, 255, 139}, {0, 0, 0, 114}},        // scrollThumb
    {{63, 174, 245, 255}, {10, 143, 232, 255}},    // brand
    {{255, 90, 95, 255}, {237, 28, 36, 255}},      // alert
    {{154, 160, 166, 255}, {138, 144, 153, 255}},  // inactive
};
static_assert(sizeof(kFixed) / sizeof(kFixed[0]) == Palette::kRoleCount - 5);

D2D1_COLOR_F Colour(const Rgba& c) { return D2D1_COLOR_F{c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f}; }

struct Rgb {
    float r, g, b;
};

Rgb TowardsWhite(Rgb c, float amount) {
    return Rgb{c.r + (1 - c.r) * amount, c.g + (1 - c.g) * amount, c.b + (1 - c.b) * amount};
}

Rgb Times(Rgb c, float factor) { return Rgb{c.r * factor, c.g * factor, c.b * factor}; }

Rgb EntryOf(const BYTE* bytes, int entry) {
    return Rgb{bytes[entry * 4] / 255.0f, bytes[entry * 4 + 1] / 255.0f, bytes[entry * 4 + 2] / 255.0f};
}

// The accent and its text shade for a theme.
void AccentShades(bool dark, Rgb& accent, Rgb& text) {
    BYTE entries[32] = {};
    DWORD size = sizeof(entries);
    LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Accent",
                                  L"AccentPalette", RRF_RT_REG_BINARY, nullptr, entries, &size);
    if (status == ERROR_SUCCESS && size >= 32) {
        if (dark) {
            accent = EntryOf(entries, 1);
            text = TowardsWhite(accent, 0.2f);
        } else {
            accent = EntryOf(entries, 4);
            text = EntryOf(entries, 5);
        }
        return;
    }
    Rgb base{0 / 255.0f, 120 / 255.0f, 212 / 255.0f};
    DWORD colorization = 0;
    BOOL opaque = FALSE;
    if (SUCCEEDED(DwmGetColorizationColor(&colorization, &opaque)))
        base = Rgb{((colorization >> 16) & 0xFF) / 255.0f, ((colorization >> 8) & 0xFF) / 255.0f,
                   (colorization & 0xFF) / 255.0f};
    if (dark) {
        accent = TowardsWhite(base, 0.5f);
        text = TowardsWhite(accent, 0.2f);
    } else {
        accent = Times(base, 0.8f);
        text = Times(base, 0.6f);
    }
}

using Member = D2D1_COLOR_F Palette::*;
const Member kRoles[Palette::kRoleCount] = {
    &Palette::accent, &Palette::accentHover, &Palette::accentPressed, &Palette::accentDisabled,
    &Palette::accentText, &Palette::textOnAccent, &Palette::windowBackground, &Palette::layerFill,
    &Palette::layerStroke, &Palette::cardFill, &Palette::cardFillAlt, &Palette::cardStroke,
    &Palette::solidFill, &Palette::solidFillAlt, &Palette::textPrimary, &Palette::textSecondary,
    &Palette::textTertiary, &Palette::textDisabled, &Palette::controlFill, &Palette::controlFillHover,
    &Palette::controlFillPressed, &Palette::controlFillDisabled, &Palette::controlStroke,
    &Palette::controlStrokeStrong, &Palette::inputFillFocused, &Palette::subtleFillHover,
    &Palette::subtleFillPressed, &Palette::divider, &Palette::toggleStroke, &Palette::toggleKnob,
    &Palette::success, &Palette::successBackground, &Palette::successStrong, &Palette::critical,
    &Palette::criticalBackground, &Palette::danger, &Palette::dangerHover, &Palette::dangerPressed,
    &Palette::caution, &Palette::cautionBackground, &Palette::neutralBackground, &Palette::textMuted,
    &Palette::badgeFill, &Palette::scrim, &Palette::tooltipFill, &Palette::tooltipText, &Palette::focusRing,
    &Palette::scrollThumb, &Palette::brand, &Palette::alert, &Palette::inactive,
};

}  // namespace

const D2D1_COLOR_F& Palette::Role(int role) const { return this->*kRoles[role]; }

bool SystemPrefersDark() {
    DWORD value = 1;
    DWORD size = sizeof(value);
    LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                  L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size);
    return status == ERROR_SUCCESS && value == 0;
}

Palette BuildPalette(bool dark) {
    Palette p;
    p.dark = dark;
    p.backdrop = false;
    Rgb accent, text;
    AccentShades(dark, accent, text);
    p.accent = D2D1_COLOR_F{accent.r, accent.g, accent.b, 1.0f};
    p.accentHover = D2D1_COLOR_F{accent.r, accent.g, accent.b, 0.9f};
    p.accentPressed = D2D1_COLOR_F{accent.r, accent.g, accent.b, 0.8f};
    p.accentDisabled = dark ? Colour({255, 255, 255, 40}) : Colour({0, 0, 0, 55});
    p.accentText = D2D1_COLOR_F{text.r, text.g, text.b, 1.0f};
    for (size_t i = 0; i < sizeof(kFixed) / sizeof(kFixed[0]); ++i)
        p.*kRoles[i + 5] = Colour(dark ? kFixed[i].dark : kFixed[i].light);
    return p;
}
