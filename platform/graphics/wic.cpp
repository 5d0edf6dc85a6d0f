// WIC: bitmaps in memory (32-bit BGRA, straight or premultiplied), locks and
// the converter between the two alpha forms.
#include <algorithm>
#include <cstring>

#include "platform/base/win_errors.h"
#include "platform/com/com_classes.h"
#include "platform/graphics/internal.h"
#include "platform/shell/icon_store.h"

const GUID GUID_WICPixelFormat32bppBGRA = {0x6fddc324, 0x4e03, 0x4bfe, {0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9, 0x0f}};
const GUID GUID_WICPixelFormat32bppPBGRA = {0x6fddc324, 0x4e03, 0x4bfe, {0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9, 0x10}};
const CLSID CLSID_WICImagingFactory = {0xcacaf262, 0x9370, 0x4615, {0xa1, 0x3b, 0x9f, 0x55, 0x39, 0xda, 0x4c, 0x0a}};
const CLSID CLSID_WICImagingFactory2 = {0x317d06e8, 0x5f24, 0x433d, {0xbd, 0xf7, 0x79, 0xce, 0x68, 0xd8, 0xab, 0xc2}};
const IID IID_IWICImagingFactory = {0xec5ec8a9, 0xc395, 0x4314, {0x9c, 0x77, 0x54, 0xd7, 0xa9, 0x35, 0xff, 0x70}};

// The factory's class ids are defined here, so a program that names one has
// the class: CoCreateInstance learns of it from this file only.
namespace {
bool CreateWicClass(REFCLSID clsid, REFIID iid, void** object, HRESULT& result) {
    if (clsid != CLSID_WICImagingFactory && clsid != CLSID_WICImagingFactory2) return false;
    result = winsim::gfx::CreateWicFactory(iid, object);
    return true;
}
[[maybe_unused]] const bool g_wicRegistered = (winsim::AddComClasses(CreateWicClass), true);
}  // namespace

namespace winsim::gfx {

namespace {

bool Supported(REFWICPixelFormatGUID f) {
    return f == GUID_WICPixelFormat32bppBGRA || f == GUID_WICPixelFormat32bppPBGRA;
}

void Premultiply(BYTE* px) {
    unsigned a = px[3];
    for (int c = 0; c < 3; ++c) px[c] = static_cast<BYTE>((px[c] * a + 127) / 255);
}

void Unpremultiply(BYTE* px) {
    unsigned a = px[3];
    if (a == 0 || a == 255) return;
    for (int c = 0; c < 3; ++c) px[c] = static_cast<BYTE>(std::min(255u, (px[c] * 255u + a / 2) / a));
}

// Copies a rectangle of rows out of a buffer (the CopyPixels contract).
HRESULT CopyRect(const PixelBuffer& pb, const WICRect* rect, UINT stride, UINT bufferSize, BYTE* buffer) {
    if (!buffer) return E_INVALIDARG;
    WICRect r = rect ? *rect : WICRect{0, 0, static_cast<INT>(pb.width), static_cast<INT>(pb.height)};
    if (r.X < 0 || r.Y < 0 || r.Width < 0 || r.Height < 0 || static_cast<UINT>(r.X + r.Width) > pb.width ||
        static_cast<UINT>(r.Y + r.Height) > pb.height)
        return E_INVALIDARG;
    UINT rowBytes = static_cast<UINT>(r.Width) * 4;
    if (stride < rowBytes) return E_INVALIDARG;
    if (r.Height > 0 && static_cast<uint64_t>(stride) * (r.Height - 1) + rowBytes > bufferSize)
        return WINCODEC_ERR_INSUFFICIENTBUFFER;
    for (INT y = 0; y < r.Height; ++y)
        std::memcpy(buffer + static_cast<size_t>(y) * stride,
                    pb.data.data() + static_cast<size_t>(r.Y + y) * pb.stride + static_cast<size_t>(r.X) * 4, rowBytes);
    return S_OK;
}

class BitmapLock : public ComObject<IWICBitmapLock> {
public:
    BitmapLock(IWICBitmap* owner, PixelBuffer* pb, WICRect r, bool* locked)
        : owner_(owner), pb_(pb), rect_(r), locked_(locked) {
        owner_->AddRef();
        *locked_ = true;
    }
    ~BitmapLock() override {
        *locked_ = false;
        owner_->Release();
    }
    HRESULT GetSize(UINT* w, UINT* h) override {
        if (!w || !h) return E_INVALIDARG;
        *w = static_cast<UINT>(rect_.Width);
        *h = static_cast<UINT>(rect_.Height);
        return S_OK;
    }
    HRESULT GetStride(UINT* stride) override {
        if (!stride) return E_INVALIDARG;
        *stride = pb_->stride;
        return S_OK;
    }
    HRESULT GetDataPointer(UINT* size, BYTE** data) override {
        if (!size || !data) return E_INVALIDARG;
        *data = pb_->data.data() + static_cast<size_t>(rect_.Y) * pb_->stride + static_cast<size_t>(rect_.X) * 4;
        *size = rect_.Height > 0 ? pb_->stride * (rect_.Height - 1) + rect_.Width * 4 : 0;
        return S_OK;
    }
    HRESULT GetPixelFormat(WICPixelFormatGUID* f) override {
        if (!f) return E_INVALIDARG;
        *f = pb_->premultiplied ? GUID_WICPixelFormat32bppPBGRA : GUID_WICPixelFormat32bppBGRA;
        return S_OK;
    }

private:
    IWICBitmap* owner_;
    PixelBuffer* pb_;
    WICRect rect_;
    bool* locked_;
};

class WicBitmap : public ComObject<IWICBitmap> {
public:
    PixelBuffer pixels;
    double dpiX = 96, dpiY = 96;

    HRESULT GetSize(UINT* w, UINT* h) override {
        if (!w || !h) return E_INVALIDARG;
        *w = pixels.width;
        *h = pixels.height;
        return S_OK;
    }
    HRESULT GetPixelFormat(WICPixelFormatGUID* f) override {
        if (!f) return E_INVALIDARG;
        *f = pixels.premultiplied ? GUID_WICPixelFormat32bppPBGRA : GUID_WICPixelFormat32bppBGRA;
        return S_OK;
    }
    HRESULT GetResolution(double* x, double* y) override {
        if (!x || !y) return E_INVALIDARG;
        *x = dpiX;
        *y = dpiY;
        return S_OK;
    }
    HRESULT CopyPalette(IWICPalette*) override { return E_NOTIMPL; }
    HRESULT CopyPixels(const WICRect* rect, UINT stride, UINT size, BYTE* buffer) override {
        return CopyRect(pixels, rect, stride, size, buffer);
    }
    HRESULT Lock(const WICRect* rect, DWORD flags, IWICBitmapLock** lock) override {
        if (!lock) return E_INVALIDARG;
        *lock = nullptr;
        if (!(flags & (WICBitmapLockRead | WICBitmapLockWrite))) return E_INVALIDARG;
        WICRect r = rect ? *rect : WICRect{0, 0, static_cast<INT>(pixels.width), static_cast<INT>(pixels.height)};
        if (r.X < 0 || r.Y < 0 || r.Width < 0 || r.Height < 0 || static_cast<UINT>(r.X + r.Width) > pixels.width ||
            static_cast<UINT>(r.Y + r.Height) > pixels.height)
            return E_INVALIDARG;
        if (locked_) return WINCODEC_ERR_ALREADYLOCKED;
        *lock = new BitmapLock(this, &pixels, r, &locked_);
        return S_OK;
    }
    HRESULT SetPalette(IWICPalette*) override { return E_NOTIMPL; }
    HRESULT SetResolution(double x, double y) override {
        if (!(x > 0) || !(y > 0)) return E_INVALIDARG;
        dpiX = x;
        dpiY = y;
        return S_OK;
    }

private:
    bool locked_ = false;
};

class FormatConverter : public ComObject<IWICFormatConverter> {
public:
    ~FormatConverter() override {
        if (source_) source_->Release();
    }
    HRESULT Initialize(IWICBitmapSource* source, REFWICPixelFormatGUID dst, WICBitmapDitherType, IWICPalette*, double,
                       WICBitmapPaletteType) override {
        if (!source) return E_INVALIDARG;
        if (source_) return WINCODEC_ERR_WRONGSTATE;
        if (!Supported(dst)) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
        PixelBuffer in;
        if (!ReadPremultiplied(source, &in)) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
        out_ = std::move(in);
        if (dst == GUID_WICPixelFormat32bppBGRA) {
            for (size_t i = 0; i + 3 < out_.data.size(); i += 4) Unpremultiply(&out_.data[i]);
            out_.premultiplied = false;
        }
        source_ = source;
        source_->AddRef();
        return S_OK;
    }
    HRESULT CanConvert(REFWICPixelFormatGUID from, REFWICPixelFormatGUID to, BOOL* can) override {
        if (!can) return E_INVALIDARG;
        *can = Supported(from) && Supported(to) ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT GetSize(UINT* w, UINT* h) override {
        if (!w || !h) return E_INVALIDARG;
        if (!source_) return WINCODEC_ERR_WRONGSTATE;
        *w = out_.width;
        *h = out_.height;
        return S_OK;
    }
    HRESULT GetPixelFormat(WICPixelFormatGUID* f) override {
        if (!f) return E_INVALIDARG;
        if (!source_) return WINCODEC_ERR_WRONGSTATE;
        *f = out_.premultiplied ? GUID_WICPixelFormat32bppPBGRA : GUID_WICPixelFormat32bppBGRA;
        return S_OK;
    }
    HRESULT GetResolution(double* x, double* y) override {
        if (!source_) return WINCODEC_ERR_WRONGSTATE;
        return source_->GetResolution(x, y);
    }
    HRESULT CopyPalette(IWICPalette*) override { return E_NOTIMPL; }
    HRESULT CopyPixels(const WICRect* rect, UINT stride, UINT size, BYTE* buffer) override {
        if (!source_) return WINCODEC_ERR_WRONGSTATE;
        return CopyRect(out_, rect, stride, size, buffer);
    }

    const PixelBuffer& Output() const { return out_; }

private:
    IWICBitmapSource* source_ = nullptr;
    PixelBuffer out_;
};

class ImagingFactory : public ComObject<IWICImagingFactory> {
public:
    HRESULT CreateFormatConverter(IWICFormatConverter** converter) override {
        if (!converter) return E_INVALIDARG;
        *converter = new FormatConverter();
        return S_OK;
    }
    HRESULT CreateBitmap(UINT w, UINT h, REFWICPixelFormatGUID format, WICBitmapCreateCacheOption,
                         IWICBitmap** bitmap) override {
        if (!bitmap) return E_INVALIDARG;
        *bitmap = nullptr;
        if (w == 0 || h == 0 || w > 32768 || h > 32768) return E_INVALIDARG;
        if (!Supported(format)) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
        auto* b = new WicBitmap();
        b->pixels.width = w;
        b->pixels.height = h;
        b->pixels.stride = w * 4;
        b->pixels.premultiplied = format == GUID_WICPixelFormat32bppPBGRA;
        b->pixels.data.assign(static_cast<size_t>(w) * h * 4, 0);
        *bitmap = b;
        return S_OK;
    }
    HRESULT CreateBitmapFromSource(IWICBitmapSource* source, WICBitmapCreateCacheOption,
                                   IWICBitmap** bitmap) override {
        if (!bitmap) return E_INVALIDARG;
        *bitmap = nullptr;
        if (!source) return E_INVALIDARG;
        WICPixelFormatGUID format;
        UINT w = 0, h = 0;
        if (FAILED(source->GetPixelFormat(&format)) || FAILED(source->GetSize(&w, &h))) return E_INVALIDARG;
        if (!Supported(format)) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
        auto* b = new WicBitmap();
        b->pixels.width = w;
        b->pixels.height = h;
        b->pixels.stride = w * 4;
        b->pixels.premultiplied = format == GUID_WICPixelFormat32bppPBGRA;
        b->pixels.data.assign(static_cast<size_t>(w) * h * 4, 0);
        source->GetResolution(&b->dpiX, &b->dpiY);
        HRESULT hr = source->CopyPixels(nullptr, w * 4, static_cast<UINT>(b->pixels.data.size()), b->pixels.data.data());
        if (FAILED(hr)) {
            b->Release();
            return hr;
        }
        *bitmap = b;
        return S_OK;
    }
    HRESULT CreateBitmapFromMemory(UINT w, UINT h, REFWICPixelFormatGUID format, UINT stride, UINT size, BYTE* buffer,
                                   IWICBitmap** bitmap) override {
        if (!bitmap) return E_INVALIDARG;
        *bitmap = nullptr;
        if (!buffer || w == 0 || h == 0 || stride < w * 4 ||
            static_cast<uint64_t>(stride) * (h - 1) + static_cast<uint64_t>(w) * 4 > size)
            return E_INVALIDARG;
        if (!Supported(format)) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
        auto* b = new WicBitmap();
        b->pixels.width = w;
        b->pixels.height = h;
        b->pixels.stride = w * 4;
        b->pixels.premultiplied = format == GUID_WICPixelFormat32bppPBGRA;
        b->pixels.data.resize(static_cast<size_t>(w) * h * 4);
        for (UINT y = 0; y < h; ++y)
            std::memcpy(b->pixels.data.data() + static_cast<size_t>(y) * w * 4, buffer + static_cast<size_t>(y) * stride,
                        static_cast<size_t>(w) * 4);
        *bitmap = b;
        return S_OK;
    }

    HRESULT CreateBitmapFromHICON(HICON icon, IWICBitmap** bitmap) override {
        if (!bitmap) return E_INVALIDARG;
        *bitmap = nullptr;
        int w = 0, h = 0;
        std::vector<uint32_t> pixels;
        if (!winsim::shell::IconPixels(icon, w, h, pixels) || w <= 0 || h <= 0)
            return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
        auto* b = new WicBitmap();
        b->pixels.width = static_cast<UINT>(w);
        b->pixels.height = static_cast<UINT>(h);
        b->pixels.stride = static_cast<UINT>(w) * 4;
        b->pixels.premultiplied = false;
        b->pixels.data.resize(pixels.size() * 4);
        std::memcpy(b->pixels.data.data(), pixels.data(), b->pixels.data.size());
        for (size_t i = 0; i + 3 < b->pixels.data.size(); i += 4) Unpremultiply(&b->pixels.data[i]);
        *bitmap = b;
        return S_OK;
    }

protected:
    bool Accepts(REFIID riid) override { return riid == IID_IWICImagingFactory; }
};

}  // namespace

PixelBuffer* PixelsOf(IWICBitmapSource* source) {
    if (auto* b = dynamic_cast<WicBitmap*>(source)) return &b->pixels;
    return nullptr;
}

bool ReadPremultiplied(IWICBitmapSource* source, PixelBuffer* out) {
    WICPixelFormatGUID format;
    UINT w = 0, h = 0;
    if (!source || FAILED(source->GetPixelFormat(&format)) || FAILED(source->GetSize(&w, &h))) return false;
    if (!Supported(format)) return false;
    out->width = w;
    out->height = h;
    out->stride = w * 4;
    out->premultiplied = true;
    out->data.assign(static_cast<size_t>(w) * h * 4, 0);
    if (w == 0 || h == 0) return true;
    if (FAILED(source->CopyPixels(nullptr, out->stride, static_cast<UINT>(out->data.size()), out->data.data())))
        return false;
    if (format == GUID_WICPixelFormat32bppBGRA)
        for (size_t i = 0; i + 3 < out->data.size(); i += 4) Premultiply(&out->data[i]);
    return true;
}

HRESULT CreateWicFactory(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (riid != IID_IWICImagingFactory && riid != IID_IUnknown) return E_NOINTERFACE;
    if (Faults().wicFactory) return E_FAIL;
    *object = static_cast<IWICImagingFactory*>(new ImagingFactory());
    return S_OK;
}

}  // namespace winsim::gfx
