// Painting: a window made invalid gets WM_PAINT, and the frames drawn for it
// become its image and reach the display.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/base/win_errors.h"
#include "platform/graphics/present.h"
#include "platform/windows/display.h"
#include "platform/windows/window_internal.h"
#include "platform/windows/window_table.h"

using namespace winsim::windows;

BOOL InvalidateRect(HWND h, const RECT*, BOOL) {
    RECT stand;
    if (!IsWindow(h) && winsim::FallbackClientRect(h, &stand)) {
        winsim::NoteFallbackInvalidation(h);
        return TRUE;
    }
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(h);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    w->invalid = true;
    w->queue->Notify();
    return TRUE;
}

BOOL ValidateRect(HWND h, const RECT*) {
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(h);
    if (!w) return FALSE;
    w->invalid = false;
    return TRUE;
}

BOOL UpdateWindow(HWND h) {
    auto w = Find(h);
    if (!w) return FALSE;
    if (w->invalid && w->visible) CallProc(h, WM_PAINT, 0, 0);
    return TRUE;
}

HDC BeginPaint(HWND h, LPPAINTSTRUCT ps) {
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(h);
    if (!w || !ps) return nullptr;
    memset(ps, 0, sizeof(*ps));
    RECT c = ClientLocked(*w);
    ps->rcPaint = RECT{0, 0, c.right - c.left, c.bottom - c.top};
    w->invalid = false;
    ps->hdc = reinterpret_cast<HDC>(h);
    return ps->hdc;
}

BOOL EndPaint(HWND, const PAINTSTRUCT*) { return TRUE; }

namespace winsim {

namespace {

// Puts the image over the backdrop its last frame was presented with.
void ComposePendingLocked(Window& w) {
    if (!w.backdropPending) return;
    w.backdropPending = false;
    dwm::ComposeOver(w.image.pixels.data(), w.image.pixels.size(), w.backdrop);
}

}  // namespace

bool GetWindowImage(HWND h, WindowImage& image) {
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(h);
    if (!w || w->image.pixels.empty()) return false;
    ComposePendingLocked(*w);
    image = w->image;
    return true;
}

void PresentWindowImage(HWND h, const void* bgra, int width, int height, int stride) {
    if (width <= 0 || height <= 0 || !bgra) return;
    const bool onScreen = display::Shows(h);
    std::shared_ptr<Window> w;
    // The composed frame, presented outside the lock; its buffer is kept
    // from frame to frame (a frame is megabytes, a new block each time
    // faults in every page of it again).
    thread_local std::vector<uint32_t> shown;
    bool pending = false;
    {
        std::lock_guard<std::mutex> lock(S().m);
        w = FindLocked(h);
        if (!w) return;
        auto& img = w->image;
        const size_t count = static_cast<size_t>(width) * height;
        if (img.pixels.capacity() < count) {
            GivePixels(std::move(img.pixels));
            img.pixels = TakePixels(count);
        }
        img.width = width;
        img.height = height;
        img.pixels.resize(count);
        for (int y = 0; y < height; ++y)
            memcpy(&img.pixels[static_cast<size_t>(y) * width], static_cast<const uint8_t*>(bgra) + static_cast<size_t>(y) * stride,
                   static_cast<size_t>(width) * 4);
        w->presents++;
        // What the desktop composes the frame with (the system backdrop
        // behind a transparent frame) is what the window shows: composed
        // now for the screen, else when the image is looked at.
        pending = w->backdropPending = dwm::Backdrop(h, &w->backdrop);
        if (pending && onScreen) {
            ComposePendingLocked(*w);
            shown.assign(img.pixels.begin(), img.pixels.end());
        }
    }
    if (!onScreen) return;
    if (pending) {
        display::Present(h, shown.data(), width, height, width * 4);
        return;
    }
    display::Present(h, bgra, width, height, stride);
}

bool FillWindowImage(HWND h, const RECT& rect, uint32_t argb, bool windowCoordinates) {
    std::lock_guard<std::mutex> lock(S().m);
    auto w = FindLocked(h);
    if (!w) return false;
    ComposePendingLocked(*w);
    auto& img = w->image;
    // The image is the client area; the frame is not in it.
    LONG dx = windowCoordinates ? w->insets.left : 0, dy = windowCoordinates ? w->insets.top : 0;
    int x0 = std::max<int>(rect.left - dx, 0), y0 = std::max<int>(rect.top - dy, 0);
    int x1 = std::min<int>(rect.right - dx, img.width), y1 = std::min<int>(rect.bottom - dy, img.height);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) img.pixels[static_cast<size_t>(y) * img.width + x] = argb;
    return true;
}

void DeliverExpose(HWND h) { InvalidateRect(h, nullptr, FALSE); }

}  // namespace winsim
