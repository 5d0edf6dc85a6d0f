// Shared inside the drawing area: reference counting, fault switches and
// counters, fonts, and the text engine behind DirectWrite's formats and
// layouts (pango) that Direct2D draws (cairo).
#pragma once

#include <cairo.h>
#include <pango/pangocairo.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/graphics/sim_graphics.h"
#include "platform/graphics/win_d2d.h"
#include "platform/graphics/win_dwrite.h"
#include "platform/graphics/win_wic.h"

namespace winsim::gfx {

// ---- bookkeeping --------------------------------------------------------

GraphicsFaults& Faults();
bool& PixelsDrawn();
GraphicsCounters& Counters();
void NoteDraw();
void NoteCreated();
void NoteDestroyed();

// Reference counting for one COM class; Iface is the most derived interface.
template <class Iface>
class ComObject : public Iface {
public:
    ComObject() { NoteCreated(); }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (riid == IID_IUnknown || Accepts(riid)) {
            *object = static_cast<Iface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

protected:
    ~ComObject() override { NoteDestroyed(); }
    virtual bool Accepts(REFIID) { return false; }

private:
    std::atomic<ULONG> refs_{1};
};

template <class T>
void SafeRelease(T*& p) {
    if (p) {
        p->Release();
        p = nullptr;
    }
}

// ---- text ---------------------------------------------------------------

// A font as a text format asks for it, resolved to installed families.
struct FontChoice {
    std::string families;    // pango family list
    bool iconRemap = false;  // Segoe MDL2 Assets code points go through the icon table
    float sizeFactor = 1.f;  // the installed face's symbols are drawn smaller in their em
};
FontChoice ResolveFamily(const std::wstring& windowsFamily);
bool FamilyKnown(const std::wstring& windowsFamily);
uint32_t RemapIcon(uint32_t codePoint);

PangoContext* SharedPangoContext();
// Releases the context and the shaped-text cache (the last factory going).
void ReleaseTextEngine();

// Everything that decides how a text is broken into lines and shaped.
struct ShapeParams {
    std::string families;
    bool iconRemap = false;
    float sizeFactor = 1.f;
    int weight = 400;
    DWRITE_FONT_STYLE style = DWRITE_FONT_STYLE_NORMAL;
    DWRITE_FONT_STRETCH stretch = DWRITE_FONT_STRETCH_NORMAL;
    float size = 12.f;
    DWRITE_WORD_WRAPPING wrapping = DWRITE_WORD_WRAPPING_WRAP;
    bool ellipsis = false;  // character trimming with an ellipsis sign
    float maxWidth = 0.f;
};

// One text laid out with pango, measured and hit-tested in UTF-16 units and
// placed in its layout box as DirectWrite places it (alignment is applied
// here, not by pango, so it costs no re-layout).
class TextBlock {
public:
    TextBlock(const WCHAR* text, UINT32 length, const ShapeParams& params);
    ~TextBlock();
    TextBlock(const TextBlock&) = delete;
    TextBlock& operator=(const TextBlock&) = delete;

    void SetParams(const ShapeParams& params);
    const ShapeParams& Params() const { return params_; }
    void SetWeightRange(UINT32 start16, UINT32 length16, int weight);
    void SetSizeRange(UINT32 start16, UINT32 length16, float size);
    void SetUnderlineRange(UINT32 start16, UINT32 length16, bool on);

    UINT32 Length16() const { return static_cast<UINT32>(u16ToByte_.size() - 1); }

    // Placement in a box of maxWidth x maxHeight.
    struct Box {
        float maxWidth = 0;
        float maxHeight = 0;
        DWRITE_TEXT_ALIGNMENT textAlign = DWRITE_TEXT_ALIGNMENT_LEADING;
        DWRITE_PARAGRAPH_ALIGNMENT paragraphAlign = DWRITE_PARAGRAPH_ALIGNMENT_NEAR;
    };

    void Metrics(const Box& box, DWRITE_TEXT_METRICS* metrics);
    HRESULT LineMetrics(DWRITE_LINE_METRICS* lines, UINT32 maxCount, UINT32* actualCount);
    void HitTestPoint(const Box& box, float x, float y, BOOL* trailing, BOOL* inside,
                      DWRITE_HIT_TEST_METRICS* metrics);
    void HitTestPosition(const Box& box, UINT32 position, BOOL trailing, float* x, float* y,
                         DWRITE_HIT_TEST_METRICS* metrics);
    HRESULT HitTestRange(const Box& box, UINT32 position, UINT32 length, float originX, float originY,
                         DWRITE_HIT_TEST_METRICS* metrics, UINT32 maxCount, UINT32* actualCount);
    void Draw(cairo_t* cr, const Box& box, float originX, float originY);
    // Glyphs the fonts lack (drawn as boxes); 0 for complete coverage.
    int UnknownGlyphs();

private:
    struct Line {
        int startByte = 0;
        int lengthBytes = 0;
        int newlineBytes = 0;
        float top = 0;
        float height = 0;
        float baseline = 0;  // from the line's top
        float width = 0;     // without trailing white space
        float fullWidth = 0;  // with it
        int trailingSpaceBytes = 0;
        bool trimmed = false;
        PangoLayoutLine* line = nullptr;
    };

    void Ensure();
    void Build();
    float LineOffsetX(const Box& box, const Line& line) const;
    float OffsetY(const Box& box) const;
    UINT32 ByteToU16(int byte) const;
    int U16ToByte(UINT32 pos) const;
    size_t LineOfByte(int byte) const;
    void ClusterAt(int byte, int* start, int* end);

    std::string utf8_;
    std::vector<int> u16ToByte_;   // byte offset of every UTF-16 position (+ end)
    std::vector<int> charBytes_;   // byte offset of every character (+ end)
    std::vector<UINT32> charU16_;  // UTF-16 position of every character (+ end)
    ShapeParams params_;
    PangoAttrList* attrs_ = nullptr;
    PangoLayout* layout_ = nullptr;
    std::vector<Line> lines_;
    float height_ = 0;
    float width_ = 0;
    float fullWidth_ = 0;
    bool dirty_ = true;
};

// A text layout's change to a range of its text (weight, size, underline),
// kept so that the same changes find the same shaped text.
struct RangeOp {
    enum Kind { Weight, Size, Underline } kind;
    UINT32 start;
    UINT32 length;
    float value;
    bool operator==(const RangeOp&) const = default;
};

// The shaped-text cache behind ID2D1RenderTarget::DrawText and text layouts:
// the same text with the same shape, width and range changes is laid out
// once, not every frame. Cached blocks are never changed after they are made.
std::shared_ptr<TextBlock> SharedBlock(const WCHAR* text, UINT32 length, const ShapeParams& shape, float maxWidth,
                                       const std::vector<RangeOp>& ranges);
TextBlock* CachedBlock(const WCHAR* text, UINT32 length, const ShapeParams& shape, float maxWidth);

// What a DirectWrite text format holds, for the target and the layouts.
struct FormatState {
    uint64_t id = 0;  // unique per format and shape-affecting change
    std::wstring family;
    ShapeParams shape;
    DWRITE_TEXT_ALIGNMENT textAlign = DWRITE_TEXT_ALIGNMENT_LEADING;
    DWRITE_PARAGRAPH_ALIGNMENT paragraphAlign = DWRITE_PARAGRAPH_ALIGNMENT_NEAR;
    DWRITE_READING_DIRECTION reading = DWRITE_READING_DIRECTION_LEFT_TO_RIGHT;
    DWRITE_TRIMMING trimming{DWRITE_TRIMMING_GRANULARITY_NONE, 0, 0};
    bool hasSign = false;
    std::wstring locale;
};
uint64_t NextFormatId();
// The state of a format made by this factory, or null.
FormatState* FormatOf(IDWriteTextFormat* format);
// The text of a layout made by this factory, or null.
TextBlock* BlockOf(IDWriteTextLayout* layout, TextBlock::Box* box);

// ---- images -------------------------------------------------------------

// A WIC bitmap's pixels; render targets on it draw straight into them.
struct PixelBuffer {
    UINT width = 0;
    UINT height = 0;
    UINT stride = 0;
    bool premultiplied = true;
    std::vector<BYTE> data;
};
PixelBuffer* PixelsOf(IWICBitmapSource* source);
// Copies any bitmap source of ours into premultiplied BGRA.
bool ReadPremultiplied(IWICBitmapSource* source, PixelBuffer* out);

HRESULT CreateWicFactory(REFIID riid, void** object);

void Present(HWND hwnd, const void* pixels, int width, int height, int stride);

}  // namespace winsim::gfx
