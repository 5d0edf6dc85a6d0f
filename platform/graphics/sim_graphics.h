// Drawing controls for tests and the tool: read what a window presented,
// write PNG files, switch on the failures the drawing code must survive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

class IDWriteTextLayout;

namespace winsim {

// A picture in 32-bit premultiplied BGRA, one uint32_t 0xAARRGGBB a pixel.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;

    uint32_t Pixel(int x, int y) const;  // 0 outside
    uint8_t Alpha(int x, int y) const { return static_cast<uint8_t>(Pixel(x, y) >> 24); }
    uint8_t Red(int x, int y) const { return static_cast<uint8_t>(Pixel(x, y) >> 16); }
    uint8_t Green(int x, int y) const { return static_cast<uint8_t>(Pixel(x, y) >> 8); }
    uint8_t Blue(int x, int y) const { return static_cast<uint8_t>(Pixel(x, y)); }
};

Image ImageFromPixels(const void* bgraPremultiplied, int width, int height, int stride);

// The last frame a window target presented while no present handler was set.
bool LastPresented(HWND hwnd, Image* image);
void ForgetPresented(HWND hwnd);
// How many frames were presented for that window (any handler).
uint64_t PresentCount(HWND hwnd);

// PNG files (straight alpha, as viewers expect).
bool WritePng(const std::string& path, const Image& image);
bool WritePng(const std::string& path, const void* bgraPremultiplied, int width, int height, int stride);
bool ReadPng(const std::string& path, Image* image);

// Size that GetClientRect reports for a window while the windows area is not
// linked in (drawing tests alone).
void SetFallbackClientSize(HWND hwnd, int width, int height);
// Windows for which the fallback InvalidateRect was called, in order.
std::vector<HWND> FallbackInvalidations();
void ClearFallbackInvalidations();

// Failures the drawing code must survive. Each applies to the calls after it
// until switched back (counts: that many calls, then back to normal).
struct GraphicsFaults {
    bool d2dFactory = false;         // D2D1CreateFactory fails
    bool dwriteFactory = false;      // DWriteCreateFactory fails
    bool wicFactory = false;         // CoCreateInstance of the WIC factory fails
    bool textFormat = false;         // IDWriteFactory::CreateTextFormat fails
    bool textLayout = false;         // IDWriteFactory::CreateTextLayout fails
    int renderTargetCreations = 0;   // this many CreateHwndRenderTarget calls fail
    int deviceLosses = 0;            // this many EndDraw calls return D2DERR_RECREATE_TARGET
    bool iconFontsMissing = false;   // no Segoe icon font is installed (as under Wine)
};
void SetGraphicsFaults(const GraphicsFaults& faults);
GraphicsFaults GetGraphicsFaults();
void ClearGraphicsFaults();

// Counters of calls that reached the device, for tests that prove nothing was
// drawn (a layout pass) or that a cache spared work.
struct GraphicsCounters {
    uint64_t drawCalls = 0;           // every primitive drawn on any target
    uint64_t renderTargetsCreated = 0;
    uint64_t textLayoutsCreated = 0;  // IDWriteFactory::CreateTextLayout successes
    uint64_t textFormatsCreated = 0;
    uint64_t liveObjects = 0;         // drawing objects not yet released
};
GraphicsCounters GetGraphicsCounters();
void ResetGraphicsCounters();

// Off: drawing calls run as usual but touch no pixels and window targets
// present nothing, so a benchmark can weigh the code that draws apart from
// this machine's rasterizer (which stands in for a GPU).
void SetPixelsDrawn(bool on);

// Font mapping: the installed family a Windows family name stands for, and
// the code point of the installed icon font drawn for a Segoe MDL2 Assets
// code point (0 when the table has none).
std::wstring InstalledFamilyFor(const std::wstring& windowsFamily);
uint32_t IconCodePointFor(uint32_t mdl2CodePoint);
// Every Segoe MDL2 Assets code point the table maps, in ascending order.
std::vector<uint32_t> MappedIconCodePoints();
// The installed face that draws Latin text of a Windows family at a weight:
// its family, its own weight (OpenType scale) and whether the weight is
// synthesized from another face.
struct ResolvedFace {
    std::string family;
    std::string file;
    int weight = 0;
    bool synthesized = false;
};
ResolvedFace FaceFor(const std::wstring& windowsFamily, uint32_t weight);
// Characters of a layout that no installed font draws (shown as boxes), or
// -1 for a layout not made here.
int UnknownGlyphCount(IDWriteTextLayout* layout);

}  // namespace winsim
