// The program icon: the coverage of shapes by the winding rule, the drawn
// icon at its sizes, and the icon file, the PNG and the group resource that
// carry it, read back as a viewer and Windows read them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/graphics/sim_graphics.h"
#include "resources/program_icon.h"
#include "ui/foundation/render.h"

namespace {

using icons::Contour;

uint32_t Little(const std::string& b, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

Contour Box(double x0, double y0, double x1, double y1, bool clockwise = true) {
    Contour c = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    if (!clockwise) std::swap(c[1], c[3]);
    return c;
}

const icons::Shape kMark{LogoMarkCommands, LogoMarkCommandCount};

TEST(IconCoverage, FollowsTheWindingRuleToFractionsOfAPixel) {
    struct Case {
        const char* name;
        std::vector<Contour> contours;
        int x, y;
        float coverage;
    } cases[] = {
        {"inside", {Box(2, 2, 6, 6)}, 3, 3, 1.0f},
        {"outside", {Box(2, 2, 6, 6)}, 6, 3, 0.0f},
        {"left edge half way", {Box(2.5, 2, 6, 6)}, 2, 3, 0.5f},
        {"corner a quarter", {Box(2.5, 2.5, 6, 6)}, 2, 2, 0.25f},
        {"a hole wound against its outline", {Box(0, 0, 8, 8), Box(3, 3, 5, 5, false)}, 4, 4, 0.0f},
        {"around the hole", {Box(0, 0, 8, 8), Box(3, 3, 5, 5, false)}, 2, 4, 1.0f},
        {"overlap wound alike counts once", {Box(0, 0, 8, 8), Box(3, 3, 5, 5)}, 4, 4, 1.0f},
        {"a sliver thinner than a pixel", {Box(1, 0, 1.25, 8)}, 1, 4, 0.25f},
        {"beyond the square is cut off", {Box(-4, -4, 2, 2)}, 0, 0, 1.0f},
    };
    for (const Case& c : cases) {
        const std::vector<float> coverage = icons::Coverage(c.contours, 8);
        EXPECT_NEAR(coverage[c.y * 8 + c.x], c.coverage, 0.01) << c.name;
    }
}

TEST(ProgramIcon, IsTheLightMarkOnTheAccentAtEverySize) {
    auto isAccent = [](const icons::Picture& p, int x, int y) {
        return p.At(x, y, 0) == icons::kAccent[0] && p.At(x, y, 1) == icons::kAccent[1] &&
               p.At(x, y, 2) == icons::kAccent[2] && p.At(x, y, 3) == 255;
    };
    auto isLight = [](const icons::Picture& p, int x, int y) {
        return p.At(x, y, 0) == 255 && p.At(x, y, 1) == 255 && p.At(x, y, 2) == 255 && p.At(x, y, 3) == 255;
    };
    for (int size : icons::kIconSizes) {
        const icons::Picture p = icons::DrawIcon(kMark, size);
        ASSERT_EQ(p.rgba.size(), static_cast<size_t>(size * size * 4));
        // Rounded corners (all but clear at 16 pixels, where the square fills
        // the icon); the ground is the accent.
        for (int corner : {0, size - 1}) {
            EXPECT_LT(p.At(corner, corner, 3), 32) << size;
            EXPECT_LT(p.At(corner, size - 1 - corner, 3), 32) << size;
        }
        EXPECT_TRUE(isAccent(p, size / 2, size * 2 / 20)) << size << ": above the mark";
        EXPECT_TRUE(isAccent(p, size * 2 / 20, size / 2)) << size << ": left of the mark";
        size_t light = 0, accent = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                light += isLight(p, x, y);
                accent += isAccent(p, x, y);
            }
        const double area = static_cast<double>(size) * size;
        EXPECT_GT(light / area, 0.12) << size << ": the mark is there, in white";
        EXPECT_GT(accent / area, 0.3) << size;
    }
    // At full size the keyhole shows the ground through the white shield.
    const icons::Picture big = icons::DrawIcon(kMark, 256);
    EXPECT_TRUE(isLight(big, 86, 97));
    EXPECT_TRUE(isAccent(big, 128, 114)) << "the keyhole's round top";
    EXPECT_TRUE(isAccent(big, 128, 150)) << "its stem";
    EXPECT_TRUE(isLight(big, 128, 190)) << "below the keyhole";
}

TEST(ProgramIcon, ThePngReadsBackAsDrawn) {
    const icons::Picture p = icons::DrawIcon(kMark, 256);
    const std::string png = icons::EncodePng(p);
    EXPECT_LT(png.size(), p.rgba.size() / 4) << "compressed";
    const std::string path = testing::TempDir() + "/icon-" + std::to_string(getpid()) + ".png";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(png.data(), 1, png.size(), f);
    fclose(f);
    winsim::Image image;
    ASSERT_TRUE(winsim::ReadPng(path, &image));
    remove(path.c_str());
    ASSERT_EQ(image.width, 256);
    ASSERT_EQ(image.height, 256);
    int worst = 0;
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            const int a = p.At(x, y, 3);
            const int want[4] = {a, p.At(x, y, 0) * a / 255, p.At(x, y, 1) * a / 255, p.At(x, y, 2) * a / 255};
            const int got[4] = {image.Alpha(x, y), image.Red(x, y), image.Green(x, y), image.Blue(x, y)};
            for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(want[c] - got[c]));
        }
    EXPECT_LE(worst, 1) << "premultiplied on reading, nothing else changed";
}

TEST(ProgramIcon, TheIconFileAndTheGroupResourceNameEveryImage) {
    std::vector<icons::Picture> pictures;
    for (int size : icons::kIconSizes) pictures.push_back(icons::DrawIcon(kMark, size));
    const std::string ico = icons::IcoFile(pictures);
    const std::string group = icons::IconGroupResource(pictures);
    ASSERT_GE(ico.size(), 6u + 16u * 5u);
    EXPECT_EQ(Little(ico, 0, 2), 0u);
    EXPECT_EQ(Little(ico, 2, 2), 1u);
    EXPECT_EQ(Little(ico, 4, 2), 5u);
    ASSERT_EQ(group.size(), 6u + 14u * 5u);
    EXPECT_EQ(group.substr(0, 6), ico.substr(0, 6));
    for (size_t i = 0; i < pictures.size(); ++i) {
        const int size = icons::kIconSizes[i];
        const std::string entry = ico.substr(6 + 16 * i, 16);
        const std::string groupEntry = group.substr(6 + 14 * i, 14);
        EXPECT_EQ(groupEntry.substr(0, 12), entry.substr(0, 12)) << size << ": the same description";
        EXPECT_EQ(Little(groupEntry, 12, 2), i + 1) << size << ": images are resources 1 to 5";
        EXPECT_EQ(Little(entry, 0, 1), size == 256 ? 0u : static_cast<uint32_t>(size));
        EXPECT_EQ(Little(entry, 6, 2), 32u) << "bits a pixel";
        const uint32_t bytes = Little(entry, 8, 4), offset = Little(entry, 12, 4);
        ASSERT_LE(offset + bytes, ico.size());
        const std::string image = ico.substr(offset, bytes);
        EXPECT_EQ(image, icons::IconImageBytes(pictures[i]));
        if (size == 256) {
            EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
            continue;
        }
        // A bitmap twice as high (colour and mask), bottom up: its first row
        // is the picture's last, its last byte of colour the top right pixel's alpha.
        EXPECT_EQ(Little(image, 0, 4), 40u);
        EXPECT_EQ(Little(image, 4, 4), static_cast<uint32_t>(size));
        EXPECT_EQ(Little(image, 8, 4), static_cast<uint32_t>(2 * size));
        EXPECT_EQ(Little(image, 14, 2), 32u);
        const size_t mid = 40 + (static_cast<size_t>(size - 1 - size / 2) * size + size / 2) * 4;
        EXPECT_EQ(static_cast<unsigned char>(image[mid + 2]), pictures[i].At(size / 2, size / 2, 0));
        EXPECT_EQ(static_cast<unsigned char>(image[mid + 3]), 255);
        const size_t maskStride = (size + 31) / 32 * 4;
        EXPECT_EQ(image.size(), 40 + static_cast<size_t>(size) * size * 4 + maskStride * size);
        // The mask's first row (the picture's last) marks its corner when it is clear.
        EXPECT_EQ((static_cast<unsigned char>(image[40 + size * size * 4]) & 0x80) != 0,
                  pictures[i].At(0, size - 1, 3) == 0)
            << size;
    }
}

TEST(ProgramIcon, TheResourceScriptAndSectionsNameGroup101) {
    EXPECT_EQ(icons::ResourceScript("/b/x/BMMessages.ico"),
              "// The program icon, drawn at build time.\n101 ICON \"/b/x/BMMessages.ico\"\n");
    EXPECT_EQ(icons::ResourceScript("C:\\b \"q\"\\a.ico"),
              "// The program icon, drawn at build time.\n101 ICON \"C:\\\\b \\\"q\\\"\\\\a.ico\"\n");
    std::vector<icons::Picture> pictures{icons::DrawIcon(kMark, 16), icons::DrawIcon(kMark, 24)};
    const std::string source = icons::ResourceSectionsSource(pictures);
    for (const char* section : {".rsrc.3.1,", ".rsrc.3.2,", ".rsrc.14.101,"})
        EXPECT_NE(source.find(section), std::string::npos) << section;
    EXPECT_EQ(source.find(".rsrc.3.3,"), std::string::npos);
}

}  // namespace
