// The dark and light colour tables with the user's accent colour mixed in.
#pragma once

#include "platform/win.h"

struct Palette {
    bool dark = false;
    bool backdrop = false;  // the window shows the system backdrop

    // Accent roles.
    D2D1_COLOR_F accent{};
    D2D1_COLOR_F accentHover{};
    D2D1_COLOR_F accentPressed{};
    D2D1_COLOR_F accentDisabled{};
    D2D1_COLOR_F accentText{};
    // Fixed roles.
    D2D1_COLOR_F textOnAccent{};
    D2D1_COLOR_F windowBackground{};
    D2D1_COLOR_F layerFill{};
    D2D1_COLOR_F layerStroke{};
    D2D1_COLOR_F cardFill{};
    D2D1_COLOR_F cardFillAlt{};
    D2D1_COLOR_F cardStroke{};
    D2D1_COLOR_F solidFill{};
    D2D1_COLOR_F solidFillAlt{};
    D2D1_COLOR_F textPrimary{};
    D2D1_COLOR_F textSecondary{};
    D2D1_COLOR_F textTertiary{};
    D2D1_COLOR_F textDisabled{};
    D2D1_COLOR_F controlFill{};
    D2D1_COLOR_F controlFillHover{};
    D2D1_COLOR_F controlFillPressed{};
    D2D1_COLOR_F controlFillDisabled{};
    D2D1_COLOR_F controlStroke{};
    D2D1_COLOR_F controlStrokeStrong{};
    D2D1_COLOR_F inputFillFocused{};
    D2D1_COLOR_F subtleFillHover{};
    D2D1_COLOR_F subtleFillPressed{};
    D2D1_COLOR_F divider{};
    D2D1_COLOR_F toggleStroke{};
    D2D1_COLOR_F toggleKnob{};
    D2D1_COLOR_F success{};
    D2D1_COLOR_F successBackground{};
    D2D1_COLOR_F successStrong{};
    D2D1_COLOR_F critical{};
    D2D1_COLOR_F criticalBackground{};
    D2D1_COLOR_F danger{};
    D2D1_COLOR_F dangerHover{};
    D2D1_COLOR_F dangerPressed{};
    D2D1_COLOR_F caution{};
    D2D1_COLOR_F cautionBackground{};
    D2D1_COLOR_F neutralBackground{};
    D2D1_COLOR_F textMuted{};
    D2D1_COLOR_F badgeFill{};
    D2D1_COLOR_F scrim{};
    D2D1_COLOR_F tooltipFill{};
    D2D1_COLOR_F tooltipText{};
    D2D1_COLOR_F focusRing{};
    D2D1_COLOR_F scrollThumb{};
    D2D1_COLOR_F brand{};
    D2D1_COLOR_F alert{};
    D2D1_COLOR_F inactive{};

    static constexpr int kRoleCount = 51;
    // Role 0 (accent) to 50 (inactive), in the order above.
    const D2D1_COLOR_F& Role(int role) const;
};

// Windows apps are set to dark (HKCU "AppsUseLightTheme" is 0).
bool SystemPrefersDark();
Palette BuildPalette(bool dark);
