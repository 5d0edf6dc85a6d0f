#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/base/sim_resources.h"
#include "platform/graphics/sim_graphics.h"
#include "platform/machine/machine.h"
#include "platform/shell/sim_shell.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

class IconsTest : public winsim::MachineTest {
protected:
    // The shell needs COM on the calling thread.
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    }
    void TearDown() override {
        CoUninitialize();
        MachineTest::TearDown();
    }
    // The icon the shell gives a file (or, with attributes, a name) at a size.
    bool IconOf(const std::wstring& path, int list, winsim::Image* image, DWORD attributes = 0, UINT extra = 0) {
        SHFILEINFOW info{};
        if (!SHGetFileInfoW(path.c_str(), attributes, &info, sizeof(info), SHGFI_SYSICONINDEX | extra)) return false;
        IImageList* images = nullptr;
        EXPECT_EQ(SHGetImageList(list, IID_IImageList, reinterpret_cast<void**>(&images)), S_OK);
        HICON icon = nullptr;
        EXPECT_EQ(images->GetIcon(info.iIcon, ILD_TRANSPARENT, &icon), S_OK);
        images->Release();
        bool ok = winsim::shell::IconImage(icon, image);
        EXPECT_TRUE(DestroyIcon(icon));
        return ok;
    }
    static bool Same(const winsim::Image& a, const winsim::Image& b) {
        return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
    }
};

TEST_F(IconsTest, GenericIconsByKindAndOwnIconsByContent) {
    winsim::Image program, document, folder;
    ASSERT_TRUE(IconOf(L"x.exe", SHIL_LARGE, &program, FILE_ATTRIBUTE_NORMAL, SHGFI_USEFILEATTRIBUTES));
    ASSERT_TRUE(IconOf(L"notes.txt", SHIL_LARGE, &document, FILE_ATTRIBUTE_NORMAL, SHGFI_USEFILEATTRIBUTES));
    ASSERT_TRUE(IconOf(L"C:\\Windows", SHIL_LARGE, &folder));
    EXPECT_EQ(program.width, 32);
    EXPECT_FALSE(Same(program, document));
    EXPECT_FALSE(Same(program, folder));
    // The generic program icon is opaque in its middle and clear in a corner.
    EXPECT_EQ(program.Alpha(16, 16), 255);
    EXPECT_EQ(program.Alpha(0, 0), 0);

    PutFile(L"C:\\Apps\\plain.exe", "plain");
    PutFile(L"C:\\Apps\\own.exe", "own");
    std::string error;
    ASSERT_TRUE(winsim::shell::AttachIcon(L"C:\\Apps\\own.exe", winsim::shell::BadgeIconPng(0xC0392B, L"own"), &error))
        << error;
    winsim::Image plain, own, ownLarge;
    ASSERT_TRUE(IconOf(L"C:\\Apps\\plain.exe", SHIL_LARGE, &plain));
    ASSERT_TRUE(IconOf(L"C:\\Apps\\own.exe", SHIL_LARGE, &own));
    ASSERT_TRUE(IconOf(L"C:\\Apps\\own.exe", SHIL_EXTRALARGE, &ownLarge));
    EXPECT_TRUE(Same(plain, program));
    EXPECT_FALSE(Same(own, program));
    EXPECT_EQ(ownLarge.width, 48);
    // The badge's red fills the middle of the icon.
    EXPECT_GT(own.Red(6, 16), 150);
    EXPECT_LT(own.Green(6, 16), 100);

    // A copy carries the icon; a changed file loses it.
    ASSERT_TRUE(CopyFileW(L"C:\\Apps\\own.exe", L"C:\\Apps\\copy.exe", FALSE));
    winsim::Image copy, changed;
    ASSERT_TRUE(IconOf(L"C:\\Apps\\copy.exe", SHIL_LARGE, &copy));
    EXPECT_TRUE(Same(copy, own));
    PutFile(L"C:\\Apps\\own.exe", "own, version 2");
    ASSERT_TRUE(IconOf(L"C:\\Apps\\own.exe", SHIL_LARGE, &changed));
    EXPECT_TRUE(Same(changed, program));
}

TEST_F(IconsTest, OurOwnProgramsCarryTheirIconAsAResource) {
    std::string png = winsim::shell::BadgeIconPng(0x1E8449, L"Brackmoor");
    PutFile(L"C:\\Program Files\\Brackmoor\\Brackmoor.exe",
            winsim::ElfWithSections({{winsim::ResourceSectionName("PNG", "APPICON"), png}}));
    PutFile(L"C:\\Program Files\\Brackmoor\\Other.exe",
            winsim::ElfWithSections({{winsim::ResourceSectionName("10", "BMMANIFEST"), "{}"}}));
    winsim::Image own, other, program;
    ASSERT_TRUE(IconOf(L"C:\\Program Files\\Brackmoor\\Brackmoor.exe", SHIL_LARGE, &own));
    ASSERT_TRUE(IconOf(L"C:\\Program Files\\Brackmoor\\Other.exe", SHIL_LARGE, &other));
    ASSERT_TRUE(IconOf(L"x.exe", SHIL_LARGE, &program, FILE_ATTRIBUTE_NORMAL, SHGFI_USEFILEATTRIBUTES));
    EXPECT_TRUE(Same(other, program));
    EXPECT_FALSE(Same(own, program));
    EXPECT_GT(own.Green(6, 16), 100);
}

TEST_F(IconsTest, FailuresAndHandles) {
    SHFILEINFOW info{};
    EXPECT_EQ(SHGetFileInfoW(L"C:\\missing.exe", 0, &info, sizeof(info), SHGFI_SYSICONINDEX), 0u);
    EXPECT_EQ(SHGetFileInfoW(L"C:\\Windows", 0, &info, sizeof(info) - 1, SHGFI_SYSICONINDEX), 0u);
    IImageList* images = nullptr;
    EXPECT_EQ(SHGetImageList(99, IID_IImageList, reinterpret_cast<void**>(&images)), E_INVALIDARG);
    EXPECT_EQ(SHGetImageList(SHIL_LARGE, IID_IDispatch, reinterpret_cast<void**>(&images)), E_NOINTERFACE);
    ASSERT_EQ(SHGetImageList(SHIL_SMALL, IID_IImageList, reinterpret_cast<void**>(&images)), S_OK);
    int cx = 0, cy = 0, count = 0;
    EXPECT_EQ(images->GetIconSize(&cx, &cy), S_OK);
    EXPECT_EQ(cx, 16);
    EXPECT_EQ(images->GetImageCount(&count), S_OK);
    HICON icon = nullptr;
    EXPECT_EQ(images->GetIcon(count, ILD_TRANSPARENT, &icon), E_INVALIDARG);
    EXPECT_EQ(icon, nullptr);
    size_t before = winsim::shell::LiveIconCount();
    ASSERT_EQ(images->GetIcon(0, ILD_TRANSPARENT, &icon), S_OK);
    EXPECT_EQ(winsim::shell::LiveIconCount(), before + 1);
    images->Release();
    EXPECT_TRUE(DestroyIcon(icon));
    EXPECT_FALSE(DestroyIcon(icon));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(winsim::shell::LiveIconCount(), before);
    winsim::Image image;
    EXPECT_FALSE(winsim::shell::IconImage(icon, &image));

    std::string error;
    PutFile(L"C:\\Apps\\a.exe", "a");
    EXPECT_FALSE(winsim::shell::AttachIcon(L"C:\\Apps\\a.exe", "not a picture", &error));
    EXPECT_FALSE(winsim::shell::AttachIcon(L"C:\\Apps\\none.exe", winsim::shell::BadgeIconPng(0x336699, L"n"), &error));
}

// A thread must enter an apartment before it asks the shell for a file's
// icon; without one the call fails.
TEST_F(IconsTest, FileInfoNeedsComOnTheCallingThread) {
    auto listed = [](bool withCom) {
        DWORD_PTR result = 0;
        std::thread([&] {
            if (withCom) CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            SHFILEINFOW info{};
            result = SHGetFileInfoW(L"x.exe", FILE_ATTRIBUTE_NORMAL, &info, sizeof(info),
                                    SHGFI_SYSICONINDEX | SHGFI_USEFILEATTRIBUTES);
            if (withCom) CoUninitialize();
        }).join();
        return result;
    };
    EXPECT_EQ(listed(false), 0u);
    EXPECT_NE(listed(true), 0u);
}

TEST_F(IconsTest, ImagingMakesStraightAlphaBitmapsOfIcons) {
    IWICImagingFactory* wic = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                               reinterpret_cast<void**>(&wic)),
              S_OK);
    PutFile(L"C:\\Apps\\own.exe", "own");
    ASSERT_TRUE(winsim::shell::AttachIcon(L"C:\\Apps\\own.exe", winsim::shell::BadgeIconPng(0x2E86C1, L"o"), nullptr));
    SHFILEINFOW info{};
    ASSERT_NE(SHGetFileInfoW(L"C:\\Apps\\own.exe", 0, &info, sizeof(info), SHGFI_SYSICONINDEX), 0u);
    IImageList* images = nullptr;
    ASSERT_EQ(SHGetImageList(SHIL_EXTRALARGE, IID_IImageList, reinterpret_cast<void**>(&images)), S_OK);
    HICON icon = nullptr;
    ASSERT_EQ(images->GetIcon(info.iIcon, ILD_TRANSPARENT, &icon), S_OK);
    images->Release();

    IWICBitmap* bitmap = nullptr;
    ASSERT_EQ(wic->CreateBitmapFromHICON(icon, &bitmap), S_OK);
    UINT w = 0, h = 0;
    WICPixelFormatGUID format;
    bitmap->GetSize(&w, &h);
    bitmap->GetPixelFormat(&format);
    EXPECT_EQ(w, 48u);
    EXPECT_EQ(h, 48u);
    EXPECT_TRUE(format == GUID_WICPixelFormat32bppBGRA);
    winsim::Image premultiplied;
    ASSERT_TRUE(winsim::shell::IconImage(icon, &premultiplied));
    // An edge pixel with partial coverage comes back with its colour undone
    // from the alpha; an opaque one unchanged.
    std::vector<BYTE> pixels(48 * 48 * 4);
    ASSERT_EQ(bitmap->CopyPixels(nullptr, 48 * 4, static_cast<UINT>(pixels.size()), pixels.data()), S_OK);
    int checked = 0;
    for (int i = 0; i < 48 * 48; ++i) {
        uint32_t p = premultiplied.pixels[static_cast<size_t>(i)];
        unsigned a = p >> 24, blue = p & 0xFF;
        if (a == 255) {
            EXPECT_EQ(pixels[static_cast<size_t>(i) * 4], blue);
        }
        if (a > 16 && a < 200 && blue > 8) {
            EXPECT_GE(pixels[static_cast<size_t>(i) * 4], blue);
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
    bitmap->Release();
    EXPECT_TRUE(DestroyIcon(icon));
    EXPECT_EQ(wic->CreateBitmapFromHICON(icon, &bitmap), HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
    EXPECT_EQ(bitmap, nullptr);
    wic->Release();
    CoUninitialize();
}

}  // namespace
