// The immediate-mode widget context: input of the frame, hot, active and
// focused widgets, animations, tooltips, scroll areas and the widgets
// themselves. Widgets keep no objects; what must outlive a pass lives here
// under the widget's 64-bit id. UI thread only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/win.h"
#include "ui/foundation/render.h"
#include "ui/foundation/render_types.h"
#include "ui/foundation/theme.h"

struct KeyPress {
    uint32_t vk = 0;
    bool ctrl = false;
    bool shift = false;
    bool handled = false;
};

struct Interaction {
    bool hot = false;
    bool held = false;
    bool clicked = false;
    bool focused = false;
    bool ring = false;
};

struct Anim {
    float value = 0;
    float from = 0;
    float target = 0;
    uint64_t start = 0;
    float duration = 0;
};

struct ScrollState {
    float offset = 0;
    float target = 0;
    float content = 0;
    float viewHeight = 0;
    bool dragging = false;
    float dragStartY = 0;
    float dragStartOffset = 0;
    RectF view;
};

// Caret and anchor count UTF-16 code units from the start of the text.
struct TextEditState {
    uint64_t caret = 0;
    uint64_t anchor = 0;
    float scrollX = 0;
    uint64_t lastInput = 0;
    bool selecting = false;
};

// Sub-id of a widget: a small seed for its parts, a key or index for rows.
uint64_t CombineId(uint64_t h, uint64_t seed);

// The 64-bit FNV-1a hash of a text's UTF-16 code units, low byte first: the
// seed of the ids of rows and items named by a text.
uint64_t Fnv1aUtf16(std::wstring_view text);

// Text-box flags.
constexpr int kTextChanged = 1;
constexpr int kTextEnter = 2;
constexpr int kTextEscape = 4;

class Ui {
public:
    HWND window = nullptr;
    Renderer* renderer = nullptr;
    Palette* palette = nullptr;
    float width = 0;
    float height = 0;
    float mouseX = -10000;
    float mouseY = -10000;
    bool mouseDown = false;
    bool pressed = false;
    bool released = false;
    bool doubleClick = false;
    float wheel = 0;
    std::vector<KeyPress> keys;
    std::wstring chars;
    uint64_t now = 0;
    bool layoutPass = false;
    bool blocked = false;
    uint64_t inputGuardUntil = 0;
    uint64_t hotPrev = 0;
    uint64_t hotNow = 0;
    uint64_t activeId = 0;
    uint64_t focusId = 0;
    bool focusRing = false;
    bool tabMoved = false;
    std::vector<uint64_t> focusOrder;
    bool wantAnimation = false;
    bool wantCaret = false;
    bool repaint = false;
    LPCWSTR cursor = IDC_ARROW;
    LPCWSTR requestedCursor = IDC_ARROW;
    uint64_t tooltipId = 0;
    uint64_t tooltipRequestId = 0;
    uint64_t tooltipStart = 0;
    std::wstring tooltipText;
    std::wstring tooltipRequestText;
    RectF tooltipAnchor;
    RectF tooltipRequestAnchor;
    std::unordered_map<uint64_t, Anim> anims;
    std::unordered_map<uint64_t, TextEditState> edits;
    std::unordered_map<uint64_t, ScrollState> scrolls;
    std::vector<uint64_t> scrollStack;
    std::vector<RectF> clipStack;

    // FNV-1a 64 over the bytes of the text, combined with seed when not 0.
    static uint64_t Id(const char* text, uint64_t seed = 0);

    bool MouseIn(const RectF& rect) const;
    Interaction Interact(uint64_t id, const RectF& rect, bool enabled, bool focusable);
    float Animate(uint64_t id, float target, float durationMs);
    void Tooltip(uint64_t id, const RectF& anchor, std::wstring_view text);
    void SetFocus(uint64_t id, bool ring);
    bool TakeKey(uint32_t vk, bool ctrl);
    void FocusRing(const RectF& rect, float radius);
    void ScrollIntoView(const RectF& rect);
    float BeginScroll(uint64_t id, const RectF& view);
    void EndScroll(uint64_t id, float content);

    // Widgets.
    bool Button(uint64_t id, const RectF& rect, std::wstring_view text, int style, bool enabled = true,
                wchar_t glyph = 0, float progress = 1);
    bool IconButton(uint64_t id, const RectF& rect, wchar_t glyph, std::wstring_view tooltip, bool enabled = true,
                    const D2D1_COLOR_F* colour = nullptr, float size = 16);
    bool Toggle(uint64_t id, const RectF& rect, bool on, bool enabled = true);
    int Segmented(uint64_t id, const RectF& rect, const std::vector<std::wstring>& labels, int selected,
                  bool enabled = true);
    // The same over labels the caller keeps (translations, a static array),
    // so that a frame builds no list.
    int SegmentedViews(uint64_t id, const RectF& rect, std::span<const std::wstring_view> labels, int selected,
                       bool enabled = true);
    bool Chip(uint64_t id, const RectF& rect, std::wstring_view label, std::wstring_view count, bool selected);
    void Card(const RectF& rect, float radius);
    float Pill(std::wstring_view text, const D2D1_COLOR_F& textColour, const D2D1_COLOR_F& fill, wchar_t glyph,
               float x, float cy);
    bool Link(uint64_t id, std::wstring_view text, bool enabled, float x, float cy);
    void Spinner(const D2D1_COLOR_F& colour, float cx, float cy, float r);
    bool InfoBar(uint64_t id, const RectF& rect, int severity, std::wstring_view title, std::wstring_view text,
                 bool closable);
    int TextBox(uint64_t id, const RectF& rect, std::wstring& text, std::wstring_view hint, bool enabled = true,
                bool error = false, wchar_t glyph = 0, size_t maxLength = 260);
    // The width of a text box that shows its hint whole.
    static float TextBoxWidthFor(std::wstring_view hint, wchar_t glyph);

private:
    // The icon-button look shared with the info bar's close button.
    bool IconButtonLook(uint64_t id, const RectF& rect, wchar_t glyph, std::wstring_view tooltip, bool enabled,
                        const D2D1_COLOR_F* colour, float size);
    // An info bar's message, kept so that steady frames reuse its storage.
    std::wstring message_;
};

float ButtonWidth(std::wstring_view text, wchar_t glyph, float size);
float InfoBarHeight(std::wstring_view title, std::wstring_view text, bool closable, float width);

// Word boundaries of the text box, in UTF-16 units.
size_t PrevWordBoundary(const std::wstring& text, size_t pos);
size_t NextWordBoundary(const std::wstring& text, size_t pos);
// Erases the selection of a box; false when there is none.
bool DeleteSelection(std::wstring& text, TextEditState& state, bool& changed);

// Colour helpers of the widgets.
D2D1_COLOR_F Lerp(const D2D1_COLOR_F& a, const D2D1_COLOR_F& b, float t);
float Clamp01(float v);
