// Render targets: the draw cycle's results, device loss, creation failure,
// resizing, presenting to the windows area, WIC targets and reference counts.
#include <functional>
#include <vector>

#include "platform/graphics/present.h"
#include "support/gfx_support.h"

namespace {

using gfxtest::DrawingTest;
using gfxtest::IsColour;
using gfxtest::PixelAt;

class Targets : public DrawingTest {};

TEST_F(Targets, TheDrawCycleReportsMisuse) {
    auto* t = MakeTarget(10, 10);
    EXPECT_EQ(t->EndDraw(), D2DERR_WRONG_STATE);
    t->BeginDraw();
    t->PushAxisAlignedClip(D2D1::RectF(0, 0, 5, 5), D2D1_ANTIALIAS_MODE_ALIASED);
    EXPECT_EQ(t->EndDraw(), D2DERR_PUSH_POP_UNBALANCED);
    t->BeginDraw();
    t->PopAxisAlignedClip();
    EXPECT_EQ(t->EndDraw(), D2DERR_POP_CALL_DID_NOT_MATCH_PUSH);
    // A clean cycle afterwards succeeds: no clip is left over.
    auto* red = Brush({1, 0, 0, 1});
    winsim::Image img = Draw(t, [&](ID2D1RenderTarget* rt) { rt->FillRectangle(D2D1::RectF(0, 0, 10, 10), red); });
    EXPECT_TRUE(IsColour(img, 8, 8, 255, 0, 0));
}

// Brushes, bitmaps and gradient stops belong to the target that made them:
// on any other target (also one made after theirs was released) they draw
// nothing and EndDraw reports the wrong resource domain.
TEST_F(Targets, ResourcesOfAnotherTargetDrawNothingAndFailEndDraw) {
    struct Case {
        const char* name;
        bool releaseMaker;  // the maker is released before the other target is made
        bool bitmap;        // a bitmap instead of a brush
    };
    const Case cases[] = {{"brush of a live target", false, false},
                          {"bitmap of a live target", false, true},
                          {"brush of a released target", true, false},
                          {"bitmap of a released target", true, true}};
    const D2D1_COLOR_F white{1, 1, 1, 1};
    const uint32_t red = 0xFFFF0000u;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ID2D1HwndRenderTarget* maker = nullptr;
        auto props = D2D1::RenderTargetProperties();
        auto makerProps = D2D1::HwndRenderTargetProperties(reinterpret_cast<HWND>(0x9A10), D2D1::SizeU(4, 4));
        ASSERT_EQ(d2d->CreateHwndRenderTarget(&props, &makerProps, &maker), S_OK);
        ID2D1SolidColorBrush* brush = nullptr;
        ID2D1Bitmap* bitmap = nullptr;
        ASSERT_EQ(maker->CreateSolidColorBrush(D2D1::ColorF(1.f, 0.f, 0.f, 1.f), &brush), S_OK);
        uint32_t pixels[4] = {red, red, red, red};
        auto bp = D2D1::BitmapProperties(D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED));
        ASSERT_EQ(maker->CreateBitmap(D2D1::SizeU(2, 2), pixels, 8, &bp, &bitmap), S_OK);
        // On its own target the resource draws.
        maker->BeginDraw();
        maker->Clear(&white);
        if (c.bitmap)
            maker->DrawBitmap(bitmap, D2D1::RectF(0, 0, 4, 4));
        else
            maker->FillRectangle(D2D1::RectF(0, 0, 4, 4), brush);
        EXPECT_EQ(maker->EndDraw(), S_OK);
        winsim::Image own;
        ASSERT_TRUE(winsim::LastPresented(maker->GetHwnd(), &own));
        EXPECT_EQ(own.Pixel(1, 1), red);
        winsim::ForgetPresented(maker->GetHwnd());
        if (c.releaseMaker) maker->Release();

        auto* other = MakeTarget(4, 4);
        other->BeginDraw();
        other->Clear(&white);
        if (c.bitmap)
            other->DrawBitmap(bitmap, D2D1::RectF(0, 0, 4, 4));
        else
            other->FillRectangle(D2D1::RectF(0, 0, 4, 4), brush);
        EXPECT_EQ(other->EndDraw(), D2DERR_WRONG_RESOURCE_DOMAIN);
        winsim::Image img;
        ASSERT_TRUE(winsim::LastPresented(other->GetHwnd(), &img));
        EXPECT_TRUE(IsColour(img, 1, 1, 255, 255, 255));  // nothing of the foreign resource
        // The error belongs to that cycle only.
        other->BeginDraw();
        other->Clear(&white);
        EXPECT_EQ(other->EndDraw(), S_OK);
        brush->Release();
        bitmap->Release();
        if (!c.releaseMaker) maker->Release();
    }
}

TEST_F(Targets, GradientStopsOfAnotherTargetMakeNoBrush) {
    auto* a = MakeTarget(4, 4);
    auto* b = MakeTarget(4, 4);
    D2D1_GRADIENT_STOP stops[2] = {{0.f, {1, 0, 0, 1}}, {1.f, {0, 0, 1, 1}}};
    ID2D1GradientStopCollection* collection = nullptr;
    ASSERT_EQ(a->CreateGradientStopCollection(stops, 2, D2D1_GAMMA_2_2, D2D1_EXTEND_MODE_CLAMP, &collection), S_OK);
    auto props = D2D1::LinearGradientBrushProperties(D2D1::Point2F(0, 0), D2D1::Point2F(4, 0));
    ID2D1LinearGradientBrush* brush = nullptr;
    EXPECT_EQ(b->CreateLinearGradientBrush(&props, nullptr, collection, &brush), D2DERR_WRONG_RESOURCE_DOMAIN);
    EXPECT_EQ(brush, nullptr);
    ASSERT_EQ(a->CreateLinearGradientBrush(&props, nullptr, collection, &brush), S_OK);
    brush->Release();
    collection->Release();
}

// Drawing is allowed only between BeginDraw and EndDraw: a call outside
// draws nothing and the next EndDraw reports it, whatever the cycle drew.
TEST_F(Targets, DrawingOutsideTheDrawCycleIsReportedAtTheNextEndDraw) {
    auto* t = MakeTarget(4, 4);
    auto* red = Brush({1, 0, 0, 1});
    const D2D1_COLOR_F white{1, 1, 1, 1};
    struct Case {
        const char* name;
        std::function<void()> misuse;
    };
    const Case cases[] = {
        {"fill", [&] { t->FillRectangle(D2D1::RectF(0, 0, 4, 4), red); }},
        {"clear", [&] { t->Clear(&white); }},
        {"clip", [&] { t->PushAxisAlignedClip(D2D1::RectF(0, 0, 2, 2), D2D1_ANTIALIAS_MODE_ALIASED); }},
        {"after the cycle", [&] {
             t->BeginDraw();
             EXPECT_EQ(t->EndDraw(), S_OK);
             t->DrawLine(D2D1::Point2F(0, 0), D2D1::Point2F(4, 4), red);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.misuse();
        t->BeginDraw();
        t->Clear(&white);
        EXPECT_EQ(t->EndDraw(), D2DERR_WRONG_STATE);
        // Reported once: the following cycle is clean.
        t->BeginDraw();
        t->Clear(&white);
        EXPECT_EQ(t->EndDraw(), S_OK);
    }
    winsim::Image img;
    ASSERT_TRUE(winsim::LastPresented(t->GetHwnd(), &img));
    EXPECT_TRUE(IsColour(img, 2, 2, 255, 255, 255));
}

TEST_F(Targets, DeviceLossIsReportedAtEndDrawUntilTheTargetIsMadeAgain) {
    auto* t = MakeTarget(10, 10);
    HWND hwnd = t->GetHwnd();
    t->BeginDraw();
    ASSERT_EQ(t->EndDraw(), S_OK);
    uint64_t presented = winsim::PresentCount(hwnd);
    winsim::GraphicsFaults faults;
    faults.deviceLosses = 1;
    winsim::SetGraphicsFaults(faults);
    t->BeginDraw();
    EXPECT_EQ(t->EndDraw(), D2DERR_RECREATE_TARGET);
    EXPECT_EQ(winsim::PresentCount(hwnd), presented);  // a lost frame is not shown
    t->BeginDraw();
    EXPECT_EQ(t->EndDraw(), D2DERR_RECREATE_TARGET);  // still lost: the target must be remade
    EXPECT_EQ(winsim::GetGraphicsFaults().deviceLosses, 0);
    auto* fresh = MakeTarget(10, 10);
    fresh->BeginDraw();
    EXPECT_EQ(fresh->EndDraw(), S_OK);
}

TEST_F(Targets, CreationCanBeMadeToFail) {
    winsim::GraphicsFaults faults;
    faults.renderTargetCreations = 1;
    winsim::SetGraphicsFaults(faults);
    ID2D1HwndRenderTarget* t = nullptr;
    HWND hwnd = reinterpret_cast<HWND>(0x9990);
    auto props = D2D1::RenderTargetProperties();
    auto hwndProps = D2D1::HwndRenderTargetProperties(hwnd, D2D1::SizeU(5, 5));
    EXPECT_EQ(d2d->CreateHwndRenderTarget(&props, &hwndProps, &t), E_FAIL);
    EXPECT_EQ(t, nullptr);
    ASSERT_EQ(d2d->CreateHwndRenderTarget(&props, &hwndProps, &t), S_OK);
    t->Release();
    winsim::ForgetPresented(hwnd);
}

TEST_F(Targets, RefusesFormatsItCannotDraw) {
    ID2D1HwndRenderTarget* t = nullptr;
    auto props = D2D1::RenderTargetProperties(D2D1_RENDER_TARGET_TYPE_DEFAULT,
                                              D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_STRAIGHT));
    auto hwndProps = D2D1::HwndRenderTargetProperties(reinterpret_cast<HWND>(0x9991), D2D1::SizeU(5, 5));
    EXPECT_EQ(d2d->CreateHwndRenderTarget(&props, &hwndProps, &t), D2DERR_UNSUPPORTED_PIXEL_FORMAT);
    auto noWindow = D2D1::HwndRenderTargetProperties(nullptr, D2D1::SizeU(5, 5));
    props = D2D1::RenderTargetProperties();
    EXPECT_EQ(d2d->CreateHwndRenderTarget(&props, &noWindow, &t), E_INVALIDARG);
}

TEST_F(Targets, ResizeChangesThePresentedSizeAndDpiTheDipSize) {
    auto* t = MakeTarget(20, 10);
    EXPECT_EQ(t->Resize(D2D1::SizeU(30, 40)), S_OK);
    winsim::Image img = Draw(t, [](ID2D1RenderTarget*) {});
    EXPECT_EQ(img.width, 30);
    EXPECT_EQ(img.height, 40);
    t->SetDpi(192, 192);
    D2D1_SIZE_F size = t->GetSize();
    EXPECT_FLOAT_EQ(size.width, 15);
    float dx = 0, dy = 0;
    t->GetDpi(&dx, &dy);
    EXPECT_FLOAT_EQ(dy, 192);
}

std::vector<int> g_presentedWidths;
HWND g_presentedWindow = nullptr;
uint32_t g_firstPixel = 0;
void Handler(HWND hwnd, const void* pixels, int width, int, int) {
    g_presentedWindow = hwnd;
    g_presentedWidths.push_back(width);
    g_firstPixel = *static_cast<const uint32_t*>(pixels);
}

TEST_F(Targets, FramesGoToThePresentHandlerOfTheWindowsArea) {
    auto* t = MakeTarget(7, 3);
    winsim::SetPresentHandler(Handler);
    D2D1_COLOR_F blue{0, 0, 1, 1};
    t->BeginDraw();
    t->Clear(&blue);
    EXPECT_EQ(t->EndDraw(), S_OK);
    winsim::SetPresentHandler(nullptr);
    EXPECT_EQ(g_presentedWindow, t->GetHwnd());
    ASSERT_EQ(g_presentedWidths.size(), 1u);
    EXPECT_EQ(g_presentedWidths[0], 7);
    EXPECT_EQ(g_firstPixel, 0xFF0000FFu);
}

TEST_F(Targets, WicTargetsDrawIntoTheBitmap) {
    IWICBitmap* bitmap = nullptr;
    ASSERT_EQ(wic->CreateBitmap(16, 16, GUID_WICPixelFormat32bppPBGRA, WICBitmapCacheOnLoad, &bitmap), S_OK);
    ID2D1RenderTarget* rt = nullptr;
    auto props = D2D1::RenderTargetProperties(D2D1_RENDER_TARGET_TYPE_DEFAULT,
                                              D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED),
                                              96, 96);
    ASSERT_EQ(d2d->CreateWicBitmapRenderTarget(bitmap, &props, &rt), S_OK);
    ID2D1SolidColorBrush* brush = nullptr;
    ASSERT_EQ(rt->CreateSolidColorBrush(D2D1::ColorF(0.f, 1.f, 0.f, 1.f), &brush), S_OK);
    rt->BeginDraw();
    rt->Clear(D2D1::ColorF(0.f, 0.f, 0.f, 0.f));
    rt->FillRectangle(D2D1::RectF(0, 0, 8, 16), brush);
    ASSERT_EQ(rt->EndDraw(), S_OK);
    brush->Release();
    rt->Release();
    uint32_t pixels[16 * 16];
    ASSERT_EQ(bitmap->CopyPixels(nullptr, 64, sizeof pixels, reinterpret_cast<BYTE*>(pixels)), S_OK);
    EXPECT_EQ(pixels[5 * 16 + 2], 0xFF00FF00u);
    EXPECT_EQ(pixels[5 * 16 + 12], 0u);
    bitmap->Release();

    IWICBitmap* straight = nullptr;
    ASSERT_EQ(wic->CreateBitmap(4, 4, GUID_WICPixelFormat32bppBGRA, WICBitmapCacheOnLoad, &straight), S_OK);
    EXPECT_EQ(d2d->CreateWicBitmapRenderTarget(straight, &props, &rt), D2DERR_UNSUPPORTED_PIXEL_FORMAT);
    straight->Release();
}

TEST_F(Targets, EveryObjectIsFreedWithItsLastReference) {
    uint64_t before = winsim::GetGraphicsCounters().liveObjects;
    {
        ID2D1PathGeometry* g = nullptr;
        ASSERT_EQ(d2d->CreatePathGeometry(&g), S_OK);
        ID2D1GeometrySink* sink = nullptr;
        ASSERT_EQ(g->Open(&sink), S_OK);
        EXPECT_EQ(sink->Close(), S_OK);
        EXPECT_EQ(sink->Release(), 0u);
        ID2D1Factory* owner = nullptr;
        g->GetFactory(&owner);
        EXPECT_EQ(owner, d2d);
        owner->Release();
        IUnknown* unknown = nullptr;
        EXPECT_EQ(d2d->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
        unknown->Release();
        void* nothing = nullptr;
        EXPECT_EQ(d2d->QueryInterface(IID_IDWriteFactory, &nothing), E_NOINTERFACE);
        EXPECT_EQ(g->Release(), 0u);
    }
    EXPECT_EQ(winsim::GetGraphicsCounters().liveObjects, before);
}

TEST_F(Targets, FactoriesCanBeMadeToFailAndComMustBeInitialised) {
    winsim::GraphicsFaults faults;
    faults.d2dFactory = faults.dwriteFactory = faults.wicFactory = true;
    winsim::SetGraphicsFaults(faults);
    void* f = nullptr;
    EXPECT_EQ(D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, IID_ID2D1Factory, nullptr, &f), E_FAIL);
    IUnknown* w = nullptr;
    EXPECT_EQ(DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, IID_IDWriteFactory, &w), E_FAIL);
    EXPECT_EQ(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory, &f),
              E_FAIL);
    winsim::ClearGraphicsFaults();
    EXPECT_EQ(CoCreateInstance(IID_IUnknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &f), REGDB_E_CLASSNOTREG);
    CoUninitialize();
    EXPECT_EQ(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory, &f),
              CO_E_NOTINITIALIZED);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
}

}  // namespace
