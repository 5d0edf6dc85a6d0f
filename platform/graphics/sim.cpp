// Bookkeeping of the drawing area: fault switches, counters, presented
// frames, and PNG files for screenshots.
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <mutex>

#include "platform/graphics/internal.h"
#include "platform/graphics/present.h"

namespace winsim {

namespace {

// One window's record: the last kept frame and a count of the frames presented. The two can
// disagree, because a frame that goes to a handler raises the count and leaves the image as it
// was.
struct Presented {
    Image image;
    uint64_t count = 0;
};

std::mutex g_presentLock;
PresentHandler g_handler = nullptr;
// Guarded by g_presentLock. The map is allocated once and never destroyed, so a frame presented
// during static destruction still finds it.
std::map<HWND, Presented>& PresentedFrames() {
    static auto* frames = new std::map<HWND, Presented>();
    return *frames;
}

// Two blocks serve a window closed and another opened (its target's image
// and its own picture).
constexpr size_t kSparePixelBlocks = 2;
std::mutex g_spareLock;
std::vector<std::vector<uint32_t>>& SparePixels() {
    static auto* spares = new std::vector<std::vector<uint32_t>>();
    return *spares;
}

// Write callback for cairo's PNG stream. A short write is reported as an error, which makes
// cairo_surface_write_to_png_stream fail and WritePng return false.
cairo_status_t WriteToFile(void* closure, const unsigned char* data, unsigned int length) {
    return fwrite(data, 1, length, static_cast<FILE*>(closure)) == length ? CAIRO_STATUS_SUCCESS
                                                                         : CAIRO_STATUS_WRITE_ERROR;
}

}  // namespace

namespace gfx {

bool& PixelsDrawn() {
    static bool on = true;
    return on;
}

GraphicsFaults& Faults() {
    static GraphicsFaults faults;
    return faults;
}

GraphicsCounters& Counters() {
    static GraphicsCounters counters;
    return counters;
}

void NoteDraw() { ++Counters().drawCalls; }
void NoteCreated() { ++Counters().liveObjects; }
void NoteDestroyed() { --Counters().liveObjects; }

// Counts the frame, then either copies it into the window's record or passes it to the handler.
// Pixels belong to the caller and are read only during the call.
void Present(HWND hwnd, const void* pixels, int width, int height, int stride) {
    PresentHandler handler;
    {
        std::lock_guard<std::mutex> lock(g_presentLock);
        handler = g_handler;
        Presented& p = PresentedFrames()[hwnd];
        ++p.count;
        if (!handler) {
            // Kept for tests; the copy reuses the previous frame's storage.
            p.image.width = width;
            p.image.height = height;
            p.image.pixels.resize(static_cast<size_t>(width) * height);
            // Rows are copied one by one because the source stride may exceed the packed width: at
            // width 10 and stride 64, row 2 is read from byte 128 and written to pixel 20.
            for (int y = 0; y < height; ++y)
                std::memcpy(&p.image.pixels[static_cast<size_t>(y) * width],
                            static_cast<const BYTE*>(pixels) + static_cast<size_t>(y) * stride,
                            static_cast<size_t>(width) * 4);
        }
    }
    // Called after g_presentLock is released, since the mutex is not recursive: a handler that
    // calls LastPresented or SetPresentHandler would otherwise deadlock.
    if (handler) handler(hwnd, pixels, width, height, stride);
}

}  // namespace gfx

// Best fit: the spare with the smallest sufficient capacity is taken, which leaves larger ones for
// larger requests. With spares of 100 and 400 pixels, a request for 90 gets the first and one for
// 200 the second.
std::vector<uint32_t> TakePixels(size_t count) {
    std::vector<uint32_t> block;
    {
        std::lock_guard<std::mutex> lock(g_spareLock);
        auto& spares = SparePixels();
        auto best = spares.end();
        for (auto it = spares.begin(); it != spares.end(); ++it)
            if (it->capacity() >= count && (best == spares.end() || it->capacity() < best->capacity())) best = it;
        if (best != spares.end()) {
            block = std::move(*best);
            spares.erase(best);
        }
    }
    // Allocates only when no spare fitted. A reused block keeps its old values up to its former
    // size, so callers must overwrite what they read.
    block.resize(count);
    return block;
}

// Takes over the block and, once there are more than kSparePixelBlocks, drops the one with the
// smallest capacity, which may be the one just given.
void GivePixels(std::vector<uint32_t>&& pixels) {
    if (pixels.capacity() == 0) return;
    // Declared before the lock so that it is destroyed after the lock is released; the large
    // deallocation then does not hold up other threads.
    std::vector<uint32_t> dropped;
    std::lock_guard<std::mutex> lock(g_spareLock);
    auto& spares = SparePixels();
    spares.push_back(std::move(pixels));
    if (spares.size() > kSparePixelBlocks) {
        auto smallest = std::min_element(spares.begin(), spares.end(), [](const auto& a, const auto& b) {
            return a.capacity() < b.capacity();
        });
        dropped = std::move(*smallest);
        spares.erase(smallest);
    }
}

// Takes effect for later frames. A Present that has already copied the old handler may still call
// it after this returns.
void SetPresentHandler(PresentHandler handler) {
    std::lock_guard<std::mutex> lock(g_presentLock);
    g_handler = handler;
}

uint32_t Image::Pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    return pixels[static_cast<size_t>(y) * width + x];
}

// Packs the rows without padding, so the result's stride is width * 4 whatever the source's was.
Image ImageFromPixels(const void* bgra, int width, int height, int stride) {
    Image image;
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        std::memcpy(&image.pixels[static_cast<size_t>(y) * width], static_cast<const BYTE*>(bgra) + static_cast<size_t>(y) * stride,
                    static_cast<size_t>(width) * 4);
    return image;
}

bool LastPresented(HWND hwnd, Image* image) {
    std::lock_guard<std::mutex> lock(g_presentLock);
    auto it = PresentedFrames().find(hwnd);
    // A width of 0 marks a window whose frames all went to a handler: it has a count but no
    // picture.
    if (it == PresentedFrames().end() || it->second.image.width == 0) return false;
    *image = it->second.image;
    return true;
}

// Drops the count together with the picture, so PresentCount starts again from 0 for this handle.
void ForgetPresented(HWND hwnd) {
    std::lock_guard<std::mutex> lock(g_presentLock);
    PresentedFrames().erase(hwnd);
}

uint64_t PresentCount(HWND hwnd) {
    std::lock_guard<std::mutex> lock(g_presentLock);
    auto it = PresentedFrames().find(hwnd);
    return it == PresentedFrames().end() ? 0 : it->second.count;
}

bool WritePng(const std::string& path, const Image& image) {
    if (image.width <= 0 || image.height <= 0) return false;
    return WritePng(path, image.pixels.data(), image.width, image.height, image.width * 4);
}

bool WritePng(const std::string& path, const void* bgra, int width, int height, int stride) {
    if (width <= 0 || height <= 0 || !bgra) return false;
    // cairo's PNG writer takes premultiplied pixels and stores straight alpha.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    // cairo requires a flush before its pixels are touched directly and mark_dirty afterwards, so
    // that it sees the new contents.
    cairo_surface_flush(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    int dstStride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < height; ++y)
        std::memcpy(data + static_cast<size_t>(y) * dstStride, static_cast<const BYTE*>(bgra) + static_cast<size_t>(y) * stride,
                    static_cast<size_t>(width) * 4);
    cairo_surface_mark_dirty(s);
    FILE* f = fopen(path.c_str(), "wb");
    bool ok = false;
    if (f) {
        ok = cairo_surface_write_to_png_stream(s, WriteToFile, f) == CAIRO_STATUS_SUCCESS;
        // fclose comes first in the expression so that the file is closed even after a failed
        // write. Its result counts too, because buffered data may fail to reach the disk only
        // here.
        ok = fclose(f) == 0 && ok;
    }
    cairo_surface_destroy(s);
    return ok;
}

// Leaves *image untouched on failure. Any PNG cairo can load comes back as premultiplied 32-bit
// pixels.
bool ReadPng(const std::string& path, Image* image) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    bool ok = cairo_surface_status(s) == CAIRO_STATUS_SUCCESS;
    if (ok) {
        cairo_surface_t* argb = s;
        // cairo may load an opaque PNG in a format without alpha, whose top byte is undefined.
        // Painting it onto an ARGB32 surface gives every such pixel alpha 255.
        if (cairo_image_surface_get_format(s) != CAIRO_FORMAT_ARGB32) {
            argb = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(s),
                                              cairo_image_surface_get_height(s));
            cairo_t* cr = cairo_create(argb);
            cairo_set_source_surface(cr, s, 0, 0);
            cairo_paint(cr);
            cairo_destroy(cr);
        }
        cairo_surface_flush(argb);
        *image = ImageFromPixels(cairo_image_surface_get_data(argb), cairo_image_surface_get_width(argb),
                                 cairo_image_surface_get_height(argb), cairo_image_surface_get_stride(argb));
        if (argb != s) cairo_surface_destroy(argb);
    }
    cairo_surface_destroy(s);
    return ok;
}

void SetGraphicsFaults(const GraphicsFaults& faults) { gfx::Faults() = faults; }
GraphicsFaults GetGraphicsFaults() { return gfx::Faults(); }
void ClearGraphicsFaults() { gfx::Faults() = GraphicsFaults(); }

GraphicsCounters GetGraphicsCounters() { return gfx::Counters(); }
void SetPixelsDrawn(bool on) { gfx::PixelsDrawn() = on; }
void ResetGraphicsCounters() {
    // Objects still alive will each count down on release. Were the count zeroed with 3 alive, the
    // unsigned value would wrap below zero at the first release.
    uint64_t live = gfx::Counters().liveObjects;
    gfx::Counters() = GraphicsCounters();
    gfx::Counters().liveObjects = live;
}

}  // namespace winsim
