#include "harness.h"

#include <cstdlib>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

LRESULT CALLBACK SurfaceProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(l);
        SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        return TRUE;
    }
    auto* s = reinterpret_cast<TestSurface*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    LRESULT r = 0;
    if (s && s->hwnd == h && s->HandleMessage(m, w, l, r)) return r;
    return DefWindowProcW(h, m, w, l);
}

void RegisterOnce() {
    static bool done = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.style = CS_DBLCLKS;
        wc.lpfnWndProc = SurfaceProc;
        wc.lpszClassName = L"Foundation.Test";
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        return RegisterClassExW(&wc) != 0;
    }();
    (void)done;
}

}  // namespace

std::string ScreenshotDir() {
    // Tests run in their build folder; the pictures stay beside them.
    const char* env = getenv("BM_SCREENSHOTS");
    std::string dir = env && *env ? env : "screenshots";
    mkdir(dir.c_str(), 0755);
    return dir;
}

void TestSurface::Draw() {
    if (ui.layoutPass)
        ++layoutPasses;
    else
        ++drawingPasses;
    if (!ui.layoutPass && renderer.target && palette) renderer.target->Clear(palette->windowBackground);
    if (draw) draw(ui);
}

void SurfaceTest::SetUp() {
    MachineTest::SetUp();
    if (!getenv("WINSIM_DISPLAY")) setenv("WINSIM_DISPLAY", "headless", 1);
    winsim::FreezeClock(true);
    // The UI thread is a single-threaded apartment before graphics start.
    static bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    ASSERT_TRUE(com);
    ASSERT_TRUE(InitGraphics());
    RegisterOnce();
}

void SurfaceTest::TearDown() {
    // Destroying a window that holds the capture still runs a frame; the
    // test's drawing refers to locals that are gone by now.
    if (surface_) surface_->draw = nullptr;
    if (hwnd_) DestroyWindow(hwnd_);
    surface_.reset();
    winsim::SendMouseAway();
    Pump();
    // The program's end releases the cached text formats; each test is one.
    ShutdownGraphics();
    winsim::FreezeClock(false);
    MachineTest::TearDown();
}

void SurfaceTest::Open(int width, int height, bool dark) {
    palette_ = BuildPalette(dark);
    surface_ = std::make_unique<TestSurface>();
    hwnd_ = CreateWindowExW(0, L"Foundation.Test", L"Test", WS_POPUP, 0, 0, width, height, nullptr, nullptr, nullptr,
                            surface_.get());
    ASSERT_NE(hwnd_, nullptr);
    surface_->hwnd = hwnd_;
    surface_->renderer.hwnd = hwnd_;
    surface_->palette = &palette_;
    ShowWindow(hwnd_, SW_SHOW);
    Pump();
}

void SurfaceTest::Advance(uint64_t ms) {
    winsim::AdvanceClock(ms);
    Pump();
}

winsim::WindowImage SurfaceTest::Image() {
    winsim::WindowImage img;
    winsim::GetWindowImage(hwnd_, img);
    return img;
}

void SurfaceTest::Screenshot(const std::string& name) {
    ASSERT_TRUE(winsim::WritePng(Image(), ScreenshotDir() + "/" + name + ".png"));
}

void SurfaceTest::Move(float x, float y) {
    winsim::SendMouseMove(hwnd_, Px(x), Px(y));
    Pump();
}
void SurfaceTest::Press(float x, float y) {
    winsim::SendMouseDown(hwnd_, Px(x), Px(y));
    Pump();
}
void SurfaceTest::Release(float x, float y) {
    winsim::SendMouseUp(hwnd_, Px(x), Px(y));
    Pump();
}
void SurfaceTest::Click(float x, float y) {
    winsim::SendClick(hwnd_, Px(x), Px(y));
    Pump();
}
void SurfaceTest::DoubleClick(float x, float y) {
    winsim::SendDoubleClick(hwnd_, Px(x), Px(y));
    Pump();
}
void SurfaceTest::Key(UINT vk, bool ctrl, bool shift) {
    winsim::SendKeyPress(hwnd_, vk, ctrl, shift);
    Pump();
}
void SurfaceTest::Type(const std::wstring& text) {
    winsim::SendText(hwnd_, text);
    Pump();
}
