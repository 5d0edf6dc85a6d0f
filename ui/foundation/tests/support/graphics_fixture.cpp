#include "graphics_fixture.h"

#include <cstdlib>

namespace testing_support {

namespace {
uintptr_t g_nextWindow = 0x7000;
}

void GraphicsTest::SetUp() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    winsim::ClearGraphicsFaults();
    ASSERT_TRUE(InitGraphics());
}

void GraphicsTest::TearDown() {
    ShutdownGraphics();
    winsim::ClearGraphicsFaults();
    CoUninitialize();
}

HWND GraphicsTest::Window(int width, int height) {
    HWND hwnd = reinterpret_cast<HWND>(g_nextWindow += 0x10);
    winsim::SetFallbackClientSize(hwnd, width, height);
    return hwnd;
}

winsim::Image GraphicsTest::Frame(HWND hwnd) {
    winsim::Image image;
    EXPECT_TRUE(winsim::LastPresented(hwnd, &image));
    return image;
}

std::string GraphicsTest::Save(const winsim::Image& image, const std::string& name) {
    const char* dir = std::getenv("BM_SCREENSHOT_DIR");
    std::string path = (dir && *dir ? std::string(dir) + "/" : std::string()) + name;
    EXPECT_TRUE(winsim::WritePng(path, image)) << path;
    return path;
}

Rgb At(const winsim::Image& image, int x, int y) {
    uint32_t p = image.Pixel(x, y);
    return {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF)};
}

bool Near(Rgb a, Rgb b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

}  // namespace testing_support
