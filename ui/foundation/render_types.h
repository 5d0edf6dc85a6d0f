// The layout rectangle and the text style that all drawing takes.
#pragma once

#include <cstdint>

struct RectF {
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;

    float Bottom() const { return y + h; }
    float CenterX() const { return x + w / 2; }
    float CenterY() const { return y + h / 2; }
};

struct TextStyle {
    float size = 14;         // logical units
    uint32_t weight = 400;   // DirectWrite weight: 400 regular, 600 semibold, 700 bold
    uint32_t halign = 0;     // 0 leading, 1 centre, 2 trailing
    uint32_t valign = 1;     // 0 near, 1 centre, 2 far
    bool wrap = false;       // without wrap, text is cut with an ellipsis
    bool icon = false;       // the icon font
};
