// Direct2D: the factory, render targets (window and WIC bitmap), brushes,
// path geometries, stroke styles and bitmaps, with the d2d1helper shorthands
// the code uses. Coordinates are DIPs; the target's DPI maps them to pixels.
#pragma once

#include "platform/base/win_types.h"
#include "platform/com/win_com.h"

#define D2DERR_RECREATE_TARGET ((HRESULT)0x8899000CL)
#define D2DERR_WRONG_STATE ((HRESULT)0x88990001L)
#define D2DERR_NOT_INITIALIZED ((HRESULT)0x88990002L)
#define D2DERR_UNSUPPORTED_PIXEL_FORMAT ((HRESULT)0x88982F80L)
#define D2DERR_BAD_NUMBER ((HRESULT)0x88990011L)
#define D2DERR_POP_CALL_DID_NOT_MATCH_PUSH ((HRESULT)0x88990013L)
#define D2DERR_PUSH_POP_UNBALANCED ((HRESULT)0x88990016L)
#define D2DERR_WRONG_RESOURCE_DOMAIN ((HRESULT)0x88990015L)

class IDWriteTextFormat;
class IDWriteTextLayout;
class IWICBitmap;
class IWICBitmapSource;

typedef UINT64 D2D1_TAG;

struct D2D1_COLOR_F {
    float r;
    float g;
    float b;
    float a;
};
struct D2D1_POINT_2F {
    float x;
    float y;
};
struct D2D1_POINT_2U {
    UINT32 x;
    UINT32 y;
};
struct D2D1_SIZE_F {
    float width;
    float height;
};
struct D2D1_SIZE_U {
    UINT32 width;
    UINT32 height;
};
struct D2D1_RECT_F {
    float left;
    float top;
    float right;
    float bottom;
};
struct D2D1_RECT_U {
    UINT32 left;
    UINT32 top;
    UINT32 right;
    UINT32 bottom;
};
struct D2D1_ROUNDED_RECT {
    D2D1_RECT_F rect;
    float radiusX;
    float radiusY;
};
struct D2D1_ELLIPSE {
    D2D1_POINT_2F point;
    float radiusX;
    float radiusY;
};
struct D2D1_MATRIX_3X2_F {
    float _11, _12;
    float _21, _22;
    float _31, _32;
};
struct D2D1_BEZIER_SEGMENT {
    D2D1_POINT_2F point1;
    D2D1_POINT_2F point2;
    D2D1_POINT_2F point3;
};
struct D2D1_QUADRATIC_BEZIER_SEGMENT {
    D2D1_POINT_2F point1;
    D2D1_POINT_2F point2;
};

enum D2D1_FACTORY_TYPE { D2D1_FACTORY_TYPE_SINGLE_THREADED = 0, D2D1_FACTORY_TYPE_MULTI_THREADED = 1 };
enum D2D1_DEBUG_LEVEL {
    D2D1_DEBUG_LEVEL_NONE = 0,
    D2D1_DEBUG_LEVEL_ERROR = 1,
    D2D1_DEBUG_LEVEL_WARNING = 2,
    D2D1_DEBUG_LEVEL_INFORMATION = 3
};
struct D2D1_FACTORY_OPTIONS {
    D2D1_DEBUG_LEVEL debugLevel;
};

enum DXGI_FORMAT { DXGI_FORMAT_UNKNOWN = 0, DXGI_FORMAT_B8G8R8A8_UNORM = 87 };
enum D2D1_ALPHA_MODE {
    D2D1_ALPHA_MODE_UNKNOWN = 0,
    D2D1_ALPHA_MODE_PREMULTIPLIED = 1,
    D2D1_ALPHA_MODE_STRAIGHT = 2,
    D2D1_ALPHA_MODE_IGNORE = 3
};
struct D2D1_PIXEL_FORMAT {
    DXGI_FORMAT format;
    D2D1_ALPHA_MODE alphaMode;
};

enum D2D1_RENDER_TARGET_TYPE {
    D2D1_RENDER_TARGET_TYPE_DEFAULT = 0,
    D2D1_RENDER_TARGET_TYPE_SOFTWARE = 1,
    D2D1_RENDER_TARGET_TYPE_HARDWARE = 2
};
enum D2D1_RENDER_TARGET_USAGE {
    D2D1_RENDER_TARGET_USAGE_NONE = 0,
    D2D1_RENDER_TARGET_USAGE_FORCE_BITMAP_REMOTING = 1,
    D2D1_RENDER_TARGET_USAGE_GDI_COMPATIBLE = 2
};
enum D2D1_FEATURE_LEVEL {
    D2D1_FEATURE_LEVEL_DEFAULT = 0,
    D2D1_FEATURE_LEVEL_9 = 0x9100,
    D2D1_FEATURE_LEVEL_10 = 0xa000
};
struct D2D1_RENDER_TARGET_PROPERTIES {
    D2D1_RENDER_TARGET_TYPE type;
    D2D1_PIXEL_FORMAT pixelFormat;
    float dpiX;
    float dpiY;
    D2D1_RENDER_TARGET_USAGE usage;
    D2D1_FEATURE_LEVEL minLevel;
};

enum D2D1_PRESENT_OPTIONS {
    D2D1_PRESENT_OPTIONS_NONE = 0,
    D2D1_PRESENT_OPTIONS_RETAIN_CONTENTS = 1,
    D2D1_PRESENT_OPTIONS_IMMEDIATELY = 2
};
struct D2D1_HWND_RENDER_TARGET_PROPERTIES {
    HWND hwnd;
    D2D1_SIZE_U pixelSize;
    D2D1_PRESENT_OPTIONS presentOptions;
};
enum D2D1_WINDOW_STATE { D2D1_WINDOW_STATE_NONE = 0, D2D1_WINDOW_STATE_OCCLUDED = 1 };

enum D2D1_ANTIALIAS_MODE { D2D1_ANTIALIAS_MODE_PER_PRIMITIVE = 0, D2D1_ANTIALIAS_MODE_ALIASED = 1 };
enum D2D1_TEXT_ANTIALIAS_MODE {
    D2D1_TEXT_ANTIALIAS_MODE_DEFAULT = 0,
    D2D1_TEXT_ANTIALIAS_MODE_CLEARTYPE = 1,
    D2D1_TEXT_ANTIALIAS_MODE_GRAYSCALE = 2,
    D2D1_TEXT_ANTIALIAS_MODE_ALIASED = 3
};
enum D2D1_DRAW_TEXT_OPTIONS {
    D2D1_DRAW_TEXT_OPTIONS_NO_SNAP = 1,
    D2D1_DRAW_TEXT_OPTIONS_CLIP = 2,
    D2D1_DRAW_TEXT_OPTIONS_ENABLE_COLOR_FONT = 4,
    D2D1_DRAW_TEXT_OPTIONS_NONE = 0
};
enum DWRITE_MEASURING_MODE {
    DWRITE_MEASURING_MODE_NATURAL = 0,
    DWRITE_MEASURING_MODE_GDI_CLASSIC = 1,
    DWRITE_MEASURING_MODE_GDI_NATURAL = 2
};

enum D2D1_FILL_MODE { D2D1_FILL_MODE_ALTERNATE = 0, D2D1_FILL_MODE_WINDING = 1 };
enum D2D1_FIGURE_BEGIN { D2D1_FIGURE_BEGIN_FILLED = 0, D2D1_FIGURE_BEGIN_HOLLOW = 1 };
enum D2D1_FIGURE_END { D2D1_FIGURE_END_OPEN = 0, D2D1_FIGURE_END_CLOSED = 1 };
enum D2D1_PATH_SEGMENT {
    D2D1_PATH_SEGMENT_NONE = 0,
    D2D1_PATH_SEGMENT_FORCE_UNSTROKED = 1,
    D2D1_PATH_SEGMENT_FORCE_ROUND_LINE_JOIN = 2
};
enum D2D1_SWEEP_DIRECTION { D2D1_SWEEP_DIRECTION_COUNTER_CLOCKWISE = 0, D2D1_SWEEP_DIRECTION_CLOCKWISE = 1 };
enum D2D1_ARC_SIZE { D2D1_ARC_SIZE_SMALL = 0, D2D1_ARC_SIZE_LARGE = 1 };
struct D2D1_ARC_SEGMENT {
    D2D1_POINT_2F point;
    D2D1_SIZE_F size;
    float rotationAngle;
    D2D1_SWEEP_DIRECTION sweepDirection;
    D2D1_ARC_SIZE arcSize;
};

enum D2D1_CAP_STYLE {
    D2D1_CAP_STYLE_FLAT = 0,
    D2D1_CAP_STYLE_SQUARE = 1,
    D2D1_CAP_STYLE_ROUND = 2,
    D2D1_CAP_STYLE_TRIANGLE = 3
};
enum D2D1_LINE_JOIN {
    D2D1_LINE_JOIN_MITER = 0,
    D2D1_LINE_JOIN_BEVEL = 1,
    D2D1_LINE_JOIN_ROUND = 2,
    D2D1_LINE_JOIN_MITER_OR_BEVEL = 3
};
enum D2D1_DASH_STYLE {
    D2D1_DASH_STYLE_SOLID = 0,
    D2D1_DASH_STYLE_DASH = 1,
    D2D1_DASH_STYLE_DOT = 2,
    D2D1_DASH_STYLE_DASH_DOT = 3,
    D2D1_DASH_STYLE_DASH_DOT_DOT = 4,
    D2D1_DASH_STYLE_CUSTOM = 5
};
struct D2D1_STROKE_STYLE_PROPERTIES {
    D2D1_CAP_STYLE startCap;
    D2D1_CAP_STYLE endCap;
    D2D1_CAP_STYLE dashCap;
    D2D1_LINE_JOIN lineJoin;
    float miterLimit;
    D2D1_DASH_STYLE dashStyle;
    float dashOffset;
};

enum D2D1_GAMMA { D2D1_GAMMA_2_2 = 0, D2D1_GAMMA_1_0 = 1 };
enum D2D1_EXTEND_MODE { D2D1_EXTEND_MODE_CLAMP = 0, D2D1_EXTEND_MODE_WRAP = 1, D2D1_EXTEND_MODE_MIRROR = 2 };
struct D2D1_GRADIENT_STOP {
    float position;
    D2D1_COLOR_F color;
};
struct D2D1_BRUSH_PROPERTIES {
    float opacity;
    D2D1_MATRIX_3X2_F transform;
};
struct D2D1_LINEAR_GRADIENT_BRUSH_PROPERTIES {
    D2D1_POINT_2F startPoint;
    D2D1_POINT_2F endPoint;
};

enum D2D1_BITMAP_INTERPOLATION_MODE {
    D2D1_BITMAP_INTERPOLATION_MODE_NEAREST_NEIGHBOR = 0,
    D2D1_BITMAP_INTERPOLATION_MODE_LINEAR = 1
};
struct D2D1_BITMAP_PROPERTIES {
    D2D1_PIXEL_FORMAT pixelFormat;
    float dpiX;
    float dpiY;
};

extern const IID IID_ID2D1Factory;

class ID2D1Factory;

class ID2D1Resource : public IUnknown {
public:
    virtual void GetFactory(ID2D1Factory** factory) = 0;
};

class ID2D1StrokeStyle : public ID2D1Resource {
public:
    virtual D2D1_CAP_STYLE GetStartCap() = 0;
    virtual D2D1_CAP_STYLE GetEndCap() = 0;
    virtual D2D1_CAP_STYLE GetDashCap() = 0;
    virtual float GetMiterLimit() = 0;
    virtual D2D1_LINE_JOIN GetLineJoin() = 0;
    virtual float GetDashesOffset() = 0;
    virtual D2D1_DASH_STYLE GetDashStyle() = 0;
    virtual UINT32 GetDashesCount() = 0;
    virtual void GetDashes(float* dashes, UINT32 dashesCount) = 0;
};

class ID2D1SimplifiedGeometrySink : public IUnknown {
public:
    virtual void SetFillMode(D2D1_FILL_MODE fillMode) = 0;
    virtual void SetSegmentFlags(D2D1_PATH_SEGMENT vertexFlags) = 0;
    virtual void BeginFigure(D2D1_POINT_2F startPoint, D2D1_FIGURE_BEGIN figureBegin) = 0;
    virtual void AddLines(const D2D1_POINT_2F* points, UINT32 pointsCount) = 0;
    virtual void AddBeziers(const D2D1_BEZIER_SEGMENT* beziers, UINT32 beziersCount) = 0;
    virtual void EndFigure(D2D1_FIGURE_END figureEnd) = 0;
    virtual HRESULT Close() = 0;
};

class ID2D1GeometrySink : public ID2D1SimplifiedGeometrySink {
public:
    virtual void AddLine(D2D1_POINT_2F point) = 0;
    virtual void AddBezier(const D2D1_BEZIER_SEGMENT* bezier) = 0;
    virtual void AddQuadraticBezier(const D2D1_QUADRATIC_BEZIER_SEGMENT* bezier) = 0;
    virtual void AddArc(const D2D1_ARC_SEGMENT* arc) = 0;
    // The by-value forms of d2d1.h's inline overloads.
    void AddBezier(const D2D1_BEZIER_SEGMENT& bezier) { AddBezier(&bezier); }
    void AddArc(const D2D1_ARC_SEGMENT& arc) { AddArc(&arc); }
};

class ID2D1Geometry : public ID2D1Resource {
public:
    virtual HRESULT GetBounds(const D2D1_MATRIX_3X2_F* worldTransform, D2D1_RECT_F* bounds) = 0;
    virtual HRESULT FillContainsPoint(D2D1_POINT_2F point, const D2D1_MATRIX_3X2_F* worldTransform,
                                      float flatteningTolerance, BOOL* contains) = 0;
};

class ID2D1PathGeometry : public ID2D1Geometry {
public:
    virtual HRESULT Open(ID2D1GeometrySink** geometrySink) = 0;
    virtual HRESULT GetSegmentCount(UINT32* count) = 0;
    virtual HRESULT GetFigureCount(UINT32* count) = 0;
};

class ID2D1Brush : public ID2D1Resource {
public:
    virtual void SetOpacity(float opacity) = 0;
    virtual void SetTransform(const D2D1_MATRIX_3X2_F* transform) = 0;
    virtual float GetOpacity() = 0;
    virtual void GetTransform(D2D1_MATRIX_3X2_F* transform) = 0;
};

class ID2D1SolidColorBrush : public ID2D1Brush {
public:
    virtual void SetColor(const D2D1_COLOR_F* color) = 0;
    virtual D2D1_COLOR_F GetColor() = 0;
    void SetColor(const D2D1_COLOR_F& color) { SetColor(&color); }
};

class ID2D1GradientStopCollection : public ID2D1Resource {
public:
    virtual UINT32 GetGradientStopCount() = 0;
    virtual void GetGradientStops(D2D1_GRADIENT_STOP* stops, UINT32 count) = 0;
    virtual D2D1_GAMMA GetColorInterpolationGamma() = 0;
    virtual D2D1_EXTEND_MODE GetExtendMode() = 0;
};

class ID2D1LinearGradientBrush : public ID2D1Brush {
public:
    virtual void SetStartPoint(D2D1_POINT_2F startPoint) = 0;
    virtual void SetEndPoint(D2D1_POINT_2F endPoint) = 0;
    virtual D2D1_POINT_2F GetStartPoint() = 0;
    virtual D2D1_POINT_2F GetEndPoint() = 0;
    virtual void GetGradientStopCollection(ID2D1GradientStopCollection** collection) = 0;
};

class ID2D1Bitmap : public ID2D1Resource {
public:
    virtual D2D1_SIZE_F GetSize() = 0;
    virtual D2D1_SIZE_U GetPixelSize() = 0;
    virtual D2D1_PIXEL_FORMAT GetPixelFormat() = 0;
    virtual void GetDpi(float* dpiX, float* dpiY) = 0;
    virtual HRESULT CopyFromMemory(const D2D1_RECT_U* dstRect, const void* srcData, UINT32 pitch) = 0;
};

class ID2D1RenderTarget : public ID2D1Resource {
public:
    virtual HRESULT CreateBitmap(D2D1_SIZE_U size, const void* srcData, UINT32 pitch,
                                 const D2D1_BITMAP_PROPERTIES* bitmapProperties, ID2D1Bitmap** bitmap) = 0;
    virtual HRESULT CreateBitmapFromWicBitmap(IWICBitmapSource* wicBitmapSource,
                                              const D2D1_BITMAP_PROPERTIES* bitmapProperties,
                                              ID2D1Bitmap** bitmap) = 0;
    virtual HRESULT CreateSolidColorBrush(const D2D1_COLOR_F* color, const D2D1_BRUSH_PROPERTIES* brushProperties,
                                          ID2D1SolidColorBrush** solidColorBrush) = 0;
    virtual HRESULT CreateGradientStopCollection(const D2D1_GRADIENT_STOP* gradientStops, UINT32 gradientStopsCount,
                                                 D2D1_GAMMA colorInterpolationGamma, D2D1_EXTEND_MODE extendMode,
                                                 ID2D1GradientStopCollection** gradientStopCollection) = 0;
    virtual HRESULT CreateLinearGradientBrush(const D2D1_LINEAR_GRADIENT_BRUSH_PROPERTIES* properties,
                                              const D2D1_BRUSH_PROPERTIES* brushProperties,
                                              ID2D1GradientStopCollection* gradientStopCollection,
                                              ID2D1LinearGradientBrush** linearGradientBrush) = 0;
    virtual void DrawLine(D2D1_POINT_2F point0, D2D1_POINT_2F point1, ID2D1Brush* brush, float strokeWidth = 1.0f,
                          ID2D1StrokeStyle* strokeStyle = nullptr) = 0;
    virtual void DrawRectangle(const D2D1_RECT_F* rect, ID2D1Brush* brush, float strokeWidth = 1.0f,
                               ID2D1StrokeStyle* strokeStyle = nullptr) = 0;
    virtual void FillRectangle(const D2D1_RECT_F* rect, ID2D1Brush* brush) = 0;
    virtual void DrawRoundedRectangle(const D2D1_ROUNDED_RECT* roundedRect, ID2D1Brush* brush,
                                      float strokeWidth = 1.0f, ID2D1StrokeStyle* strokeStyle = nullptr) = 0;
    virtual void FillRoundedRectangle(const D2D1_ROUNDED_RECT* roundedRect, ID2D1Brush* brush) = 0;
    virtual void DrawEllipse(const D2D1_ELLIPSE* ellipse, ID2D1Brush* brush, float strokeWidth = 1.0f,
                             ID2D1StrokeStyle* strokeStyle = nullptr) = 0;
    virtual void FillEllipse(const D2D1_ELLIPSE* ellipse, ID2D1Brush* brush) = 0;
    virtual void DrawGeometry(ID2D1Geometry* geometry, ID2D1Brush* brush, float strokeWidth = 1.0f,
                              ID2D1StrokeStyle* strokeStyle = nullptr) = 0;
    virtual void FillGeometry(ID2D1Geometry* geometry, ID2D1Brush* brush, ID2D1Brush* opacityBrush = nullptr) = 0;
    virtual void DrawBitmap(ID2D1Bitmap* bitmap, const D2D1_RECT_F* destinationRectangle = nullptr,
                            float opacity = 1.0f,
                            D2D1_BITMAP_INTERPOLATION_MODE interpolationMode = D2D1_BITMAP_INTERPOLATION_MODE_LINEAR,
                            const D2D1_RECT_F* sourceRectangle = nullptr) = 0;
    virtual void DrawText(const WCHAR* string, UINT32 stringLength, IDWriteTextFormat* textFormat,
                          const D2D1_RECT_F* layoutRect, ID2D1Brush* defaultFillBrush,
                          D2D1_DRAW_TEXT_OPTIONS options = D2D1_DRAW_TEXT_OPTIONS_NONE,
                          DWRITE_MEASURING_MODE measuringMode = DWRITE_MEASURING_MODE_NATURAL) = 0;
    virtual void DrawTextLayout(D2D1_POINT_2F origin, IDWriteTextLayout* textLayout, ID2D1Brush* defaultFillBrush,
                                D2D1_DRAW_TEXT_OPTIONS options = D2D1_DRAW_TEXT_OPTIONS_NONE) = 0;
    virtual void SetTransform(const D2D1_MATRIX_3X2_F* transform) = 0;
    virtual void GetTransform(D2D1_MATRIX_3X2_F* transform) = 0;
    virtual void SetAntialiasMode(D2D1_ANTIALIAS_MODE antialiasMode) = 0;
    virtual D2D1_ANTIALIAS_MODE GetAntialiasMode() = 0;
    virtual void SetTextAntialiasMode(D2D1_TEXT_ANTIALIAS_MODE textAntialiasMode) = 0;
    virtual D2D1_TEXT_ANTIALIAS_MODE GetTextAntialiasMode() = 0;
    virtual void SetTags(D2D1_TAG tag1, D2D1_TAG tag2) = 0;
    virtual void GetTags(D2D1_TAG* tag1, D2D1_TAG* tag2) = 0;
    virtual HRESULT Flush(D2D1_TAG* tag1 = nullptr, D2D1_TAG* tag2 = nullptr) = 0;
    virtual void PushAxisAlignedClip(const D2D1_RECT_F* clipRect, D2D1_ANTIALIAS_MODE antialiasMode) = 0;
    virtual void PopAxisAlignedClip() = 0;
    virtual void Clear(const D2D1_COLOR_F* clearColor = nullptr) = 0;
    virtual void BeginDraw() = 0;
    virtual HRESULT EndDraw(D2D1_TAG* tag1 = nullptr, D2D1_TAG* tag2 = nullptr) = 0;
    virtual D2D1_PIXEL_FORMAT GetPixelFormat() = 0;
    virtual void SetDpi(float dpiX, float dpiY) = 0;
    virtual void GetDpi(float* dpiX, float* dpiY) = 0;
    virtual D2D1_SIZE_F GetSize() = 0;
    virtual D2D1_SIZE_U GetPixelSize() = 0;

    // The reference forms of d2d1.h's inline overloads.
    HRESULT CreateBitmap(D2D1_SIZE_U size, const void* srcData, UINT32 pitch,
                         const D2D1_BITMAP_PROPERTIES& bitmapProperties, ID2D1Bitmap** bitmap) {
        return CreateBitmap(size, srcData, pitch, &bitmapProperties, bitmap);
    }
    HRESULT CreateSolidColorBrush(const D2D1_COLOR_F& color, ID2D1SolidColorBrush** brush) {
        return CreateSolidColorBrush(&color, nullptr, brush);
    }
    HRESULT CreateLinearGradientBrush(const D2D1_LINEAR_GRADIENT_BRUSH_PROPERTIES& properties,
                                      ID2D1GradientStopCollection* stops, ID2D1LinearGradientBrush** brush) {
        return CreateLinearGradientBrush(&properties, nullptr, stops, brush);
    }
    HRESULT CreateBitmapFromWicBitmap(IWICBitmapSource* source, ID2D1Bitmap** bitmap) {
        return CreateBitmapFromWicBitmap(source, nullptr, bitmap);
    }
    void DrawRectangle(const D2D1_RECT_F& rect, ID2D1Brush* brush, float strokeWidth = 1.0f,
                       ID2D1StrokeStyle* strokeStyle = nullptr) {
        DrawRectangle(&rect, brush, strokeWidth, strokeStyle);
    }
    void FillRectangle(const D2D1_RECT_F& rect, ID2D1Brush* brush) { FillRectangle(&rect, brush); }
    void DrawRoundedRectangle(const D2D1_ROUNDED_RECT& rect, ID2D1Brush* brush, float strokeWidth = 1.0f,
                              ID2D1StrokeStyle* strokeStyle = nullptr) {
        DrawRoundedRectangle(&rect, brush, strokeWidth, strokeStyle);
    }
    void FillRoundedRectangle(const D2D1_ROUNDED_RECT& rect, ID2D1Brush* brush) { FillRoundedRectangle(&rect, brush); }
    void DrawEllipse(const D2D1_ELLIPSE& ellipse, ID2D1Brush* brush, float strokeWidth = 1.0f,
                     ID2D1StrokeStyle* strokeStyle = nullptr) {
        DrawEllipse(&ellipse, brush, strokeWidth, strokeStyle);
    }
    void FillEllipse(const D2D1_ELLIPSE& ellipse, ID2D1Brush* brush) { FillEllipse(&ellipse, brush); }
    void DrawBitmap(ID2D1Bitmap* bitmap, const D2D1_RECT_F& destination, float opacity = 1.0f,
                    D2D1_BITMAP_INTERPOLATION_MODE mode = D2D1_BITMAP_INTERPOLATION_MODE_LINEAR,
                    const D2D1_RECT_F* source = nullptr) {
        DrawBitmap(bitmap, &destination, opacity, mode, source);
    }
    void SetTransform(const D2D1_MATRIX_3X2_F& transform) { SetTransform(&transform); }
    void PushAxisAlignedClip(const D2D1_RECT_F& clipRect, D2D1_ANTIALIAS_MODE antialiasMode) {
        PushAxisAlignedClip(&clipRect, antialiasMode);
    }
    void Clear(const D2D1_COLOR_F& clearColor) { Clear(&clearColor); }
};

class ID2D1HwndRenderTarget : public ID2D1RenderTarget {
public:
    virtual D2D1_WINDOW_STATE CheckWindowState() = 0;
    virtual HRESULT Resize(const D2D1_SIZE_U* pixelSize) = 0;
    virtual HWND GetHwnd() = 0;
    HRESULT Resize(const D2D1_SIZE_U& pixelSize) { return Resize(&pixelSize); }
};

class ID2D1Factory : public IUnknown {
public:
    virtual HRESULT ReloadSystemMetrics() = 0;
    virtual void GetDesktopDpi(float* dpiX, float* dpiY) = 0;
    virtual HRESULT CreatePathGeometry(ID2D1PathGeometry** pathGeometry) = 0;
    virtual HRESULT CreateStrokeStyle(const D2D1_STROKE_STYLE_PROPERTIES* strokeStyleProperties, const float* dashes,
                                      UINT32 dashesCount, ID2D1StrokeStyle** strokeStyle) = 0;
    virtual HRESULT CreateWicBitmapRenderTarget(IWICBitmap* target,
                                                const D2D1_RENDER_TARGET_PROPERTIES* renderTargetProperties,
                                                ID2D1RenderTarget** renderTarget) = 0;
    virtual HRESULT CreateHwndRenderTarget(const D2D1_RENDER_TARGET_PROPERTIES* renderTargetProperties,
                                           const D2D1_HWND_RENDER_TARGET_PROPERTIES* hwndRenderTargetProperties,
                                           ID2D1HwndRenderTarget** hwndRenderTarget) = 0;

    HRESULT CreateStrokeStyle(const D2D1_STROKE_STYLE_PROPERTIES& properties, const float* dashes,
                              UINT32 dashesCount, ID2D1StrokeStyle** strokeStyle) {
        return CreateStrokeStyle(&properties, dashes, dashesCount, strokeStyle);
    }
    HRESULT CreateWicBitmapRenderTarget(IWICBitmap* target, const D2D1_RENDER_TARGET_PROPERTIES& properties,
                                        ID2D1RenderTarget** renderTarget) {
        return CreateWicBitmapRenderTarget(target, &properties, renderTarget);
    }
    HRESULT CreateHwndRenderTarget(const D2D1_RENDER_TARGET_PROPERTIES& properties,
                                   const D2D1_HWND_RENDER_TARGET_PROPERTIES& hwndProperties,
                                   ID2D1HwndRenderTarget** target) {
        return CreateHwndRenderTarget(&properties, &hwndProperties, target);
    }
};

HRESULT D2D1CreateFactory(D2D1_FACTORY_TYPE factoryType, REFIID riid, const D2D1_FACTORY_OPTIONS* factoryOptions,
                          void** factory);

// The d2d1helper.h shorthands.
namespace D2D1 {

inline D2D1_POINT_2F Point2F(float x = 0.f, float y = 0.f) { return {x, y}; }
inline D2D1_SIZE_F SizeF(float width = 0.f, float height = 0.f) { return {width, height}; }
inline D2D1_SIZE_U SizeU(UINT32 width = 0, UINT32 height = 0) { return {width, height}; }
inline D2D1_RECT_F RectF(float left = 0.f, float top = 0.f, float right = 0.f, float bottom = 0.f) {
    return {left, top, right, bottom};
}
inline D2D1_ROUNDED_RECT RoundedRect(const D2D1_RECT_F& rect, float radiusX, float radiusY) {
    return {rect, radiusX, radiusY};
}
inline D2D1_ELLIPSE Ellipse(const D2D1_POINT_2F& center, float radiusX, float radiusY) {
    return {center, radiusX, radiusY};
}
inline D2D1_PIXEL_FORMAT PixelFormat(DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN,
                                     D2D1_ALPHA_MODE alphaMode = D2D1_ALPHA_MODE_UNKNOWN) {
    return {format, alphaMode};
}
inline D2D1_RENDER_TARGET_PROPERTIES RenderTargetProperties(
    D2D1_RENDER_TARGET_TYPE type = D2D1_RENDER_TARGET_TYPE_DEFAULT,
    const D2D1_PIXEL_FORMAT& pixelFormat = PixelFormat(), float dpiX = 0.f, float dpiY = 0.f,
    D2D1_RENDER_TARGET_USAGE usage = D2D1_RENDER_TARGET_USAGE_NONE,
    D2D1_FEATURE_LEVEL minLevel = D2D1_FEATURE_LEVEL_DEFAULT) {
    return {type, pixelFormat, dpiX, dpiY, usage, minLevel};
}
inline D2D1_HWND_RENDER_TARGET_PROPERTIES HwndRenderTargetProperties(
    HWND hwnd, D2D1_SIZE_U pixelSize = SizeU(0, 0),
    D2D1_PRESENT_OPTIONS presentOptions = D2D1_PRESENT_OPTIONS_NONE) {
    return {hwnd, pixelSize, presentOptions};
}
inline D2D1_BITMAP_PROPERTIES BitmapProperties(const D2D1_PIXEL_FORMAT& pixelFormat = PixelFormat(),
                                               float dpiX = 96.f, float dpiY = 96.f) {
    return {pixelFormat, dpiX, dpiY};
}
inline D2D1_STROKE_STYLE_PROPERTIES StrokeStyleProperties(
    D2D1_CAP_STYLE startCap = D2D1_CAP_STYLE_FLAT, D2D1_CAP_STYLE endCap = D2D1_CAP_STYLE_FLAT,
    D2D1_CAP_STYLE dashCap = D2D1_CAP_STYLE_FLAT, D2D1_LINE_JOIN lineJoin = D2D1_LINE_JOIN_MITER,
    float miterLimit = 10.f, D2D1_DASH_STYLE dashStyle = D2D1_DASH_STYLE_SOLID, float dashOffset = 0.f) {
    return {startCap, endCap, dashCap, lineJoin, miterLimit, dashStyle, dashOffset};
}
inline D2D1_LINEAR_GRADIENT_BRUSH_PROPERTIES LinearGradientBrushProperties(const D2D1_POINT_2F& startPoint,
                                                                           const D2D1_POINT_2F& endPoint) {
    return {startPoint, endPoint};
}
inline D2D1_ARC_SEGMENT ArcSegment(const D2D1_POINT_2F& point, const D2D1_SIZE_F& size, float rotationAngle,
                                   D2D1_SWEEP_DIRECTION sweepDirection, D2D1_ARC_SIZE arcSize) {
    return {point, size, rotationAngle, sweepDirection, arcSize};
}
inline D2D1_BEZIER_SEGMENT BezierSegment(const D2D1_POINT_2F& point1, const D2D1_POINT_2F& point2,
                                         const D2D1_POINT_2F& point3) {
    return {point1, point2, point3};
}

class ColorF : public D2D1_COLOR_F {
public:
    enum Enum : UINT32 { Black = 0x000000, White = 0xFFFFFF };
    ColorF(UINT32 rgb, float alpha = 1.0f) {
        r = static_cast<float>((rgb >> 16) & 0xFF) / 255.f;
        g = static_cast<float>((rgb >> 8) & 0xFF) / 255.f;
        b = static_cast<float>(rgb & 0xFF) / 255.f;
        a = alpha;
    }
    ColorF(float red, float green, float blue, float alpha = 1.0f) {
        r = red;
        g = green;
        b = blue;
        a = alpha;
    }
};

class Matrix3x2F : public D2D1_MATRIX_3X2_F {
public:
    Matrix3x2F(float m11, float m12, float m21, float m22, float m31, float m32) {
        _11 = m11;
        _12 = m12;
        _21 = m21;
        _22 = m22;
        _31 = m31;
        _32 = m32;
    }
    Matrix3x2F() : Matrix3x2F(1.f, 0.f, 0.f, 1.f, 0.f, 0.f) {}
    Matrix3x2F(const D2D1_MATRIX_3X2_F& m) : Matrix3x2F(m._11, m._12, m._21, m._22, m._31, m._32) {}

    static Matrix3x2F Identity() { return Matrix3x2F(); }
    static Matrix3x2F Translation(float x, float y) { return Matrix3x2F(1.f, 0.f, 0.f, 1.f, x, y); }
    static Matrix3x2F Translation(D2D1_SIZE_F size) { return Translation(size.width, size.height); }
    static Matrix3x2F Scale(float x, float y, D2D1_POINT_2F center = Point2F()) {
        return Matrix3x2F(x, 0.f, 0.f, y, center.x - x * center.x, center.y - y * center.y);
    }
    static Matrix3x2F Scale(D2D1_SIZE_F size, D2D1_POINT_2F center = Point2F()) {
        return Scale(size.width, size.height, center);
    }
    static Matrix3x2F Rotation(float angle, D2D1_POINT_2F center = Point2F());
    bool IsIdentity() const {
        return _11 == 1.f && _12 == 0.f && _21 == 0.f && _22 == 1.f && _31 == 0.f && _32 == 0.f;
    }
    float Determinant() const { return _11 * _22 - _12 * _21; }
    bool Invert();
    D2D1_POINT_2F TransformPoint(D2D1_POINT_2F p) const {
        return {p.x * _11 + p.y * _21 + _31, p.x * _12 + p.y * _22 + _32};
    }
    void SetProduct(const Matrix3x2F& a, const Matrix3x2F& b) {
        _11 = a._11 * b._11 + a._12 * b._21;
        _12 = a._11 * b._12 + a._12 * b._22;
        _21 = a._21 * b._11 + a._22 * b._21;
        _22 = a._21 * b._12 + a._22 * b._22;
        _31 = a._31 * b._11 + a._32 * b._21 + b._31;
        _32 = a._31 * b._12 + a._32 * b._22 + b._32;
    }
    Matrix3x2F operator*(const Matrix3x2F& other) const {
        Matrix3x2F result;
        result.SetProduct(*this, other);
        return result;
    }
};

inline D2D1_MATRIX_3X2_F IdentityMatrix() { return Matrix3x2F::Identity(); }

}  // namespace D2D1
