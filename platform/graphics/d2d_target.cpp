// Direct2D factory, brushes, bitmaps and render targets, drawn with cairo
// into 32-bit premultiplied BGRA images. A window target presents its image
// at EndDraw; a WIC target draws straight into the bitmap's pixels.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/graphics/d2d_internal.h"
#include "platform/graphics/present.h"

// Turns Direct2D calls into cairo drawing on an image surface. D2D1CreateFactory makes the
// factory, the factory makes window or WIC targets, and a target makes the brushes and bitmaps
// that it alone can draw with. A shape call first checks that BeginDraw is open and that the brush
// is of the target's own domain, then builds a cairo path, sets the brush as source and fills or
// strokes. Drawing calls return nothing, so a target keeps their failures in an error code that
// EndDraw returns. The transform, the clip stack and cairo's saved states must stay in step
// between BeginDraw and EndDraw.
const IID IID_ID2D1Factory = {0x06152247, 0x6f50, 0x465a, {0x92, 0x45, 0x11, 0x8b, 0xfd, 0x3b, 0x60, 0x07}};

// The angle is in degrees. The last two terms move the result so that the centre stays where it
// is: 90 degrees about (10, 0) gives c = 0, s = 1 and the translation (10, -10), so (10, 0) maps
// to itself and (11, 0) maps to (10, 1).
D2D1::Matrix3x2F D2D1::Matrix3x2F::Rotation(float angle, D2D1_POINT_2F center) {
    double r = angle * 3.14159265358979323846 / 180.0;
    float c = static_cast<float>(std::cos(r)), s = static_cast<float>(std::sin(r));
    return Matrix3x2F(c, s, -s, c, center.x - c * center.x + s * center.y, center.y - s * center.x - c * center.y);
}

// Leaves the matrix untouched and returns false when it has no usable inverse, including a
// determinant that is infinite or NaN.
bool D2D1::Matrix3x2F::Invert() {
    float det = Determinant();
    if (det == 0.f || !std::isfinite(det)) return false;
    // Built in a separate matrix because each term reads the old fields. A scale of 2 with a
    // translation of (10, 0) has determinant 4 and gives a scale of 0.5 with a translation of (-5,
    // 0), so 30 goes back to 10.
    Matrix3x2F m(_22 / det, -_12 / det, -_21 / det, _11 / det, (_21 * _32 - _22 * _31) / det,
                 (_12 * _31 - _11 * _32) / det);
    *this = m;
    return true;
}

namespace winsim::gfx {

namespace {

// Base of the resources that belong to a factory. Brushes, bitmaps and
// gradient stops also belong to the render target that made them (their
// resource domain): another target, even one made after theirs was
// released, cannot draw with them.
template <class Iface>
class Resource : public ComObject<Iface> {
public:
    explicit Resource(ID2D1Factory* factory, uint64_t domain = 0) : domain(domain), factory_(factory) {
        // Held until the destructor, so a resource keeps its factory alive even when the caller
        // has released the factory first.
        factory_->AddRef();
    }
    void GetFactory(ID2D1Factory** factory) override {
        *factory = factory_;
        // The caller receives a reference of its own and must release it.
        factory_->AddRef();
    }

    const uint64_t domain;  // 0: device-independent

protected:
    ~Resource() override { factory_->Release(); }
    ID2D1Factory* factory_;
};

// Every render target is a domain of its own; numbers are never reused.
uint64_t NewDomain() {
    // Counting starts at 1 because 0 means device-independent. The counter is atomic so that
    // targets made on different threads still get different numbers, and it sits outside the
    // target template so that window and WIC targets share one sequence.
    static std::atomic<uint64_t> next{1};
    return next++;
}

template <class Iface>
class BrushBase : public Resource<Iface> {
public:
    BrushBase(ID2D1Factory* factory, uint64_t domain, const D2D1_BRUSH_PROPERTIES* props)
        : Resource<Iface>(factory, domain) {
        // Without properties the member defaults stand: full opacity and the identity transform.
        if (props) {
            opacity = props->opacity;
            transform = props->transform;
        }
    }
    void SetOpacity(float o) override { opacity = o; }
    void SetTransform(const D2D1_MATRIX_3X2_F* t) override {
        if (t) transform = *t;
    }
    float GetOpacity() override { return opacity; }
    void GetTransform(D2D1_MATRIX_3X2_F* t) override {
        if (t) *t = transform;
    }

    // Kept as given, without a range check. SetSource multiplies it into the colour's alpha and
    // clamps the product, so alpha 0.5 with opacity 3 draws as 1.
    float opacity = 1.f;
    // SetSource applies this to the end points of a gradient. A solid colour looks the same under
    // any transform, so it is not read there.
    D2D1_MATRIX_3X2_F transform = D2D1::IdentityMatrix();
};

class SolidBrush : public BrushBase<ID2D1SolidColorBrush> {
public:
    SolidBrush(ID2D1Factory* f, uint64_t domain, const D2D1_COLOR_F& c, const D2D1_BRUSH_PROPERTIES* p)
        : BrushBase<ID2D1SolidColorBrush>(f, domain, p), color(c) {}
    using ID2D1SolidColorBrush::SetColor;
    void SetColor(const D2D1_COLOR_F* c) override {
        if (c) color = *c;
    }
    D2D1_COLOR_F GetColor() override { return color; }
    D2D1_COLOR_F color;
};

class StopCollection : public Resource<ID2D1GradientStopCollection> {
public:
    // Copies n stops from s, so the caller's array may go away afterwards.
    // CreateGradientStopCollection has already refused a null array and a count of zero.
    StopCollection(ID2D1Factory* f, uint64_t domain, const D2D1_GRADIENT_STOP* s, UINT32 n, D2D1_GAMMA g,
                   D2D1_EXTEND_MODE e)
        : Resource<ID2D1GradientStopCollection>(f, domain), stops(s, s + n), gamma(g), extend(e) {
        // The sort is stable because two stops at the same position make a hard colour edge, and
        // their given order decides which colour lies on which side.
        std::stable_sort(stops.begin(), stops.end(),
                         [](const D2D1_GRADIENT_STOP& a, const D2D1_GRADIENT_STOP& b) { return a.position < b.position; });
    }
    UINT32 GetGradientStopCount() override { return static_cast<UINT32>(stops.size()); }
    void GetGradientStops(D2D1_GRADIENT_STOP* out, UINT32 n) override {
        // Stops at the shorter of the caller's array and the collection. Entries past the last
        // stop are left as they were, and a null array copies nothing.
        for (UINT32 i = 0; out && i < n && i < stops.size(); ++i) out[i] = stops[i];
    }
    D2D1_GAMMA GetColorInterpolationGamma() override { return gamma; }
    D2D1_EXTEND_MODE GetExtendMode() override { return extend; }
    std::vector<D2D1_GRADIENT_STOP> stops;
    D2D1_GAMMA gamma;
    D2D1_EXTEND_MODE extend;
};

class LinearBrush : public BrushBase<ID2D1LinearGradientBrush> {
public:
    // Takes the concrete collection rather than its interface, because SetSource reads the stops
    // and the extend mode directly from it.
    LinearBrush(ID2D1Factory* f, uint64_t domain, const D2D1_LINEAR_GRADIENT_BRUSH_PROPERTIES& p,
                const D2D1_BRUSH_PROPERTIES* bp, StopCollection* s)
        : BrushBase<ID2D1LinearGradientBrush>(f, domain, bp), start(p.startPoint), end(p.endPoint), stops(s) {
        // The brush shares the collection, and this reference lets the caller release its own as
        // soon as the brush exists.
        stops->AddRef();
    }
    ~LinearBrush() override { stops->Release(); }
    void SetStartPoint(D2D1_POINT_2F p) override { start = p; }
    void SetEndPoint(D2D1_POINT_2F p) override { end = p; }
    D2D1_POINT_2F GetStartPoint() override { return start; }
    D2D1_POINT_2F GetEndPoint() override { return end; }
    void GetGradientStopCollection(ID2D1GradientStopCollection** c) override {
        *c = stops;
        stops->AddRef();
    }
    // In the brush's own space. SetSource maps both points through the brush transform each time
    // it draws, so a change made here shows in the next primitive.
    D2D1_POINT_2F start, end;
    StopCollection* stops;
};

class Bitmap : public Resource<ID2D1Bitmap> {
public:
    Bitmap(ID2D1Factory* f, uint64_t domain, UINT32 w, UINT32 h, D2D1_PIXEL_FORMAT fmt, float dx, float dy)
        : Resource<ID2D1Bitmap>(f, domain), format(fmt), dpiX(dx), dpiY(dy) {
        // Cairo's ARGB32 is a premultiplied 32-bit word in native byte order, which on a
        // little-endian machine lies in memory as B, G, R, A. That matches the one DXGI format
        // CreateBitmap accepts, so rows can be copied without conversion.
        surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h));
    }
    ~Bitmap() override { cairo_surface_destroy(surface); }
    D2D1_SIZE_F GetSize() override {
        D2D1_SIZE_U p = GetPixelSize();
        // Size in DIPs, at 96 to the inch: 200 pixels at 192 DPI are 100 DIPs. CreateBitmap
        // replaces a DPI that is not positive with the target's, so the divisor is above zero.
        return {p.width * 96.f / dpiX, p.height * 96.f / dpiY};
    }
    D2D1_SIZE_U GetPixelSize() override {
        return {static_cast<UINT32>(cairo_image_surface_get_width(surface)),
                static_cast<UINT32>(cairo_image_surface_get_height(surface))};
    }
    D2D1_PIXEL_FORMAT GetPixelFormat() override { return format; }
    void GetDpi(float* x, float* y) override {
        if (x) *x = dpiX;
        if (y) *y = dpiY;
    }
    // Overwrites a pixel rectangle, or the whole bitmap when dst is null. The source pointer
    // stands for the rectangle's top left corner, not the bitmap's, and pitch is the source's step
    // in bytes from row to row.
    HRESULT CopyFromMemory(const D2D1_RECT_U* dst, const void* src, UINT32 pitch) override {
        if (!src) return E_INVALIDARG;
        D2D1_SIZE_U size = GetPixelSize();
        D2D1_RECT_U r = dst ? *dst : D2D1_RECT_U{0, 0, size.width, size.height};
        // Left and top need no limit of their own: they may not exceed right and bottom, which are
        // already bounded by the size. An empty rectangle passes and copies nothing.
        if (r.right > size.width || r.bottom > size.height || r.left > r.right || r.top > r.bottom)
            return E_INVALIDARG;
        // Cairo requires a flush before its pixels are touched directly and mark_dirty afterwards.
        // Otherwise it could hold pending drawing or keep using stale copies of the image.
        cairo_surface_flush(surface);
        unsigned char* data = cairo_image_surface_get_data(surface);
        int stride = cairo_image_surface_get_stride(surface);
        for (UINT32 y = r.top; y < r.bottom; ++y) {
            const BYTE* from = static_cast<const BYTE*>(src) + (y - r.top) * pitch;
            // Four bytes to a pixel: for a rectangle at (2, 1) in an image with a stride of 400,
            // the first row lands at byte 1 * 400 + 2 * 4 = 408.
            BYTE* to = data + y * stride + r.left * 4;
            std::memcpy(to, from, (r.right - r.left) * 4);
            // The source's alpha byte means nothing in this mode, but cairo would still read it as
            // coverage. Setting it to 255 makes each copied pixel opaque.
            if (format.alphaMode == D2D1_ALPHA_MODE_IGNORE)
                for (UINT32 x = 0; x < r.right - r.left; ++x) to[x * 4 + 3] = 255;
        }
        cairo_surface_mark_dirty(surface);
        return S_OK;
    }
    cairo_surface_t* surface;
    D2D1_PIXEL_FORMAT format;
    float dpiX, dpiY;
};

// The drawing state and primitives of every render target.
template <class Iface>
class TargetBase : public Resource<Iface> {
public:
    TargetBase(ID2D1Factory* f, const D2D1_RENDER_TARGET_PROPERTIES& p)
        : Resource<Iface>(f), props_(p), domain_(NewDomain()) {
        // A DPI that is not positive stands for the default of 96, where one DIP is one pixel.
        // GetSize divides by these values, so they must stay above zero.
        dpiX_ = p.dpiX > 0 ? p.dpiX : 96.f;
        dpiY_ = p.dpiY > 0 ? p.dpiY : 96.f;
        ++Counters().renderTargetsCreated;
    }

    // ---- resources ----
    using Iface::CreateBitmap;
    using Iface::CreateBitmapFromWicBitmap;
    // Makes a bitmap of this target's domain. The output is set to null before the other arguments
    // are checked, so a refused call leaves the caller with no stale pointer. A null src is
    // allowed and skips the copy.
    HRESULT CreateBitmap(D2D1_SIZE_U size, const void* src, UINT32 pitch, const D2D1_BITMAP_PROPERTIES* bp,
                         ID2D1Bitmap** bitmap) override {
        if (!bitmap) return E_POINTER;
        *bitmap = nullptr;
        // With each side at most 16384 the casts to int in Bitmap cannot overflow, and a row is at
        // most 65536 bytes. MakeImage keeps window targets to the same limit.
        if (!bp || size.width == 0 || size.height == 0 || size.width > 16384 || size.height > 16384)
            return E_INVALIDARG;
        D2D1_PIXEL_FORMAT fmt = bp->pixelFormat;
        // An unknown format is filled in here, but an unknown alpha mode is not and fails the next
        // test. CreateBitmapFromWicBitmap fills in its alpha mode before it calls this method.
        if (fmt.format == DXGI_FORMAT_UNKNOWN) fmt.format = DXGI_FORMAT_B8G8R8A8_UNORM;
        if (fmt.format != DXGI_FORMAT_B8G8R8A8_UNORM ||
            (fmt.alphaMode != D2D1_ALPHA_MODE_PREMULTIPLIED && fmt.alphaMode != D2D1_ALPHA_MODE_IGNORE))
            return D2DERR_UNSUPPORTED_PIXEL_FORMAT;
        auto* b = new Bitmap(this->factory_, domain_, size.width, size.height, fmt, bp->dpiX > 0 ? bp->dpiX : dpiX_,
                             bp->dpiY > 0 ? bp->dpiY : dpiY_);
        // The result can be ignored: src is not null and a null rectangle means exactly the
        // bitmap's own size, so neither of the refusals in CopyFromMemory can occur.
        if (src) b->CopyFromMemory(nullptr, src, pitch);
        *bitmap = b;
        return S_OK;
    }
    HRESULT CreateBitmapFromWicBitmap(IWICBitmapSource* source, const D2D1_BITMAP_PROPERTIES* bp,
                                      ID2D1Bitmap** bitmap) override {
        if (!bitmap) return E_POINTER;
        *bitmap = nullptr;
        // A local buffer is enough, because CreateBitmap copies the rows into the bitmap's own
        // surface before this method returns.
        PixelBuffer pixels;
        if (!source || !ReadPremultiplied(source, &pixels)) return E_INVALIDARG;
        if (pixels.width == 0 || pixels.height == 0) return E_INVALIDARG;
        D2D1_BITMAP_PROPERTIES props =
            bp ? *bp : D2D1::BitmapProperties(D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED));
        // The buffer was read as premultiplied, so that is what an unstated alpha mode means here.
        // A caller that asks for the ignore mode gets its alpha overwritten with 255 during the
        // copy.
        if (props.pixelFormat.alphaMode == D2D1_ALPHA_MODE_UNKNOWN)
            props.pixelFormat.alphaMode = D2D1_ALPHA_MODE_PREMULTIPLIED;
        return CreateBitmap({pixels.width, pixels.height}, pixels.data.data(), pixels.stride, &props, bitmap);
    }
    using Iface::CreateSolidColorBrush;
    HRESULT CreateSolidColorBrush(const D2D1_COLOR_F* color, const D2D1_BRUSH_PROPERTIES* bp,
                                  ID2D1SolidColorBrush** brush) override {
        if (!brush) return E_POINTER;
        *brush = nullptr;
        if (!color) return E_INVALIDARG;
        *brush = new SolidBrush(this->factory_, domain_, *color, bp);
        return S_OK;
    }
    HRESULT CreateGradientStopCollection(const D2D1_GRADIENT_STOP* stops, UINT32 count, D2D1_GAMMA gamma,
                                         D2D1_EXTEND_MODE extend, ID2D1GradientStopCollection** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!stops || count == 0) return E_INVALIDARG;
        *out = new StopCollection(this->factory_, domain_, stops, count, gamma, extend);
        return S_OK;
    }
    using Iface::CreateLinearGradientBrush;
    HRESULT CreateLinearGradientBrush(const D2D1_LINEAR_GRADIENT_BRUSH_PROPERTIES* p, const D2D1_BRUSH_PROPERTIES* bp,
                                      ID2D1GradientStopCollection* stops, ID2D1LinearGradientBrush** brush) override {
        if (!brush) return E_POINTER;
        *brush = nullptr;
        // The cast also gives null for a null pointer, so the next test covers a missing
        // collection as well as one of another implementation.
        auto* s = dynamic_cast<StopCollection*>(stops);
        if (!p || !s) return E_INVALIDARG;
        // Checked once, when the brush is made. Drawing then tests only the brush's domain, since
        // its stops must share it.
        if (s->domain != domain_) return D2DERR_WRONG_RESOURCE_DOMAIN;
        *brush = new LinearBrush(this->factory_, domain_, *p, bp, s);
        return S_OK;
    }

    // ---- primitives ----
    using Iface::DrawRectangle;
    using Iface::FillRectangle;
    using Iface::DrawRoundedRectangle;
    using Iface::FillRoundedRectangle;
    using Iface::DrawEllipse;
    using Iface::FillEllipse;
    using Iface::DrawBitmap;
    using Iface::SetTransform;
    using Iface::PushAxisAlignedClip;
    using Iface::Clear;

    // The usual shape of a drawing call: pass Ready, start a fresh path, add the figure in DIPs,
    // then let Stroke or Fill paint it and clear the path. Transform and DPI are already in
    // cairo's matrix.
    void DrawLine(D2D1_POINT_2F a, D2D1_POINT_2F b, ID2D1Brush* brush, float width, ID2D1StrokeStyle* style) override {
        if (!Ready(brush)) return;
        cairo_new_path(cr_);
        cairo_move_to(cr_, a.x, a.y);
        cairo_line_to(cr_, b.x, b.y);
        Stroke(brush, width, style);
    }
    // Outlines are not tested with Outside as fills are, because their reach also depends on the
    // stroke width and joins. A null rectangle returns before Ready and so leaves no error behind.
    void DrawRectangle(const D2D1_RECT_F* r, ID2D1Brush* brush, float width, ID2D1StrokeStyle* style) override {
        if (!r || !Ready(brush)) return;
        cairo_new_path(cr_);
        cairo_rectangle(cr_, r->left, r->top, r->right - r->left, r->bottom - r->top);
        Stroke(brush, width, style);
    }
    void FillRectangle(const D2D1_RECT_F* r, ID2D1Brush* brush) override {
        // The order matters: Outside reads the cairo context, which Ready has to vouch for first.
        // A shape skipped for lying off the clip has still been noted by Ready, and a bad brush is
        // still reported.
        if (!r || !Ready(brush) || Outside(r->left, r->top, r->right, r->bottom, 1)) return;
        cairo_new_path(cr_);
        cairo_rectangle(cr_, r->left, r->top, r->right - r->left, r->bottom - r->top);
        Fill(brush, CAIRO_FILL_RULE_WINDING);
    }
    void DrawRoundedRectangle(const D2D1_ROUNDED_RECT* r, ID2D1Brush* brush, float width,
                              ID2D1StrokeStyle* style) override {
        if (!r || !Ready(brush)) return;
        RoundedPath(*r);
        Stroke(brush, width, style);
    }
    void FillRoundedRectangle(const D2D1_ROUNDED_RECT* r, ID2D1Brush* brush) override {
        // The test uses the plain rectangle, which encloses the rounded shape whatever the radii
        // are.
        if (!r || !Ready(brush) || Outside(r->rect.left, r->rect.top, r->rect.right, r->rect.bottom, 1)) return;
        RoundedPath(*r);
        Fill(brush, CAIRO_FILL_RULE_WINDING);
    }
    void DrawEllipse(const D2D1_ELLIPSE* e, ID2D1Brush* brush, float width, ID2D1StrokeStyle* style) override {
        if (!e || !Ready(brush)) return;
        EllipsePath(*e);
        Stroke(brush, width, style);
    }
    void FillEllipse(const D2D1_ELLIPSE* e, ID2D1Brush* brush) override {
        // Radii are taken without their sign, as EllipsePath does, so that the box tested is the
        // box drawn.
        if (!e || !Ready(brush) ||
            Outside(e->point.x - std::fabs(e->radiusX), e->point.y - std::fabs(e->radiusY),
                    e->point.x + std::fabs(e->radiusX), e->point.y + std::fabs(e->radiusY), 1))
            return;
        EllipsePath(*e);
        Fill(brush, CAIRO_FILL_RULE_WINDING);
    }
    void DrawGeometry(ID2D1Geometry* geometry, ID2D1Brush* brush, float width, ID2D1StrokeStyle* style) override {
        auto* g = dynamic_cast<PathGeometry*>(geometry);
        // A geometry that is not sealed draws nothing and sets no error. Because this test comes
        // before Ready, it does not count as misuse even outside BeginDraw.
        if (!g || !g->sealed || !Ready(brush)) return;
        // Passing false keeps the hollow figures, which have an outline but no inside.
        // FillGeometry passes true to leave them out.
        ReplayPath(cr_, g->data, false);
        Stroke(brush, width, style);
    }
    void FillGeometry(ID2D1Geometry* geometry, ID2D1Brush* brush, ID2D1Brush*) override {
        auto* g = dynamic_cast<PathGeometry*>(geometry);
        if (!g || !g->sealed || !Ready(brush)) return;
        ReplayPath(cr_, g->data, true);
        // The rule decides overlaps: of two nested squares drawn in the same direction, the inner
        // one is a hole under even-odd and filled under winding.
        Fill(brush, g->data.fillMode == D2D1_FILL_MODE_WINDING ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
    }
    // Draws the source part of a bitmap stretched over dest. There is no brush for Ready to check,
    // so the method makes the drawing and domain checks itself. A null dest or src means the
    // bitmap's full size in DIPs.
    void DrawBitmap(ID2D1Bitmap* bitmap, const D2D1_RECT_F* dest, float opacity,
                    D2D1_BITMAP_INTERPOLATION_MODE mode, const D2D1_RECT_F* src) override {
        auto* b = dynamic_cast<Bitmap*>(bitmap);
        if (!Drawing() || !b || !OwnResource(b->domain)) return;
        NoteDraw();
        D2D1_SIZE_F size = b->GetSize();
        D2D1_RECT_F d = dest ? *dest : D2D1_RECT_F{0, 0, size.width, size.height};
        D2D1_RECT_F s = src ? *src : D2D1_RECT_F{0, 0, size.width, size.height};
        float dw = d.right - d.left, dh = d.bottom - d.top, sw = s.right - s.left, sh = s.bottom - s.top;
        // Zero sizes would divide by zero below. A negative destination size is let through and
        // mirrors the image, since the scale then turns negative as well.
        if (dw == 0 || dh == 0 || sw <= 0 || sh <= 0) return;
        // Source rectangle in DIPs of the bitmap; the pattern works in pixels.
        float px = b->dpiX / 96.f, py = b->dpiY / 96.f;
        cairo_pattern_t* pattern = cairo_pattern_create_for_surface(b->surface);
        cairo_matrix_t m;
        // A pattern matrix maps drawing coordinates to bitmap pixels, and the calls take effect
        // last to first: move to the destination's origin, scale, move to the source. With dest x
        // 100 to 300, source x 10 to 60 and a bitmap at 192 DPI, x = 200 gives 100 * 0.5 + 20 =
        // pixel 70, the middle of the source.
        cairo_matrix_init_translate(&m, s.left * px, s.top * py);
        cairo_matrix_scale(&m, sw * px / dw, sh * py / dh);
        cairo_matrix_translate(&m, -d.left, -d.top);
        cairo_pattern_set_matrix(pattern, &m);
        cairo_pattern_set_filter(pattern, mode == D2D1_BITMAP_INTERPOLATION_MODE_NEAREST_NEIGHBOR ? CAIRO_FILTER_NEAREST
                                                                                               : CAIRO_FILTER_BILINEAR);
        // Bilinear sampling at the border reaches past the bitmap. Padding repeats the edge pixels
        // there, where the default would blend in transparency and fade the edges.
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
        cairo_save(cr_);
        cairo_new_path(cr_);
        cairo_rectangle(cr_, d.left, d.top, dw, dh);
        // Cairo can paint with an extra alpha but has no fill that takes one, so the rectangle
        // becomes a clip and the whole clip is painted. The surrounding save and restore undo that
        // clip and the source.
        cairo_clip(cr_);
        cairo_set_source(cr_, pattern);
        cairo_paint_with_alpha(cr_, std::clamp(opacity, 0.f, 1.f));
        cairo_restore(cr_);
        // Cairo took its own reference in cairo_set_source, so this drops only the one made here.
        cairo_pattern_destroy(pattern);
    }
    void DrawText(const WCHAR* string, UINT32 length, IDWriteTextFormat* format, const D2D1_RECT_F* rect,
                  ID2D1Brush* brush, D2D1_DRAW_TEXT_OPTIONS options, DWRITE_MEASURING_MODE) override {
        FormatState* state = FormatOf(format);
        // A null string is accepted when the length is zero. The brush is checked last, so the
        // other bad arguments return without recording an error.
        if (!state || !rect || (!string && length) || !Ready(brush)) return;
        // Tested before the text block is looked up, so rows scrolled out of view cost no text
        // layout.
        if (OneLineOutside(string, length, state->shape, *rect)) return;
        // A rectangle whose right edge lies left of its left edge counts as zero width rather than
        // a negative one.
        float width = std::max(0.f, rect->right - rect->left);
        // The block is asked for by text, shape and width alone. Height and alignments travel in
        // the box, so they can differ from draw to draw without being part of this request.
        TextBlock* block = CachedBlock(string ? string : L"", length, state->shape, width);
        TextBlock::Box box;
        box.maxWidth = width;
        box.maxHeight = std::max(0.f, rect->bottom - rect->top);
        box.textAlign = state->textAlign;
        box.paragraphAlign = state->paragraphAlign;
        DrawBlock(block, box, rect->left, rect->top, brush, options);
    }
    void DrawTextLayout(D2D1_POINT_2F origin, IDWriteTextLayout* layout, ID2D1Brush* brush,
                        D2D1_DRAW_TEXT_OPTIONS options) override {
        TextBlock::Box box;
        // The layout supplies both the block and its box, so unlike DrawText the caller gives only
        // a position.
        TextBlock* block = BlockOf(layout, &box);
        if (!block || !Ready(brush)) return;
        DrawBlock(block, box, origin.x, origin.y, brush, options);
    }

    // ---- state ----
    void SetTransform(const D2D1_MATRIX_3X2_F* t) override {
        if (!t) return;
        // Stored without the DPI scale, so that GetTransform returns what was set and UseSurface
        // can apply it again to a new context.
        transform_ = *t;
        ApplyMatrix();
    }
    void GetTransform(D2D1_MATRIX_3X2_F* t) override {
        if (t) *t = transform_;
    }
    void SetAntialiasMode(D2D1_ANTIALIAS_MODE mode) override {
        antialias_ = mode;
        // A target with no context only remembers the mode, and RestoreState applies it once there
        // is one.
        if (cr_) cairo_set_antialias(cr_, mode == D2D1_ANTIALIAS_MODE_ALIASED ? CAIRO_ANTIALIAS_NONE : CAIRO_ANTIALIAS_DEFAULT);
    }
    D2D1_ANTIALIAS_MODE GetAntialiasMode() override { return antialias_; }
    void SetTextAntialiasMode(D2D1_TEXT_ANTIALIAS_MODE mode) override { textAntialias_ = mode; }
    D2D1_TEXT_ANTIALIAS_MODE GetTextAntialiasMode() override { return textAntialias_; }
    void SetTags(D2D1_TAG a, D2D1_TAG b) override {
        tag1_ = a;
        tag2_ = b;
    }
    void GetTags(D2D1_TAG* a, D2D1_TAG* b) override {
        if (a) *a = tag1_;
        if (b) *b = tag2_;
    }
    // Reports the state so far without ending the cycle or clearing the error, so EndDraw will
    // return the same error again. A lost target takes precedence over any drawing error.
    HRESULT Flush(D2D1_TAG* a, D2D1_TAG* b) override {
        GetTags(a, b);
        if (surface_) cairo_surface_flush(surface_);
        if (lost_) return D2DERR_RECREATE_TARGET;
        return drawing_ ? error_ : S_OK;
    }
    void PushAxisAlignedClip(const D2D1_RECT_F* r, D2D1_ANTIALIAS_MODE mode) override {
        if (!Drawing() || !r) return;
        // The clip is axis-aligned in device space: the bounds of the
        // transformed rectangle; aliased clips keep whole pixels whose
        // centres lie inside.
        cairo_matrix_t m;
        cairo_get_matrix(cr_, &m);
        // All four corners are mapped, since under a rotation any of them can be the outermost. A
        // square from 0 to 10 turned by 45 degrees about its origin corner has bounds of about
        // -7.07 to 7.07 across and 0 to 14.14 down.
        double xs[4] = {r->left, r->right, r->left, r->right}, ys[4] = {r->top, r->top, r->bottom, r->bottom};
        double l = INFINITY, t = INFINITY, rr = -INFINITY, b = -INFINITY;
        for (int i = 0; i < 4; ++i) {
            double x = xs[i], y = ys[i];
            cairo_matrix_transform_point(&m, &x, &y);
            l = std::min(l, x), t = std::min(t, y), rr = std::max(rr, x), b = std::max(b, y);
        }
        if (mode == D2D1_ANTIALIAS_MODE_ALIASED) {
            // Pixel i has its centre at i + 0.5, so this finds the first pixel whose centre is at
            // or past the edge. Edges at 2.5 and 5.5 become 2 and 5, which keeps pixels 2, 3 and
            // 4, and two clips that share an edge never both claim a pixel.
            l = std::ceil(l - 0.5), t = std::ceil(t - 0.5), rr = std::ceil(rr - 0.5), b = std::ceil(b - 0.5);
        }
        // The old bounds are stacked so that the pop can bring them back. Cairo does the real
        // clipping, and this copy exists so that Outside can compare against plain numbers.
        clips_.push_back(clip_);
        clip_ = {std::max(clip_.l, l), std::max(clip_.t, t), std::min(clip_.r, rr), std::min(clip_.b, b)};
        // Each push makes one cairo save, which the matching pop or EndDraw undoes. It must come
        // before the clip, because a cairo clip can only be widened again by a restore.
        cairo_save(cr_);
        // The bounds are already device pixels, so the user's matrix must not be applied to them a
        // second time.
        cairo_identity_matrix(cr_);
        cairo_new_path(cr_);
        cairo_rectangle(cr_, l, t, std::max(0.0, rr - l), std::max(0.0, b - t));
        cairo_set_antialias(cr_, mode == D2D1_ANTIALIAS_MODE_ALIASED ? CAIRO_ANTIALIAS_NONE : CAIRO_ANTIALIAS_DEFAULT);
        cairo_clip(cr_);
        ++clipDepth_;
        // The identity matrix and the clip's antialias mode were set after the save, so the
        // target's own settings have to be put back before the next primitive.
        RestoreState();
    }
    void PopAxisAlignedClip() override {
        if (!Drawing()) return;
        // A pop too many would undo the save made by BeginDraw and leave the clip stack empty
        // under back(). It is recorded instead, in place of any earlier error.
        if (clipDepth_ == 0) {
            error_ = D2DERR_POP_CALL_DID_NOT_MATCH_PUSH;
            return;
        }
        --clipDepth_;
        clip_ = clips_.back();
        clips_.pop_back();
        cairo_restore(cr_);
        // The restore also brings back the matrix and antialias mode from the time of the push.
        // Direct2D does not tie those to the clip, so settings changed since then are applied
        // again.
        RestoreState();
    }
    // Fills the current clip, not always the whole image, since cairo's paint obeys the clip. A
    // null colour means transparent black.
    void Clear(const D2D1_COLOR_F* c) override {
        if (!Drawing()) return;
        NoteDraw();
        D2D1_COLOR_F colour = c ? *c : D2D1_COLOR_F{0, 0, 0, 0};
        // In the ignore mode the image must stay opaque, so even a null colour clears such a
        // target to solid black.
        if (Opaque()) colour.a = 1.f;
        cairo_save(cr_);
        cairo_identity_matrix(cr_);
        // The source operator replaces the pixels. With the usual blending a transparent colour
        // would leave the old picture in place.
        cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgba(cr_, colour.r, colour.g, colour.b, std::clamp(colour.a, 0.f, 1.f));
        cairo_paint(cr_);
        cairo_restore(cr_);
    }
    void BeginDraw() override {
        // A second BeginDraw leaves the open cycle and its clips alone and only sets the error
        // that EndDraw will return.
        if (drawing_) {
            error_ = D2DERR_WRONG_STATE;
            return;
        }
        drawing_ = true;
        // Drawing attempted since the last EndDraw fails this cycle.
        error_ = misuse_;
        // Cleared once it has been passed on, so earlier misuse fails one cycle and not the ones
        // after it.
        misuse_ = S_OK;
        clipDepth_ = 0;
        clips_.clear();
        clip_ = {0, 0, static_cast<double>(width_), static_cast<double>(height_)};
        if (cr_) {
            // The bottom of the cycle's stack of saves. The last restore in EndDraw belongs to it,
            // and the clips of PushAxisAlignedClip nest above it.
            cairo_save(cr_);
            RestoreState();
            // When pixels are not wanted, an empty clip makes cairo paint nothing while the calls
            // still run their checks and record their errors. The bounds are emptied too, so that
            // Outside can skip shapes early.
            if (!PixelsDrawn()) {
                clip_ = {0, 0, 0, 0};
                cairo_rectangle(cr_, 0, 0, 0, 0);
                cairo_clip(cr_);
            }
        }
    }
    HRESULT EndDraw(D2D1_TAG* a, D2D1_TAG* b) override {
        // The tags are read before the checks, so the caller gets them even when the call fails.
        GetTags(a, b);
        if (!drawing_) return D2DERR_WRONG_STATE;
        drawing_ = false;
        clips_.clear();
        // Closes clips the caller left open, so that no save leaks into the next cycle. Two pushes
        // with one pop leave a depth of 1, hence one restore here and the unbalanced error, unless
        // an earlier error is already held.
        while (clipDepth_ > 0) {
            cairo_restore(cr_);
            --clipDepth_;
            if (error_ == S_OK) error_ = D2DERR_PUSH_POP_UNBALANCED;
        }
        if (cr_) cairo_restore(cr_);
        if (surface_) cairo_surface_flush(surface_);
        // A pending device loss is used up by one target. From then on lost_ stays set for this
        // target, so each later EndDraw that closes a cycle asks for a new target.
        if (!lost_ && Faults().deviceLosses > 0) {
            --Faults().deviceLosses;
            lost_ = true;
        }
        if (lost_) return D2DERR_RECREATE_TARGET;
        // Reached even when error_ holds a failure, so what was drawn before the mistake is still
        // shown. A lost target returns before this point and shows nothing.
        Finished();
        return error_;
    }
    D2D1_PIXEL_FORMAT GetPixelFormat() override { return props_.pixelFormat; }
    void SetDpi(float x, float y) override {
        // Two zeros ask for the default. The next test refuses a single zero, negative values and
        // NaN, which is why it is written as a negated comparison, and keeps the old DPI.
        if (x == 0 && y == 0) x = y = 96.f;
        if (!(x > 0) || !(y > 0)) return;
        dpiX_ = x;
        dpiY_ = y;
        // The DPI is part of cairo's matrix, so the change would not affect drawing until the
        // matrix is set again.
        ApplyMatrix();
    }
    void GetDpi(float* x, float* y) override {
        if (x) *x = dpiX_;
        if (y) *y = dpiY_;
    }
    D2D1_SIZE_F GetSize() override {
        D2D1_SIZE_U p = GetPixelSize();
        return {p.width * 96.f / dpiX_, p.height * 96.f / dpiY_};
    }
    D2D1_SIZE_U GetPixelSize() override { return {width_, height_}; }

protected:
    ~TargetBase() override { DropSurface(); }

    // Binds the target to a cairo image (made or borrowed by the subclass).
    void UseSurface(cairo_surface_t* surface, UINT32 width, UINT32 height) {
        // The target takes over the caller's reference to the new surface, and DropSurface will
        // release it. The old context and image go first.
        DropSurface();
        surface_ = surface;
        width_ = width;
        height_ = height;
        cr_ = cairo_create(surface_);
        // Room for sixteen nested clips, so that usual pushes do not allocate.
        clips_.reserve(16);
        clip_ = {0, 0, static_cast<double>(width), static_cast<double>(height)};
        if (drawing_) {
            // Resized while drawing: carry on on the new image.
            clipDepth_ = 0;
            clips_.clear();
            // Stands in for the save that BeginDraw made on the old context, so that the restore
            // in EndDraw still has a partner. Clips pushed before the resize are gone, and a later
            // pop for one of them counts as unmatched.
            cairo_save(cr_);
        }
        RestoreState();
    }
    // May be called twice, since the pointers are cleared. Subclasses rely on that: they call it
    // in their destructors while the pixels still exist, and the base destructor calls it again
    // afterwards.
    void DropSurface() {
        if (cr_) cairo_destroy(cr_);
        if (surface_) cairo_surface_destroy(surface_);
        cr_ = nullptr;
        surface_ = nullptr;
    }
    bool Opaque() const { return props_.pixelFormat.alphaMode == D2D1_ALPHA_MODE_IGNORE; }
    // Called by EndDraw after the flush, when the image is complete and the target is not lost.
    virtual void Finished() {}

    D2D1_RENDER_TARGET_PROPERTIES props_;
    cairo_surface_t* surface_ = nullptr;
    cairo_t* cr_ = nullptr;
    UINT32 width_ = 0, height_ = 0;
    bool lost_ = false;

private:
    struct DeviceRect {
        double l, t, r, b;
    };
    // Whether a user-space box, grown by `margin` device pixels, misses the
    // clip: such shapes are skipped without building a path.
    bool Outside(double l, double t, double r, double b, double margin) {
        cairo_matrix_t m;
        cairo_get_matrix(cr_, &m);
        // The four corners of the box. Rotation or mirroring can make any of them the extreme one,
        // so all are mapped before the bounds are taken.
        double xs[4] = {l, r, l, r}, ys[4] = {t, t, b, b};
        double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
        for (int i = 0; i < 4; ++i) {
            double x = xs[i], y = ys[i];
            cairo_matrix_transform_point(&m, &x, &y);
            minX = std::min(minX, x), minY = std::min(minY, y), maxX = std::max(maxX, x), maxY = std::max(maxY, y);
        }
        // The comparisons are strict, so a doubtful box is drawn. With the margin of 1, a shape
        // ending at 10 is skipped for a clip starting at 12 because 11 < 12, but kept for one
        // starting at 10.5.
        return maxX + margin < clip_.l || minX - margin > clip_.r || maxY + margin < clip_.t || minY - margin > clip_.b;
    }
    // A one-line text keeps within two font sizes above or below its box,
    // whatever its alignment; far outside the clip vertically it draws
    // nothing (lists scrolled past their rows).
    bool OneLineOutside(const WCHAR* text, UINT32 length, const ShapeParams& shape, const D2D1_RECT_F& box) {
        // Wrapped text can run to more lines than its box holds, so its extent is unknown before
        // layout. The same goes for text with a line break in it, which the loop looks for.
        if (shape.wrapping != DWRITE_WORD_WRAPPING_NO_WRAP) return false;
        for (UINT32 i = 0; i < length; ++i) {
            WCHAR c = text[i];
            if (c == L'\n' || c == L'\r' || c == 0x2028 || c == 0x2029 || c == 0x85 || c == 0x0B || c == 0x0C)
                return false;
        }
        // For a size of 12 and a factor of 1 this is 24, added both above and below the box.
        double reach = 2.0 * shape.size * shape.sizeFactor;
        double top = std::min(box.top, box.bottom) - reach, bottom = std::max(box.top, box.bottom) + reach;
        cairo_matrix_t m;
        cairo_get_matrix(cr_, &m);
        // With a rotation or skew the vertical position could depend on x as well, and the simple
        // test below would not hold. Returning false just means the text is drawn normally.
        if (m.xy != 0 || m.yx != 0) return false;
        double y1 = m.yy * top + m.y0, y2 = m.yy * bottom + m.y0;
        // A negative vertical scale swaps the two edges, so the smaller and larger are picked
        // after mapping.
        return std::max(y1, y2) < clip_.t || std::min(y1, y2) > clip_.b;
    }

    bool Ready(ID2D1Brush* brush) {
        // Drawing comes first so that a call outside BeginDraw is recorded even when its brush is
        // null. The domain is looked up only once the brush is known to exist.
        if (!Drawing() || !cr_ || !brush || !OwnResource(DomainOf(brush))) return false;
        NoteDraw();
        return true;
    }
    // Outside BeginDraw/EndDraw nothing is drawn, and the next EndDraw
    // reports the misuse.
    bool Drawing() {
        if (drawing_) return true;
        // Kept apart from error_, which the next BeginDraw overwrites. BeginDraw moves this value
        // there, and that is how it reaches the following EndDraw.
        misuse_ = D2DERR_WRONG_STATE;
        return false;
    }
    // A resource of another target draws nothing; EndDraw reports it.
    bool OwnResource(uint64_t domain) {
        if (domain == domain_) return true;
        // The first error of a cycle is kept, since later ones often follow from it.
        if (error_ == S_OK) error_ = D2DERR_WRONG_RESOURCE_DOMAIN;
        return false;
    }
    static uint64_t DomainOf(ID2D1Brush* brush) {
        // The domain belongs to the concrete class and not to the Direct2D interface, so the brush
        // has to be identified first.
        if (auto* s = dynamic_cast<SolidBrush*>(brush)) return s->domain;
        if (auto* g = dynamic_cast<LinearBrush*>(brush)) return g->domain;
        return ~0ull;  // not a brush of this machine
    }
    void ApplyMatrix() {
        if (!cr_) return;
        // The DPI scale is applied after the user's transform, so it multiplies the translation
        // too: a shift of 10 DIPs at 192 DPI becomes 20 pixels. The terms that produce x take sx
        // and those that produce y take sy.
        double sx = dpiX_ / 96.0, sy = dpiY_ / 96.0;
        cairo_matrix_t m;
        cairo_matrix_init(&m, sx * transform_._11, sy * transform_._12, sx * transform_._21, sy * transform_._22,
                          sx * transform_._31, sy * transform_._32);
        cairo_set_matrix(cr_, &m);
    }
    void RestoreState() {
        // Sets what other steps may have changed: matrix, antialias mode and the normal blending
        // operator. It needs a live context.
        ApplyMatrix();
        cairo_set_antialias(cr_, antialias_ == D2D1_ANTIALIAS_MODE_ALIASED ? CAIRO_ANTIALIAS_NONE : CAIRO_ANTIALIAS_DEFAULT);
        cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
    }
    // Sets the brush as cairo's source; false when it draws nothing.
    bool SetSource(ID2D1Brush* brush, cairo_pattern_t** owned) {
        *owned = nullptr;
        if (auto* s = dynamic_cast<SolidBrush*>(brush)) {
            // Cairo takes the colour with straight alpha and premultiplies it itself, so the brush
            // opacity goes into the alpha alone.
            float a = std::clamp(s->color.a * s->opacity, 0.f, 1.f);
            cairo_set_source_rgba(cr_, s->color.r, s->color.g, s->color.b, a);
            return true;
        }
        if (auto* g = dynamic_cast<LinearBrush*>(brush)) {
            D2D1::Matrix3x2F bt(g->transform);
            // The brush transform is applied to the two end points, and the gradient line runs
            // between the results. Cairo then treats them in the same user space as the shape
            // being drawn.
            D2D1_POINT_2F a = bt.TransformPoint(g->start), b = bt.TransformPoint(g->end);
            cairo_pattern_t* p = cairo_pattern_create_linear(a.x, a.y, b.x, b.y);
            // Positions are clamped to the range 0 to 1, which is all that cairo's gradients
            // cover. The stops were sorted when the collection was made, so they are added in
            // rising order.
            for (const D2D1_GRADIENT_STOP& s : g->stops->stops)
                cairo_pattern_add_color_stop_rgba(p, std::clamp(s.position, 0.f, 1.f), s.color.r, s.color.g, s.color.b,
                                                  std::clamp(s.color.a * g->opacity, 0.f, 1.f));
            cairo_pattern_set_extend(p, g->stops->extend == D2D1_EXTEND_MODE_WRAP     ? CAIRO_EXTEND_REPEAT
                                        : g->stops->extend == D2D1_EXTEND_MODE_MIRROR ? CAIRO_EXTEND_REFLECT
                                                                                      : CAIRO_EXTEND_PAD);
            // The pattern goes back through owned because the caller must release it after
            // drawing. A solid colour leaves owned null.
            cairo_set_source(cr_, p);
            *owned = p;
            return true;
        }
        return false;
    }
    void Fill(ID2D1Brush* brush, cairo_fill_rule_t rule) {
        cairo_pattern_t* owned;
        if (SetSource(brush, &owned)) {
            cairo_set_fill_rule(cr_, rule);
            cairo_fill(cr_);
        }
        // A fill has already used up the path, but when the source could not be set the path is
        // still there and would join the next figure.
        cairo_new_path(cr_);
        if (owned) cairo_pattern_destroy(owned);
    }
    void Stroke(ID2D1Brush* brush, float width, ID2D1StrokeStyle* style) {
        cairo_pattern_t* owned;
        // When the width is not positive SetSource does not run and owned has no value. That is
        // why the pattern is released inside this block, unlike in Fill.
        if (width > 0 && SetSource(brush, &owned)) {
            ApplyStrokeStyle(cr_, style, width);
            cairo_stroke(cr_);
            if (owned) cairo_pattern_destroy(owned);
        }
        cairo_new_path(cr_);
    }
    void RoundedPath(const D2D1_ROUNDED_RECT& r) {
        // A rectangle given with its edges swapped is turned the right way round, so the corner
        // arithmetic below can assume positive sizes.
        double l = std::min(r.rect.left, r.rect.right), t = std::min(r.rect.top, r.rect.bottom);
        double w = std::fabs(r.rect.right - r.rect.left), h = std::fabs(r.rect.bottom - r.rect.top);
        // Radii are capped at half the side, so opposite corners can meet but not overlap. A box
        // of 100 by 20 with both radii 30 gets rx = 30 and ry = 10.
        double rx = std::min<double>(std::fabs(r.radiusX), w / 2), ry = std::min<double>(std::fabs(r.radiusY), h / 2);
        cairo_new_path(cr_);
        // Without a radius in both directions there is no curve to draw, and a plain rectangle
        // gives sharp corners.
        if (rx <= 0 || ry <= 0) {
            cairo_rectangle(cr_, l, t, w, h);
            return;
        }
        // Quarter ellipses by Beziers (kappa), clockwise from the top edge.
        const double k = 0.5522847498;
        // The distance of the control points from the ends of each quarter. For a radius of 10 it
        // is about 5.52, which keeps the curve very close to a true ellipse.
        double kx = rx * k, ky = ry * k;
        cairo_move_to(cr_, l + rx, t);
        cairo_line_to(cr_, l + w - rx, t);
        cairo_curve_to(cr_, l + w - rx + kx, t, l + w, t + ry - ky, l + w, t + ry);
        cairo_line_to(cr_, l + w, t + h - ry);
        cairo_curve_to(cr_, l + w, t + h - ry + ky, l + w - rx + kx, t + h, l + w - rx, t + h);
        cairo_line_to(cr_, l + rx, t + h);
        cairo_curve_to(cr_, l + rx - kx, t + h, l, t + h - ry + ky, l, t + h - ry);
        cairo_line_to(cr_, l, t + ry);
        cairo_curve_to(cr_, l, t + ry - ky, l + rx - kx, t, l + rx, t);
        cairo_close_path(cr_);
    }
    void EllipsePath(const D2D1_ELLIPSE& e) {
        double rx = std::fabs(e.radiusX), ry = std::fabs(e.radiusY);
        const double k = 0.5522847498;
        double cx = e.point.x, cy = e.point.y, kx = rx * k, ky = ry * k;
        cairo_new_path(cr_);
        // Starts at the rightmost point and goes round through the bottom, left and top in four
        // quarters.
        cairo_move_to(cr_, cx + rx, cy);
        cairo_curve_to(cr_, cx + rx, cy + ky, cx + kx, cy + ry, cx, cy + ry);
        cairo_curve_to(cr_, cx - kx, cy + ry, cx - rx, cy + ky, cx - rx, cy);
        cairo_curve_to(cr_, cx - rx, cy - ky, cx - kx, cy - ry, cx, cy - ry);
        cairo_curve_to(cr_, cx + kx, cy - ry, cx + rx, cy - ky, cx + rx, cy);
        cairo_close_path(cr_);
    }
    // Draws text with the block's top left at (x, y). The source is set first because block->Draw
    // is given only the context and no brush.
    void DrawBlock(TextBlock* block, const TextBlock::Box& box, float x, float y, ID2D1Brush* brush,
                   D2D1_DRAW_TEXT_OPTIONS options) {
        cairo_pattern_t* owned;
        if (!SetSource(brush, &owned)) return;
        // Clipping to the box is done only on request. Otherwise text that is too long or tall may
        // run over its edges.
        bool clip = (options & D2D1_DRAW_TEXT_OPTIONS_CLIP) != 0;
        if (clip) {
            cairo_save(cr_);
            cairo_new_path(cr_);
            cairo_rectangle(cr_, x, y, box.maxWidth, box.maxHeight);
            cairo_clip(cr_);
        }
        cairo_new_path(cr_);
        block->Draw(cr_, box, x, y);
        // Drops whatever path the text left behind. The restore comes after it, since a path is
        // not part of what cairo saves.
        cairo_new_path(cr_);
        if (clip) cairo_restore(cr_);
        if (owned) cairo_pattern_destroy(owned);
    }

    float dpiX_ = 96.f, dpiY_ = 96.f;
    // The user's transform in DIPs. ApplyMatrix combines it with the DPI.
    D2D1_MATRIX_3X2_F transform_ = D2D1::IdentityMatrix();
    D2D1_ANTIALIAS_MODE antialias_ = D2D1_ANTIALIAS_MODE_PER_PRIMITIVE;
    D2D1_TEXT_ANTIALIAS_MODE textAntialias_ = D2D1_TEXT_ANTIALIAS_MODE_DEFAULT;
    D2D1_TAG tag1_ = 0, tag2_ = 0;
    bool drawing_ = false;
    // The number of cairo saves made by pushed clips and not yet restored. It rises and falls
    // together with the size of clips_.
    int clipDepth_ = 0;
    // The bounds of the current clip in device pixels, kept beside cairo's own clip for quick
    // tests.
    DeviceRect clip_{0, 0, 0, 0};
    std::vector<DeviceRect> clips_;
    // The error of the current cycle, returned by EndDraw and started afresh by BeginDraw.
    HRESULT error_ = S_OK;
    HRESULT misuse_ = S_OK;
    // The number given to the resources this target makes. The inherited domain stays 0 for the
    // target itself, so ownership checks must use this one.
    const uint64_t domain_;
};

class HwndTarget : public TargetBase<ID2D1HwndRenderTarget> {
public:
    HwndTarget(ID2D1Factory* f, const D2D1_RENDER_TARGET_PROPERTIES& p, HWND hwnd, D2D1_SIZE_U size)
        : TargetBase<ID2D1HwndRenderTarget>(f, p), hwnd_(hwnd) {
        // Runs in the body because it needs the base class ready: the pixel format decides the
        // starting colour and the DPI goes into the new context's matrix.
        MakeImage(size);
    }
    ~HwndTarget() override {
        // The image lets go of its pixels before they go to the next target.
        DropSurface();
        // Hands the block over for reuse by a later target instead of freeing it.
        GivePixels(std::move(pixels_));
    }
    D2D1_WINDOW_STATE CheckWindowState() override { return D2D1_WINDOW_STATE_NONE; }
    using ID2D1HwndRenderTarget::Resize;
    HRESULT Resize(const D2D1_SIZE_U* size) override {
        if (!size) return E_INVALIDARG;
        // An unchanged size keeps the picture. Any other size goes through MakeImage, which clears
        // it.
        if (size->width == width_ && size->height == height_) return S_OK;
        MakeImage(*size);
        // A new size does not bring a lost target back. The image is replaced, but the caller is
        // still told to make a new target.
        return lost_ ? D2DERR_RECREATE_TARGET : S_OK;
    }
    HWND GetHwnd() override { return hwnd_; }

protected:
    void Finished() override {
        if (!PixelsDrawn()) return;
        // The pixels are read directly from memory, which is sound here because EndDraw has
        // flushed the surface just before.
        Present(hwnd_, cairo_image_surface_get_data(surface_), static_cast<int>(width_), static_cast<int>(height_),
                cairo_image_surface_get_stride(surface_));
    }

private:
    void MakeImage(D2D1_SIZE_U size) {
        // A window can report a size of zero, for example when minimised. It gets an image of one
        // pixel, so the target still has a surface to draw on.
        UINT32 w = std::clamp<UINT32>(size.width, 1, 16384), h = std::clamp<UINT32>(size.height, 1, 16384);
        // The pixels of the last size where they fit, else a block another
        // target or window let go: a new block would fault in every page.
        DropSurface();
        const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, static_cast<int>(w));
        // Counted in 32-bit pixels, not bytes: 100 by 50 has a stride of 400 and needs 400 / 4 *
        // 50 = 5000 entries.
        const size_t count = static_cast<size_t>(stride / 4) * h;
        // Capacity is compared rather than size, so a window that shrinks and grows again keeps
        // its block. Resizing within the capacity does not move the memory.
        if (pixels_.capacity() < count) {
            GivePixels(std::move(pixels_));
            pixels_ = TakePixels(count);
        } else {
            pixels_.resize(count);
        }
        // The surface only borrows the memory of pixels_. The vector must therefore not reallocate
        // while the surface exists, which is why the old surface is dropped at the top, before the
        // block can change.
        cairo_surface_t* s =
            cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels_.data()), CAIRO_FORMAT_ARGB32,
                                                static_cast<int>(w), static_cast<int>(h), stride);
        UseSurface(s, w, h);
        // Cleared as a new image is (cairo then also knows it clear).
        cairo_save(cr_);
        cairo_identity_matrix(cr_);
        // A reused block still holds an old picture, possibly one of another window, and this
        // wipes it.
        cairo_set_operator(cr_, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr_);
        cairo_restore(cr_);
        if (Opaque()) {
            // An opaque target starts black, never see-through.
            cairo_save(cr_);
            cairo_identity_matrix(cr_);
            cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
            cairo_set_source_rgba(cr_, 0, 0, 0, 1);
            cairo_paint(cr_);
            cairo_restore(cr_);
        }
    }
    HWND hwnd_;
    // Owns the memory behind the surface. It must outlast the surface, so the destructor drops the
    // surface first.
    std::vector<uint32_t> pixels_;
};

class WicTarget : public TargetBase<ID2D1RenderTarget> {
public:
    WicTarget(ID2D1Factory* f, const D2D1_RENDER_TARGET_PROPERTIES& p, IWICBitmap* bitmap, PixelBuffer* pixels)
        : TargetBase<ID2D1RenderTarget>(f, p), bitmap_(bitmap) {
        // The image lies in the bitmap's own pixels, so the bitmap has to stay alive as long as
        // the target, whatever the caller releases.
        bitmap_->AddRef();
        cairo_surface_t* s = cairo_image_surface_create_for_data(pixels->data.data(), CAIRO_FORMAT_ARGB32,
                                                                 static_cast<int>(pixels->width),
                                                                 static_cast<int>(pixels->height),
                                                                 static_cast<int>(pixels->stride));
        // Drawing changes the bitmap directly, so there is nothing to copy at EndDraw and Finished
        // is not overridden.
        UseSurface(s, pixels->width, pixels->height);
    }

protected:
    ~WicTarget() override {
        // The surface must go before the reference, because releasing the bitmap may free the
        // pixels that the surface points to.
        DropSurface();
        bitmap_->Release();
    }

private:
    IWICBitmap* bitmap_;
};

class Factory : public ComObject<ID2D1Factory> {
public:
    HRESULT ReloadSystemMetrics() override { return S_OK; }
    void GetDesktopDpi(float* x, float* y) override {
        // The desktop is fixed at 96 DPI, so one DIP equals one pixel by default.
        if (x) *x = 96.f;
        if (y) *y = 96.f;
    }
    HRESULT CreatePathGeometry(ID2D1PathGeometry** geometry) override {
        if (!geometry) return E_POINTER;
        *geometry = new PathGeometry(this);
        return S_OK;
    }
    using ID2D1Factory::CreateStrokeStyle;
    HRESULT CreateStrokeStyle(const D2D1_STROKE_STYLE_PROPERTIES* p, const float* dashes, UINT32 count,
                              ID2D1StrokeStyle** style) override {
        return CreateStrokeStyleObject(this, p, dashes, count, style);
    }
    using ID2D1Factory::CreateWicBitmapRenderTarget;
    HRESULT CreateWicBitmapRenderTarget(IWICBitmap* bitmap, const D2D1_RENDER_TARGET_PROPERTIES* p,
                                        ID2D1RenderTarget** target) override {
        return CreateWicTarget(this, bitmap, p, target);
    }
    using ID2D1Factory::CreateHwndRenderTarget;
    HRESULT CreateHwndRenderTarget(const D2D1_RENDER_TARGET_PROPERTIES* p, const D2D1_HWND_RENDER_TARGET_PROPERTIES* hp,
                                   ID2D1HwndRenderTarget** target) override {
        return CreateHwndTarget(this, p, hp, target);
    }

protected:
    bool Accepts(REFIID riid) override { return riid == IID_ID2D1Factory; }
};

// Fills in unknown fields in place and tells whether the result can be drawn. The target keeps the
// filled-in format, so GetPixelFormat returns real values. The fallback differs by caller: window
// targets ignore alpha, while WIC targets use premultiplied alpha.
bool CheckFormat(D2D1_PIXEL_FORMAT& f, D2D1_ALPHA_MODE fallback) {
    if (f.format == DXGI_FORMAT_UNKNOWN) f.format = DXGI_FORMAT_B8G8R8A8_UNORM;
    if (f.alphaMode == D2D1_ALPHA_MODE_UNKNOWN) f.alphaMode = fallback;
    return f.format == DXGI_FORMAT_B8G8R8A8_UNORM &&
           (f.alphaMode == D2D1_ALPHA_MODE_PREMULTIPLIED || f.alphaMode == D2D1_ALPHA_MODE_IGNORE);
}

}  // namespace

HRESULT CreateHwndTarget(ID2D1Factory* factory, const D2D1_RENDER_TARGET_PROPERTIES* props,
                         const D2D1_HWND_RENDER_TARGET_PROPERTIES* hwndProps, ID2D1HwndRenderTarget** target) {
    if (!target) return E_POINTER;
    *target = nullptr;
    if (!props || !hwndProps || !hwndProps->hwnd) return E_INVALIDARG;
    D2D1_RENDER_TARGET_PROPERTIES p = *props;
    if (!CheckFormat(p.pixelFormat, D2D1_ALPHA_MODE_IGNORE)) return D2DERR_UNSUPPORTED_PIXEL_FORMAT;
    // Both DPI values must be zero or both positive. (0, 0) passes and becomes 96 in TargetBase,
    // while (96, 0) is refused.
    if (p.dpiX < 0 || p.dpiY < 0 || (p.dpiX == 0) != (p.dpiY == 0)) return E_INVALIDARG;
    // A planned failure is counted down only after the arguments have passed, so an invalid call
    // does not use one up.
    if (Faults().renderTargetCreations > 0) {
        --Faults().renderTargetCreations;
        return E_FAIL;
    }
    *target = new HwndTarget(factory, p, hwndProps->hwnd, hwndProps->pixelSize);
    return S_OK;
}

HRESULT CreateWicTarget(ID2D1Factory* factory, IWICBitmap* bitmap, const D2D1_RENDER_TARGET_PROPERTIES* props,
                        ID2D1RenderTarget** target) {
    if (!target) return E_POINTER;
    *target = nullptr;
    if (!props || !bitmap) return E_INVALIDARG;
    // The target will draw into this buffer itself, so it has to exist and have at least one
    // pixel.
    PixelBuffer* pixels = PixelsOf(bitmap);
    if (!pixels || pixels->width == 0 || pixels->height == 0) return E_INVALIDARG;
    D2D1_RENDER_TARGET_PROPERTIES p = *props;
    // The bitmap's pixels must already be premultiplied, because cairo blends in that form and no
    // conversion takes place on the way in or out.
    if (!CheckFormat(p.pixelFormat, D2D1_ALPHA_MODE_PREMULTIPLIED) || !pixels->premultiplied)
        return D2DERR_UNSUPPORTED_PIXEL_FORMAT;
    *target = new WicTarget(factory, p, bitmap, pixels);
    return S_OK;
}

}  // namespace winsim::gfx

HRESULT D2D1CreateFactory(D2D1_FACTORY_TYPE factoryType, REFIID riid, const D2D1_FACTORY_OPTIONS*, void** factory) {
    using namespace winsim::gfx;
    if (!factory) return E_POINTER;
    *factory = nullptr;
    if (factoryType != D2D1_FACTORY_TYPE_SINGLE_THREADED && factoryType != D2D1_FACTORY_TYPE_MULTI_THREADED)
        return E_INVALIDARG;
    // Besides the factory's own interface only IUnknown is granted. Both get the same ID2D1Factory
    // pointer, which works because COM interfaces begin with the IUnknown methods.
    if (riid != IID_ID2D1Factory && riid != IID_IUnknown) return E_NOINTERFACE;
    // This switch is only read here, not counted down as the target failures are, so each valid
    // call fails while it is set.
    if (Faults().d2dFactory) return E_FAIL;
    *factory = static_cast<ID2D1Factory*>(new Factory());
    return S_OK;
}
