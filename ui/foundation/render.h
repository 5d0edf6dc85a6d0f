// Drawing back end: the process-wide Direct2D, DirectWrite and WIC factories,
// font families, the text-format cache, text measuring, the per-window
// Renderer with its primitives, colour helpers and the three vector marks.
// UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win.h"
#include "ui/foundation/render_types.h"

extern ID2D1Factory* D2DFactory;
extern IDWriteFactory* DWriteFactory;
extern IWICImagingFactory* WicFactory;

extern std::wstring TextFamily;     // text below size 20
extern std::wstring DisplayFamily;  // text of size 20 and more
extern std::wstring IconFamily;     // the icon font
// Whether the system has an icon font at all (Wine has neither of
// Windows' own): without it no icon is drawn, rather than an empty box.
extern bool IconFontFound;

bool InitGraphics();
void ShutdownGraphics();

// Cached per (size to a tenth, weight, icon, wrap); the cache owns the format.
IDWriteTextFormat* GetTextFormat(uint32_t weight, bool icon, bool wrap, float size);
// Width of a text on one line, trailing spaces included; cached.
float MeasureText(std::wstring_view text, uint32_t weight, float size);
// Height of a text wrapped to a width; not cached.
float MeasureTextHeight(std::wstring_view text, uint32_t weight, float size, float width);
// The caller owns and releases the layout.
IDWriteTextLayout* CreateTextLayout(std::wstring_view text, const TextStyle& style, float maxWidth, float maxHeight);
// The same layout kept between frames, so that a frame that shows what the
// last one showed makes none: the cache owns it (the caller does not release
// it or change it) and keeps it at least until the next frame begins
// (`BeginTextFrame`). `boldUnits` UTF-16 units from the start are set in
// weight 600 (a title before its text).
IDWriteTextLayout* CachedTextLayout(std::wstring_view text, const TextStyle& style, float maxWidth, float maxHeight,
                                    uint32_t boldUnits = 0);
// A wrapped text as it is laid out: a path ("C:\\...", "\\\\server\\...")
// breaks only after its separators, never inside "C:\\" or a folder's
// name. Every wrapped layout and height goes through it, so what is measured
// is what is drawn.
std::wstring WrapAtSeparators(std::wstring_view text);
// A name put into a wrapped sentence (a publisher, a program, an account),
// kept on one line: neither its spaces nor its hyphens break.
std::wstring KeepTogether(std::wstring_view name);
// The same for every occurrence of `name` in a sentence already made (a
// translation that names it).
void KeepTogetherIn(std::wstring& text, std::wstring_view name);

// Texts drawn while recording is on, for tests that check what a window
// shows: the text (as given), its box, the part of the box inside the
// scrolled area it was drawn in, its size, whether it was cut (an ellipsis, or lines
// beyond the box) and, for a wrapped text, its lines.
struct DrawnText {
    std::wstring text;
    RectF rect;
    RectF visible;
    float size = 0;  // of the font
    bool wrap = false;
    bool cut = false;
    std::vector<std::wstring> lines;
};
void RecordDrawnTexts(bool on);
std::vector<DrawnText> TakeDrawnTexts();

// A new frame of drawing begins (every drawing pass of a Surface calls it):
// layouts not asked for since the frame before may now give way.
void BeginTextFrame();

// Inspection of the caches, for tests and benchmarks.
size_t TextWidthCacheSize();
size_t TextFormatCacheSize();
size_t TextLayoutCacheSize();
// Layouts made for the caches so far (a steady frame makes none).
size_t TextLayoutsMade();

D2D1_COLOR_F ColorFromArgb(uint32_t argb);
D2D1_COLOR_F WithAlpha(const D2D1_COLOR_F& colour, float factor);

// One command of a vector-mark table: 'M' move, 'L' line, 'C' cubic Bezier
// (two control points, then the end point), 'Z' close.
struct PathCommand {
    char op;
    float x1, y1, x2, y2, x3, y3;
};

ID2D1PathGeometry* BuildPathGeometry(const PathCommand* commands, size_t count, float xOffset);

// An open arc of radius `r` around the origin from angle 0 clockwise over
// `sweepDegrees`, kept between frames (the cache owns it), for drawing with
// a rotation; and the round-capped stroke style, made once. Null when the
// factory cannot make them.
ID2D1PathGeometry* ArcGeometry(float r, int sweepDegrees);
ID2D1StrokeStyle* RoundStrokeStyle();

// The marks' tables in unit coordinates.
extern const PathCommand LogoMarkCommands[];
extern const size_t LogoMarkCommandCount;
extern const PathCommand LogoAlertMarkCommands[];
extern const size_t LogoAlertMarkCommandCount;
extern const PathCommand WordmarkCommands[];
extern const size_t WordmarkCommandCount;

class Renderer {
public:
    bool skip = false;                        // layout pass: nothing is drawn
    HWND hwnd = nullptr;
    ID2D1HwndRenderTarget* target = nullptr;  // made on demand by BeginDraw
    ID2D1SolidColorBrush* brush = nullptr;    // the target's one brush
    float scale = 1.0f;                       // logical-to-physical
    // The scrolled area drawing is clipped to now (Ui::BeginScroll), for the
    // record of drawn texts; a width below 0 is none.
    RectF scrollClip{0, 0, -1, -1};
    bool transparent = false;                 // premultiplied alpha, grayscale text
    uint32_t generation = 1;                  // raised whenever the target is made or released
    // The last gradient's brush, kept for the next fill in the same colours.
    ID2D1LinearGradientBrush* gradient = nullptr;
    D2D1_COLOR_F gradientFrom{};
    D2D1_COLOR_F gradientTo{};

    Renderer() = default;
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    bool BeginDraw();
    void EndDraw();
    void Discard();
    void Resize();

    void FillRect(const RectF& rect, const D2D1_COLOR_F& colour, float radius = 0);
    void FillRectGradient(const RectF& rect, const D2D1_COLOR_F& colourFrom, const D2D1_COLOR_F& colourTo,
                          float radius = 0);
    void StrokeRect(const RectF& rect, const D2D1_COLOR_F& colour, float radius, float width);
    void DrawLine(const D2D1_COLOR_F& colour, float x1, float y1, float x2, float y2, float width);
    void FillCircle(const D2D1_COLOR_F& colour, float cx, float cy, float r);
    void StrokeCircle(const D2D1_COLOR_F& colour, float cx, float cy, float r, float width);
    void DrawLabel(std::wstring_view text, const RectF& rect, const D2D1_COLOR_F& colour, const TextStyle& style);
    void DrawGlyph(wchar_t glyph, const RectF& rect, const D2D1_COLOR_F& colour, float size);
    void DrawLayout(IDWriteTextLayout* layout, const D2D1_COLOR_F& colour, float x, float y);
    void DrawShadow(const RectF& rect, float radius, float spread, float opacity);
    void DrawLogoMark(const RectF& rect, const D2D1_COLOR_F& colour);
    void DrawLogoAlertMark(const RectF& rect, const D2D1_COLOR_F& colour);
    void DrawWordmark(const RectF& rect, const D2D1_COLOR_F& colour);

private:
    void SetColour(const D2D1_COLOR_F& colour);
    void FillMark(ID2D1PathGeometry* geometry, const D2D1_MATRIX_3X2_F& placement, const D2D1_COLOR_F& colour);
};
