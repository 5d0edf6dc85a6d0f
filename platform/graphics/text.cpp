// The text engine: pango lays a text out once; metrics, hit tests and
// drawing read that layout. Positions are translated between UTF-16 units
// (what Windows counts) and UTF-8 bytes (what pango counts).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "platform/graphics/internal.h"

namespace winsim::gfx {

namespace {

PangoFontMap* g_fontMap = nullptr;
PangoContext* g_context = nullptr;

constexpr float kPango = static_cast<float>(PANGO_SCALE);

int ToPango(float v) {
    double scaled = static_cast<double>(v) * PANGO_SCALE;
    if (!(scaled < 2.0e9)) return 2000000000;  // also NaN
    if (scaled < 1.0) return 1;
    return static_cast<int>(scaled);
}

void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool IsTrailingSpace(uint32_t cp) {
    return cp == 0x20 || cp == 0x09 || cp == 0x3000 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x205F;
}

uint32_t DecodeAt(const std::string& s, int byte) {
    unsigned char c = static_cast<unsigned char>(s[byte]);
    if (c < 0x80) return c;
    int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    uint32_t cp = c & (0x3F >> n);
    for (int i = 1; i <= n && byte + i < static_cast<int>(s.size()); ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(s[byte + i]) & 0x3F);
    return cp;
}

}  // namespace

PangoContext* SharedPangoContext() {
    if (!g_context) {
        g_fontMap = pango_cairo_font_map_new();
        g_context = pango_font_map_create_context(g_fontMap);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
        // Unhinted metrics: widths scale linearly with the DPI, as DirectWrite's
        // natural measuring mode does.
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        pango_cairo_context_set_font_options(g_context, options);
        cairo_font_options_destroy(options);
        pango_context_set_round_glyph_positions(g_context, FALSE);
        pango_context_set_base_dir(g_context, PANGO_DIRECTION_LTR);
        pango_context_set_language(g_context, pango_language_from_string("en"));
    }
    return g_context;
}

// ---- TextBlock ------------------------------------------------------------

TextBlock::TextBlock(const WCHAR* text, UINT32 length, const ShapeParams& params) : params_(params) {
    utf8_.reserve(length + 8);
    u16ToByte_.reserve(length + 1);
    charBytes_.reserve(length + 1);
    charU16_.reserve(length + 1);
    UINT32 u16 = 0;
    for (UINT32 i = 0; i < length; ++i) {
        uint32_t c = static_cast<uint32_t>(text[i]);
        uint32_t cp = c;
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && static_cast<uint32_t>(text[i + 1]) >= 0xDC00 &&
            static_cast<uint32_t>(text[i + 1]) < 0xE000) {
            cp = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
            ++i;
        } else if ((c >= 0xD800 && c < 0xE000) || c > 0x10FFFF || c == 0) {
            cp = 0xFFFD;
        }
        if (params_.iconRemap) cp = RemapIcon(cp);
        int byte = static_cast<int>(utf8_.size());
        charBytes_.push_back(byte);
        charU16_.push_back(u16);
        u16ToByte_.push_back(byte);
        ++u16;
        if (cp >= 0x10000) {
            u16ToByte_.push_back(byte);  // the low surrogate's position points into the character
            ++u16;
        }
        AppendUtf8(utf8_, cp);
    }
    int end = static_cast<int>(utf8_.size());
    charBytes_.push_back(end);
    charU16_.push_back(u16);
    u16ToByte_.push_back(end);
}

TextBlock::~TextBlock() {
    if (layout_) g_object_unref(layout_);
    if (attrs_) pango_attr_list_unref(attrs_);
}

void TextBlock::SetParams(const ShapeParams& params) {
    bool remapChanged = params.iconRemap != params_.iconRemap;
    params_ = params;
    if (remapChanged) {
        // The characters themselves differ; rebuild the text from its UTF-8.
        std::string old = utf8_;
        utf8_.clear();
        for (size_t k = 0; k + 1 < charBytes_.size(); ++k) {
            uint32_t cp = DecodeAt(old, charBytes_[k]);
            AppendUtf8(utf8_, params_.iconRemap ? RemapIcon(cp) : cp);
        }
    }
    dirty_ = true;
}

void TextBlock::SetWeightRange(UINT32 start16, UINT32 length16, int weight) {
    if (!attrs_) attrs_ = pango_attr_list_new();
    PangoAttribute* a = pango_attr_weight_new(static_cast<PangoWeight>(weight));
    a->start_index = static_cast<guint>(U16ToByte(start16));
    UINT32 end = length16 > Length16() - std::min(start16, Length16()) ? Length16() : start16 + length16;
    a->end_index = static_cast<guint>(U16ToByte(end));
    pango_attr_list_change(attrs_, a);
    dirty_ = true;
}

void TextBlock::SetSizeRange(UINT32 start16, UINT32 length16, float size) {
    if (!attrs_) attrs_ = pango_attr_list_new();
    PangoAttribute* a = pango_attr_size_new_absolute(ToPango(size));
    a->start_index = static_cast<guint>(U16ToByte(start16));
    UINT32 end = length16 > Length16() - std::min(start16, Length16()) ? Length16() : start16 + length16;
    a->end_index = static_cast<guint>(U16ToByte(end));
    pango_attr_list_change(attrs_, a);
    dirty_ = true;
}

void TextBlock::SetUnderlineRange(UINT32 start16, UINT32 length16, bool on) {
    if (!attrs_) attrs_ = pango_attr_list_new();
    PangoAttribute* a = pango_attr_underline_new(on ? PANGO_UNDERLINE_SINGLE : PANGO_UNDERLINE_NONE);
    a->start_index = static_cast<guint>(U16ToByte(start16));
    UINT32 end = length16 > Length16() - std::min(start16, Length16()) ? Length16() : start16 + length16;
    a->end_index = static_cast<guint>(U16ToByte(end));
    pango_attr_list_change(attrs_, a);
    dirty_ = true;
}

void TextBlock::Ensure() {
    if (dirty_) Build();
}

void TextBlock::Build() {
    dirty_ = false;
    if (!layout_) layout_ = pango_layout_new(SharedPangoContext());
    PangoFontDescription* fd = pango_font_description_new();
    pango_font_description_set_family(fd, params_.families.c_str());
    pango_font_description_set_weight(fd, static_cast<PangoWeight>(std::clamp(params_.weight, 1, 1000)));
    pango_font_description_set_style(fd, params_.style == DWRITE_FONT_STYLE_ITALIC    ? PANGO_STYLE_ITALIC
                                         : params_.style == DWRITE_FONT_STYLE_OBLIQUE ? PANGO_STYLE_OBLIQUE
                                                                                      : PANGO_STYLE_NORMAL);
    static const PangoStretch stretches[] = {PANGO_STRETCH_NORMAL,         PANGO_STRETCH_ULTRA_CONDENSED,
                                             PANGO_STRETCH_EXTRA_CONDENSED, PANGO_STRETCH_CONDENSED,
                                             PANGO_STRETCH_SEMI_CONDENSED,  PANGO_STRETCH_NORMAL,
                                             PANGO_STRETCH_SEMI_EXPANDED,   PANGO_STRETCH_EXPANDED,
                                             PANGO_STRETCH_EXTRA_EXPANDED,  PANGO_STRETCH_ULTRA_EXPANDED};
    int stretch = static_cast<int>(params_.stretch);
    pango_font_description_set_stretch(fd, stretches[stretch >= 0 && stretch <= 9 ? stretch : 5]);
    pango_font_description_set_absolute_size(fd, std::max(1.0, static_cast<double>(params_.size) * params_.sizeFactor * PANGO_SCALE));
    pango_layout_set_font_description(layout_, fd);
    pango_font_description_free(fd);
    pango_layout_set_text(layout_, utf8_.data(), static_cast<int>(utf8_.size()));
    pango_layout_set_attributes(layout_, attrs_);
    pango_layout_set_alignment(layout_, PANGO_ALIGN_LEFT);
    if (params_.wrapping != DWRITE_WORD_WRAPPING_NO_WRAP) {
        pango_layout_set_width(layout_, ToPango(params_.maxWidth));
        pango_layout_set_wrap(layout_, params_.wrapping == DWRITE_WORD_WRAPPING_WHOLE_WORD  ? PANGO_WRAP_WORD
                                       : params_.wrapping == DWRITE_WORD_WRAPPING_CHARACTER ? PANGO_WRAP_CHAR
                                                                                            : PANGO_WRAP_WORD_CHAR);
        pango_layout_set_ellipsize(layout_, PANGO_ELLIPSIZE_NONE);
    } else if (params_.ellipsis) {
        pango_layout_set_width(layout_, ToPango(params_.maxWidth));
        pango_layout_set_ellipsize(layout_, PANGO_ELLIPSIZE_END);
    } else {
        pango_layout_set_width(layout_, -1);
        pango_layout_set_ellipsize(layout_, PANGO_ELLIPSIZE_NONE);
    }

    lines_.clear();
    bool ellipsized = pango_layout_is_ellipsized(layout_);
    PangoLayoutIter* it = pango_layout_get_iter(layout_);
    do {
        PangoLayoutLine* pl = pango_layout_iter_get_line_readonly(it);
        PangoRectangle logical;
        pango_layout_iter_get_line_extents(it, nullptr, &logical);
        Line line;
        line.line = pl;
        line.startByte = pl->start_index;
        line.lengthBytes = pl->length;
        line.top = static_cast<float>(logical.y) / kPango;
        line.height = static_cast<float>(logical.height) / kPango;
        line.baseline = static_cast<float>(pango_layout_iter_get_baseline(it) - logical.y) / kPango;
        line.fullWidth = static_cast<float>(logical.width) / kPango;
        line.trimmed = ellipsized;
        // Width without the white space that ends the line.
        int end = line.startByte + line.lengthBytes;
        int k = static_cast<int>(std::upper_bound(charBytes_.begin(), charBytes_.end(), end) - charBytes_.begin()) - 1;
        while (k > 0 && charBytes_[k] >= end) --k;
        int lastInk = -1;
        for (int c = k; c >= 0 && charBytes_[c] >= line.startByte; --c) {
            uint32_t cp = DecodeAt(utf8_, charBytes_[c]);
            if (cp == '\n' || cp == '\r' || cp == 0x2028 || cp == 0x2029) continue;
            if (!IsTrailingSpace(cp)) {
                lastInk = charBytes_[c];
                break;
            }
        }
        if (lastInk < 0 || line.lengthBytes == 0) {
            line.width = 0;
            line.trailingSpaceBytes = line.lengthBytes;
        } else {
            int x = 0;
            pango_layout_line_index_to_x(pl, lastInk, TRUE, &x);
            line.width = std::min(static_cast<float>(x) / kPango, line.fullWidth);
            int afterInk = charBytes_[std::upper_bound(charBytes_.begin(), charBytes_.end(), lastInk) - charBytes_.begin()];
            line.trailingSpaceBytes = std::max(0, end - afterInk);
        }
        lines_.push_back(line);
    } while (pango_layout_iter_next_line(it));
    pango_layout_iter_free(it);
    for (size_t i = 0; i < lines_.size(); ++i) {
        int next = i + 1 < lines_.size() ? lines_[i + 1].startByte : static_cast<int>(utf8_.size());
        lines_[i].newlineBytes = std::max(0, next - lines_[i].startByte - lines_[i].lengthBytes);
    }
    width_ = 0;
    fullWidth_ = 0;
    for (const Line& l : lines_) {
        width_ = std::max(width_, l.width);
        fullWidth_ = std::max(fullWidth_, l.fullWidth);
    }
    height_ = lines_.empty() ? 0 : lines_.back().top + lines_.back().height - lines_.front().top;
}

float TextBlock::LineOffsetX(const Box& box, const Line& line) const {
    switch (box.textAlign) {
    case DWRITE_TEXT_ALIGNMENT_TRAILING:
        return box.maxWidth - line.width;
    case DWRITE_TEXT_ALIGNMENT_CENTER:
        return (box.maxWidth - line.width) / 2;
    default:
        return 0;
    }
}

float TextBlock::OffsetY(const Box& box) const {
    switch (box.paragraphAlign) {
    case DWRITE_PARAGRAPH_ALIGNMENT_FAR:
        return box.maxHeight - height_;
    case DWRITE_PARAGRAPH_ALIGNMENT_CENTER:
        return (box.maxHeight - height_) / 2;
    default:
        return 0;
    }
}

UINT32 TextBlock::ByteToU16(int byte) const {
    auto it = std::lower_bound(charBytes_.begin(), charBytes_.end(), byte);
    if (it == charBytes_.end()) return charU16_.back();
    return charU16_[it - charBytes_.begin()];
}

int TextBlock::U16ToByte(UINT32 pos) const {
    return u16ToByte_[std::min<size_t>(pos, u16ToByte_.size() - 1)];
}

size_t TextBlock::LineOfByte(int byte) const {
    size_t found = 0;
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].startByte <= byte) found = i;
        else break;
    }
    return found;
}

void TextBlock::ClusterAt(int byte, int* start, int* end) {
    int nAttrs = 0;
    const PangoLogAttr* attrs = pango_layout_get_log_attrs_readonly(layout_, &nAttrs);
    int chars = static_cast<int>(charBytes_.size()) - 1;
    int ci = static_cast<int>(std::upper_bound(charBytes_.begin(), charBytes_.end(), byte) - charBytes_.begin()) - 1;
    ci = std::clamp(ci, 0, chars);
    int s = ci;
    while (s > 0 && s < nAttrs && !attrs[s].is_cursor_position) --s;
    int e = std::min(s + 1, chars);
    while (e < chars && e < nAttrs && !attrs[e].is_cursor_position) ++e;
    *start = charBytes_[s];
    *end = charBytes_[e];
}

void TextBlock::Metrics(const Box& box, DWRITE_TEXT_METRICS* m) {
    Ensure();
    float left = 0;
    bool first = true;
    for (const Line& l : lines_) {
        float x = LineOffsetX(box, l);
        if (first || x < left) left = x;
        first = false;
    }
    m->left = left;
    m->top = OffsetY(box);
    m->width = width_;
    m->widthIncludingTrailingWhitespace = fullWidth_;
    m->height = height_;
    m->layoutWidth = box.maxWidth;
    m->layoutHeight = box.maxHeight;
    m->maxBidiReorderingDepth = 1;
    m->lineCount = static_cast<UINT32>(lines_.size());
}

HRESULT TextBlock::LineMetrics(DWRITE_LINE_METRICS* out, UINT32 maxCount, UINT32* actualCount) {
    Ensure();
    UINT32 n = static_cast<UINT32>(lines_.size());
    if (actualCount) *actualCount = n;
    if (!out || maxCount < n) return E_NOT_SUFFICIENT_BUFFER;
    for (UINT32 i = 0; i < n; ++i) {
        const Line& l = lines_[i];
        UINT32 s = ByteToU16(l.startByte);
        UINT32 e = ByteToU16(l.startByte + l.lengthBytes + l.newlineBytes);
        out[i].length = e - s;
        out[i].trailingWhitespaceLength =
            ByteToU16(l.startByte + l.lengthBytes + l.newlineBytes) -
            ByteToU16(l.startByte + l.lengthBytes - l.trailingSpaceBytes);
        out[i].newlineLength = e - ByteToU16(l.startByte + l.lengthBytes);
        out[i].height = l.height;
        out[i].baseline = l.baseline;
        out[i].isTrimmed = l.trimmed;
    }
    return S_OK;
}

void TextBlock::HitTestPoint(const Box& box, float x, float y, BOOL* trailing, BOOL* inside,
                             DWRITE_HIT_TEST_METRICS* m) {
    Ensure();
    float oy = OffsetY(box);
    float ly = y - oy;
    bool insideY = true;
    size_t li = 0;
    if (ly < lines_.front().top) {
        insideY = false;
    } else {
        for (size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].top <= ly) li = i;
        if (ly >= lines_[li].top + lines_[li].height) insideY = false;
    }
    const Line& line = lines_[li];
    float ox = LineOffsetX(box, line);
    int index = line.startByte, trail = 0;
    gboolean insideX = FALSE;
    if (line.lengthBytes > 0)
        insideX = pango_layout_line_x_to_index(line.line, static_cast<int>(std::lround((x - ox) * kPango)), &index,
                                               &trail);
    int cs = index, ce = index;
    if (line.lengthBytes > 0) ClusterAt(index, &cs, &ce);
    int xl = 0, xt = 0;
    pango_layout_line_index_to_x(line.line, cs, FALSE, &xl);
    if (ce > cs) pango_layout_line_index_to_x(line.line, cs, TRUE, &xt);
    else xt = xl;
    if (trailing) *trailing = trail > 0 ? TRUE : FALSE;
    if (inside) *inside = insideX && insideY ? TRUE : FALSE;
    if (m) {
        m->textPosition = ByteToU16(cs);
        m->length = ByteToU16(ce) - m->textPosition;
        m->left = ox + static_cast<float>(std::min(xl, xt)) / kPango;
        m->width = static_cast<float>(std::abs(xt - xl)) / kPango;
        m->top = oy + line.top;
        m->height = line.height;
        m->bidiLevel = 0;
        m->isText = ce > cs ? TRUE : FALSE;
        m->isTrimmed = line.trimmed ? TRUE : FALSE;
    }
}

void TextBlock::HitTestPosition(const Box& box, UINT32 position, BOOL trailing, float* px, float* py,
                                DWRITE_HIT_TEST_METRICS* m) {
    Ensure();
    int byte = U16ToByte(std::min(position, Length16()));
    size_t li = LineOfByte(byte);
    const Line& line = lines_[li];
    float ox = LineOffsetX(box, line);
    float oy = OffsetY(box);
    int lineEnd = line.startByte + line.lengthBytes;
    int cs = byte, ce = byte;
    int xl = 0, xt = 0;
    if (byte >= lineEnd) {
        // End of the text, or a line break: the position after the line's content.
        pango_layout_line_index_to_x(line.line, lineEnd, FALSE, &xl);
        if (line.lengthBytes > 0 && lineEnd > line.startByte) {
            int lastStart = charBytes_[std::lower_bound(charBytes_.begin(), charBytes_.end(), lineEnd) -
                                       charBytes_.begin() - 1];
            pango_layout_line_index_to_x(line.line, lastStart, TRUE, &xl);
        }
        xt = xl;
        if (byte < static_cast<int>(utf8_.size())) ClusterAt(byte, &cs, &ce);
        else cs = ce = byte;
    } else {
        ClusterAt(byte, &cs, &ce);
        pango_layout_line_index_to_x(line.line, cs, FALSE, &xl);
        pango_layout_line_index_to_x(line.line, cs, TRUE, &xt);
    }
    float x = ox + static_cast<float>(trailing ? xt : xl) / kPango;
    if (px) *px = x;
    if (py) *py = oy + line.top;
    if (m) {
        m->textPosition = ByteToU16(cs);
        m->length = ByteToU16(ce) - m->textPosition;
        m->left = ox + static_cast<float>(std::min(xl, xt)) / kPango;
        m->width = static_cast<float>(std::abs(xt - xl)) / kPango;
        m->top = oy + line.top;
        m->height = line.height;
        m->bidiLevel = 0;
        m->isText = ce > cs ? TRUE : FALSE;
        m->isTrimmed = line.trimmed ? TRUE : FALSE;
    }
}

HRESULT TextBlock::HitTestRange(const Box& box, UINT32 position, UINT32 length, float originX, float originY,
                                DWRITE_HIT_TEST_METRICS* metrics, UINT32 maxCount, UINT32* actualCount) {
    Ensure();
    UINT32 count = 0;
    float oy = OffsetY(box);
    UINT32 total = Length16();
    UINT32 start = std::min(position, total);
    UINT32 stop = length > total - start ? total : start + length;
    if (stop == start) {
        DWRITE_HIT_TEST_METRICS m{};
        HitTestPosition(box, start, FALSE, nullptr, nullptr, &m);
        m.width = 0;
        m.length = 0;
        m.left += originX;
        m.top += originY;
        if (metrics && maxCount > 0) metrics[0] = m;
        count = 1;
    } else {
        int sb = U16ToByte(start), eb = U16ToByte(stop);
        for (const Line& line : lines_) {
            int ls = line.startByte, le = line.startByte + line.lengthBytes;
            int a = std::max(sb, ls), b = std::min(eb, le);
            if (a >= b) continue;
            int* ranges = nullptr;
            int n = 0;
            pango_layout_line_get_x_ranges(line.line, a, b, &ranges, &n);
            float ox = LineOffsetX(box, line);
            for (int r = 0; r < n; ++r) {
                if (metrics && count < maxCount) {
                    DWRITE_HIT_TEST_METRICS& m = metrics[count];
                    m.textPosition = ByteToU16(a);
                    m.length = ByteToU16(b) - m.textPosition;
                    m.left = originX + ox + static_cast<float>(ranges[2 * r]) / kPango;
                    m.width = static_cast<float>(ranges[2 * r + 1] - ranges[2 * r]) / kPango;
                    m.top = originY + oy + line.top;
                    m.height = line.height;
                    m.bidiLevel = 0;
                    m.isText = TRUE;
                    m.isTrimmed = line.trimmed ? TRUE : FALSE;
                }
                ++count;
            }
            g_free(ranges);
        }
    }
    if (actualCount) *actualCount = count;
    return count > maxCount ? E_NOT_SUFFICIENT_BUFFER : S_OK;
}

void TextBlock::Draw(cairo_t* cr, const Box& box, float originX, float originY) {
    Ensure();
    float oy = OffsetY(box);
    // Lines wholly outside the clip (rows scrolled out of view) are not
    // handed to pango at all; the margin covers ink beyond the line box.
    double cx1, cy1, cx2, cy2;
    cairo_clip_extents(cr, &cx1, &cy1, &cx2, &cy2);
    for (const Line& line : lines_) {
        if (line.lengthBytes == 0) continue;
        double top = originY + oy + line.top, margin = line.height;
        if (top + line.height + margin < cy1 || top - margin > cy2) continue;
        double left = originX + LineOffsetX(box, line);
        if (left + line.fullWidth + margin < cx1 || left - margin > cx2) continue;
        cairo_move_to(cr, originX + LineOffsetX(box, line), originY + oy + line.top + line.baseline);
        pango_cairo_show_layout_line(cr, line.line);
    }
}

int TextBlock::UnknownGlyphs() {
    Ensure();
    return pango_layout_get_unknown_glyphs_count(layout_);
}

// ---- the shaped-text cache --------------------------------------------------

namespace {

// Keyed by what shapes the text, not by format object, so that layouts made
// afresh each frame from the same format find their text already shaped.
struct BlockKey {
    ShapeParams shape;  // maxWidth only where it shapes the text, else 0
    std::wstring text;
    std::vector<RangeOp> ranges;
};
struct BlockView {
    const ShapeParams* shape;
    float width;
    std::wstring_view text;
    const std::vector<RangeOp>* ranges;
};
BlockView ViewOf(const BlockKey& k) { return {&k.shape, k.shape.maxWidth, k.text, &k.ranges}; }
const BlockView& ViewOf(const BlockView& k) { return k; }

struct BlockHash {
    using is_transparent = void;
    size_t operator()(const BlockView& k) const {
        const ShapeParams& p = *k.shape;
        uint32_t width = 0, size = 0;
        std::memcpy(&width, &k.width, sizeof width);
        std::memcpy(&size, &p.size, sizeof size);
        size_t h = std::hash<std::wstring_view>()(k.text) + k.ranges->size();
        h ^= std::hash<std::string>()(p.families) * 0x9E3779B97F4A7C15ull;
        h ^= (static_cast<size_t>(width) << 17) ^ (static_cast<size_t>(size) << 3) ^ static_cast<size_t>(p.weight) ^
             (static_cast<size_t>(p.style) << 11) ^ (static_cast<size_t>(p.stretch) << 13) ^
             (static_cast<size_t>(p.wrapping) << 7) ^ (p.ellipsis ? 1u << 15 : 0u) ^ (p.iconRemap ? 1u << 16 : 0u);
        return h;
    }
    size_t operator()(const BlockKey& k) const { return (*this)(ViewOf(k)); }
};
struct BlockEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        const BlockView& x = ViewOf(a);
        const BlockView& y = ViewOf(b);
        const ShapeParams& p = *x.shape;
        const ShapeParams& q = *y.shape;
        return std::memcmp(&x.width, &y.width, sizeof x.width) == 0 && x.text == y.text &&
               p.families == q.families && p.iconRemap == q.iconRemap && p.sizeFactor == q.sizeFactor &&
               p.weight == q.weight && p.style == q.style && p.stretch == q.stretch && p.size == q.size &&
               p.wrapping == q.wrapping && p.ellipsis == q.ellipsis && *x.ranges == *y.ranges;
    }
};

constexpr size_t kBlockCacheLimit = 8192;
std::unordered_map<BlockKey, std::shared_ptr<TextBlock>, BlockHash, BlockEqual>* g_blocks = nullptr;

}  // namespace

std::shared_ptr<TextBlock> SharedBlock(const WCHAR* text, UINT32 length, const ShapeParams& shape, float maxWidth,
                                       const std::vector<RangeOp>& ranges) {
    if (!g_blocks) g_blocks = new std::unordered_map<BlockKey, std::shared_ptr<TextBlock>, BlockHash, BlockEqual>();
    // The width shapes the text only where it wraps or trims.
    float width = shape.wrapping != DWRITE_WORD_WRAPPING_NO_WRAP || shape.ellipsis ? maxWidth : 0.f;
    BlockView view{&shape, width, std::wstring_view(text, length), &ranges};
    auto it = g_blocks->find(view);
    if (it != g_blocks->end()) return it->second;
    if (g_blocks->size() >= kBlockCacheLimit) g_blocks->clear();
    ShapeParams params = shape;
    params.maxWidth = maxWidth;
    auto block = std::make_shared<TextBlock>(text, length, params);
    for (const RangeOp& r : ranges) {
        if (r.kind == RangeOp::Weight) block->SetWeightRange(r.start, r.length, static_cast<int>(r.value));
        if (r.kind == RangeOp::Size) block->SetSizeRange(r.start, r.length, r.value);
        if (r.kind == RangeOp::Underline) block->SetUnderlineRange(r.start, r.length, r.value != 0);
    }
    BlockKey key{shape, std::wstring(text, length), ranges};
    key.shape.maxWidth = width;
    g_blocks->emplace(std::move(key), block);
    return block;
}

TextBlock* CachedBlock(const WCHAR* text, UINT32 length, const ShapeParams& shape, float maxWidth) {
    static const std::vector<RangeOp> none;
    return SharedBlock(text, length, shape, maxWidth, none).get();
}

void ReleaseTextEngine() {
    delete g_blocks;
    g_blocks = nullptr;
    if (g_context) g_object_unref(g_context);
    if (g_fontMap) g_object_unref(g_fontMap);
    g_context = nullptr;
    g_fontMap = nullptr;
}

}  // namespace winsim::gfx
