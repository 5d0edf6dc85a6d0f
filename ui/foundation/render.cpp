// Drawing back end: process-wide factories and caches, and the per-window
// Renderer. Everything here runs on the UI thread.
#include "ui/foundation/render.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <cmath>
#include <cstring>
#include <map>
#include <tuple>
#include <unordered_map>

#include "ui/foundation/drawing_record.h"

// Draws fills, strokes, texts and vector marks on a window through Direct2D, and keeps the
// DirectWrite objects they need from one frame to the next. InitGraphics comes first, because
// formats, layouts and geometries are made by its factories; ShutdownGraphics gives them all back.
// A text goes from its TextStyle through GetTextFormat to a layout, which LayoutCache owns and
// BeginTextFrame ages. A Renderer makes its target in BeginDraw, drops it in Discard when the
// device is lost, and raises generation at both points. While recording is on, the faces, icon
// glyphs and texts asked for are noted on the way.
ID2D1Factory* D2DFactory = nullptr;
IDWriteFactory* DWriteFactory = nullptr;
IWICImagingFactory* WicFactory = nullptr;

// GetTextFormat reads these when it makes a format. The family is no part of FormatKey, so a
// format already cached keeps the family it was made with; changing a name needs an emptied
// FormatCache, as ShutdownGraphics leaves it.
std::wstring TextFamily = L"Segoe UI";
std::wstring DisplayFamily = L"Segoe UI";
std::wstring IconFamily = L"Segoe MDL2 Assets";
// Stays true until InitGraphics has looked for the font. While it is false, DrawLabel draws no
// icons.
bool IconFontFound = true;

namespace {

// The SDK's Matrix3x2F has no constructor from the plain matrix it extends.
D2D1::Matrix3x2F AsMatrix(const D2D1_MATRIX_3X2_F& m) {
    return D2D1::Matrix3x2F(m._11, m._12, m._21, m._22, m._31, m._32);
}

// Only this flag is atomic. The two sets it switches have no lock and rely on all drawing staying
// on one thread.
std::atomic<bool> g_recording{false};
std::set<RecordedFace>& RecordedFaces() {
    // Allocated once and never deleted, so the set can still be used while other static objects
    // are being destroyed at exit.
    static auto* faces = new std::set<RecordedFace>;
    return *faces;
}
std::set<uint32_t>& RecordedGlyphs() {
    static auto* glyphs = new std::set<uint32_t>;
    return *glyphs;
}
void RecordFace(const std::wstring& family, uint32_t weight) {
    if (g_recording.load(std::memory_order_relaxed)) RecordedFaces().insert({family, weight});
}
void RecordGlyphs(std::wstring_view text) {
    if (!g_recording.load(std::memory_order_relaxed)) return;
    // Stored per UTF-16 unit: a character outside the basic plane leaves its two surrogates as two
    // entries.
    for (wchar_t c : text) RecordedGlyphs().insert(static_cast<uint32_t>(c));
}

// (round(size x 10), weight, icon, wrap)
using FormatKey = std::tuple<int32_t, uint32_t, bool, bool>;

// The map owns one reference to each format until ShutdownGraphics. Callers borrow the pointer and
// must not release it. No null is ever stored.
std::map<FormatKey, IDWriteTextFormat*>& FormatCache() {
    static std::map<FormatKey, IDWriteTextFormat*> cache;
    return cache;
}

// String and view both hash as a view, so equal texts hash alike in either form. That is what a
// transparent lookup depends on, together with the matching ViewEqual.
struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::wstring_view s) const { return std::hash<std::wstring_view>()(s); }
};
struct ViewEqual {
    using is_transparent = void;
    bool operator()(std::wstring_view a, std::wstring_view b) const { return a == b; }
};

// Width by the key that WidthKey builds. The values are in the layout's units and count trailing
// spaces.
std::unordered_map<std::wstring, float, ViewHash, ViewEqual>& WidthCache() {
    static std::unordered_map<std::wstring, float, ViewHash, ViewEqual> cache;
    return cache;
}

// Shared by the width and the height cache. The test is "more than" and comes before the insert,
// so a cache can hold 20001 entries; the next miss then empties it whole and starts again with
// one.
constexpr size_t kWidthCacheLimit = 20000;

// Heights of wrapped texts, as the width cache keeps widths: pages ask for
// the same ones every frame.
std::unordered_map<std::wstring, float, ViewHash, ViewEqual>& HeightCache() {
    static std::unordered_map<std::wstring, float, ViewHash, ViewEqual> cache;
    return cache;
}

// Kept layouts by text and what shaped them. Entries asked for in the
// current or the last frame are never taken away: a caller may hold one
// through its widget.
struct LayoutKey {
    std::wstring text;
    int32_t size = 0;  // round(size x 10)
    // boldUnits is the length of the leading run set to weight 600; 0 means no such run. It
    // belongs to the key because it changes the glyph widths and so the layout.
    uint32_t weight = 0, valign = 0, boldUnits = 0;
    uint32_t halign = 0;  // labels only
    bool icon = false, wrap = false;
    bool label = false;  // a label's layout (the format's wrapping and trimming, its alignments)
    // Compared exactly, not rounded as the size is: a box that differs by a fraction of a unit
    // gets a layout of its own.
    float maxWidth = 0, maxHeight = 0;
};
// The key's fields with a view in place of the string, so a lookup copies no text. It must not
// outlive the text it points to. It is filled by position, so the order of its fields matters to
// LabelLayout and CachedTextLayout.
struct LayoutProbe {
    std::wstring_view text;
    int32_t size;
    uint32_t weight, valign, boldUnits;
    uint32_t halign;
    bool icon, wrap;
    bool label;
    float maxWidth, maxHeight;
};
struct LayoutHash {
    using is_transparent = void;
    // Key and probe both come through here, so that equal ones get the same hash. A field added to
    // them must be mixed in for both and also compared in LayoutEqual.
    static size_t Of(std::wstring_view text, int32_t size, uint32_t weight, uint32_t valign, uint32_t bold,
                     uint32_t halign, bool icon, bool wrap, bool label, float w, float h) {
        size_t hash = std::hash<std::wstring_view>()(text);
        // Each value is folded into the running hash with shifted copies of it, so the order of
        // the mix calls is part of the result.
        auto mix = [&hash](uint64_t v) { hash ^= static_cast<size_t>(v + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2)); };
        uint32_t wb, hb;
        std::memcpy(&wb, &w, sizeof wb);
        std::memcpy(&hb, &h, sizeof hb);
        mix(static_cast<uint32_t>(size));
        mix(weight | (static_cast<uint64_t>(valign) << 32));
        // Packed so that no field overlaps another: bold in bits 0 to 31, icon 32, wrap 33, label
        // 34, halign from 40 up. A centred wrapping label with halign 1 sets bits 33, 34 and 40.
        mix(bold | (static_cast<uint64_t>(icon) << 32) | (static_cast<uint64_t>(wrap) << 33) |
            (static_cast<uint64_t>(label) << 34) | (static_cast<uint64_t>(halign) << 40));
        mix(wb | (static_cast<uint64_t>(hb) << 32));
        return hash;
    }
    size_t operator()(const LayoutKey& k) const {
        return Of(k.text, k.size, k.weight, k.valign, k.boldUnits, k.halign, k.icon, k.wrap, k.label, k.maxWidth,
                  k.maxHeight);
    }
    size_t operator()(const LayoutProbe& k) const {
        return Of(k.text, k.size, k.weight, k.valign, k.boldUnits, k.halign, k.icon, k.wrap, k.label, k.maxWidth,
                  k.maxHeight);
    }
};
struct LayoutEqual {
    using is_transparent = void;
    // A template, so that a key can be compared with a key or with a probe.
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        // The cheap numbers are compared first; the texts are reached only when all the rest
        // agree.
        return a.size == b.size && a.weight == b.weight && a.valign == b.valign && a.boldUnits == b.boldUnits &&
               a.halign == b.halign && a.icon == b.icon && a.wrap == b.wrap && a.label == b.label &&
               a.maxWidth == b.maxWidth && a.maxHeight == b.maxHeight &&
               std::wstring_view(a.text) == std::wstring_view(b.text);
    }
};
// The cache holds the layout's one reference, which ReleaseLayouts gives back when it erases the
// entry.
struct KeptLayout {
    IDWriteTextLayout* layout = nullptr;
    uint64_t frame = 0;  // the last frame that asked for it
};

std::unordered_map<LayoutKey, KeptLayout, LayoutHash, LayoutEqual>& LayoutCache() {
    static std::unordered_map<LayoutKey, KeptLayout, LayoutHash, LayoutEqual> cache;
    return cache;
}

// The number of the current frame, raised by BeginTextFrame and stamped on each kept layout that
// is asked for.
uint64_t g_textFrame = 1;
// Counts layouts made for measuring and for the cache. A direct call of CreateTextLayout is not
// counted, since the counting is done in KeptLayoutFor.
size_t g_layoutsMade = 0;

bool g_recordingTexts = false;
std::vector<DrawnText>& Drawn() {
    static std::vector<DrawnText> drawn;
    return drawn;
}
// The text each kept layout was made from, while recording.
std::unordered_map<IDWriteTextLayout*, std::wstring>& LayoutTexts() {
    // Keyed by address and holding no reference. CachedTextLayout fills it for wrapped texts,
    // DrawLayout reads it, and RecordDrawnTexts empties it.
    static std::unordered_map<IDWriteTextLayout*, std::wstring> texts;
    return texts;
}

constexpr wchar_t kBreakHere = 0x200B;  // zero width space: a line may break here
constexpr wchar_t kJoin = 0x2060;       // word joiner: no break here
// Stands in for a space inside a path or name. LinesOf turns it back into a plain space.
constexpr wchar_t kNoBreakSpace = 0x00A0;

bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r'; }
bool IsLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }
// Everything above U+007F counts as a word character, so accented letters in a path need no
// joiner. The no-break space falls in this group too.
bool IsWordChar(wchar_t c) { return IsLetter(c) || (c >= L'0' && c <= L'9') || c == L'_' || c > 0x7F; }

// A path begins here: a drive ("C:\\") or a share ("\\\\") at a word's start.
bool PathStarts(std::wstring_view t, size_t i) {
    // Only the start of the text, white space, an opening bracket or a quote may stand before a
    // path; the "C:\" in "abC:\" begins none.
    if (i > 0 && !IsSpace(t[i - 1]) && t[i - 1] != L'(' && t[i - 1] != L'"' && t[i - 1] != L'\'') return false;
    if (i + 2 < t.size() && IsLetter(t[i]) && t[i + 1] == L':' && t[i + 2] == L'\\') return true;
    // A share needs a character after its two separators, so a lone pair of backslashes is left as
    // ordinary text.
    return i + 2 < t.size() && t[i] == L'\\' && t[i + 1] == L'\\' && !IsSpace(t[i + 2]);
}

// A space at i stays inside the path when the word after it goes on with a
// separator ("Program Files\\") and is not a path of its own.
bool SpaceInPath(std::wstring_view t, size_t i) {
    if (t[i] != L' ') return false;
    size_t j = i + 1;
    // A second path after the space ends the first: "C:\a D:\b" is two paths, and the line may
    // break between them.
    if (j >= t.size() || IsSpace(t[j]) || PathStarts(t, j)) return false;
    // Looks no further than the next word. In "C:\Program Files\App is" the space before
    // "Files\App" stays in the path, while the one before "is" ends it.
    for (; j < t.size() && !IsSpace(t[j]); ++j)
        if (t[j] == L'\\') return true;
    return false;
}

// Lines of a laid-out text, as the reader sees them.
std::vector<std::wstring> LinesOf(IDWriteTextLayout* layout, std::wstring_view laid) {
    std::vector<std::wstring> lines;
    UINT32 count = 0;
    // Called without a buffer just to learn the number of lines. It reports a too small buffer
    // then, so its result is not tested.
    layout->GetLineMetrics(nullptr, 0, &count);
    std::vector<DWRITE_LINE_METRICS> metrics(count);
    if (count == 0 || FAILED(layout->GetLineMetrics(metrics.data(), count, &count))) return lines;
    size_t at = 0;
    for (const DWRITE_LINE_METRICS& m : metrics) {
        std::wstring line;
        // The line lengths count units of the string that was laid out, so laid must be that very
        // string, with its inserted marks. The second bound keeps the index inside it.
        for (size_t k = at; k < at + m.length && k < laid.size(); ++k) {
            const wchar_t c = laid[k];
            if (c == kBreakHere || c == kJoin) continue;
            line.push_back(c == kNoBreakSpace ? L' ' : c);
        }
        // Moves on by the full length, which includes the trailing spaces and line break that are
        // stripped from the copy below.
        at += m.length;
        while (!line.empty() && IsSpace(line.back())) line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}

// Notes a text as it appears on screen: its box, the part left by the clip, and whether it was
// cut. laid is the string that the layout was made from, text the one the caller gave.
void RecordLayout(std::wstring_view text, const RectF& rect, const TextStyle& style, IDWriteTextLayout* layout,
                  std::wstring_view laid, const RectF& clip) {
    DrawnText d;
    d.text.assign(text);
    d.rect = rect;
    d.visible = rect;
    d.size = style.size;
    // A negative clip width means there is no clip, and the whole box then counts as visible.
    if (clip.w >= 0) {
        const float left = std::max(rect.x, clip.x), top = std::max(rect.y, clip.y);
        const float right = std::min(rect.x + rect.w, clip.x + clip.w), bottom = std::min(rect.y + rect.h, clip.y + clip.h);
        // Without overlap the size becomes 0 rather than negative. A box from x 10 to 110 under a
        // clip from 50 to 90 is visible from 50 with width 40.
        d.visible = RectF{left, top, std::max(right - left, 0.0f), std::max(bottom - top, 0.0f)};
    }
    d.wrap = style.wrap;
    if (!style.wrap) {
        // Measured whole: the layout itself is already trimmed to the box.
        d.cut = MeasureText(text, style.weight, style.size) > rect.w + 0.5f;
    } else if (layout) {
        DWRITE_TEXT_METRICS m{};
        // A wrapped text is cut when its lines are too high for the box or an unbreakable piece is
        // too wide. Half a unit is allowed for rounding.
        if (SUCCEEDED(layout->GetMetrics(&m))) d.cut = m.width > rect.w + 0.5f || m.height > rect.h + 0.5f;
        d.lines = LinesOf(layout, laid);
    }
    Drawn().push_back(std::move(d));
}

// Past this many, layouts not asked for in the last two frames give way.
constexpr size_t kLayoutCacheLimit = 512;

// Without all, in frame 10 the entries last used in frame 8 or before go, and those of 9 and 10
// stay. The cache can therefore stay above its limit when one frame needs more layouts than that.
void ReleaseLayouts(bool all) {
    auto& cache = LayoutCache();
    for (auto it = cache.begin(); it != cache.end();) {
        if (all || it->second.frame + 1 < g_textFrame) {
            if (it->second.layout) it->second.layout->Release();
            // erase returns the next entry; going on from the erased iterator would be invalid.
            it = cache.erase(it);
        } else {
            ++it;
        }
    }
}

// Made in InitGraphics. Each stays null when its geometry cannot be built, and its drawing method
// then draws nothing.
ID2D1PathGeometry* g_logo = nullptr;
ID2D1PathGeometry* g_wordmark = nullptr;
ID2D1PathGeometry* g_logoAlert = nullptr;

// The logo emblems' x offset centres them in the unit square.
constexpr float kEmblemOffset = 0.032359987f;
// Height of the wordmark's unit box is 1 / this.
constexpr float kWordmarkScale = 6.0452185f;

template <class T>
void Release(T*& p) {
    // The pointer is cleared as well, so a second Release of the same variable does nothing.
    if (p) {
        p->Release();
        p = nullptr;
    }
}

// The width cache's key: the text, U+0001, then the decimal form of
// trunc(size x 10) x 4096 + weight x 2. Built in one buffer reused by every
// lookup, so that a hit allocates nothing.
const std::wstring& WidthKey(std::wstring_view text, uint32_t weight, float size) {
    // The result refers to this one buffer and the next call overwrites it. A caller has to use or
    // copy it before anything else asks for a key.
    static std::wstring key;
    // Size 14 and weight 400 give 140 x 4096 + 800 = 574240. Twice the weight has to stay below
    // 4096 to keep clear of the size; DirectWrite's weights end at 999, so it does.
    long long code = static_cast<long long>(std::trunc(static_cast<double>(size) * 10.0)) * 4096 +
                     static_cast<long long>(weight) * 2;
    wchar_t digits[24];
    int n = 0;
    bool negative = code < 0;
    // The magnitude is taken in unsigned arithmetic, where negating cannot overflow.
    unsigned long long v = negative ? 0ull - static_cast<unsigned long long>(code) : static_cast<unsigned long long>(code);
    // Digits come out lowest first and are appended in reverse below. The loop body runs at least
    // once, so 0 still gives one digit, and 24 places hold any 64-bit number.
    do {
        digits[n++] = static_cast<wchar_t>(L'0' + v % 10);
        v /= 10;
    } while (v);
    key.assign(text);
    key.push_back(L'\x0001');
    if (negative) key.push_back(L'-');
    while (n) key.push_back(digits[--n]);
    return key;
}

}  // namespace

// Stops at the first factory that fails and returns false; those made before it stay for
// ShutdownGraphics to release. Fonts and marks come last because they need the factories. A
// missing mark does not make the start fail.
bool InitGraphics() {
    // A single-threaded factory does no locking, so it and everything made from it belong to one
    // thread.
    if (FAILED(D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, IID_ID2D1Factory, nullptr,
                                 reinterpret_cast<void**>(&D2DFactory)))) {
        D2DFactory = nullptr;
        return false;
    }
    if (FAILED(DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, IID_IDWriteFactory,
                                   reinterpret_cast<IUnknown**>(&DWriteFactory)))) {
        DWriteFactory = nullptr;
        return false;
    }
    // Needs COM initialised on this thread beforehand.
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<LPVOID*>(&WicFactory)))) {
        WicFactory = nullptr;
        return false;
    }

    // The families of this Windows, chosen anew at every start of the
    // graphics: Windows 10 lacks the newer ones.
    TextFamily = DisplayFamily = L"Segoe UI";
    IconFamily = L"Segoe MDL2 Assets";
    IDWriteFontCollection* fonts = nullptr;
    if (SUCCEEDED(DWriteFactory->GetSystemFontCollection(&fonts, FALSE)) && fonts) {
        struct Choice {
            const wchar_t* name;
            std::wstring* family;
        } choices[] = {{L"Segoe UI Variable Text", &TextFamily},
                       {L"Segoe UI Variable Display", &DisplayFamily},
                       {L"Segoe Fluent Icons", &IconFamily}};
        for (const Choice& c : choices) {
            UINT32 index = 0;
            BOOL exists = FALSE;
            // Replaced only when the newer family is installed; otherwise the default set above
            // stands.
            if (SUCCEEDED(fonts->FindFamilyName(c.name, &index, &exists)) && exists) *c.family = c.name;
        }
        UINT32 index = 0;
        BOOL exists = FALSE;
        // Looks up whichever icon family was settled on, since the older one may be absent too.
        // When there is no font collection at all, the flag keeps its former value.
        IconFontFound = SUCCEEDED(fonts->FindFamilyName(IconFamily.c_str(), &index, &exists)) && exists;
        fonts->Release();
    }

    // The two emblems are shifted sideways to sit centred in their unit square; the wordmark is
    // built unshifted.
    g_logo = BuildPathGeometry(LogoMarkCommands, LogoMarkCommandCount, kEmblemOffset);
    g_wordmark = BuildPathGeometry(WordmarkCommands, WordmarkCommandCount, 0.f);
    g_logoAlert = BuildPathGeometry(LogoAlertMarkCommands, LogoAlertMarkCommandCount, kEmblemOffset);
    return true;
}

// Arcs by radius (its bits) and whole degrees of sweep.
std::map<std::pair<uint32_t, int>, ID2D1PathGeometry*>& Arcs() {
    static std::map<std::pair<uint32_t, int>, ID2D1PathGeometry*> arcs;
    return arcs;
}
ID2D1StrokeStyle* g_roundStroke = nullptr;

// Ends the life of every pointer ArcGeometry has handed out. The map holds no nulls, so none is
// tested for.
void ReleaseArcs() {
    for (auto& arc : Arcs()) arc.second->Release();
    Arcs().clear();
}

// What was made by the factories goes before the factories themselves. Every pointer is cleared
// and the maps are emptied, so InitGraphics can run again afterwards.
void ShutdownGraphics() {
    ReleaseLayouts(true);
    ReleaseArcs();
    Release(g_roundStroke);
    for (auto& entry : FormatCache()) entry.second->Release();
    FormatCache().clear();
    Release(g_logo);
    Release(g_wordmark);
    Release(g_logoAlert);
    Release(WicFactory);
    Release(DWriteFactory);
    Release(D2DFactory);
}

void RecordDrawing(bool on) { g_recording.store(on); }

std::vector<RecordedFace> TakeRecordedFaces() {
    // Copied from a set, so the list is sorted and has no duplicates. Recording goes on if it was
    // on, with an empty set.
    std::vector<RecordedFace> out(RecordedFaces().begin(), RecordedFaces().end());
    RecordedFaces().clear();
    return out;
}

std::vector<uint32_t> TakeRecordedGlyphs() {
    std::vector<uint32_t> out(RecordedGlyphs().begin(), RecordedGlyphs().end());
    RecordedGlyphs().clear();
    return out;
}

// Returns a shared format that the cache owns, or null without a factory or when creation fails. A
// failure is not stored, so the next call tries again.
IDWriteTextFormat* GetTextFormat(uint32_t weight, bool icon, bool wrap, float size) {
    // Recorded before the lookup, so that a format already in the cache is noted as well.
    if (!icon) RecordFace(size >= 20 ? DisplayFamily : TextFamily, weight);
    // Sizes are told apart in tenths: 14.04 and 14 both give 140 and share the format that was
    // made first.
    FormatKey key{static_cast<int32_t>(std::lround(static_cast<double>(size) * 10.0)), weight, icon, wrap};
    auto& cache = FormatCache();
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    if (!DWriteFactory) return nullptr;

    // From size 20 up the display family is used, the same border as in the recording above.
    const std::wstring& family = icon ? IconFamily : size >= 20 ? DisplayFamily : TextFamily;
    IDWriteTextFormat* format = nullptr;
    if (FAILED(DWriteFactory->CreateTextFormat(family.c_str(), nullptr, static_cast<DWRITE_FONT_WEIGHT>(weight),
                                               DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL, size, L"",
                                               &format)) ||
        !format)
        return nullptr;
    if (!wrap) {
        format->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP);
        // A single line too long for its box ends in an ellipsis, cut at any character. The format
        // takes its own reference to the sign, so ours is released.
        IDWriteInlineObject* sign = nullptr;
        if (SUCCEEDED(DWriteFactory->CreateEllipsisTrimmingSign(format, &sign))) {
            DWRITE_TRIMMING trimming{DWRITE_TRIMMING_GRANULARITY_CHARACTER, 0, 0};
            format->SetTrimming(&trimming, sign);
            if (sign) sign->Release();
        }
    } else {
        format->SetWordWrapping(DWRITE_WORD_WRAPPING_WRAP);
    }
    cache.emplace(key, format);
    return format;
}

float MeasureText(std::wstring_view text, uint32_t weight, float size) {
    if (text.empty()) return 0;
    auto& cache = WidthCache();
    // Points into WidthKey's buffer, not into the cache, so it is still good for the insert after
    // the cache has been cleared.
    const std::wstring& key = WidthKey(text, weight, size);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;

    float result = 0;
    // The wrapping format is used because it has no ellipsis that could shorten the text. The box
    // is so wide that in practice only the text's own line breaks end a line, and the widest line
    // counts.
    IDWriteTextFormat* format = GetTextFormat(weight, false, true, size);
    IDWriteTextLayout* layout = nullptr;
    if (format &&
        SUCCEEDED(DWriteFactory->CreateTextLayout(text.data(), static_cast<UINT32>(text.size()), format, 100000.f,
                                                  1000.f, &layout)) &&
        layout) {
        ++g_layoutsMade;
        DWRITE_TEXT_METRICS metrics{};
        if (SUCCEEDED(layout->GetMetrics(&metrics))) result = metrics.widthIncludingTrailingWhitespace;
        layout->Release();
    }
    if (cache.size() > kWidthCacheLimit) cache.clear();
    cache.emplace(key, result);
    return result;
}

float MeasureTextHeight(std::wstring_view text, uint32_t weight, float size, float width) {
    // Keyed as the width cache is, with the wrapping width after a second
    // U+0001 (its bits, so every width is its own).
    static std::wstring key;
    // Copied into this function's own buffer, where the width is added without touching the shared
    // one.
    const std::wstring& widthKey = WidthKey(text, weight, size);
    key.assign(widthKey);
    key.push_back(L'\x0001');
    uint32_t bits;
    std::memcpy(&bits, &width, sizeof bits);
    // Eight letters from a to p, lowest four bits first. Width 1.0 has the bits 3F800000 and
    // becomes "aaaaaipd".
    for (int i = 0; i < 8; ++i) key.push_back(static_cast<wchar_t>(L'a' + ((bits >> (4 * i)) & 15)));
    auto& cache = HeightCache();
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;

    IDWriteTextFormat* format = GetTextFormat(weight, false, true, size);
    if (!format) return 0;
    IDWriteTextLayout* layout = nullptr;
    // Breaks paths just as CreateTextLayout does for a wrapped text, so the height measured is the
    // height drawn. On failure 0 is returned but not stored, and a later call tries again.
    const std::wstring laid = WrapAtSeparators(text);
    if (FAILED(DWriteFactory->CreateTextLayout(laid.data(), static_cast<UINT32>(laid.size()), format,
                                               std::max(width, 1.0f), 100000.f, &layout)) ||
        !layout)
        return 0;
    ++g_layoutsMade;
    DWRITE_TEXT_METRICS metrics{};
    float result = SUCCEEDED(layout->GetMetrics(&metrics)) ? metrics.height : 0;
    layout->Release();
    if (cache.size() > kWidthCacheLimit) cache.clear();
    cache.emplace(key, result);
    return result;
}

// The caller owns the layout returned; CachedTextLayout passes that ownership to the cache. Null
// means that there was no format or the layout failed.
IDWriteTextLayout* CreateTextLayout(std::wstring_view text, const TextStyle& style, float maxWidth, float maxHeight) {
    if (style.icon) RecordGlyphs(text);
    // The wrapping format is taken even for a single line, so these layouts never end in an
    // ellipsis. Whether they wrap is set on the layout itself below.
    IDWriteTextFormat* format = GetTextFormat(style.weight, style.icon, true, style.size);
    if (!format) return nullptr;
    IDWriteTextLayout* layout = nullptr;
    const std::wstring laid = style.wrap ? WrapAtSeparators(text) : std::wstring(text);
    if (FAILED(DWriteFactory->CreateTextLayout(laid.data(), static_cast<UINT32>(laid.size()), format,
                                               std::max(maxWidth, 1.0f), std::max(maxHeight, 1.0f), &layout)) ||
        !layout)
        return nullptr;
    layout->SetWordWrapping(style.wrap ? DWRITE_WORD_WRAPPING_WRAP : DWRITE_WORD_WRAPPING_NO_WRAP);
    // halign plays no part here: these layouts start at the leading edge, and CachedTextLayout
    // enters 0 for it in the key.
    layout->SetTextAlignment(DWRITE_TEXT_ALIGNMENT_LEADING);
    layout->SetParagraphAlignment(style.valign == 0   ? DWRITE_PARAGRAPH_ALIGNMENT_NEAR
                                  : style.valign == 1 ? DWRITE_PARAGRAPH_ALIGNMENT_CENTER
                                                      : DWRITE_PARAGRAPH_ALIGNMENT_FAR);
    return layout;
}

namespace {

// 0 is leading, 1 centred, and any other value trailing. ParagraphAlignmentOf reads valign in the
// same manner from top to bottom.
DWRITE_TEXT_ALIGNMENT TextAlignmentOf(uint32_t halign) {
    return halign == 0 ? DWRITE_TEXT_ALIGNMENT_LEADING
           : halign == 1 ? DWRITE_TEXT_ALIGNMENT_CENTER
                         : DWRITE_TEXT_ALIGNMENT_TRAILING;
}

DWRITE_PARAGRAPH_ALIGNMENT ParagraphAlignmentOf(uint32_t valign) {
    return valign == 0 ? DWRITE_PARAGRAPH_ALIGNMENT_NEAR
           : valign == 1 ? DWRITE_PARAGRAPH_ALIGNMENT_CENTER
                         : DWRITE_PARAGRAPH_ALIGNMENT_FAR;
}

// The kept layout for the probe, made by `make` when there is none.
template <class Make>
IDWriteTextLayout* KeptLayoutFor(const LayoutProbe& probe, Make make) {
    auto& cache = LayoutCache();
    auto it = cache.find(probe);
    if (it != cache.end()) {
        // Asking counts as use: the stamp keeps the layout through this frame and the next.
        it->second.frame = g_textFrame;
        return it->second.layout;
    }
    IDWriteTextLayout* layout = make();
    // A failure leaves no entry, so the next request tries again.
    if (!layout) return nullptr;
    ++g_layoutsMade;
    // Old entries give way before the new one goes in, so the layout just made cannot be among
    // those released.
    if (cache.size() >= kLayoutCacheLimit) ReleaseLayouts(false);
    // Filled by position, so this must follow the order of LayoutKey's fields. The text is copied
    // here because the probe's view may not last.
    LayoutKey key{std::wstring(probe.text), probe.size,    probe.weight,   probe.valign,   probe.boldUnits,
                  probe.halign,             probe.icon,    probe.wrap,     probe.label,    probe.maxWidth,
                  probe.maxHeight};
    cache.emplace(std::move(key), KeptLayout{layout, g_textFrame});
    return layout;
}

// What DrawText would lay out for a label: the label's own format (its
// wrapping and its ellipsis), its alignments, its box.
IDWriteTextLayout* LabelLayout(std::wstring_view text, const TextStyle& style, float width, float height) {
    // The label mark keeps these apart from the layouts of CachedTextLayout, which trim and align
    // differently even for the same text and box.
    const LayoutProbe probe{text, static_cast<int32_t>(std::lround(static_cast<double>(style.size) * 10.0)),
                            style.weight, style.valign, 0, style.halign, style.icon, style.wrap, true, width, height};
    return KeptLayoutFor(probe, [&]() -> IDWriteTextLayout* {
        IDWriteTextFormat* format = GetTextFormat(style.weight, style.icon, style.wrap, style.size);
        IDWriteTextLayout* layout = nullptr;
        const std::wstring laid = style.wrap ? WrapAtSeparators(text) : std::wstring(text);
        if (!format || FAILED(DWriteFactory->CreateTextLayout(laid.data(), static_cast<UINT32>(laid.size()), format,
                                                              width, height, &layout)))
            return nullptr;
        if (layout) {
            // Alignment is set on the layout and not on the format, which other labels share.
            layout->SetTextAlignment(TextAlignmentOf(style.halign));
            layout->SetParagraphAlignment(ParagraphAlignmentOf(style.valign));
        }
        return layout;
    });
}

}  // namespace

// The layout belongs to the cache, so the caller must not release it. To keep it alive the caller
// has to ask again in each frame; after a whole frame without a request it may be released.
IDWriteTextLayout* CachedTextLayout(std::wstring_view text, const TextStyle& style, float maxWidth, float maxHeight,
                                    uint32_t boldUnits) {
    const LayoutProbe probe{text,        static_cast<int32_t>(std::lround(static_cast<double>(style.size) * 10.0)),
                            style.weight, style.valign, boldUnits, 0, style.icon, style.wrap, false, maxWidth,
                            maxHeight};
    // The bold run's weight is set on the layout and never passes through GetTextFormat, so its
    // face is recorded here.
    if (boldUnits > 0 && !style.icon) RecordFace(style.size >= 20 ? DisplayFamily : TextFamily, 600);
    IDWriteTextLayout* kept = KeptLayoutFor(probe, [&]() -> IDWriteTextLayout* {
        IDWriteTextLayout* layout = CreateTextLayout(text, style, maxWidth, maxHeight);
        if (layout && boldUnits > 0)
            layout->SetFontWeight(static_cast<DWRITE_FONT_WEIGHT>(600), DWRITE_TEXT_RANGE{0, boldUnits});
        return layout;
    });
    // Done on a cache hit too, since the layout may have been made before recording began.
    if (g_recordingTexts && kept && style.wrap) LayoutTexts()[kept].assign(text);
    return kept;
}

// To be called once for each frame. Extra calls age the kept layouts faster, and one still held by
// a widget could then be released.
void BeginTextFrame() { ++g_textFrame; }

// Adds invisible marks so that a path breaks only after its separators. "C:\a\b" may break between
// "C:\a\" and "b" and nowhere else. Text outside a path is copied as it is, and a text without a
// backslash comes back unchanged.
std::wstring WrapAtSeparators(std::wstring_view text) {
    if (text.find(L'\\') == std::wstring_view::npos) return std::wstring(text);
    std::wstring out;
    out.reserve(text.size() + 16);
    size_t i = 0;
    while (i < text.size()) {
        if (!PathStarts(text, i)) {
            out.push_back(text[i++]);
            continue;
        }
        // One path: it may break after a separator (not the drive's own)
        // and nowhere else.
        const bool drive = text[i] != L'\\';
        const size_t start = i;
        size_t separators = 0;
        for (; i < text.size(); ++i) {
            const wchar_t c = text[i];
            // The space that ends the path is not consumed; the outer loop copies it as ordinary
            // text. A path never starts with a space, so each pass moves on by at least one
            // character.
            if (IsSpace(c) && !SpaceInPath(text, i)) break;
            if (c == L' ') {
                // A no-break space already holds both its sides together, so no joiner is needed
                // with it.
                out.push_back(kNoBreakSpace);
                continue;
            }
            // Punctuation would let a line break inside the path ("C:|\\",
            // "app-|1.2"): joined to what stands before it.
            const wchar_t before = i == start ? 0 : out.back();
            // No joiner goes at the path's start, which may begin a new line, nor after a break
            // mark, which it would cancel. Between two word characters none is needed.
            if (before != 0 && before != kBreakHere && !(IsWordChar(before) && IsWordChar(c))) out.push_back(kJoin);
            out.push_back(c);
            // A drive path skips its first separator and a share its first three: "\\srv\data\x"
            // may break after "data\" but not after "srv\". A separator at the path's end gets no
            // mark.
            if (c == L'\\' && ++separators > (drive ? 1u : 3u) && i + 1 < text.size() && !IsSpace(text[i + 1]))
                out.push_back(kBreakHere);
        }
    }
    return out;
}

// Spaces become no-break spaces, and a joiner follows each hyphen and slash. One at the very end
// of the name is joined to whatever text comes after it.
std::wstring KeepTogether(std::wstring_view name) {
    std::wstring out;
    out.reserve(name.size() + 8);
    for (const wchar_t c : name) {
        out.push_back(c == L' ' ? kNoBreakSpace : c);
        if (c == L'-' || c == L'/') out.push_back(kJoin);  // "S-1-5-21-…" is one piece
    }
    return out;
}

void KeepTogetherIn(std::wstring& text, std::wstring_view name) {
    if (name.empty()) return;
    const std::wstring kept = KeepTogether(name);
    // Goes on behind the inserted form, so a replacement is never searched again. name must not
    // point into text, whose buffer changes here.
    for (size_t at = text.find(name); at != std::wstring::npos; at = text.find(name, at + kept.size()))
        text.replace(at, name.size(), kept);
}

// Turning recording on or off throws away what was collected, so TakeDrawnTexts has to come before
// turning it off.
void RecordDrawnTexts(bool on) {
    g_recordingTexts = on;
    Drawn().clear();
    LayoutTexts().clear();
}

std::vector<DrawnText> TakeDrawnTexts() {
    std::vector<DrawnText> drawn;
    // The swap hands over the list and leaves an empty one, so recording can simply go on.
    drawn.swap(Drawn());
    return drawn;
}

size_t TextLayoutCacheSize() { return LayoutCache().size(); }
size_t TextLayoutsMade() { return g_layoutsMade; }

size_t TextWidthCacheSize() { return WidthCache().size(); }
size_t TextFormatCacheSize() { return FormatCache().size(); }

// The alpha is the top byte but the last field: 0x80FF0000 gives red 1, green 0, blue 0 and alpha
// 128 / 255, about 0.5.
D2D1_COLOR_F ColorFromArgb(uint32_t argb) {
    return {static_cast<float>((argb >> 16) & 0xFF) / 255.f, static_cast<float>((argb >> 8) & 0xFF) / 255.f,
            static_cast<float>(argb & 0xFF) / 255.f, static_cast<float>((argb >> 24) & 0xFF) / 255.f};
}

D2D1_COLOR_F WithAlpha(const D2D1_COLOR_F& colour, float factor) {
    return {colour.r, colour.g, colour.b, colour.a * factor};
}

// The commands must start a figure with 'M' before any 'L' or 'C'; unknown letters are passed
// over. The offset moves x only. The caller owns the geometry returned, and null means that none
// could be made.
ID2D1PathGeometry* BuildPathGeometry(const PathCommand* commands, size_t count, float xOffset) {
    if (!D2DFactory) return nullptr;
    ID2D1PathGeometry* geometry = nullptr;
    if (FAILED(D2DFactory->CreatePathGeometry(&geometry)) || !geometry) return nullptr;
    ID2D1GeometrySink* sink = nullptr;
    if (FAILED(geometry->Open(&sink)) || !sink) {
        geometry->Release();
        return nullptr;
    }
    // Overlapping figures that turn the same way stay filled; Direct2D's default mode would cut a
    // hole where two of them overlap.
    sink->SetFillMode(D2D1_FILL_MODE_WINDING);
    bool open = false;
    for (size_t i = 0; i < count; ++i) {
        const PathCommand& c = commands[i];
        switch (c.op) {
        case 'M':
            // A new figure closes the one before it, so a 'Z' between them may be left out.
            if (open) sink->EndFigure(D2D1_FIGURE_END_CLOSED);
            sink->BeginFigure(D2D1::Point2F(c.x1 + xOffset, c.y1), D2D1_FIGURE_BEGIN_FILLED);
            open = true;
            break;
        case 'L':
            sink->AddLine(D2D1::Point2F(c.x1 + xOffset, c.y1));
            break;
        case 'C':
            sink->AddBezier(D2D1::BezierSegment(D2D1::Point2F(c.x1 + xOffset, c.y1),
                                                D2D1::Point2F(c.x2 + xOffset, c.y2),
                                                D2D1::Point2F(c.x3 + xOffset, c.y3)));
            break;
        case 'Z':
            if (open) sink->EndFigure(D2D1_FIGURE_END_CLOSED);
            open = false;
            break;
        default:
            break;
        }
    }
    if (open) sink->EndFigure(D2D1_FIGURE_END_CLOSED);
    sink->Close();
    sink->Release();
    return geometry;
}

// The arc is centred on the origin, so the caller moves it into place by a transform. The cache
// owns it, and a later call may release it when the cache is full, so it should be drawn at once
// and not stored.
ID2D1PathGeometry* ArcGeometry(float r, int sweepDegrees) {
    if (!D2DFactory) return nullptr;
    uint32_t bits;
    std::memcpy(&bits, &r, sizeof bits);
    auto& arcs = Arcs();
    auto it = arcs.find({bits, sweepDegrees});
    if (it != arcs.end()) return it->second;
    ID2D1PathGeometry* geometry = nullptr;
    ID2D1GeometrySink* sink = nullptr;
    if (FAILED(D2DFactory->CreatePathGeometry(&geometry)) || !geometry) return nullptr;
    if (FAILED(geometry->Open(&sink)) || !sink) {
        geometry->Release();
        return nullptr;
    }
    const float sweep = static_cast<float>(sweepDegrees) * 3.14159265f / 180.0f;
    sink->BeginFigure(D2D1_POINT_2F{r, 0}, D2D1_FIGURE_BEGIN_HOLLOW);
    // y points down, so positive sweeps run clockwise: radius 10 and 90 degrees end at (0, 10),
    // below the centre. Two arcs fit the same end points, and past 180 degrees the larger is the
    // one wanted.
    D2D1_ARC_SEGMENT arc{D2D1_POINT_2F{r * std::cos(sweep), r * std::sin(sweep)}, D2D1_SIZE_F{r, r}, 0,
                         D2D1_SWEEP_DIRECTION_CLOCKWISE, sweepDegrees > 180 ? D2D1_ARC_SIZE_LARGE : D2D1_ARC_SIZE_SMALL};
    sink->AddArc(&arc);
    sink->EndFigure(D2D1_FIGURE_END_OPEN);
    sink->Close();
    sink->Release();
    // Spinners of a few sizes use a few hundred at most.
    if (arcs.size() >= 1024) ReleaseArcs();
    // Entered after any clearing of the full cache, so the arc returned is not released with the
    // old ones.
    arcs.emplace(std::make_pair(bits, sweepDegrees), geometry);
    return geometry;
}

// Made on first use and shared until ShutdownGraphics. It comes from the factory and not from a
// target, so losing the device does not affect it.
ID2D1StrokeStyle* RoundStrokeStyle() {
    if (!g_roundStroke && D2DFactory) {
        D2D1_STROKE_STYLE_PROPERTIES props{D2D1_CAP_STYLE_ROUND, D2D1_CAP_STYLE_ROUND, D2D1_CAP_STYLE_ROUND,
                                           D2D1_LINE_JOIN_MITER, 10.0f, D2D1_DASH_STYLE_SOLID, 0.0f};
        if (FAILED(D2DFactory->CreateStrokeStyle(&props, nullptr, 0, &g_roundStroke))) g_roundStroke = nullptr;
    }
    return g_roundStroke;
}

// ---- Renderer -----------------------------------------------------------------

Renderer::~Renderer() {
    // The brushes go before the target that made them.
    Release(gradient);
    Release(brush);
    Release(target);
    ++generation;
}

bool Renderer::BeginDraw() {
    // With skip set, a frame runs through without a target: this reports success, and the drawing
    // methods and EndDraw return at once.
    if (skip) return true;
    if (!target) {
        if (!D2DFactory) return false;
        RECT rc{0, 0, 0, 0};
        GetClientRect(hwnd, &rc);
        // An empty client area, as a minimised window has, still gets a target of one by one
        // pixel.
        UINT32 width = static_cast<UINT32>(std::max<LONG>(rc.right - rc.left, 1));
        UINT32 height = static_cast<UINT32>(std::max<LONG>(rc.bottom - rc.top, 1));
        D2D1_RENDER_TARGET_PROPERTIES props = D2D1::RenderTargetProperties(
            D2D1_RENDER_TARGET_TYPE_DEFAULT,
            D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM,
                              transparent ? D2D1_ALPHA_MODE_PREMULTIPLIED : D2D1_ALPHA_MODE_IGNORE),
            96.f * scale, 96.f * scale);
        D2D1_HWND_RENDER_TARGET_PROPERTIES hwndProps =
            D2D1::HwndRenderTargetProperties(hwnd, D2D1::SizeU(width, height), D2D1_PRESENT_OPTIONS_NONE);
        if (FAILED(D2DFactory->CreateHwndRenderTarget(&props, &hwndProps, &target)) || !target) {
            target = nullptr;
            return false;
        }
        // Lets the rest of the code draw in units of 1/96 inch. At scale 1.5 the target has 144
        // dpi, and 100 units cover 150 pixels.
        target->SetDpi(96.f * scale, 96.f * scale);
        // ClearType needs an opaque background to blend with, so a transparent window gets
        // greyscale edges.
        target->SetTextAntialiasMode(transparent ? D2D1_TEXT_ANTIALIAS_MODE_GRAYSCALE
                                                 : D2D1_TEXT_ANTIALIAS_MODE_CLEARTYPE);
        target->CreateSolidColorBrush(D2D1::ColorF(0.f, 0.f, 0.f, 1.f), &brush);
        // Changes whenever a target is made or dropped, so that anything made from an earlier one
        // can be told apart.
        ++generation;
    }
    target->BeginDraw();
    // The transform outlives a frame, so each one starts from the identity.
    target->SetTransform(D2D1::IdentityMatrix());
    return true;
}

void Renderer::EndDraw() {
    if (skip || !target) return;
    // Direct2D reports drawing errors here and not in the single calls. When the device is lost,
    // the target is dropped and the window marked for repainting, and the next BeginDraw makes a
    // new one.
    if (target->EndDraw() == D2DERR_RECREATE_TARGET) {
        Discard();
        InvalidateRect(hwnd, nullptr, FALSE);
    }
}

void Renderer::Discard() {
    Release(gradient);
    Release(brush);
    Release(target);
    ++generation;
}

void Renderer::Resize() {
    // Nothing to do without a target, since BeginDraw reads the window's size when it makes one.
    if (!target) return;
    RECT rc{0, 0, 0, 0};
    GetClientRect(hwnd, &rc);
    target->Resize(D2D1::SizeU(static_cast<UINT32>(std::max<LONG>(rc.right - rc.left, 1)),
                               static_cast<UINT32>(std::max<LONG>(rc.bottom - rc.top, 1))));
}

// One brush serves every plain colour, so each method sets its colour right before drawing. The
// brush must exist, which the callers have checked.
void Renderer::SetColour(const D2D1_COLOR_F& colour) { brush->SetColor(&colour); }

void Renderer::FillRect(const RectF& rect, const D2D1_COLOR_F& colour, float radius) {
    if (skip || !target || !brush) return;
    if (colour.a <= 0.001f || rect.w <= 0 || rect.h <= 0) return;
    SetColour(colour);
    D2D1_RECT_F r = D2D1::RectF(rect.x, rect.y, rect.x + rect.w, rect.y + rect.h);
    if (radius > 0) target->FillRoundedRectangle(D2D1::RoundedRect(r, radius, radius), brush);
    else target->FillRectangle(&r, brush);
}

void Renderer::FillRectGradient(const RectF& rect, const D2D1_COLOR_F& colourFrom, const D2D1_COLOR_F& colourTo,
                                float radius) {
    if (skip || !target) return;
    if (rect.w <= 0 || rect.h <= 0) return;
    auto same = [](const D2D1_COLOR_F& a, const D2D1_COLOR_F& b) {
        return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a;
    };
    // A card drawn every frame in the same colours makes no new brush.
    if (!gradient || !same(gradientFrom, colourFrom) || !same(gradientTo, colourTo)) {
        // Released before the new one is made, so a failure below leaves null and the next call
        // tries again.
        Release(gradient);
        D2D1_GRADIENT_STOP stops[2] = {{0.f, colourFrom}, {1.f, colourTo}};
        ID2D1GradientStopCollection* collection = nullptr;
        if (FAILED(target->CreateGradientStopCollection(stops, 2, D2D1_GAMMA_2_2, D2D1_EXTEND_MODE_CLAMP,
                                                        &collection)) ||
            !collection)
            return;
        if (FAILED(target->CreateLinearGradientBrush(
                D2D1::LinearGradientBrushProperties(D2D1::Point2F(rect.x, rect.y),
                                                    D2D1::Point2F(rect.x + rect.w, rect.y)),
                collection, &gradient)))
            gradient = nullptr;
        // The brush holds its own reference to the stops.
        collection->Release();
        if (!gradient) return;
        // Noted only once the brush exists, so the colours always describe the brush that is kept.
        gradientFrom = colourFrom;
        gradientTo = colourTo;
    }
    // Set on every call, because the kept brush may last have served another rectangle. The
    // colours run from the left edge to the right.
    gradient->SetStartPoint(D2D1::Point2F(rect.x, rect.y));
    gradient->SetEndPoint(D2D1::Point2F(rect.x + rect.w, rect.y));
    D2D1_RECT_F r = D2D1::RectF(rect.x, rect.y, rect.x + rect.w, rect.y + rect.h);
    if (radius > 0) target->FillRoundedRectangle(D2D1::RoundedRect(r, radius, radius), gradient);
    else target->FillRectangle(&r, gradient);
}

void Renderer::StrokeRect(const RectF& rect, const D2D1_COLOR_F& colour, float radius, float width) {
    if (skip || !target || !brush) return;
    if (colour.a <= 0.001f) return;
    SetColour(colour);
    // Direct2D centres a stroke on its outline, so the outline moves in by half the width and the
    // stroke stays inside rect. A 100 by 40 box with width 2 is traced from (1, 1) to (99, 39).
    float half = width / 2;
    D2D1_RECT_F r = D2D1::RectF(rect.x + half, rect.y + half, rect.x + rect.w - half, rect.y + rect.h - half);
    if (radius > 0) {
        // Reduced by the same half, so that the outer edge keeps the radius asked for: 8 with
        // width 2 is traced at 7.
        float inner = std::max(radius - half, 0.f);
        target->DrawRoundedRectangle(D2D1::RoundedRect(r, inner, inner), brush, width);
    } else {
        target->DrawRectangle(&r, brush, width);
    }
}

void Renderer::DrawLine(const D2D1_COLOR_F& colour, float x1, float y1, float x2, float y2, float width) {
    if (skip || !target || !brush) return;
    SetColour(colour);
    target->DrawLine(D2D1::Point2F(x1, y1), D2D1::Point2F(x2, y2), brush, width);
}

void Renderer::FillCircle(const D2D1_COLOR_F& colour, float cx, float cy, float r) {
    if (skip || !target || !brush) return;
    SetColour(colour);
    target->FillEllipse(D2D1::Ellipse(D2D1::Point2F(cx, cy), r, r), brush);
}

void Renderer::StrokeCircle(const D2D1_COLOR_F& colour, float cx, float cy, float r, float width) {
    if (skip || !target || !brush) return;
    SetColour(colour);
    // The stroke is centred on the radius and not moved inwards as in StrokeRect: radius 10 with
    // width 2 covers 9 to 11.
    target->DrawEllipse(D2D1::Ellipse(D2D1::Point2F(cx, cy), r, r), brush, width);
}

void Renderer::DrawLabel(std::wstring_view text, const RectF& rect, const D2D1_COLOR_F& colour,
                         const TextStyle& style) {
    if (skip || !target || !brush) return;
    if (text.empty() || rect.w <= 0) return;
    // Recorded before the font is tested, so icons asked for are noted even when they cannot be
    // drawn.
    if (style.icon) RecordGlyphs(text);
    // A font that lacks the icons would draw each as an empty box.
    if (style.icon && !IconFontFound) return;
    // A label's layout is kept between frames: drawing the same label again
    // lays nothing out, where DrawText would make a layout every time.
    if (rect.h > 0 && DWriteFactory) {
        if (IDWriteTextLayout* layout = LabelLayout(text, style, rect.w, rect.h)) {
            if (g_recordingTexts && !style.icon)
                RecordLayout(text, rect, style, layout, style.wrap ? WrapAtSeparators(text) : std::wstring(text),
                             scrollClip);
            SetColour(colour);
            target->DrawTextLayout(D2D1::Point2F(rect.x, rect.y), layout, brush, D2D1_DRAW_TEXT_OPTIONS_NONE);
            return;
        }
    }
    // Reached when the box has no height or no layout could be made.
    IDWriteTextFormat* format = GetTextFormat(style.weight, style.icon, style.wrap, style.size);
    if (!format) return;
    // The format is shared and keeps the alignment of its last user, so both are set each time.
    format->SetTextAlignment(TextAlignmentOf(style.halign));
    format->SetParagraphAlignment(ParagraphAlignmentOf(style.valign));
    SetColour(colour);
    D2D1_RECT_F r = D2D1::RectF(rect.x, rect.y, rect.x + rect.w, rect.y + rect.h);
    target->DrawText(text.data(), static_cast<UINT32>(text.size()), format, &r, brush, D2D1_DRAW_TEXT_OPTIONS_NONE,
                     DWRITE_MEASURING_MODE_NATURAL);
}

void Renderer::DrawGlyph(wchar_t glyph, const RectF& rect, const D2D1_COLOR_F& colour, float size) {
    if (skip || glyph == 0) return;
    float cx = rect.CenterX(), cy = rect.CenterY();
    TextStyle style;
    style.size = size;
    style.weight = 400;
    style.halign = 1;
    style.valign = 1;
    style.wrap = false;
    style.icon = true;
    // The box is a square of twice the size around rect's centre, so a small rect does not trim
    // the icon. Size 16 centred on (50, 20) gives the box 34, 4, 32, 32.
    DrawLabel(std::wstring_view(&glyph, 1), RectF{cx - size, cy - size, 2 * size, 2 * size}, colour, style);
}

void Renderer::DrawLayout(IDWriteTextLayout* layout, const D2D1_COLOR_F& colour, float x, float y) {
    if (skip || !target || !brush || !layout) return;
    if (g_recordingTexts) {
        // Finds only layouts that CachedTextLayout handed out for wrapped texts while recording;
        // others are drawn but not noted.
        auto it = LayoutTexts().find(layout);
        if (it != LayoutTexts().end()) {
            TextStyle style;
            style.wrap = true;
            RectF box{x, y, layout->GetMaxWidth(), layout->GetMaxHeight()};
            RecordLayout(it->second, box, style, layout, WrapAtSeparators(it->second), scrollClip);
        }
    }
    SetColour(colour);
    target->DrawTextLayout(D2D1::Point2F(x, y), layout, brush, D2D1_DRAW_TEXT_OPTIONS_NONE);
}

void Renderer::DrawShadow(const RectF& rect, float radius, float spread, float opacity) {
    if (skip || !target || !brush) return;
    // Eight translucent boxes from the largest to the smallest, so the darkness builds up towards
    // the middle. With spread 16 and opacity 0.4 the first reaches out 16 at alpha 0.01, the last
    // 2 at about 0.054. All sit 5.6 lower than rect.
    for (int i = 8; i >= 1; --i) {
        float t = static_cast<float>(i) / 8.f;
        float d = t * spread;
        D2D1_RECT_F r = D2D1::RectF(rect.x - d, rect.y - d + 0.35f * spread, rect.x + rect.w + d,
                                    rect.y + rect.h + d + 0.35f * spread);
        SetColour(D2D1::ColorF(0.f, 0.f, 0.f, (opacity / 8.f) * (1.2f - t)));
        target->FillRoundedRectangle(D2D1::RoundedRect(r, radius + d, radius + d), brush);
    }
}

void Renderer::FillMark(ID2D1PathGeometry* geometry, const D2D1_MATRIX_3X2_F& placement, const D2D1_COLOR_F& colour) {
    D2D1_MATRIX_3X2_F saved;
    target->GetTransform(&saved);
    // Direct2D multiplies row vectors, so the left matrix acts first: the mark is placed, then
    // moved by whatever transform was already set. That transform is put back afterwards. Callers
    // have checked target, brush and geometry.
    D2D1::Matrix3x2F combined = AsMatrix(placement) * AsMatrix(saved);
    target->SetTransform(&combined);
    SetColour(colour);
    target->FillGeometry(geometry, brush, nullptr);
    target->SetTransform(&saved);
}

void Renderer::DrawLogoMark(const RectF& rect, const D2D1_COLOR_F& colour) {
    if (skip || !target || !brush || !g_logo) return;
    // The shorter side sets the scale and the rest is split evenly: in a 100 by 40 box the mark is
    // 40 wide and starts 30 from the left.
    float s = std::min(rect.w, rect.h);
    FillMark(g_logo,
             D2D1::Matrix3x2F::Scale(s, s) *
                 D2D1::Matrix3x2F::Translation(rect.x + (rect.w - s) / 2, rect.y + (rect.h - s) / 2),
             colour);
}

void Renderer::DrawLogoAlertMark(const RectF& rect, const D2D1_COLOR_F& colour) {
    if (skip || !target || !brush || !g_logoAlert) return;
    float s = std::min(rect.w, rect.h);
    FillMark(g_logoAlert,
             D2D1::Matrix3x2F::Scale(s, s) *
                 D2D1::Matrix3x2F::Translation(rect.x + (rect.w - s) / 2, rect.y + (rect.h - s) / 2),
             colour);
}

void Renderer::DrawWordmark(const RectF& rect, const D2D1_COLOR_F& colour) {
    if (skip || !target || !brush || !g_wordmark) return;
    // Scaled by height alone, and rect.w is not used. At height 20 one unit becomes about 120.9
    // wide, so the caller has to leave that room.
    float s = rect.h * kWordmarkScale;
    FillMark(g_wordmark, D2D1::Matrix3x2F::Scale(s, s) * D2D1::Matrix3x2F::Translation(rect.x, rect.y), colour);
}
