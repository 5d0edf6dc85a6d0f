// The stock widgets: each hit-tests, animates, draws and reports in one call.
#include <algorithm>
#include <cmath>

#include "ui/foundation/ui.h"

namespace {

// Milliseconds for hover fades and for the chip's selection fade. The toggle's knob and the
// segmented control's highlight pass slightly longer times of their own.
constexpr float kHoverMs = 120;

TextStyle Style(float size, uint32_t weight, uint32_t halign, uint32_t valign = 1, bool wrap = false) {
    TextStyle s;
    s.size = size;
    s.weight = weight;
    s.halign = halign;
    s.valign = valign;
    s.wrap = wrap;
    return s;
}

// UTF-16 units of a text, whatever the width of wchar_t.
size_t Utf16Units(std::wstring_view s) {
    size_t n = 0;
    // With a 16-bit wchar_t the high half is zero, so the result is the length of the text. With a
    // 32-bit one a character above U+FFFF, such as U+1F600, counts as the two units of its
    // surrogate pair.
    for (wchar_t c : s) n += (static_cast<uint32_t>(c) >> 16) != 0 ? 2 : 1;
    return n;
}

D2D1_COLOR_F White() { return D2D1_COLOR_F{1, 1, 1, 1}; }
D2D1_COLOR_F Black() { return D2D1_COLOR_F{0, 0, 0, 1}; }

// Draws the focus ring 3 outside the widget, so a widget from 10 to 110 gets a ring from 7 to 113.
// The radius is the ring's own: callers pass the widget's corner radius plus 3 to keep the two
// curves parallel.
void Ring(Ui& ui, const RectF& r, float radius, bool show) {
    if (show && !ui.layoutPass && ui.renderer && ui.palette)
        ui.renderer->StrokeRect(RectF{r.x - 3, r.y - 3, r.w + 6, r.h + 6}, ui.palette->focusRing, radius, 2);
}

}  // namespace

// The width at which Button shows its content whole: 24 of padding, then 16 for a glyph alone or
// 24 for a glyph and its gap before text. Text 50.3 wide with a glyph gives 50.3 + 24 + 24,
// rounded up to 99. Button lays out with the same 16 and 24, so change them together, and it draws
// at size 14, so another size here gives a width that does not match.
float ButtonWidth(std::wstring_view text, wchar_t glyph, float size) {
    float w = MeasureText(text, 400, size) + 24;
    if (!glyph) return std::ceil(w);
    return std::ceil(w + (text.empty() ? 16.0f : 24.0f));
}

bool Ui::Button(uint64_t id, const RectF& rect, std::wstring_view text, int style, bool enabled, wchar_t glyph,
                float progress) {
    // A button that shows progress below 1 takes no clicks and gets the disabled look, even when
    // enabled is true.
    bool live = enabled && progress >= 1;
    // Hit-testing and the hover animation come before the early return, so the layout pass skips
    // the drawing but still runs the widget and returns its click.
    Interaction in = Interact(id, rect, live, true);
    float hover = Animate(CombineId(id, 1), in.hot ? 1.0f : 0.0f, kHoverMs);
    if (layoutPass || !renderer || !palette) return in.clicked;
    const Palette& p = *palette;
    if (style < 0 || style > 3) style = 0;
    D2D1_COLOR_F fill, textColour, border{};
    bool hasBorder = false;
    // Styles 1 and 3 have disabled looks of their own further down. Styles 0 and 2 end here when
    // not live, so their branches below can assume a live button.
    if (!live && style != 1 && style != 3) {
        // The danger style falls back to the standard disabled look.
        fill = p.controlFillDisabled;
        textColour = p.textDisabled;
        border = p.controlStroke;
        hasBorder = true;
    } else if (style == 0) {
        fill = in.held ? p.controlFillPressed : Lerp(p.controlFill, p.controlFillHover, Clamp01(hover));
        textColour = in.held ? p.textSecondary : p.textPrimary;
        border = p.controlStroke;
        hasBorder = true;
    } else if (style == 1) {
        if (!live) {
            fill = p.accentDisabled;
            textColour = p.textDisabled;
        } else {
            fill = in.held ? p.accentPressed : Lerp(p.accent, p.accentHover, Clamp01(hover));
            textColour = p.textOnAccent;
        }
    } else if (style == 2) {
        fill = in.held ? p.dangerPressed : Lerp(p.danger, p.dangerHover, Clamp01(hover));
        textColour = White();
    } else {
        // Without hover the fill has alpha 0, so this style shows no background until the mouse is
        // over it.
        fill = in.held ? p.subtleFillPressed : WithAlpha(p.subtleFillHover, hover);
        textColour = (live || in.held) ? p.textPrimary : p.textDisabled;
    }
    renderer->FillRect(rect, fill, 4);
    if (hasBorder) {
        renderer->StrokeRect(rect, border, 4, 1);
        if (live && style == 0)
            renderer->DrawLine(WithAlpha(p.controlStrokeStrong, 0.25f), rect.x + 4, rect.y + rect.h - 0.5f,
                               rect.x + rect.w - 4, rect.y + rect.h - 0.5f, 1);
    }
    // The bar is inset by 4 at both ends: on a button 100 wide, progress 0.5 draws 0.5 * 92 = 46.
    // Clamping keeps a negative progress from giving a negative width.
    if (progress < 1)
        renderer->FillRect(RectF{rect.x + 4, rect.y + rect.h - 4, Clamp01(progress) * (rect.w - 8), 2},
                           style == 2 ? p.danger : p.accent, 1);
    // Glyph and text are centred as one block. On a button 100 wide at x = 0, text 40 wide with a
    // glyph makes a block of 64, so the glyph starts at 18 and the text at 42. Text 120 wide would
    // start left of the button; it is held at 6, and the label gets the 64 that remain after the
    // glyph and the right margin.
    float tw = MeasureText(text, 400, 14);
    float gw = glyph ? (text.empty() ? 16.0f : 24.0f) : 0.0f;
    float left = rect.x + rect.w / 2 - (gw + tw) / 2;
    // Content wider than the button starts inside it and ends in an ellipsis,
    // rather than spilling out on the left.
    left = std::max(left, rect.x + 6);
    if (glyph) {
        renderer->DrawGlyph(glyph, RectF{left, rect.y, 16, rect.h}, textColour, 14);
        left += gw;
    }
    if (!text.empty())
        renderer->DrawLabel(text, RectF{left, rect.y, std::min(rect.x + rect.w - left - 6, tw + 1), rect.h - 1},
                            textColour, Style(14, 400, 0));
    Ring(*this, rect, 7, in.focused && in.ring);
    return in.clicked;
}

bool Ui::IconButtonLook(uint64_t id, const RectF& rect, wchar_t glyph, std::wstring_view tooltip, bool enabled,
                        const D2D1_COLOR_F* colour, float size) {
    // Shared body of the icon buttons. It keeps the same order as Button: interaction, animation
    // and tooltip first, then the return that skips drawing.
    Interaction in = Interact(id, rect, enabled, true);
    float hover = Animate(CombineId(id, 1), in.hot ? 1.0f : 0.0f, kHoverMs);
    // Keyboard users get the tooltip too, when the button has focus with a visible ring. An empty
    // text asks for none, which is how the info bar's close button uses it.
    if ((in.hot || (in.focused && in.ring)) && !tooltip.empty()) Tooltip(id, rect, tooltip);
    if (layoutPass || !renderer || !palette) return in.clicked;
    const Palette& p = *palette;
    renderer->FillRect(rect, in.held ? p.subtleFillPressed : WithAlpha(p.subtleFillHover, hover), 4);
    // An icon is a solid shape, heavier than text's strokes: in the colour
    // of disabled text it would read as enabled beside a disabled label.
    D2D1_COLOR_F g = !enabled ? WithAlpha(p.textDisabled, 0.6f)
                              : (colour ? *colour : (in.held ? p.textSecondary : p.textPrimary));
    renderer->DrawGlyph(glyph, rect, g, size);
    Ring(*this, rect, 7, in.focused && in.ring);
    return in.clicked;
}

bool Ui::IconButton(uint64_t id, const RectF& rect, wchar_t glyph, std::wstring_view tooltip, bool enabled,
                    const D2D1_COLOR_F* colour, float size) {
    return IconButtonLook(id, rect, glyph, tooltip, enabled, colour, size);
}

// Reports the click but does not change the value. The caller flips its own state and passes it
// back as on, and the knob then slides towards the new target.
bool Ui::Toggle(uint64_t id, const RectF& rect, bool on, bool enabled) {
    // The clickable area reaches 4 beyond the drawn track on each side, since the track is a small
    // target. The focus ring still follows the track.
    RectF hit{rect.x - 4, rect.y - 4, rect.w + 8, rect.h + 8};
    Interaction in = Interact(id, hit, enabled, true);
    // The knob and the hover fade run at the same time, so they need separate sub-ids; one id
    // would make them overwrite each other's animation.
    float pos = Animate(CombineId(id, 1), on ? 1.0f : 0.0f, 160);
    float hover = Animate(CombineId(id, 2), in.hot ? 1.0f : 0.0f, kHoverMs);
    if (layoutPass || !renderer || !palette) return in.clicked;
    const Palette& p = *palette;
    float r = rect.h / 2;
    D2D1_COLOR_F onColour = !enabled ? p.accentDisabled
                                     : (in.held ? p.accentPressed : Lerp(p.accent, p.accentHover, Clamp01(hover)));
    D2D1_COLOR_F offColour{0, 0, 0, 0};
    if (enabled) {
        float h = Clamp01(hover);
        // Colour and alpha are scaled together, so the switched-off track goes from fully
        // transparent to the hover fill.
        offColour = D2D1_COLOR_F{p.subtleFillHover.r * h, p.subtleFillHover.g * h, p.subtleFillHover.b * h,
                                 p.subtleFillHover.a * h};
    }
    float t = Clamp01(pos);
    renderer->FillRect(rect, Lerp(offColour, onColour, t), r);
    D2D1_COLOR_F offBorder = enabled ? p.toggleStroke : p.textDisabled;
    // The same colour as the switched-on fill but with alpha 0: the border melts into the fill as
    // the knob moves across, instead of ending at once.
    D2D1_COLOR_F fadedOn{onColour.r, onColour.g, onColour.b, 0};
    renderer->StrokeRect(rect, Lerp(offBorder, fadedOn, t), r, 1);
    // The knob's centre runs from one radius inside the left end to one radius inside the right
    // end. A track 40 by 20 at x = 0 has r = 10, so cx goes from 10 to 30 and is 20 halfway.
    float cx = (rect.x + r) + (rect.x + rect.w - r - (rect.x + r)) * pos;
    float cy = rect.y + rect.h / 2;
    D2D1_COLOR_F offKnob = enabled ? p.toggleKnob : p.textDisabled;
    D2D1_COLOR_F onKnob = enabled ? p.textOnAccent : p.textDisabled;
    D2D1_COLOR_F knob = Lerp(offKnob, onKnob, t);
    // A pressed knob is 17 wide instead of round and stretches towards the middle of the track.
    // With centres 10 and 30 as above, it covers 3 to 20 when off and 20 to 37 when on.
    if (in.held)
        renderer->FillRect(RectF{cx - 7 - (pos > 0.5f ? 3.0f : 0.0f), cy - 7, 17, 14}, knob, 7);
    else
        renderer->FillCircle(knob, cx, cy, (in.held || in.hot) ? 7.0f : 6.0f);
    Ring(*this, rect, r + 3, in.focused && in.ring);
    return in.clicked;
}

namespace {

// Either list of labels.
template <class Labels>
int SegmentedBody(Ui& ui, uint64_t id, const RectF& rect, const Labels& labels, int selected, bool enabled) {
    Renderer* renderer = ui.renderer;
    const Palette* palette = ui.palette;
    // Only the drawing depends on this. The slide and the segments' interactions run in both
    // passes.
    bool draw = !ui.layoutPass && renderer && palette;
    if (draw) {
        renderer->FillRect(rect, enabled ? palette->controlFill : palette->controlFillDisabled, 4);
        renderer->StrokeRect(rect, palette->controlStroke, 4, 1);
    }
    size_t n = labels.size();
    // The max keeps an empty list from dividing by zero; such a list returns -1 below, after its
    // frame is drawn.
    float sw = rect.w / static_cast<float>(std::max<size_t>(n, 1));
    // The animation runs on the index, not on pixels, so resizing the control does not set the
    // highlight moving. Three segments across 300 are 100 wide each, and a slide value of 1.5 puts
    // the highlight at 152. With a negative selected the target is 0, but no highlight is drawn.
    float slide = ui.Animate(CombineId(id, 999), static_cast<float>(std::max(selected, 0)), 150);
    if (draw && selected >= 0)
        renderer->FillRect(RectF{rect.x + slide * sw + 2, rect.y + 2, sw - 4, rect.h - 4},
                           enabled ? palette->accent : palette->accentDisabled, 3);
    if (n == 0) return -1;
    int chosen = -1;
    for (size_t i = 0; i < n; ++i) {
        RectF seg{rect.x + i * sw, rect.y, sw, rect.h};
        Interaction in = ui.Interact(CombineId(id, i + 1), seg, enabled, true);
        bool isSelected = static_cast<int>(i) == selected;
        // A click on the segment that is already selected gives -1, like no click, so callers can
        // treat a result of 0 or more as a real change.
        if (in.clicked && !isSelected) chosen = static_cast<int>(i);
        if (!draw) continue;
        if (!isSelected && in.hot)
            renderer->FillRect(RectF{seg.x + 2, seg.y + 2, sw - 4, rect.h - 4},
                               in.held ? palette->subtleFillPressed : palette->subtleFillHover, 3);
        D2D1_COLOR_F c = !enabled ? palette->textDisabled : (isSelected ? palette->textOnAccent : palette->textPrimary);
        renderer->DrawLabel(std::wstring_view(labels[i]), RectF{seg.x + 6, seg.y, sw - 12, rect.h}, c,
                            Style(14, isSelected ? 600 : 400, 1));
        if (in.focused && in.ring)
            renderer->StrokeRect(RectF{seg.x - 2, seg.y - 2, sw + 4, rect.h + 4}, palette->focusRing, 7, 2);
    }
    return chosen;
}

}  // namespace

int Ui::Segmented(uint64_t id, const RectF& rect, const std::vector<std::wstring>& labels, int selected, bool enabled) {
    return SegmentedBody(*this, id, rect, labels, selected, enabled);
}

int Ui::SegmentedViews(uint64_t id, const RectF& rect, std::span<const std::wstring_view> labels, int selected,
                       bool enabled) {
    return SegmentedBody(*this, id, rect, labels, selected, enabled);
}

// A click is only reported; the caller decides what becomes selected. The selection is a fade of
// its own between the plain and the accent colours, and hover and pressed shades are worked out
// for both ends so that they blend.
bool Ui::Chip(uint64_t id, const RectF& rect, std::wstring_view label, std::wstring_view count, bool selected) {
    Interaction in = Interact(id, rect, true, true);
    float hover = Animate(CombineId(id, 1), in.hot ? 1.0f : 0.0f, kHoverMs);
    float sel = Animate(CombineId(id, 2), selected ? 1.0f : 0.0f, kHoverMs);
    if (layoutPass || !renderer || !palette) return in.clicked;
    const Palette& p = *palette;
    float r = rect.h / 2, s = Clamp01(sel);
    D2D1_COLOR_F off = in.held ? p.controlFillPressed : Lerp(p.controlFill, p.controlFillHover, Clamp01(hover));
    D2D1_COLOR_F on = in.held ? p.accentPressed : Lerp(p.accent, p.accentHover, Clamp01(hover));
    renderer->FillRect(rect, Lerp(off, on, s), r);
    // The border fades out as the accent comes in: at sel 0.25 it keeps 0.75 of its alpha, and at
    // 1 it is not drawn.
    if (sel < 1) renderer->StrokeRect(rect, WithAlpha(p.controlStroke, 1 - sel), r, 1);
    float tw = MeasureText(label, 400, 14);
    renderer->DrawLabel(label, RectF{rect.x + 14, rect.y, tw + 2, rect.h}, Lerp(p.textPrimary, p.textOnAccent, s),
                        Style(14, 400, 0));
    if (!count.empty()) {
        float cw = MeasureText(count, 600, 12);
        // The badge follows the label: a label 40 wide and a count 12 wide put it from 60 to 82
        // inside the chip. The chip does not grow for it, so the caller's rect has to leave that
        // room.
        RectF badge{rect.x + 14 + tw + 6, rect.y + rect.h / 2 - 9, cw + 10, 18};
        D2D1_COLOR_F onBadge{p.textOnAccent.r, p.textOnAccent.g, p.textOnAccent.b, 0.22f};
        renderer->FillRect(badge, Lerp(p.badgeFill, onBadge, s), 9);
        renderer->DrawLabel(count, badge, Lerp(p.textSecondary, p.textOnAccent, s), Style(12, 600, 1));
    }
    Ring(*this, rect, r + 3, in.focused && in.ring);
    return in.clicked;
}

void Ui::Card(const RectF& rect, float radius) {
    if (layoutPass || !renderer || !palette) return;
    renderer->FillRect(rect, palette->cardFill, radius);
    renderer->StrokeRect(rect, palette->cardStroke, radius, 1);
}

float Ui::Pill(std::wstring_view text, const D2D1_COLOR_F& textColour, const D2D1_COLOR_F& fill, wchar_t glyph,
               float x, float cy) {
    // The width is worked out and returned in the layout pass too, so callers can place what
    // follows. Text 50 wide with a glyph gives 50 + 20 + 16 = 86. Code that right-aligns a pill
    // repeats this sum and must change with it.
    float width = std::ceil(MeasureText(text, 600, 12) + 20 + (glyph ? 16.0f : 0.0f));
    if (layoutPass || !renderer) return width;
    renderer->FillRect(RectF{x, cy - 11, width, 22}, fill, 11);
    if (glyph) renderer->DrawGlyph(glyph, RectF{x + 9, cy - 11, 14, 22}, textColour, 11);
    float tx = x + (glyph ? 26.0f : 10.0f);
    renderer->DrawLabel(text, RectF{tx, cy - 11, width - (tx - x) - 8, 21}, textColour, Style(12, 600, 0));
    return width;
}

// The clickable area is the measured text, 22 high around the centre line cy. The hand cursor is
// requested before the early return, so both passes ask for it.
bool Ui::Link(uint64_t id, std::wstring_view text, bool enabled, float x, float cy) {
    float tw = MeasureText(text, 400, 14);
    RectF rect{x, cy - 11, tw, 22};
    Interaction in = Interact(id, rect, enabled, true);
    if (in.hot) requestedCursor = IDC_HAND;
    if (layoutPass || !renderer || !palette) return in.clicked;
    D2D1_COLOR_F c = enabled ? (in.held ? WithAlpha(palette->accentText, 0.7f) : palette->accentText) : palette->textDisabled;
    renderer->DrawLabel(text, RectF{x, cy - 11, tw + 2, 22}, c, Style(14, 400, 0));
    if (in.hot) renderer->DrawLine(c, x, cy + 9, x + tw, cy + 9, 1);
    if (in.focused && in.ring) renderer->StrokeRect(RectF{x - 3, cy - 14, tw + 6, 28}, palette->focusRing, 5, 2);
    return in.clicked;
}

void Ui::Spinner(const D2D1_COLOR_F& colour, float cx, float cy, float r) {
    // Set before the early return, so that the next frame is asked for even when this pass draws
    // nothing.
    wantAnimation = true;
    if (layoutPass || !renderer || !renderer->target || !D2DFactory) return;
    const float kPi = 3.14159265f;
    // One turn takes 1100 ms, while the arc's length swings between 30 and 150 degrees over 2200
    // ms. At now = 550 the arc has turned 180 degrees and is 150 long. The second period is twice
    // the first, so both start again together without a jump.
    float a = static_cast<float>(now % 1100) / 1100.0f * 360.0f;
    float s = 90.0f + 60.0f * std::sin(static_cast<float>(now % 2200) / 2200.0f * 6.2832f);
    // The arc's geometry is kept per whole degree of its length and turned
    // into place, so that the spinner makes no geometry per frame.
    ID2D1PathGeometry* geometry = ArcGeometry(r, static_cast<int>(std::lround(s)));
    ID2D1StrokeStyle* stroke = RoundStrokeStyle();
    if (!geometry || !stroke || !renderer->brush) return;
    const float a0 = a * kPi / 180;
    D2D1_MATRIX_3X2_F saved;
    renderer->target->GetTransform(&saved);
    // Direct2D matrices apply from left to right: the arc is first turned and moved to (cx, cy),
    // then goes through the transform already set on the target. Swapping the factors would turn
    // the caller's transform as well.
    const D2D1::Matrix3x2F placed =
        D2D1::Matrix3x2F(std::cos(a0), std::sin(a0), -std::sin(a0), std::cos(a0), cx, cy) *
        D2D1::Matrix3x2F(saved._11, saved._12, saved._21, saved._22, saved._31, saved._32);
    renderer->target->SetTransform(&placed);
    renderer->brush->SetColor(&colour);
    renderer->target->DrawGeometry(geometry, renderer->brush, std::max(r / 4, 2.0f), stroke);
    // Without this, whatever is drawn after the spinner would be turned and moved with it.
    renderer->target->SetTransform(&saved);
}

namespace {

// Title and text joined by three spaces when both are there.
void InfoMessage(std::wstring& out, std::wstring_view title, std::wstring_view text) {
    out.assign(title);
    if (!title.empty() && !text.empty()) out.append(L"   ");
    out.append(text);
}

}  // namespace

float InfoBarHeight(std::wstring_view title, std::wstring_view text, bool closable, float width) {
    static std::wstring message;  // reused: pages ask every frame
    InfoMessage(message, title, text);
    // The text width must equal InfoBar's maxWidth, or the bar would be measured with other line
    // breaks than it is drawn with: 400 wide and closable leaves 304. Text 38 high gives 38 + 28 =
    // 66, while 19 gives 47 and is raised to 48, which leaves the icon room.
    float h = MeasureTextHeight(message, 400, 14, width - 48 - (closable ? 48.0f : 16.0f));
    return std::max(std::ceil(h) + 28, 48.0f);
}

bool Ui::InfoBar(uint64_t id, const RectF& rect, int severity, std::wstring_view title, std::wstring_view text,
                 bool closable) {
    bool clicked = false;
    if (!layoutPass && renderer && palette) {
        const Palette& p = *palette;
        // A severity other than 1, 2 or 3 keeps this neutral look.
        wchar_t glyph = 0xE946;
        D2D1_COLOR_F circle = p.accentText, background = p.neutralBackground;
        if (severity == 1) {
            glyph = 0xE930;
            circle = p.success;
            background = p.successBackground;
        } else if (severity == 2) {
            glyph = 0xE7BA;
            circle = p.caution;
            background = p.cautionBackground;
        } else if (severity == 3) {
            glyph = 0xE783;
            circle = p.critical;
            background = p.criticalBackground;
        }
        renderer->FillRect(rect, background, 6);
        renderer->StrokeRect(rect, p.cardStroke, 6, 1);
        renderer->FillCircle(circle, rect.x + 24, rect.y + 24, 9);
        renderer->DrawGlyph(glyph, RectF{rect.x + 15, rect.y + 15, 18, 18}, p.dark ? Black() : White(), 11);
        TextStyle style = Style(14, 400, 0, 0, true);
        float maxWidth = rect.w - 48 - (closable ? 48.0f : 16.0f);
        InfoMessage(message_, title, text);
        // The title comes first in the joined message, so its length is also the length of the
        // bold part. DirectWrite counts text positions in UTF-16 units, hence the count by units.
        const uint32_t bold = title.empty() ? 0 : static_cast<uint32_t>(Utf16Units(title));
        if (IDWriteTextLayout* layout = CachedTextLayout(message_, style, maxWidth, 1000, bold))
            renderer->DrawLayout(layout, p.textPrimary, rect.x + 44, rect.y + 14);
    }
    // Outside the drawing block, so that the close button is hit-tested in the layout pass too.
    // The bar does not hide itself: the result is the click, and the caller stops showing the bar.
    if (closable)
        clicked = IconButtonLook(CombineId(id, 7), RectF{rect.x + rect.w - 40, rect.y + 8, 32, 32}, 0xE711,
                                 std::wstring_view(), true, nullptr, 12);
    return clicked;
}
