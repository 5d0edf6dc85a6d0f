// Window images as PNG files, for screenshots a person opens.
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/windows/sim_windows.h"

namespace winsim {

bool WritePng(const WindowImage& image, const std::string& path) {
    if (image.width <= 0 || image.height <= 0) return false;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(static_cast<size_t>(image.width) * 4);
    for (int y = 0; y < image.height; ++y) {
        const uint32_t* from = &image.pixels[static_cast<size_t>(y) * image.width];
        png_byte* to = row.data();
        for (int x = 0; x < image.width; ++x, to += 4) {
            uint32_t p = from[x];
            uint32_t a = p >> 24;
            uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
            // Most of a window is opaque, where straight and premultiplied
            // colours are the same.
            if (a != 255) {
                auto un = [a](uint32_t c) { return a ? std::min<uint32_t>(255, (c * 255 + a / 2) / a) : 0; };
                r = un(r), g = un(g), b = un(b);
            }
            to[0] = static_cast<png_byte>(r);
            to[1] = static_cast<png_byte>(g);
            to[2] = static_cast<png_byte>(b);
            to[3] = static_cast<png_byte>(a);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return fclose(f) == 0;
}

}  // namespace winsim
