// Windows Imaging Component: in-memory bitmaps of 32-bit BGRA pixels
// (straight or premultiplied alpha) and the format converter between them.
#pragma once

#include "platform/base/win_types.h"
#include "platform/com/win_com.h"
#include "platform/windows/win_user.h"

// Declares bitmap interfaces built around one pixel source type. The imaging factory makes bitmaps
// and format converters, and since both are bitmap sources, a converter can wrap a bitmap and be
// read, or turned into a new bitmap, in its place. Pixels are reached by copying them out with
// CopyPixels or by locking a bitmap and using the lock's pointer and stride.
#define WINCODEC_ERR_WRONGSTATE ((HRESULT)0x88982F04L)
#define WINCODEC_ERR_VALUEOUTOFRANGE ((HRESULT)0x88982F05L)
#define WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT ((HRESULT)0x88982F80L)
#define WINCODEC_ERR_INSUFFICIENTBUFFER ((HRESULT)0x88982F8CL)
#define WINCODEC_ERR_ALREADYLOCKED ((HRESULT)0x88982F0DL)

typedef GUID WICPixelFormatGUID;
typedef const GUID& REFWICPixelFormatGUID;

extern const GUID GUID_WICPixelFormat32bppBGRA;
// Colour channels are already multiplied by alpha: pure red at alpha 128 is stored with red 128,
// not 255.
extern const GUID GUID_WICPixelFormat32bppPBGRA;
extern const CLSID CLSID_WICImagingFactory;
extern const CLSID CLSID_WICImagingFactory2;
extern const IID IID_IWICImagingFactory;

enum WICBitmapCreateCacheOption {
    WICBitmapNoCache = 0,
    WICBitmapCacheOnDemand = 1,
    WICBitmapCacheOnLoad = 2
};
enum WICBitmapDitherType {
    WICBitmapDitherTypeNone = 0,
    WICBitmapDitherTypeSolid = 0,
    WICBitmapDitherTypeOrdered4x4 = 1
};
enum WICBitmapPaletteType {
    WICBitmapPaletteTypeCustom = 0,
    WICBitmapPaletteTypeMedianCut = 1
};
// Bit flags, so read and write access together is 3; Lock takes them as a DWORD for that reason.
enum WICBitmapLockFlags { WICBitmapLockRead = 1, WICBitmapLockWrite = 2 };

// Holds a size, not right and bottom edges as RECT does: a RECT of 10, 10, 30, 20 becomes X 10, Y
// 10, Width 20, Height 10.
struct WICRect {
    INT X;
    INT Y;
    INT Width;
    INT Height;
};

class IWICPalette : public IUnknown {};

class IWICBitmapSource : public IUnknown {
public:
    virtual HRESULT GetSize(UINT* width, UINT* height) = 0;
    virtual HRESULT GetPixelFormat(WICPixelFormatGUID* pixelFormat) = 0;
    virtual HRESULT GetResolution(double* dpiX, double* dpiY) = 0;
    virtual HRESULT CopyPalette(IWICPalette* palette) = 0;
    // A null rect copies the whole source. The stride is in bytes and must hold a full row, at
    // least 12 for three 32-bit pixels.
    virtual HRESULT CopyPixels(const WICRect* rect, UINT stride, UINT bufferSize, BYTE* buffer) = 0;
};

class IWICBitmapLock : public IUnknown {
public:
    virtual HRESULT GetSize(UINT* width, UINT* height) = 0;
    virtual HRESULT GetStride(UINT* stride) = 0;
    // The pointer is good only while the lock object is held.
    virtual HRESULT GetDataPointer(UINT* bufferSize, BYTE** data) = 0;
    virtual HRESULT GetPixelFormat(WICPixelFormatGUID* pixelFormat) = 0;
};

class IWICBitmap : public IWICBitmapSource {
public:
    // There is no unlock call: releasing the returned lock object ends the access.
    virtual HRESULT Lock(const WICRect* lockRect, DWORD flags, IWICBitmapLock** lock) = 0;
    virtual HRESULT SetPalette(IWICPalette* palette) = 0;
    virtual HRESULT SetResolution(double dpiX, double dpiY) = 0;
};

class IWICFormatConverter : public IWICBitmapSource {
public:
    // Must succeed before the converter is read as a source.
    virtual HRESULT Initialize(IWICBitmapSource* source, REFWICPixelFormatGUID dstFormat, WICBitmapDitherType dither,
                               IWICPalette* palette, double alphaThresholdPercent,
                               WICBitmapPaletteType paletteTranslate) = 0;
    virtual HRESULT CanConvert(REFWICPixelFormatGUID srcPixelFormat, REFWICPixelFormatGUID dstPixelFormat,
                               BOOL* canConvert) = 0;
};

class IWICImagingFactory : public IUnknown {
public:
    virtual HRESULT CreateFormatConverter(IWICFormatConverter** formatConverter) = 0;
    virtual HRESULT CreateBitmap(UINT width, UINT height, REFWICPixelFormatGUID pixelFormat,
                                 WICBitmapCreateCacheOption option, IWICBitmap** bitmap) = 0;
    virtual HRESULT CreateBitmapFromSource(IWICBitmapSource* source, WICBitmapCreateCacheOption option,
                                           IWICBitmap** bitmap) = 0;
    virtual HRESULT CreateBitmapFromMemory(UINT width, UINT height, REFWICPixelFormatGUID pixelFormat, UINT stride,
                                           UINT bufferSize, BYTE* buffer, IWICBitmap** bitmap) = 0;
    // A 32-bit BGRA bitmap (straight alpha) of the icon's pixels; the icon
    // stays the caller's.
    virtual HRESULT CreateBitmapFromHICON(HICON icon, IWICBitmap** bitmap) = 0;
};
