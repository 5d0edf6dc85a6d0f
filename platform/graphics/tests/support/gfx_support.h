// Factories for drawing tests, and a window target whose presented frame is
// read back pixel by pixel.
#pragma once

#include <gtest/gtest.h>

#include "platform/graphics/sim_graphics.h"
#include "platform/win.h"

namespace gfxtest {

class DrawingTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A window target of width x height pixels at the given DPI.
    ID2D1HwndRenderTarget* MakeTarget(int width, int height, float dpi = 96.f,
                                      D2D1_ALPHA_MODE alpha = D2D1_ALPHA_MODE_PREMULTIPLIED);
    // Draws with fn between BeginDraw and EndDraw on a cleared target and
    // returns the presented frame.
    template <class Fn>
    winsim::Image Draw(ID2D1HwndRenderTarget* target, Fn fn, D2D1_COLOR_F clear = {1, 1, 1, 1}) {
        target->BeginDraw();
        target->Clear(&clear);
        fn(target);
        EXPECT_EQ(target->EndDraw(), S_OK);
        winsim::Image image;
        EXPECT_TRUE(winsim::LastPresented(target->GetHwnd(), &image));
        return image;
    }
    // A solid brush of the latest target made.
    ID2D1SolidColorBrush* Brush(D2D1_COLOR_F colour);
    IDWriteTextFormat* Format(const wchar_t* family, float size, DWRITE_FONT_WEIGHT weight = DWRITE_FONT_WEIGHT_NORMAL);
    IDWriteTextLayout* Layout(const wchar_t* text, float size, float maxWidth, float maxHeight,
                              const wchar_t* family = L"Segoe UI");

    ID2D1Factory* d2d = nullptr;
    IDWriteFactory* dwrite = nullptr;
    IWICImagingFactory* wic = nullptr;

private:
    std::vector<IUnknown*> owned_;
    std::vector<HWND> windows_;
    ID2D1HwndRenderTarget* lastTarget_ = nullptr;
};

// Premultiplied channels of a pixel.
struct Px {
    int a, r, g, b;
};
Px PixelAt(const winsim::Image& image, int x, int y);
// Whether a pixel is (nearly) the colour given in 0..255 straight channels on
// an opaque image.
bool IsColour(const winsim::Image& image, int x, int y, int r, int g, int b, int tolerance = 6);

}  // namespace gfxtest
