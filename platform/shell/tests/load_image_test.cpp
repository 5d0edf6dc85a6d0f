// Icons of an icon group resource (LoadImageW): the image nearest the size
// asked for, PNG or bitmap, scaled.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/sim_resources.h"
#include "platform/graphics/sim_graphics.h"
#include "platform/shell/sim_shell.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

void Put16(std::string& b, uint16_t v) {
    b += static_cast<char>(v & 0xFF);
    b += static_cast<char>(v >> 8);
}
void Put32(std::string& b, uint32_t v) {
    Put16(b, static_cast<uint16_t>(v & 0xFFFF));
    Put16(b, static_cast<uint16_t>(v >> 16));
}

// An icon group directory: one entry per {size, image id}.
std::string Group(const std::vector<std::pair<int, int>>& entries) {
    std::string b;
    Put16(b, 0);
    Put16(b, 1);
    Put16(b, static_cast<uint16_t>(entries.size()));
    for (auto [size, id] : entries) {
        b += static_cast<char>(size >= 256 ? 0 : size);
        b += static_cast<char>(size >= 256 ? 0 : size);
        b += '\0';
        b += '\0';
        Put16(b, 1);
        Put16(b, 32);
        Put32(b, 0);
        Put16(b, static_cast<uint16_t>(id));
    }
    return b;
}

// A 32-bit bitmap icon image of one colour (straight alpha, 0xAARRGGBB).
std::string Bitmap(int size, uint32_t argb) {
    std::string b;
    Put32(b, 40);
    Put32(b, static_cast<uint32_t>(size));
    Put32(b, static_cast<uint32_t>(size * 2));
    Put16(b, 1);
    Put16(b, 32);
    for (int i = 0; i < 6; ++i) Put32(b, 0);
    for (int i = 0; i < size * size; ++i) Put32(b, argb);
    b.append(static_cast<size_t>(size) * ((size + 31) / 32) * 4, '\0');  // the mask
    return b;
}

class LoadImage : public winsim::MachineTest {
protected:
    HMODULE Program(const std::string& group) {
        PutFile(L"C:\\Apps\\icons.exe",
                winsim::ElfWithSections({{winsim::ResourceSectionName("14", "101"), group},
                                         {winsim::ResourceSectionName("3", "1"), Bitmap(16, 0xFF2080C0u)},
                                         {winsim::ResourceSectionName("3", "2"),
                                          winsim::shell::BadgeIconPng(0xC02020, L"B", 32)}}));
        return LoadLibraryExW(L"C:\\Apps\\icons.exe", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    }
};

TEST_F(LoadImage, TheNearestImageOfTheGroupAtTheSizeAsked) {
    HMODULE m = Program(Group({{16, 1}, {32, 2}}));
    ASSERT_NE(m, nullptr);
    struct Case {
        int size;
        bool fromBitmap;
    };
    for (Case c : {Case{16, true}, Case{24, false}, Case{32, false}, Case{48, false}, Case{12, true}}) {
        SCOPED_TRACE(c.size);
        auto icon = static_cast<HICON>(LoadImageW(m, MAKEINTRESOURCEW(101), IMAGE_ICON, c.size, c.size, 0));
        ASSERT_NE(icon, nullptr);
        winsim::Image image;
        ASSERT_TRUE(winsim::shell::IconImage(icon, &image));
        EXPECT_EQ(image.width, c.size);
        uint32_t centre = image.Pixel(c.size / 2, c.size / 2);
        if (c.fromBitmap)
            EXPECT_EQ(centre, 0xFF2080C0u);
        else
            EXPECT_GT((centre >> 16) & 0xFF, 0x80u) << std::hex << centre;  // the red badge
        EXPECT_TRUE(DestroyIcon(icon));
    }
    FreeLibrary(m);
}

TEST_F(LoadImage, MissingOrBrokenIconsFailWithTheirReason) {
    HMODULE m = Program(Group({{16, 1}, {32, 7}}));
    ASSERT_NE(m, nullptr);
    struct Case {
        WORD name;
        UINT type;
        int size;
        DWORD error;
    };
    const Case cases[] = {{102, IMAGE_ICON, 16, ERROR_RESOURCE_NAME_NOT_FOUND},
                          {101, IMAGE_ICON, 32, ERROR_INVALID_DATA},  // its image 7 is missing
                          {101, IMAGE_BITMAP, 16, ERROR_NOT_SUPPORTED}};
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(LoadImageW(m, MAKEINTRESOURCEW(c.name), c.type, c.size, c.size, 0), nullptr);
        EXPECT_EQ(GetLastError(), c.error) << c.name << " " << c.size;
    }
    FreeLibrary(m);
    HMODULE broken = Program("\x01\x02");
    SetLastError(0);
    EXPECT_EQ(LoadImageW(broken, MAKEINTRESOURCEW(101), IMAGE_ICON, 16, 16, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    FreeLibrary(broken);
    // The test program itself has no icon group.
    EXPECT_EQ(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(101), IMAGE_ICON, 16, 16, 0), nullptr);
    EXPECT_NE(GetLastError(), 0u);
}

}  // namespace
