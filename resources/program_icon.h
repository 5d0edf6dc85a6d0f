// The programs' icon: the logo mark in white on a rounded square of the
// accent, drawn at build time at every size a Windows icon is shown in, and
// written as an icon file and as the icon resources of a program file.
// Standard library only, so the build's tool runs in either build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct PathCommand;

namespace icons {

// 'M' move, 'L' line, 'C' cubic Bezier, 'Z' close; holes wound against their
// outline, filled by the non-zero winding rule (as the drawing back end does).
struct Shape {
    const PathCommand* commands = nullptr;
    size_t count = 0;
};

// A square picture, straight (not premultiplied) RGBA, rows top down.
struct Picture {
    int size = 0;
    std::vector<uint8_t> rgba;
    uint8_t At(int x, int y, int channel) const { return rgba[(static_cast<size_t>(y) * size + x) * 4 + channel]; }
};

inline constexpr int kIconSizes[] = {16, 24, 32, 48, 256};
// Windows' default accent colour.
inline constexpr uint8_t kAccent[3] = {0x00, 0x78, 0xD4};
// The icon group's resource id in a program file; its images are 1 to 5.
inline constexpr int kIconGroupId = 101;

// How much of each pixel of a size x size square the closed contours cover,
// 0 to 1, by the non-zero winding rule (16 sub-rows a pixel, exact across).
struct Point {
    double x, y;
};
using Contour = std::vector<Point>;
std::vector<float> Coverage(const std::vector<Contour>& contours, int size);

// The mark's contours, scaled to `height` pixels and centred in a square of
// `size` pixels (its bounding box, curves flattened).
std::vector<Contour> MarkContours(const Shape& mark, int size, double height);

Picture DrawIcon(const Shape& mark, int size);

// A PNG file of the picture (8-bit RGBA, compressed).
std::string EncodePng(const Picture& picture);
// An icon image as Windows keeps it: the 256-pixel one as a PNG, smaller ones
// as a bitmap (header, 32-bit colour rows bottom up, then the 1-bit mask).
std::string IconImageBytes(const Picture& picture);
// The .ico file of the images, in the order given.
std::string IcoFile(const std::vector<Picture>& pictures);
// The icon group resource naming the images by ids 1, 2, ... in that order.
std::string IconGroupResource(const std::vector<Picture>& pictures);

// The resource script line that embeds an .ico as the icon group.
std::string ResourceScript(const std::string& icoPath);
// A source whose sections carry the same resources for the program files of
// the Linux build: the images as resources of type 3, the group of type 14.
std::string ResourceSectionsSource(const std::vector<Picture>& pictures);

}  // namespace icons
