// Icons from a program's own pixels: a 32-bit DIB section with an alpha
// channel and an empty mask (as the tray icons are made), a colour bitmap
// without alpha whose mask cuts the shape, a monochrome mask icon, and the
// bitmaps the GDI refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/shell/sim_shell.h"
#include "platform/testing/machine_fixture.h"
#include "platform/tray/sim_tray.h"
#include "platform/win.h"

namespace {

class GdiIconsTest : public winsim::MachineTest {};

// A 32-bit DIB of the given pixels (0xAARRGGBB, straight alpha, rows from the top).
HBITMAP Dib(int w, int h, const std::vector<uint32_t>& pixels, bool topDown, bool bitfields) {
    BITMAPV5HEADER v5{};
    v5.bV5Size = sizeof(v5);
    v5.bV5Width = w;
    v5.bV5Height = topDown ? -h : h;
    v5.bV5Planes = 1;
    v5.bV5BitCount = 32;
    v5.bV5Compression = bitfields ? BI_BITFIELDS : BI_RGB;
    v5.bV5RedMask = 0x00FF0000;
    v5.bV5GreenMask = 0x0000FF00;
    v5.bV5BlueMask = 0x000000FF;
    v5.bV5AlphaMask = 0xFF000000;
    HDC screen = GetDC(nullptr);
    void* bits = nullptr;
    HBITMAP b = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&v5), DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (!b) return nullptr;
    for (int y = 0; y < h; ++y) {
        int stored = topDown ? y : h - 1 - y;
        memcpy(static_cast<uint8_t*>(bits) + stored * w * 4, &pixels[y * w], w * 4);
    }
    return b;
}

winsim::Image Pixels(HICON icon) {
    winsim::Image img;
    EXPECT_TRUE(winsim::shell::IconImage(icon, &img));
    return img;
}

TEST_F(GdiIconsTest, ATrayIconFromStraightAlphaPixelsShowsThemPremultiplied) {
    const int n = 16;
    std::vector<uint32_t> px(n * n, 0);  // transparent
    for (int x = 2; x < 14; ++x) px[5 * n + x] = 0xFF0A8FE8;  // opaque brand blue on row 5
    px[6 * n + 2] = 0x800A8FE8;                               // a half-covered edge pixel
    HBITMAP colour = Dib(n, n, px, true, true);
    ASSERT_NE(colour, nullptr);
    std::vector<uint8_t> maskBits(((n + 15) / 16) * 2 * n, 0);  // all zero, rows padded to 16 bits
    HBITMAP mask = CreateBitmap(n, n, 1, 1, maskBits.data());
    ASSERT_NE(mask, nullptr);
    ICONINFO info{TRUE, 0, 0, mask, colour};
    size_t before = winsim::shell::LiveIconCount();
    HICON icon = CreateIconIndirect(&info);
    ASSERT_NE(icon, nullptr);
    // The icon keeps its own copy: the bitmaps go at once.
    EXPECT_TRUE(DeleteObject(mask));
    EXPECT_TRUE(DeleteObject(colour));
    EXPECT_FALSE(DeleteObject(colour));
    winsim::Image img = Pixels(icon);
    ASSERT_EQ(img.width, n);
    EXPECT_EQ(img.Pixel(7, 5), 0xFF0A8FE8u);
    EXPECT_EQ(img.Pixel(0, 0), 0u);
    EXPECT_EQ(img.Pixel(2, 6), 0x80054874u);  // premultiplied: 0x0A, 0x8F, 0xE8 times 128/255

    // The notification area holds the icon as given.
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = L"Test.GdiTray";
    RegisterClassExW(&wc);
    HWND owner = CreateWindowExW(0, L"Test.GdiTray", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = owner;
    nid.uID = 1;
    nid.uFlags = NIF_ICON;
    nid.hIcon = icon;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &nid));
    auto shown = winsim::TrayIcons();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(Pixels(shown[0].icon).Pixel(7, 5), 0xFF0A8FE8u);
    Shell_NotifyIconW(NIM_DELETE, &nid);
    DestroyWindow(owner);
    EXPECT_TRUE(DestroyIcon(icon));
    EXPECT_EQ(winsim::shell::LiveIconCount(), before);
}

TEST_F(GdiIconsTest, WithoutAlphaTheMaskCutsTheShapeAndRowsMayRunUpwards) {
    const int n = 4;
    // No pixel has alpha; the mask makes the right half transparent. The
    // DIB is bottom-up: its first row in memory is the picture's last.
    std::vector<uint32_t> px(n * n, 0x00FF0000);
    px[0] = 0x0000FF00;  // top-left green
    HBITMAP colour = Dib(n, n, px, false, false);
    ASSERT_NE(colour, nullptr);
    std::vector<uint8_t> maskBits(2 * n, 0);
    for (int y = 0; y < n; ++y) maskBits[2 * y] = 0x30;  // columns 2 and 3
    HBITMAP mask = CreateBitmap(n, n, 1, 1, maskBits.data());
    ICONINFO info{TRUE, 0, 0, mask, colour};
    HICON icon = CreateIconIndirect(&info);
    ASSERT_NE(icon, nullptr);
    winsim::Image img = Pixels(icon);
    EXPECT_EQ(img.Pixel(0, 0), 0xFF00FF00u);
    EXPECT_EQ(img.Pixel(1, 3), 0xFFFF0000u);
    EXPECT_EQ(img.Pixel(2, 0), 0u);
    EXPECT_EQ(img.Pixel(3, 3), 0u);
    DestroyIcon(icon);
    DeleteObject(mask);
    DeleteObject(colour);
}

TEST_F(GdiIconsTest, AMaskAloneMakesAMonochromeIcon) {
    // 2 x 2: AND rows above, XOR rows below. Pixels: transparent, black / white, black.
    const uint8_t bits[8] = {0x80, 0, 0x00, 0, /* XOR */ 0x00, 0, 0x80, 0};
    HBITMAP mask = CreateBitmap(2, 4, 1, 1, bits);
    ICONINFO info{TRUE, 0, 0, mask, nullptr};
    HICON icon = CreateIconIndirect(&info);
    ASSERT_NE(icon, nullptr);
    winsim::Image img = Pixels(icon);
    ASSERT_EQ(img.height, 2);
    EXPECT_EQ(img.Pixel(0, 0), 0u);
    EXPECT_EQ(img.Pixel(1, 0), 0xFF000000u);
    EXPECT_EQ(img.Pixel(0, 1), 0xFFFFFFFFu);
    DestroyIcon(icon);
    DeleteObject(mask);
}

TEST_F(GdiIconsTest, BitmapsAndIconsItRefuses) {
    std::vector<uint32_t> px(4, 0);
    BITMAPINFO bad{};
    bad.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bad.bmiHeader.biWidth = 2;
    bad.bmiHeader.biHeight = 2;
    bad.bmiHeader.biPlanes = 1;
    bad.bmiHeader.biBitCount = 32;
    struct Case {
        const char* name;
        void (*spoil)(BITMAPINFOHEADER&);
    };
    const Case cases[] = {
        {"no width", [](BITMAPINFOHEADER& h) { h.biWidth = 0; }},
        {"no height", [](BITMAPINFOHEADER& h) { h.biHeight = 0; }},
        {"two planes", [](BITMAPINFOHEADER& h) { h.biPlanes = 2; }},
        {"short header", [](BITMAPINFOHEADER& h) { h.biSize = 12; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BITMAPINFO info = bad;
        c.spoil(info.bmiHeader);
        void* bits = reinterpret_cast<void*>(1);
        EXPECT_EQ(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
        EXPECT_EQ(bits, nullptr);
    }
    EXPECT_EQ(CreateBitmap(4, 4, 2, 1, nullptr), nullptr);
    HBITMAP colour = Dib(2, 2, px, true, true);
    ICONINFO noMask{TRUE, 0, 0, nullptr, colour};
    EXPECT_EQ(CreateIconIndirect(&noMask), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    HBITMAP mask = CreateBitmap(2, 2, 1, 1, nullptr);
    DeleteObject(mask);
    ICONINFO goneMask{TRUE, 0, 0, mask, colour};
    EXPECT_EQ(CreateIconIndirect(&goneMask), nullptr);
    DeleteObject(colour);
}

}  // namespace
