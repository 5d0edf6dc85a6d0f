// WIC bitmaps: creation, pixel copies and their bounds, locks, and the
// converter between straight and premultiplied alpha.
#include "support/gfx_support.h"

namespace {

using gfxtest::DrawingTest;

class Wic : public DrawingTest {};

TEST_F(Wic, BitmapsFromMemoryCopyTheirPixelsOut) {
    BYTE pixels[2 * 3 * 4];
    for (int i = 0; i < 24; ++i) pixels[i] = static_cast<BYTE>(i);
    IWICBitmap* b = nullptr;
    ASSERT_EQ(wic->CreateBitmapFromMemory(2, 3, GUID_WICPixelFormat32bppPBGRA, 8, sizeof pixels, pixels, &b), S_OK);
    UINT w = 0, h = 0;
    b->GetSize(&w, &h);
    EXPECT_EQ(w, 2u);
    EXPECT_EQ(h, 3u);
    BYTE row[8];
    WICRect second{0, 1, 2, 1};
    ASSERT_EQ(b->CopyPixels(&second, 8, sizeof row, row), S_OK);
    EXPECT_EQ(row[0], 8);
    WICRect outside{1, 0, 2, 1};
    EXPECT_EQ(b->CopyPixels(&outside, 8, sizeof row, row), E_INVALIDARG);
    BYTE small[4];
    EXPECT_EQ(b->CopyPixels(nullptr, 8, sizeof small, small), WINCODEC_ERR_INSUFFICIENTBUFFER);
    EXPECT_EQ(b->CopyPixels(nullptr, 4, 64, small), E_INVALIDARG);  // stride shorter than a row
    b->Release();
    EXPECT_EQ(wic->CreateBitmapFromMemory(2, 3, GUID_WICPixelFormat32bppPBGRA, 8, 20, pixels, &b), E_INVALIDARG);
    GUID other = GUID_WICPixelFormat32bppPBGRA;
    other.Data1 ^= 1;
    EXPECT_EQ(wic->CreateBitmap(2, 2, other, WICBitmapCacheOnLoad, &b), WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT);
}

TEST_F(Wic, LocksGiveTheBitmapsOwnMemoryOneAtATime) {
    IWICBitmap* b = nullptr;
    ASSERT_EQ(wic->CreateBitmap(4, 4, GUID_WICPixelFormat32bppBGRA, WICBitmapCacheOnLoad, &b), S_OK);
    IWICBitmapLock* lock = nullptr;
    WICRect r{1, 1, 2, 2};
    ASSERT_EQ(b->Lock(&r, WICBitmapLockWrite, &lock), S_OK);
    IWICBitmapLock* second = nullptr;
    EXPECT_EQ(b->Lock(nullptr, WICBitmapLockRead, &second), WINCODEC_ERR_ALREADYLOCKED);
    UINT size = 0, stride = 0;
    BYTE* data = nullptr;
    ASSERT_EQ(lock->GetDataPointer(&size, &data), S_OK);
    lock->GetStride(&stride);
    EXPECT_EQ(stride, 16u);
    EXPECT_EQ(size, 16u + 8u);
    data[0] = 0x42;
    lock->Release();
    BYTE all[64];
    ASSERT_EQ(b->CopyPixels(nullptr, 16, sizeof all, all), S_OK);
    EXPECT_EQ(all[16 + 4], 0x42);
    ASSERT_EQ(b->Lock(nullptr, WICBitmapLockRead, &second), S_OK);
    second->Release();
    b->Release();
}

TEST_F(Wic, TheConverterPremultipliesAndBack) {
    BYTE straight[] = {200, 100, 50, 128,  10, 20, 30, 255,  99, 99, 99, 0};
    IWICBitmap* source = nullptr;
    ASSERT_EQ(wic->CreateBitmapFromMemory(3, 1, GUID_WICPixelFormat32bppBGRA, 12, 12, straight, &source), S_OK);
    IWICFormatConverter* conv = nullptr;
    ASSERT_EQ(wic->CreateFormatConverter(&conv), S_OK);
    ASSERT_EQ(conv->Initialize(source, GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                               WICBitmapPaletteTypeCustom),
              S_OK);
    EXPECT_EQ(conv->Initialize(source, GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                               WICBitmapPaletteTypeCustom),
              WINCODEC_ERR_WRONGSTATE);
    IWICBitmap* made = nullptr;
    ASSERT_EQ(wic->CreateBitmapFromSource(conv, WICBitmapCacheOnLoad, &made), S_OK);
    BYTE out[12];
    ASSERT_EQ(made->CopyPixels(nullptr, 12, 12, out), S_OK);
    EXPECT_EQ(out[0], 100);  // 200 x 128 / 255
    EXPECT_EQ(out[3], 128);
    EXPECT_EQ(out[4], 10);   // opaque pixels stay
    EXPECT_EQ(out[8], 0);    // transparent ones lose their colour
    WICPixelFormatGUID format;
    made->GetPixelFormat(&format);
    EXPECT_TRUE(format == GUID_WICPixelFormat32bppPBGRA);

    IWICFormatConverter* back = nullptr;
    ASSERT_EQ(wic->CreateFormatConverter(&back), S_OK);
    ASSERT_EQ(back->Initialize(made, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                               WICBitmapPaletteTypeCustom),
              S_OK);
    ASSERT_EQ(back->CopyPixels(nullptr, 12, 12, out), S_OK);
    EXPECT_NEAR(out[0], 200, 2);
    BOOL can = FALSE;
    back->CanConvert(GUID_WICPixelFormat32bppBGRA, GUID_WICPixelFormat32bppPBGRA, &can);
    EXPECT_TRUE(can);
    back->Release();
    made->Release();
    conv->Release();
    source->Release();
}

TEST_F(Wic, BitmapsOfTheConverterDrawOnATarget) {
    BYTE opaqueBlue[] = {255, 0, 0, 255};
    IWICBitmap* source = nullptr;
    ASSERT_EQ(wic->CreateBitmapFromMemory(1, 1, GUID_WICPixelFormat32bppBGRA, 4, 4, opaqueBlue, &source), S_OK);
    auto* t = MakeTarget(10, 10);
    ID2D1Bitmap* bitmap = nullptr;
    ASSERT_EQ(t->CreateBitmapFromWicBitmap(source, &bitmap), S_OK);
    winsim::Image img = Draw(t, [&](ID2D1RenderTarget* rt) { rt->DrawBitmap(bitmap, D2D1::RectF(0, 0, 10, 10)); });
    EXPECT_TRUE(gfxtest::IsColour(img, 5, 5, 0, 0, 255));
    bitmap->Release();
    source->Release();
}

}  // namespace
