// The little of GDI the programs use: a window's device context for its
// frame, stock brushes and filling a rectangle; the screen's device context,
// DIB sections, monochrome bitmaps and icons made of a colour bitmap and a
// mask, for icons a program draws itself.
#pragma once

#include "platform/windows/win_user.h"

typedef HANDLE HGDIOBJ;
typedef HANDLE HBITMAP;
typedef LONG FXPT2DOT30;

#define BI_RGB 0L
#define BI_BITFIELDS 3L
#define DIB_RGB_COLORS 0
#define LCS_sRGB 0x73524742L  // 'sRGB'

struct RGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
};

struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;  // negative: rows top-down
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};

struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
};

struct CIEXYZ {
    FXPT2DOT30 ciexyzX;
    FXPT2DOT30 ciexyzY;
    FXPT2DOT30 ciexyzZ;
};

struct CIEXYZTRIPLE {
    CIEXYZ ciexyzRed;
    CIEXYZ ciexyzGreen;
    CIEXYZ ciexyzBlue;
};

struct BITMAPV5HEADER {
    DWORD bV5Size;
    LONG bV5Width;
    LONG bV5Height;
    WORD bV5Planes;
    WORD bV5BitCount;
    DWORD bV5Compression;
    DWORD bV5SizeImage;
    LONG bV5XPelsPerMeter;
    LONG bV5YPelsPerMeter;
    DWORD bV5ClrUsed;
    DWORD bV5ClrImportant;
    DWORD bV5RedMask;
    DWORD bV5GreenMask;
    DWORD bV5BlueMask;
    DWORD bV5AlphaMask;
    DWORD bV5CSType;
    CIEXYZTRIPLE bV5Endpoints;
    DWORD bV5GammaRed;
    DWORD bV5GammaGreen;
    DWORD bV5GammaBlue;
    DWORD bV5Intent;
    DWORD bV5ProfileData;
    DWORD bV5ProfileSize;
    DWORD bV5Reserved;
};

struct ICONINFO {
    BOOL fIcon;
    DWORD xHotspot;
    DWORD yHotspot;
    HBITMAP hbmMask;
    HBITMAP hbmColor;
};
typedef ICONINFO* PICONINFO;

#define WHITE_BRUSH 0
#define GRAY_BRUSH 2
#define BLACK_BRUSH 4
#define NULL_BRUSH 5

HGDIOBJ GetStockObject(int object);
// The whole window's device context, frame included. Windows here have no
// frame, so what is painted outside the client area is not shown anywhere.
HDC GetWindowDC(HWND window);
// The screen's device context (window null), or a window's client area.
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);
int FillRect(HDC dc, const RECT* rect, HBRUSH brush);

// A bitmap whose pixels the caller writes through `bits`. Here 32 bits per
// pixel, BI_RGB or BI_BITFIELDS with the masks 0x00FF0000, 0x0000FF00,
// 0x000000FF (the alpha mask may be 0xFF000000 or 0).
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD offset);
// A device-dependent bitmap: 1 bit (rows padded to 16 bits) or 32 bits a pixel.
HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitCount, const void* bits);
BOOL DeleteObject(HGDIOBJ object);

// An icon of the colour bitmap's size: its alpha where it has any, else the
// mask's transparency; without a colour bitmap, a monochrome icon from a
// mask twice as high (AND above, XOR below). The icon keeps copies, so the
// bitmaps may be deleted at once.
HICON CreateIconIndirect(PICONINFO info);
