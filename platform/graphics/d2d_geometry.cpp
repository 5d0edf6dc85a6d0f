// Direct2D path geometries, their sinks and stroke styles. A geometry keeps
// its figures as lines and cubic Beziers (arcs are converted on the way in),
// in the coordinates they were given; targets replay them under their
// transform.
#include <algorithm>
#include <cmath>

#include "platform/graphics/d2d_internal.h"

namespace winsim::gfx {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Appends the cubic Beziers of an elliptical arc from `from` (SVG's endpoint
// parameterisation, as D2D1_ARC_SEGMENT describes it).
void ArcToBeziers(PathData& path, D2D1_POINT_2F from, const D2D1_ARC_SEGMENT& arc) {
    double x1 = from.x, y1 = from.y, x2 = arc.point.x, y2 = arc.point.y;
    double rx = std::fabs(arc.size.width), ry = std::fabs(arc.size.height);
    if ((x1 == x2 && y1 == y2)) return;
    if (rx == 0 || ry == 0) {
        path.ops.push_back({PathOp::Line, {arc.point}});
        return;
    }
    double phi = arc.rotationAngle * kPi / 180.0;
    double c = std::cos(phi), s = std::sin(phi);
    double dx = (x1 - x2) / 2, dy = (y1 - y2) / 2;
    double x1p = c * dx + s * dy, y1p = -s * dx + c * dy;
    double lambda = (x1p * x1p) / (rx * rx) + (y1p * y1p) / (ry * ry);
    if (lambda > 1) {
        double k = std::sqrt(lambda);
        rx *= k;
        ry *= k;
    }
    double num = rx * rx * ry * ry - rx * rx * y1p * y1p - ry * ry * x1p * x1p;
    double den = rx * rx * y1p * y1p + ry * ry * x1p * x1p;
    double coef = den == 0 ? 0 : std::sqrt(std::max(0.0, num / den));
    bool large = arc.arcSize == D2D1_ARC_SIZE_LARGE;
    bool sweep = arc.sweepDirection == D2D1_SWEEP_DIRECTION_CLOCKWISE;  // y down: clockwise = increasing angle
    if (large == sweep) coef = -coef;
    double cxp = coef * rx * y1p / ry, cyp = -coef * ry * x1p / rx;
    double cx = c * cxp - s * cyp + (x1 + x2) / 2, cy = s * cxp + c * cyp + (y1 + y2) / 2;
    auto angle = [](double ux, double uy, double vx, double vy) {
        double a = std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
        return a;
    };
    double theta1 = angle(1, 0, (x1p - cxp) / rx, (y1p - cyp) / ry);
    double dtheta = angle((x1p - cxp) / rx, (y1p - cyp) / ry, (-x1p - cxp) / rx, (-y1p - cyp) / ry);
    if (!sweep && dtheta > 0) dtheta -= 2 * kPi;
    if (sweep && dtheta < 0) dtheta += 2 * kPi;
    int segments = static_cast<int>(std::ceil(std::fabs(dtheta) / (kPi / 2) - 1e-9));
    segments = std::max(segments, 1);
    double delta = dtheta / segments;
    double t = 4.0 / 3.0 * std::tan(delta / 4);
    double a = theta1;
    for (int i = 0; i < segments; ++i) {
        double b = a + delta;
        double cosA = std::cos(a), sinA = std::sin(a), cosB = std::cos(b), sinB = std::sin(b);
        // Unit-circle control points, then scaled, rotated and moved.
        double p1x = cosA - t * sinA, p1y = sinA + t * cosA;
        double p2x = cosB + t * sinB, p2y = sinB - t * cosB;
        auto map = [&](double ux, double uy) {
            double ex = rx * ux, ey = ry * uy;
            return D2D1_POINT_2F{static_cast<float>(c * ex - s * ey + cx), static_cast<float>(s * ex + c * ey + cy)};
        };
        PathOpData op{PathOp::Bezier, {map(p1x, p1y), map(p2x, p2y), map(cosB, sinB)}};
        if (i == segments - 1) op.pts[2] = arc.point;
        path.ops.push_back(op);
        a = b;
    }
}

class GeometrySink : public ComObject<ID2D1GeometrySink> {
public:
    explicit GeometrySink(PathGeometry* owner) : owner_(owner) { owner_->AddRef(); }
    ~GeometrySink() override { owner_->Release(); }

    void SetFillMode(D2D1_FILL_MODE mode) override {
        if (!closed_) owner_->data.fillMode = mode;
    }
    void SetSegmentFlags(D2D1_PATH_SEGMENT) override {}
    void BeginFigure(D2D1_POINT_2F start, D2D1_FIGURE_BEGIN begin) override {
        if (closed_) return;
        if (inFigure_) error_ = true;
        inFigure_ = true;
        current_ = start;
        owner_->data.ops.push_back({begin == D2D1_FIGURE_BEGIN_HOLLOW ? PathOp::MoveHollow : PathOp::Move, {start}});
        ++owner_->data.figures;
    }
    void AddLines(const D2D1_POINT_2F* points, UINT32 count) override {
        for (UINT32 i = 0; points && i < count; ++i) AddLine(points[i]);
    }
    void AddBeziers(const D2D1_BEZIER_SEGMENT* beziers, UINT32 count) override {
        for (UINT32 i = 0; beziers && i < count; ++i) AddBezier(&beziers[i]);
    }
    void EndFigure(D2D1_FIGURE_END end) override {
        if (closed_ || !inFigure_) {
            error_ = true;
            return;
        }
        inFigure_ = false;
        owner_->data.ops.push_back({end == D2D1_FIGURE_END_CLOSED ? PathOp::Close : PathOp::EndOpen, {}});
    }
    HRESULT Close() override {
        if (closed_) return D2DERR_WRONG_STATE;
        closed_ = true;
        owner_->sealed = true;
        if (inFigure_ || error_) {
            owner_->data.ops.clear();
            owner_->data.figures = 0;
            return D2DERR_WRONG_STATE;
        }
        return S_OK;
    }
    void AddLine(D2D1_POINT_2F point) override {
        if (!Segment()) return;
        owner_->data.ops.push_back({PathOp::Line, {point}});
        ++owner_->data.segments;
        current_ = point;
    }
    void AddBezier(const D2D1_BEZIER_SEGMENT* bezier) override {
        if (!bezier || !Segment()) return;
        owner_->data.ops.push_back({PathOp::Bezier, {bezier->point1, bezier->point2, bezier->point3}});
        ++owner_->data.segments;
        current_ = bezier->point3;
    }
    void AddQuadraticBezier(const D2D1_QUADRATIC_BEZIER_SEGMENT* q) override {
        if (!q || !Segment()) return;
        D2D1_POINT_2F c1{current_.x + 2.f / 3.f * (q->point1.x - current_.x),
                         current_.y + 2.f / 3.f * (q->point1.y - current_.y)};
        D2D1_POINT_2F c2{q->point2.x + 2.f / 3.f * (q->point1.x - q->point2.x),
                         q->point2.y + 2.f / 3.f * (q->point1.y - q->point2.y)};
        owner_->data.ops.push_back({PathOp::Bezier, {c1, c2, q->point2}});
        ++owner_->data.segments;
        current_ = q->point2;
    }
    void AddArc(const D2D1_ARC_SEGMENT* arc) override {
        if (!arc || !Segment()) return;
        ArcToBeziers(owner_->data, current_, *arc);
        ++owner_->data.segments;
        current_ = arc->point;
    }

private:
    bool Segment() {
        if (closed_ || !inFigure_) {
            error_ = true;
            return false;
        }
        return true;
    }

    PathGeometry* owner_;
    bool closed_ = false;
    bool inFigure_ = false;
    bool error_ = false;
    D2D1_POINT_2F current_{0, 0};
};

class StrokeStyle : public ComObject<ID2D1StrokeStyle> {
public:
    StrokeStyle(ID2D1Factory* factory, const D2D1_STROKE_STYLE_PROPERTIES& p, const float* dashes, UINT32 count)
        : factory_(factory), props_(p) {
        factory_->AddRef();
        if (dashes) dashes_.assign(dashes, dashes + count);
    }
    ~StrokeStyle() override { factory_->Release(); }
    void GetFactory(ID2D1Factory** factory) override {
        *factory = factory_;
        factory_->AddRef();
    }
    D2D1_CAP_STYLE GetStartCap() override { return props_.startCap; }
    D2D1_CAP_STYLE GetEndCap() override { return props_.endCap; }
    D2D1_CAP_STYLE GetDashCap() override { return props_.dashCap; }
    float GetMiterLimit() override { return props_.miterLimit; }
    D2D1_LINE_JOIN GetLineJoin() override { return props_.lineJoin; }
    float GetDashesOffset() override { return props_.dashOffset; }
    D2D1_DASH_STYLE GetDashStyle() override { return props_.dashStyle; }
    UINT32 GetDashesCount() override { return static_cast<UINT32>(dashes_.size()); }
    void GetDashes(float* dashes, UINT32 count) override {
        for (UINT32 i = 0; dashes && i < count && i < dashes_.size(); ++i) dashes[i] = dashes_[i];
    }

    const D2D1_STROKE_STYLE_PROPERTIES& Props() const { return props_; }
    const std::vector<float>& Dashes() const { return dashes_; }

private:
    ID2D1Factory* factory_;
    D2D1_STROKE_STYLE_PROPERTIES props_;
    std::vector<float> dashes_;
};

}  // namespace

PathGeometry::PathGeometry(ID2D1Factory* factory) : factory_(factory) { factory_->AddRef(); }
PathGeometry::~PathGeometry() { factory_->Release(); }

void PathGeometry::GetFactory(ID2D1Factory** factory) {
    *factory = factory_;
    factory_->AddRef();
}

HRESULT PathGeometry::Open(ID2D1GeometrySink** sink) {
    if (!sink) return E_POINTER;
    *sink = nullptr;
    if (opened) return D2DERR_WRONG_STATE;
    opened = true;
    *sink = new GeometrySink(this);
    return S_OK;
}

HRESULT PathGeometry::GetSegmentCount(UINT32* count) {
    if (!sealed) return D2DERR_WRONG_STATE;
    *count = data.segments;
    return S_OK;
}

HRESULT PathGeometry::GetFigureCount(UINT32* count) {
    if (!sealed) return D2DERR_WRONG_STATE;
    *count = data.figures;
    return S_OK;
}

HRESULT PathGeometry::GetBounds(const D2D1_MATRIX_3X2_F* transform, D2D1_RECT_F* bounds) {
    if (!bounds) return E_INVALIDARG;
    if (!sealed) return D2DERR_WRONG_STATE;
    D2D1::Matrix3x2F m = transform ? D2D1::Matrix3x2F(*transform) : D2D1::Matrix3x2F::Identity();
    // Control points bound the curve; good enough for layout and hit boxes.
    bool any = false;
    D2D1_RECT_F r{0, 0, 0, 0};
    for (const PathOpData& op : data.ops) {
        int n = op.op == PathOp::Bezier ? 3 : (op.op == PathOp::Close || op.op == PathOp::EndOpen) ? 0 : 1;
        for (int i = 0; i < n; ++i) {
            D2D1_POINT_2F p = m.TransformPoint(op.pts[i]);
            if (!any) r = {p.x, p.y, p.x, p.y};
            r.left = std::min(r.left, p.x);
            r.top = std::min(r.top, p.y);
            r.right = std::max(r.right, p.x);
            r.bottom = std::max(r.bottom, p.y);
            any = true;
        }
    }
    // An empty geometry has the "infinite" empty rectangle, as documented.
    *bounds = any ? r : D2D1_RECT_F{INFINITY, INFINITY, -INFINITY, -INFINITY};
    return S_OK;
}

HRESULT PathGeometry::FillContainsPoint(D2D1_POINT_2F point, const D2D1_MATRIX_3X2_F* transform, float,
                                        BOOL* contains) {
    if (!contains) return E_INVALIDARG;
    if (!sealed) return D2DERR_WRONG_STATE;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
    cairo_t* cr = cairo_create(s);
    if (transform) {
        cairo_matrix_t m;
        cairo_matrix_init(&m, transform->_11, transform->_12, transform->_21, transform->_22, transform->_31,
                          transform->_32);
        cairo_set_matrix(cr, &m);
    }
    ReplayPath(cr, data, true);
    cairo_identity_matrix(cr);
    cairo_set_fill_rule(cr, data.fillMode == D2D1_FILL_MODE_WINDING ? CAIRO_FILL_RULE_WINDING
                                                                   : CAIRO_FILL_RULE_EVEN_ODD);
    *contains = cairo_in_fill(cr, point.x, point.y) ? TRUE : FALSE;
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return S_OK;
}

void ReplayPath(cairo_t* cr, const PathData& data, bool fill) {
    cairo_new_path(cr);
    bool skipping = false;
    for (const PathOpData& op : data.ops) {
        switch (op.op) {
        case PathOp::Move:
        case PathOp::MoveHollow:
            // Hollow figures are stroked, never filled.
            skipping = fill && op.op == PathOp::MoveHollow;
            if (!skipping) cairo_move_to(cr, op.pts[0].x, op.pts[0].y);
            break;
        case PathOp::Line:
            if (!skipping) cairo_line_to(cr, op.pts[0].x, op.pts[0].y);
            break;
        case PathOp::Bezier:
            if (!skipping)
                cairo_curve_to(cr, op.pts[0].x, op.pts[0].y, op.pts[1].x, op.pts[1].y, op.pts[2].x, op.pts[2].y);
            break;
        case PathOp::Close:
            if (!skipping) cairo_close_path(cr);
            break;
        case PathOp::EndOpen:
            break;
        }
    }
}

void ApplyStrokeStyle(cairo_t* cr, ID2D1StrokeStyle* style, float width) {
    cairo_set_line_width(cr, width);
    auto* s = dynamic_cast<StrokeStyle*>(style);
    if (!s) {
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
        cairo_set_miter_limit(cr, 10.0);
        cairo_set_dash(cr, nullptr, 0, 0);
        return;
    }
    const D2D1_STROKE_STYLE_PROPERTIES& p = s->Props();
    auto cap = [](D2D1_CAP_STYLE c) {
        switch (c) {
        case D2D1_CAP_STYLE_ROUND:
            return CAIRO_LINE_CAP_ROUND;
        case D2D1_CAP_STYLE_SQUARE:
        case D2D1_CAP_STYLE_TRIANGLE:
            return CAIRO_LINE_CAP_SQUARE;
        default:
            return CAIRO_LINE_CAP_BUTT;
        }
    };
    // cairo has one cap for both ends; the start cap decides.
    cairo_set_line_cap(cr, cap(p.startCap));
    cairo_set_line_join(cr, p.lineJoin == D2D1_LINE_JOIN_ROUND   ? CAIRO_LINE_JOIN_ROUND
                            : p.lineJoin == D2D1_LINE_JOIN_BEVEL ? CAIRO_LINE_JOIN_BEVEL
                                                                 : CAIRO_LINE_JOIN_MITER);
    cairo_set_miter_limit(cr, std::max(1.0f, p.miterLimit));
    double dashes[16];
    int n = 0;
    auto add = [&](double v) {
        if (n < 16) dashes[n++] = v * width;
    };
    switch (p.dashStyle) {
    case D2D1_DASH_STYLE_DASH:
        add(2), add(2);
        break;
    case D2D1_DASH_STYLE_DOT:
        add(0), add(2);
        break;
    case D2D1_DASH_STYLE_DASH_DOT:
        add(2), add(2), add(0), add(2);
        break;
    case D2D1_DASH_STYLE_DASH_DOT_DOT:
        add(2), add(2), add(0), add(2), add(0), add(2);
        break;
    case D2D1_DASH_STYLE_CUSTOM:
        for (float d : s->Dashes()) add(d);
        break;
    default:
        break;
    }
    cairo_set_dash(cr, n ? dashes : nullptr, n, p.dashOffset * width);
}

HRESULT CreateStrokeStyleObject(ID2D1Factory* factory, const D2D1_STROKE_STYLE_PROPERTIES* props,
                                const float* dashes, UINT32 count, ID2D1StrokeStyle** style) {
    if (!style) return E_POINTER;
    *style = nullptr;
    if (!props) return E_INVALIDARG;
    if (props->dashStyle == D2D1_DASH_STYLE_CUSTOM && (!dashes || count == 0)) return E_INVALIDARG;
    if (props->dashStyle != D2D1_DASH_STYLE_CUSTOM && dashes && count > 0) return E_INVALIDARG;
    *style = new StrokeStyle(factory, *props, dashes, count);
    return S_OK;
}

}  // namespace winsim::gfx
