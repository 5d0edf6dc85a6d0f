// Shared by the Direct2D files: geometry data and how targets draw it.
#pragma once

#include <vector>

#include "platform/graphics/internal.h"

namespace winsim::gfx {

// Records a path as a flat list of operations rather than a live cairo path, so that ReplayPath
// can lay one geometry on the context of whichever target draws it. Targets refuse a geometry
// until its sealed flag is set, so half-built data is not drawn. The Create functions return bare
// interfaces, which lets a factory hand out stroke styles and targets without its callers seeing
// the concrete classes.
enum class PathOp { Move, MoveHollow, Line, Bezier, Close, EndOpen };
struct PathOpData {
    PathOp op;
    // A cubic Bezier needs two control points and an end point, which sets the size of this array.
    D2D1_POINT_2F pts[3];
};
struct PathData {
    // FillGeometry turns this into cairo's even-odd rule, and the winding mode into cairo's
    // winding rule.
    D2D1_FILL_MODE fillMode = D2D1_FILL_MODE_ALTERNATE;
    std::vector<PathOpData> ops;
    UINT32 figures = 0;
    UINT32 segments = 0;
};

class PathGeometry : public ComObject<ID2D1PathGeometry> {
public:
    explicit PathGeometry(ID2D1Factory* factory);
    void GetFactory(ID2D1Factory** factory) override;
    HRESULT GetBounds(const D2D1_MATRIX_3X2_F* transform, D2D1_RECT_F* bounds) override;
    HRESULT FillContainsPoint(D2D1_POINT_2F point, const D2D1_MATRIX_3X2_F* transform, float tolerance,
                              BOOL* contains) override;
    HRESULT Open(ID2D1GeometrySink** sink) override;
    HRESULT GetSegmentCount(UINT32* count) override;
    HRESULT GetFigureCount(UINT32* count) override;

    PathData data;
    bool opened = false;
    bool sealed = false;  // the sink was closed: the geometry can be drawn

protected:
    ~PathGeometry() override;

private:
    ID2D1Factory* factory_;
};

// Lays the geometry's figures on the cairo path (filled figures only when
// filling).
void ReplayPath(cairo_t* cr, const PathData& data, bool fill);
void ApplyStrokeStyle(cairo_t* cr, ID2D1StrokeStyle* style, float width);
HRESULT CreateStrokeStyleObject(ID2D1Factory* factory, const D2D1_STROKE_STYLE_PROPERTIES* props,
                                const float* dashes, UINT32 count, ID2D1StrokeStyle** style);
HRESULT CreateHwndTarget(ID2D1Factory* factory, const D2D1_RENDER_TARGET_PROPERTIES* props,
                         const D2D1_HWND_RENDER_TARGET_PROPERTIES* hwndProps, ID2D1HwndRenderTarget** target);
HRESULT CreateWicTarget(ID2D1Factory* factory, IWICBitmap* bitmap, const D2D1_RENDER_TARGET_PROPERTIES* props,
                        ID2D1RenderTarget** target);

}  // namespace winsim::gfx
