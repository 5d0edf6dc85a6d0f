// DirectWrite: factory, system font collection, text formats and layouts.
#include <algorithm>
#include <cstring>

#include "platform/graphics/internal.h"

// Implements the DirectWrite objects over a shared text engine. DWriteCreateFactory makes a
// Factory, which checks arguments and builds formats, and layouts that start from a copy of a
// format's state. Setters write into that FormatState; in a layout, a change to shaping, width or
// ranges also drops the cached TextBlock, which the next measuring or hit-test call obtains again
// through SharedBlock. FormatOf and BlockOf lead from an interface pointer back to the state and
// the block. Live factories are counted, and the text engine is released when the count returns to
// zero.
const IID IID_IDWriteFactory = {0xb859ee5a, 0xd838, 0x4b5b, {0xa2, 0xe8, 0x1a, 0xdc, 0x7d, 0x93, 0xdb, 0x48}};

namespace winsim::gfx {

namespace {

int g_factories = 0;
// Starts at 1, so 0 is not handed out as an id.
uint64_t g_nextFormatId = 1;

// The size counts the terminating null: "Segoe UI" has 8 characters and needs a size of 9. With a
// smaller buffer nothing is cut short; the caller gets an empty string, if there is room for the
// null, and an error.
HRESULT CopyName(const std::wstring& name, WCHAR* out, UINT32 size) {
    if (!out) return E_INVALIDARG;
    if (size < name.size() + 1) {
        if (size > 0) out[0] = 0;
        return E_NOT_SUFFICIENT_BUFFER;
    }
    std::copy(name.begin(), name.end(), out);
    out[name.size()] = 0;
    return S_OK;
}

// Carries no data. A format remembers only whether a sign was set, so any instance is as good as
// another.
class EllipsisSign : public ComObject<IDWriteInlineObject> {};

// The list starts empty and grows as names are looked up, so the count is that of the names found
// so far through this object. An index has meaning only within the collection that returned it.
class FontCollection : public ComObject<IDWriteFontCollection> {
public:
    UINT32 GetFontFamilyCount() override { return static_cast<UINT32>(names_.size()); }
    HRESULT GetFontFamily(UINT32, IDWriteFontFamily** family) override {
        if (family) *family = nullptr;
        return E_NOTIMPL;
    }
    // An unknown family is not an error: the result is S_OK with exists FALSE and index
    // UINT32_MAX.
    HRESULT FindFamilyName(const WCHAR* familyName, UINT32* index, BOOL* exists) override {
        if (!familyName || !index || !exists) return E_INVALIDARG;
        std::wstring name(familyName);
        for (size_t i = 0; i < names_.size(); ++i) {
            // A family of a newer Windows build is gone on an older one.
            if (names_[i] == name && FamilyKnown(name)) {
                *index = static_cast<UINT32>(i);
                *exists = TRUE;
                return S_OK;
            }
        }
        // Also reached by a listed name that FamilyKnown no longer accepts. Its entry stays in the
        // list, so the indexes already given out do not shift.
        if (FamilyKnown(name)) {
            names_.push_back(name);
            *index = static_cast<UINT32>(names_.size() - 1);
            *exists = TRUE;
        } else {
            *index = UINT32_MAX;
            *exists = FALSE;
        }
        return S_OK;
    }

private:
    std::vector<std::wstring> names_;
};

// The format methods that a text format and a text layout share.
template <class Iface>
class FormatBase : public ComObject<Iface> {
public:
    FormatState state;

    HRESULT SetTextAlignment(DWRITE_TEXT_ALIGNMENT a) override {
        if (a < DWRITE_TEXT_ALIGNMENT_LEADING || a > DWRITE_TEXT_ALIGNMENT_JUSTIFIED) return E_INVALIDARG;
        // Alignment is not part of the shape, so no ShapeChanged call is needed; a layout reads it
        // afresh in Box() for each query.
        state.textAlign = a;
        return S_OK;
    }
    HRESULT SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT a) override {
        if (a < DWRITE_PARAGRAPH_ALIGNMENT_NEAR || a > DWRITE_PARAGRAPH_ALIGNMENT_CENTER) return E_INVALIDARG;
        state.paragraphAlign = a;
        return S_OK;
    }
    HRESULT SetWordWrapping(DWRITE_WORD_WRAPPING w) override {
        if (w < DWRITE_WORD_WRAPPING_WRAP || w > DWRITE_WORD_WRAPPING_CHARACTER) return E_INVALIDARG;
        state.shape.wrapping = w;
        // Must come after the write to state.shape, because a layout copies the shape during this
        // call.
        ShapeChanged();
        return S_OK;
    }
    HRESULT SetReadingDirection(DWRITE_READING_DIRECTION d) override {
        if (d != DWRITE_READING_DIRECTION_LEFT_TO_RIGHT && d != DWRITE_READING_DIRECTION_RIGHT_TO_LEFT)
            return E_INVALIDARG;
        state.reading = d;
        return S_OK;
    }
    HRESULT SetTrimming(const DWRITE_TRIMMING* trimming, IDWriteInlineObject* sign) override {
        if (!trimming) return E_INVALIDARG;
        state.trimming = *trimming;
        state.hasSign = sign != nullptr;
        // An ellipsis needs both a granularity and a sign: character granularity with a null sign
        // leaves it off.
        state.shape.ellipsis = trimming->granularity != DWRITE_TRIMMING_GRANULARITY_NONE && sign != nullptr;
        ShapeChanged();
        return S_OK;
    }
    HRESULT SetLineSpacing(DWRITE_LINE_SPACING_METHOD, float, float) override { return S_OK; }
    DWRITE_TEXT_ALIGNMENT GetTextAlignment() override { return state.textAlign; }
    DWRITE_PARAGRAPH_ALIGNMENT GetParagraphAlignment() override { return state.paragraphAlign; }
    DWRITE_WORD_WRAPPING GetWordWrapping() override { return state.shape.wrapping; }
    DWRITE_READING_DIRECTION GetReadingDirection() override { return state.reading; }
    HRESULT GetTrimming(DWRITE_TRIMMING* trimming, IDWriteInlineObject** sign) override {
        if (trimming) *trimming = state.trimming;
        // The sign passed to SetTrimming is not kept, so a new one is made for each call.
        if (sign) *sign = state.hasSign ? new EllipsisSign() : nullptr;
        return S_OK;
    }
    HRESULT GetFontCollection(IDWriteFontCollection** collection) override {
        if (!collection) return E_INVALIDARG;
        *collection = new FontCollection();
        return S_OK;
    }
    // Excludes the terminating null, so a buffer for GetFontFamilyName must be one character
    // larger.
    UINT32 GetFontFamilyNameLength() override { return static_cast<UINT32>(state.family.size()); }
    HRESULT GetFontFamilyName(WCHAR* name, UINT32 size) override { return CopyName(state.family, name, size); }
    DWRITE_FONT_WEIGHT GetFontWeight() override { return static_cast<DWRITE_FONT_WEIGHT>(state.shape.weight); }
    DWRITE_FONT_STYLE GetFontStyle() override { return state.shape.style; }
    DWRITE_FONT_STRETCH GetFontStretch() override { return state.shape.stretch; }
    float GetFontSize() override { return state.shape.size; }
    UINT32 GetLocaleNameLength() override { return static_cast<UINT32>(state.locale.size()); }
    HRESULT GetLocaleName(WCHAR* name, UINT32 size) override { return CopyName(state.locale, name, size); }

protected:
    // A changed shape gets a fresh id, so the state no longer shares one with a layout or format
    // it was copied from or to.
    virtual void ShapeChanged() { state.id = NextFormatId(); }
};

class TextFormat : public FormatBase<IDWriteTextFormat> {};

class TextLayout : public FormatBase<IDWriteTextLayout> {
public:
    // The text is copied by length and needs no terminating null. The format state is copied too,
    // so later changes to the format do not reach this layout. Sync comes last because it reads
    // both state and box_.
    TextLayout(const WCHAR* text, UINT32 length, const FormatState& format, float maxWidth, float maxHeight)
        : text_(text, length) {
        state = format;
        box_.maxWidth = maxWidth;
        box_.maxHeight = maxHeight;
        Sync();
    }

    // Builds the block on first use, so several setters in a row cost one build. The reference is
    // for immediate use: the next change of shape, width or range drops this layout's hold on the
    // block.
    TextBlock& Block() {
        if (!shared_)
            shared_ = SharedBlock(text_.data(), static_cast<UINT32>(text_.size()), params_, params_.maxWidth, ranges_);
        return *shared_;
    }
    // Joins the layout's size with the alignments from the format state, which box_ itself does
    // not keep up to date.
    TextBlock::Box Box() const {
        TextBlock::Box b = box_;
        b.textAlign = state.textAlign;
        b.paragraphAlign = state.paragraphAlign;
        return b;
    }

    HRESULT SetMaxWidth(float maxWidth) override {
        // Written as a negation so that NaN is refused along with negative widths; zero is
        // allowed.
        if (!(maxWidth >= 0)) return E_INVALIDARG;
        box_.maxWidth = maxWidth;
        Sync();
        return S_OK;
    }
    HRESULT SetMaxHeight(float maxHeight) override {
        if (!(maxHeight >= 0)) return E_INVALIDARG;
        // Height is no input to SharedBlock, so the block is kept and the new value reaches it
        // through Box() on the next query.
        box_.maxHeight = maxHeight;
        return S_OK;
    }
    HRESULT SetFontWeight(DWRITE_FONT_WEIGHT weight, DWRITE_TEXT_RANGE range) override {
        if (weight < 1 || weight > 999) return E_INVALIDARG;
        // Range values travel as floats, whatever the operation: a weight of 700 becomes 700.f,
        // and underline becomes 1 or 0. GetFontWeight and GetFontSize still report the base
        // format, not the ranges.
        AddRange({RangeOp::Weight, range.startPosition, range.length, static_cast<float>(weight)});
        return S_OK;
    }
    HRESULT SetFontSize(float size, DWRITE_TEXT_RANGE range) override {
        if (!(size > 0)) return E_INVALIDARG;
        AddRange({RangeOp::Size, range.startPosition, range.length, size});
        return S_OK;
    }
    HRESULT SetUnderline(BOOL on, DWRITE_TEXT_RANGE range) override {
        AddRange({RangeOp::Underline, range.startPosition, range.length, on ? 1.f : 0.f});
        return S_OK;
    }
    float GetMaxWidth() override { return box_.maxWidth; }
    float GetMaxHeight() override { return box_.maxHeight; }
    HRESULT GetLineMetrics(DWRITE_LINE_METRICS* lines, UINT32 maxCount, UINT32* actual) override {
        return Block().LineMetrics(lines, maxCount, actual);
    }
    HRESULT GetMetrics(DWRITE_TEXT_METRICS* metrics) override {
        if (!metrics) return E_INVALIDARG;
        Block().Metrics(Box(), metrics);
        return S_OK;
    }
    HRESULT HitTestPoint(float x, float y, BOOL* trailing, BOOL* inside, DWRITE_HIT_TEST_METRICS* m) override {
        if (!trailing || !inside || !m) return E_INVALIDARG;
        Block().HitTestPoint(Box(), x, y, trailing, inside, m);
        return S_OK;
    }
    HRESULT HitTestTextPosition(UINT32 position, BOOL trailing, float* x, float* y,
                                DWRITE_HIT_TEST_METRICS* m) override {
        if (!x || !y || !m) return E_INVALIDARG;
        // A position equal to Length16() is accepted, so with a length of 5 the valid positions
        // are 0 to 5.
        if (position > Block().Length16()) return E_INVALIDARG;
        Block().HitTestPosition(Box(), position, trailing, x, y, m);
        return S_OK;
    }
    HRESULT HitTestTextRange(UINT32 position, UINT32 length, float originX, float originY,
                             DWRITE_HIT_TEST_METRICS* m, UINT32 maxCount, UINT32* actual) override {
        if (!actual) return E_INVALIDARG;
        return Block().HitTestRange(Box(), position, length, originX, originY, m, maxCount, actual);
    }

protected:
    void ShapeChanged() override {
        FormatBase<IDWriteTextLayout>::ShapeChanged();
        Sync();
    }

private:
    // Rebuilds the shaping input. The width must be set after the copy, which would otherwise
    // overwrite it with the one in the format's shape. Ranges are kept.
    void Sync() {
        params_ = state.shape;
        params_.maxWidth = box_.maxWidth;
        shared_.reset();
    }
    // Operations are appended in call order and never merged or removed. They go to SharedBlock
    // beside params_, so dropping the block is enough and no Sync is needed.
    void AddRange(const RangeOp& op) {
        ranges_.push_back(op);
        shared_.reset();
    }

    std::wstring text_;
    ShapeParams params_;
    std::vector<RangeOp> ranges_;
    std::shared_ptr<TextBlock> shared_;  // made on first use, after the changes
    TextBlock::Box box_;
};

class Factory : public ComObject<IDWriteFactory> {
public:
    Factory() { ++g_factories; }
    // The count covers factories only, not formats or layouts. A factory made later starts it
    // again from 1.
    ~Factory() override {
        if (--g_factories == 0) ReleaseTextEngine();
    }

    HRESULT GetSystemFontCollection(IDWriteFontCollection** collection, BOOL) override {
        if (!collection) return E_INVALIDARG;
        *collection = new FontCollection();
        return S_OK;
    }
    // The out pointer is cleared before the other checks, so a failed call leaves null there. The
    // collection argument is ignored; the family name alone decides the fonts.
    HRESULT CreateTextFormat(const WCHAR* family, IDWriteFontCollection*, DWRITE_FONT_WEIGHT weight,
                             DWRITE_FONT_STYLE style, DWRITE_FONT_STRETCH stretch, float size, const WCHAR* locale,
                             IDWriteTextFormat** format) override {
        if (!format) return E_INVALIDARG;
        *format = nullptr;
        if (!family || !locale || !(size > 0) || weight < 1 || weight > 999) return E_INVALIDARG;
        // The simulated failure comes after the argument checks, so bad arguments still give
        // E_INVALIDARG.
        if (Faults().textFormat) return E_FAIL;
        auto* f = new TextFormat();
        f->state.id = NextFormatId();
        f->state.family = family;
        // state.family keeps the requested name for GetFontFamilyName, while the shape gets the
        // installed fonts. "Segoe MDL2 Assets" normally resolves to "Material Icons" with icon
        // remapping on and a size factor of 1.2.
        FontChoice choice = ResolveFamily(f->state.family);
        f->state.shape.families = choice.families;
        f->state.shape.iconRemap = choice.iconRemap;
        f->state.shape.sizeFactor = choice.sizeFactor;
        f->state.shape.weight = weight;
        f->state.shape.style = style;
        f->state.shape.stretch = stretch;
        // The size is stored as requested, apart from the factor: an icon format of size 20
        // reports 20 from GetFontSize, with 1.2 held beside it.
        f->state.shape.size = size;
        f->state.locale = locale;
        ++Counters().textFormatsCreated;
        *format = f;
        return S_OK;
    }
    HRESULT CreateTextLayout(const WCHAR* string, UINT32 length, IDWriteTextFormat* format, float maxWidth,
                             float maxHeight, IDWriteTextLayout** layout) override {
        if (!layout) return E_INVALIDARG;
        *layout = nullptr;
        FormatState* state = FormatOf(format);
        // A null string is accepted only with length 0 and is then replaced by an empty literal,
        // since a wstring cannot be built from a null pointer.
        if (!state || (!string && length > 0) || !(maxWidth >= 0) || !(maxHeight >= 0)) return E_INVALIDARG;
        if (Faults().textLayout) return E_FAIL;
        *layout = new TextLayout(string ? string : L"", length, *state, maxWidth, maxHeight);
        ++Counters().textLayoutsCreated;
        return S_OK;
    }
    HRESULT CreateEllipsisTrimmingSign(IDWriteTextFormat* format, IDWriteInlineObject** sign) override {
        if (!sign) return E_INVALIDARG;
        *sign = nullptr;
        // The format is only checked for being one of this file's types; the sign takes nothing
        // from it.
        if (!FormatOf(format)) return E_INVALIDARG;
        *sign = new EllipsisSign();
        return S_OK;
    }

protected:
    bool Accepts(REFIID riid) override { return riid == IID_IDWriteFactory; }
};

}  // namespace

uint64_t NextFormatId() { return g_nextFormatId++; }

// A layout also counts as a format, so a new layout can start from the state of another. The
// pointer leads into the object and lasts only as long as it does. Writing through it skips
// ShapeChanged, so neither the id nor a layout's block would follow. Null or a foreign object
// gives null.
FormatState* FormatOf(IDWriteTextFormat* format) {
    if (auto* f = dynamic_cast<TextFormat*>(format)) return &f->state;
    if (auto* l = dynamic_cast<TextLayout*>(format)) return &l->state;
    return nullptr;
}

// Builds the block if the layout has none yet. The layout keeps ownership, so the pointer must not
// be held across a later change to it. The box is optional.
TextBlock* BlockOf(IDWriteTextLayout* layout, TextBlock::Box* box) {
    auto* l = dynamic_cast<TextLayout*>(layout);
    if (!l) return nullptr;
    if (box) *box = l->Box();
    return &l->Block();
}

}  // namespace winsim::gfx

int winsim::UnknownGlyphCount(IDWriteTextLayout* layout) {
    winsim::gfx::TextBlock* block = winsim::gfx::BlockOf(layout, nullptr);
    // -1 tells a null or foreign layout apart from a real count.
    return block ? block->UnknownGlyphs() : -1;
}

// Shared and isolated types are treated alike: each successful call makes a new Factory, which
// adds to the live count.
HRESULT DWriteCreateFactory(DWRITE_FACTORY_TYPE factoryType, REFIID iid, IUnknown** factory) {
    using namespace winsim::gfx;
    if (!factory) return E_POINTER;
    *factory = nullptr;
    if (factoryType != DWRITE_FACTORY_TYPE_SHARED && factoryType != DWRITE_FACTORY_TYPE_ISOLATED) return E_INVALIDARG;
    if (iid != IID_IDWriteFactory && iid != IID_IUnknown) return E_NOINTERFACE;
    if (Faults().dwriteFactory) return E_FAIL;
    *factory = new Factory();
    return S_OK;
}
