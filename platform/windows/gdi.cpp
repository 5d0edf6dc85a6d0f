// GDI on a window's device context: a rectangle filled with a stock brush
// lands in the window's image (a window here is all client area). Bitmaps
// and the screen's device context as handles of this process, enough for a
// program to build icons from pixels it drew itself (the tray icons).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/win_errors.h"
#include "platform/shell/icon_store.h"
#include "platform/windows/win_gdi.h"
#include "platform/windows/window_internal.h"

namespace {

// Stock objects are fixed pseudo handles; a brush's colour is in its low bits.
constexpr uintptr_t kStockTag = 0x5700000000ull;
// A window DC carries its window.
constexpr uintptr_t kWindowDcTag = 1;  // window handles leave their two low bits clear
constexpr uintptr_t kClientDcTag = 2;

bool BrushColour(HBRUSH brush, uint32_t& argb) {
    uintptr_t v = reinterpret_cast<uintptr_t>(brush);
    if ((v & ~uintptr_t{0xFF}) != kStockTag) return false;
    switch (v & 0xFF) {
    case WHITE_BRUSH:
        argb = 0xFFFFFFFFu;
        return true;
    case GRAY_BRUSH:
        argb = 0xFF808080u;
        return true;
    case BLACK_BRUSH:
        argb = 0xFF000000u;
        return true;
    default:
        return false;
    }
}

struct Bitmap {
    int width = 0;
    int height = 0;
    int bitCount = 0;    // 1 or 32
    bool topDown = true;
    size_t stride = 0;   // bytes a row
    std::unique_ptr<uint8_t[]> bits;
};

struct Gdi {
    std::mutex m;
    std::map<HGDIOBJ, std::shared_ptr<Bitmap>> bitmaps;
    uintptr_t next = 0x0E050000;
};

Gdi& G() {
    static Gdi* g = new Gdi;
    return *g;
}

// The screen's device context; a window's carries the window (odd values).
const HDC kScreenDc = reinterpret_cast<HDC>(static_cast<uintptr_t>(0x0E010000));

HBITMAP Keep(std::shared_ptr<Bitmap> b) {
    std::lock_guard<std::mutex> lock(G().m);
    auto h = reinterpret_cast<HBITMAP>(G().next += 4);
    G().bitmaps[h] = std::move(b);
    return h;
}

std::shared_ptr<Bitmap> BitmapOf(HBITMAP h) {
    std::lock_guard<std::mutex> lock(G().m);
    auto it = G().bitmaps.find(h);
    return it == G().bitmaps.end() ? nullptr : it->second;
}

// Row y counted from the top.
const uint8_t* Row(const Bitmap& b, int y) {
    int stored = b.topDown ? y : b.height - 1 - y;
    return b.bits.get() + static_cast<size_t>(stored) * b.stride;
}

bool MaskBit(const Bitmap& m, int x, int y) {
    if (x >= m.width || y >= m.height) return false;
    if (m.bitCount == 1) return (Row(m, y)[x / 8] >> (7 - x % 8)) & 1;
    uint32_t p;
    memcpy(&p, Row(m, y) + x * 4, 4);
    return (p & 0x00FFFFFF) != 0;
}

uint32_t Premultiplied(uint32_t straight) {
    uint32_t a = straight >> 24;
    auto mul = [a](uint32_t c) { return (c * a + 127) / 255; };
    return (a << 24) | (mul((straight >> 16) & 0xFF) << 16) | (mul((straight >> 8) & 0xFF) << 8) |
           mul(straight & 0xFF);
}

}  // namespace

HDC GetDC(HWND window) {
    if (!window) return kScreenDc;
    if (!IsWindow(window)) return nullptr;
    return reinterpret_cast<HDC>(reinterpret_cast<uintptr_t>(window) | kClientDcTag);
}

int ReleaseDC(HWND window, HDC dc) {
    if (dc == kScreenDc) return 1;
    uintptr_t v = reinterpret_cast<uintptr_t>(dc), w = reinterpret_cast<uintptr_t>(window);
    return dc && (v == (w | kWindowDcTag) || v == (w | kClientDcTag)) ? 1 : 0;
}

HGDIOBJ GetStockObject(int object) {
    if (object != WHITE_BRUSH && object != GRAY_BRUSH && object != BLACK_BRUSH && object != NULL_BRUSH) return nullptr;
    return reinterpret_cast<HGDIOBJ>(kStockTag | static_cast<uintptr_t>(object));
}

HDC GetWindowDC(HWND window) {
    if (!IsWindow(window)) return nullptr;
    return reinterpret_cast<HDC>(reinterpret_cast<uintptr_t>(window) | kWindowDcTag);
}


int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
    uintptr_t v = reinterpret_cast<uintptr_t>(dc);
    uint32_t argb = 0;
    if (!dc || !rect || !(v & (kWindowDcTag | kClientDcTag))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (reinterpret_cast<uintptr_t>(brush) == (kStockTag | NULL_BRUSH)) return 1;
    if (!BrushColour(brush, argb)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    HWND window = reinterpret_cast<HWND>(v & ~(kWindowDcTag | kClientDcTag));
    return winsim::FillWindowImage(window, *rect, argb, (v & kWindowDcTag) != 0) ? 1 : 0;
}


HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD) {
    if (bits) *bits = nullptr;
    if (!info || usage != DIB_RGB_COLORS || section || info->bmiHeader.biSize < sizeof(BITMAPINFOHEADER)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const BITMAPINFOHEADER& h = info->bmiHeader;
    bool masksOk = h.biCompression == BI_RGB;
    if (h.biCompression == BI_BITFIELDS) {
        // The masks follow the header (inside a V4/V5 header, or as three
        // colour entries after a plain one).
        const uint8_t* after = reinterpret_cast<const uint8_t*>(info) + (h.biSize >= 56 ? 40 : h.biSize);
        DWORD masks[3];
        memcpy(masks, after, sizeof masks);
        masksOk = masks[0] == 0x00FF0000 && masks[1] == 0x0000FF00 && masks[2] == 0x000000FF;
    }
    if (h.biWidth <= 0 || h.biHeight == 0 || h.biPlanes != 1 || h.biBitCount != 32 || !masksOk ||
        h.biWidth > 16384 || std::abs(h.biHeight) > 16384) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto b = std::make_shared<Bitmap>();
    b->width = h.biWidth;
    b->height = std::abs(h.biHeight);
    b->bitCount = 32;
    b->topDown = h.biHeight < 0;
    b->stride = static_cast<size_t>(b->width) * 4;
    b->bits.reset(new uint8_t[b->stride * b->height]());
    if (bits) *bits = b->bits.get();
    return Keep(std::move(b));
}

HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitCount, const void* bits) {
    if (width <= 0 || height <= 0 || planes != 1 || (bitCount != 1 && bitCount != 32) || width > 16384 ||
        height > 16384) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto b = std::make_shared<Bitmap>();
    b->width = width;
    b->height = height;
    b->bitCount = static_cast<int>(bitCount);
    b->topDown = true;
    // Rows of a device-dependent bitmap are padded to a 16-bit boundary.
    b->stride = bitCount == 1 ? static_cast<size_t>((width + 15) / 16) * 2 : static_cast<size_t>(width) * 4;
    b->bits.reset(new uint8_t[b->stride * height]());
    if (bits) memcpy(b->bits.get(), bits, b->stride * height);
    return Keep(std::move(b));
}

BOOL DeleteObject(HGDIOBJ object) {
    std::lock_guard<std::mutex> lock(G().m);
    if (!G().bitmaps.erase(object)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

HICON CreateIconIndirect(PICONINFO info) {
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto mask = BitmapOf(info->hbmMask);
    auto colour = info->hbmColor ? BitmapOf(info->hbmColor) : nullptr;
    if (!mask || (info->hbmColor && !colour)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<uint32_t> pixels;
    int width, height;
    if (colour) {
        width = colour->width;
        height = colour->height;
        pixels.resize(static_cast<size_t>(width) * height);
        bool anyAlpha = false;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                uint32_t p = 0;
                if (colour->bitCount == 32) memcpy(&p, Row(*colour, y) + x * 4, 4);
                pixels[static_cast<size_t>(y) * width + x] = p;
                anyAlpha = anyAlpha || (p >> 24) != 0;
            }
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                uint32_t& p = pixels[static_cast<size_t>(y) * width + x];
                // Without an alpha channel the mask cuts the shape out.
                if (!anyAlpha) p = MaskBit(*mask, x, y) ? 0 : (p | 0xFF000000u);
                p = Premultiplied(p);
            }
    } else {
        width = mask->width;
        height = mask->height / 2;
        if (height <= 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        pixels.resize(static_cast<size_t>(width) * height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                bool andBit = MaskBit(*mask, x, y), xorBit = MaskBit(*mask, x, y + height);
                // Transparent where AND keeps the screen and XOR leaves it;
                // the screen's inverse cannot be kept in an image: black.
                uint32_t p = andBit && !xorBit ? 0u : (!andBit && xorBit ? 0xFFFFFFFFu : 0xFF000000u);
                pixels[static_cast<size_t>(y) * width + x] = p;
            }
    }
    return winsim::shell::NewIconFromPixels(width, height, std::move(pixels));
}
