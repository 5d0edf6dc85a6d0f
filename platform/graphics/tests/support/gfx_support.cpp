#include "gfx_support.h"

#include <cstdlib>

namespace gfxtest {

namespace {
uintptr_t g_window = 0x51000;
}

void DrawingTest::SetUp() {
    winsim::ClearGraphicsFaults();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    ASSERT_EQ(D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, IID_ID2D1Factory, nullptr,
                                reinterpret_cast<void**>(&d2d)),
              S_OK);
    ASSERT_EQ(DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, IID_IDWriteFactory, reinterpret_cast<IUnknown**>(&dwrite)),
              S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                               reinterpret_cast<void**>(&wic)),
              S_OK);
}

void DrawingTest::TearDown() {
    for (auto it = owned_.rbegin(); it != owned_.rend(); ++it) (*it)->Release();
    owned_.clear();
    lastTarget_ = nullptr;
    for (HWND h : windows_) winsim::ForgetPresented(h);
    if (wic) wic->Release();
    if (dwrite) dwrite->Release();
    if (d2d) d2d->Release();
    winsim::ClearGraphicsFaults();
    CoUninitialize();
}

ID2D1HwndRenderTarget* DrawingTest::MakeTarget(int width, int height, float dpi, D2D1_ALPHA_MODE alpha) {
    HWND hwnd = reinterpret_cast<HWND>(g_window += 0x10);
    windows_.push_back(hwnd);
    ID2D1HwndRenderTarget* target = nullptr;
    HRESULT hr = d2d->CreateHwndRenderTarget(
        D2D1::RenderTargetProperties(D2D1_RENDER_TARGET_TYPE_DEFAULT,
                                     D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, alpha), dpi, dpi),
        D2D1::HwndRenderTargetProperties(hwnd, D2D1::SizeU(width, height)), &target);
    EXPECT_EQ(hr, S_OK);
    if (target) owned_.push_back(target);
    lastTarget_ = target;
    return target;
}

ID2D1SolidColorBrush* DrawingTest::Brush(D2D1_COLOR_F colour) {
    ID2D1SolidColorBrush* brush = nullptr;
    // A brush draws only on the target that made it: the test's latest.
    if (!lastTarget_) lastTarget_ = MakeTarget(1, 1);
    EXPECT_EQ(lastTarget_->CreateSolidColorBrush(&colour, nullptr, &brush), S_OK);
    if (brush) owned_.push_back(brush);
    return brush;
}

IDWriteTextFormat* DrawingTest::Format(const wchar_t* family, float size, DWRITE_FONT_WEIGHT weight) {
    IDWriteTextFormat* format = nullptr;
    EXPECT_EQ(dwrite->CreateTextFormat(family, nullptr, weight, DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL,
                                       size, L"", &format),
              S_OK);
    if (format) owned_.push_back(format);
    return format;
}

IDWriteTextLayout* DrawingTest::Layout(const wchar_t* text, float size, float maxWidth, float maxHeight,
                                       const wchar_t* family) {
    IDWriteTextFormat* format = Format(family, size);
    IDWriteTextLayout* layout = nullptr;
    EXPECT_EQ(dwrite->CreateTextLayout(text, static_cast<UINT32>(std::wcslen(text)), format, maxWidth, maxHeight,
                                       &layout),
              S_OK);
    if (layout) owned_.push_back(layout);
    return layout;
}

Px PixelAt(const winsim::Image& image, int x, int y) {
    uint32_t p = image.Pixel(x, y);
    return {static_cast<int>(p >> 24), static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF),
            static_cast<int>(p & 0xFF)};
}

bool IsColour(const winsim::Image& image, int x, int y, int r, int g, int b, int tolerance) {
    Px p = PixelAt(image, x, y);
    return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance && std::abs(p.b - b) <= tolerance;
}

}  // namespace gfxtest
