#include "resources/program_icon.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "ui/foundation/render.h"

namespace icons {
namespace {

constexpr int kSubRows = 16;
constexpr int kCurveSteps = 24;

void Flatten(const Shape& shape, double scale, double dx, double dy, std::vector<Contour>& out) {
    Contour current;
    Point at{0, 0};
    auto point = [&](double x, double y) { return Point{x * scale + dx, y * scale + dy}; };
    auto finish = [&] {
        if (current.size() > 2) out.push_back(current);
        current.clear();
    };
    for (size_t i = 0; i < shape.count; ++i) {
        const PathCommand& c = shape.commands[i];
        switch (c.op) {
            case 'M':
                finish();
                at = point(c.x1, c.y1);
                current.push_back(at);
                break;
            case 'L':
                at = point(c.x1, c.y1);
                current.push_back(at);
                break;
            case 'C': {
                const Point p0 = at, p1 = point(c.x1, c.y1), p2 = point(c.x2, c.y2), p3 = point(c.x3, c.y3);
                for (int s = 1; s <= kCurveSteps; ++s) {
                    const double t = static_cast<double>(s) / kCurveSteps, u = 1 - t;
                    const double a = u * u * u, b = 3 * u * u * t, d = 3 * u * t * t, e = t * t * t;
                    current.push_back(Point{a * p0.x + b * p1.x + d * p2.x + e * p3.x,
                                            a * p0.y + b * p1.y + d * p2.y + e * p3.y});
                }
                at = p3;
                break;
            }
            case 'Z':
                finish();
                break;
            default:
                break;
        }
    }
    finish();
}

Contour RoundedSquare(double inset, double side, double radius) {
    Contour c;
    const double lo = inset + radius, hi = inset + side - radius;
    const double pi = std::acos(-1.0);
    // Corners clockwise on screen, starting top right.
    const double centres[4][2] = {{hi, lo}, {hi, hi}, {lo, hi}, {lo, lo}};
    for (int k = 0; k < 4; ++k)
        for (int s = 0; s <= 12; ++s) {
            const double angle = -pi / 2 + (k + s / 12.0) * pi / 2;
            c.push_back(Point{centres[k][0] + radius * std::cos(angle), centres[k][1] + radius * std::sin(angle)});
        }
    return c;
}

// ---- PNG --------------------------------------------------------------------

uint32_t Crc32(const std::string& data) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

uint32_t Adler32(const std::string& data) {
    uint32_t a = 1, b = 0;
    for (unsigned char c : data) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

void PutBig32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void PutLittle(std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

class BitWriter {
public:
    void Bits(uint32_t value, int count) {  // least significant bit first
        for (int i = 0; i < count; ++i) Bit((value >> i) & 1);
    }
    void Code(uint32_t code, int length) {  // Huffman codes go most significant bit first
        for (int i = length - 1; i >= 0; --i) Bit((code >> i) & 1);
    }
    std::string Finish() {
        if (used_) out_.push_back(static_cast<char>(byte_));
        return out_;
    }

private:
    void Bit(uint32_t b) {
        byte_ |= b << used_;
        if (++used_ == 8) {
            out_.push_back(static_cast<char>(byte_));
            byte_ = 0;
            used_ = 0;
        }
    }
    std::string out_;
    uint32_t byte_ = 0;
    int used_ = 0;
};

void Literal(BitWriter& w, uint32_t symbol) {
    if (symbol < 144)
        w.Code(0x30 + symbol, 8);
    else if (symbol < 256)
        w.Code(0x190 + symbol - 144, 9);
    else if (symbol < 280)
        w.Code(symbol - 256, 7);
    else
        w.Code(0xC0 + symbol - 280, 8);
}

constexpr uint16_t kLengthBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                      193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

void Match(BitWriter& w, int length, int distance) {
    int l = 28;
    while (kLengthBase[l] > length) --l;
    Literal(w, 257 + l);
    w.Bits(length - kLengthBase[l], kLengthExtra[l]);
    int d = 29;
    while (kDistanceBase[d] > distance) --d;
    w.Code(d, 5);
    w.Bits(distance - kDistanceBase[d], kDistanceExtra[d]);
}

// One final block with the fixed codes; greedy matches found through a hash
// of three bytes.
std::string Deflate(const std::string& data) {
    BitWriter w;
    w.Bits(1, 1);  // final block
    w.Bits(1, 2);  // fixed codes
    constexpr int kWindow = 32768, kMaxMatch = 258, kChain = 64;
    std::vector<int> head(1 << 15, -1), previous(data.size(), -1);
    auto hash = [&](size_t i) {
        return ((static_cast<unsigned char>(data[i]) << 10) ^ (static_cast<unsigned char>(data[i + 1]) << 5) ^
                static_cast<unsigned char>(data[i + 2])) & 0x7FFF;
    };
    auto insert = [&](size_t i) {
        if (i + 2 >= data.size()) return;
        const int h = hash(i);
        previous[i] = head[h];
        head[h] = static_cast<int>(i);
    };
    size_t i = 0;
    while (i < data.size()) {
        int bestLength = 0, bestDistance = 0;
        if (i + 2 < data.size()) {
            int candidate = head[hash(i)];
            for (int chain = 0; candidate >= 0 && chain < kChain; ++chain, candidate = previous[candidate]) {
                const int distance = static_cast<int>(i) - candidate;
                if (distance > kWindow) break;
                int length = 0;
                const int limit = static_cast<int>(std::min<size_t>(kMaxMatch, data.size() - i));
                while (length < limit && data[candidate + length] == data[i + length]) ++length;
                if (length > bestLength) {
                    bestLength = length;
                    bestDistance = distance;
                    if (length == limit) break;
                }
            }
        }
        if (bestLength >= 3) {
            Match(w, bestLength, bestDistance);
            for (int k = 0; k < bestLength; ++k) insert(i + k);
            i += bestLength;
        } else {
            Literal(w, static_cast<unsigned char>(data[i]));
            insert(i);
            ++i;
        }
    }
    Literal(w, 256);
    return w.Finish();
}

void Chunk(std::string& png, const char* type, const std::string& data) {
    PutBig32(png, static_cast<uint32_t>(data.size()));
    std::string typed = std::string(type, 4) + data;
    png += typed;
    PutBig32(png, Crc32(typed));
}

// Each row with the filter that leaves the smallest sum of differences.
std::string FilteredRows(const Picture& p) {
    const size_t stride = static_cast<size_t>(p.size) * 4;
    std::string out;
    for (int y = 0; y < p.size; ++y) {
        const uint8_t* row = &p.rgba[y * stride];
        const uint8_t* up = y ? &p.rgba[(y - 1) * stride] : nullptr;
        std::string best;
        long bestCost = -1;
        for (int filter = 0; filter < 3; ++filter) {
            std::string line(1, static_cast<char>(filter));
            long cost = 0;
            for (size_t x = 0; x < stride; ++x) {
                int predicted = 0;
                if (filter == 1 && x >= 4) predicted = row[x - 4];
                if (filter == 2 && up) predicted = up[x];
                const uint8_t value = static_cast<uint8_t>(row[x] - predicted);
                line.push_back(static_cast<char>(value));
                cost += value < 128 ? value : 256 - value;
            }
            if (bestCost < 0 || cost < bestCost) {
                bestCost = cost;
                best = std::move(line);
            }
        }
        out += best;
    }
    return out;
}

}  // namespace

std::vector<float> Coverage(const std::vector<Contour>& contours, int size) {
    std::vector<float> coverage(static_cast<size_t>(size) * size, 0.0f);
    struct Crossing {
        double x;
        int direction;
    };
    std::vector<Crossing> crossings;
    std::vector<double> row(size);
    for (int y = 0; y < size; ++y) {
        std::fill(row.begin(), row.end(), 0.0);
        for (int s = 0; s < kSubRows; ++s) {
            const double sy = y + (s + 0.5) / kSubRows;
            crossings.clear();
            for (const Contour& c : contours)
                for (size_t i = 0; i < c.size(); ++i) {
                    const Point& a = c[i];
                    const Point& b = c[(i + 1) % c.size()];
                    if ((a.y <= sy && sy < b.y) || (b.y <= sy && sy < a.y))
                        crossings.push_back({a.x + (sy - a.y) * (b.x - a.x) / (b.y - a.y), b.y > a.y ? 1 : -1});
                }
            std::sort(crossings.begin(), crossings.end(), [](const Crossing& l, const Crossing& r) { return l.x < r.x; });
            int winding = 0;
            double start = 0;
            for (const Crossing& c : crossings) {
                const int before = winding;
                winding += c.direction;
                if (before == 0 && winding != 0) start = c.x;
                if (before != 0 && winding == 0) {
                    const double from = std::max(0.0, start), to = std::min<double>(size, c.x);
                    for (int px = static_cast<int>(std::floor(from)); px < size && px < to; ++px)
                        row[px] += std::max(0.0, std::min<double>(to, px + 1) - std::max<double>(from, px));
                }
            }
        }
        for (int x = 0; x < size; ++x)
            coverage[static_cast<size_t>(y) * size + x] = static_cast<float>(std::min(1.0, row[x] / kSubRows));
    }
    return coverage;
}

std::vector<Contour> MarkContours(const Shape& mark, int size, double height) {
    std::vector<Contour> unit;
    Flatten(mark, 1, 0, 0, unit);
    double minX = 1e9, minY = 1e9, maxX = -1e9, maxY = -1e9;
    for (const Contour& c : unit)
        for (const Point& p : c) {
            minX = std::min(minX, p.x);
            maxX = std::max(maxX, p.x);
            minY = std::min(minY, p.y);
            maxY = std::max(maxY, p.y);
        }
    std::vector<Contour> out;
    if (unit.empty() || maxY <= minY) return out;
    // Top and bottom on whole pixels, so small sizes stay crisp there.
    const double scale = height / (maxY - minY);
    Flatten(mark, scale, (size - (maxX - minX) * scale) / 2 - minX * scale, std::round((size - height) / 2) - minY * scale,
            out);
    return out;
}

Picture DrawIcon(const Shape& mark, int size) {
    // The square fills the icon but for a margin of whole pixels; the mark
    // takes 62 % of its height (whole pixels too), so the keyhole still reads
    // at 16 pixels.
    const double inset = std::round(size * 0.03), side = size - 2 * inset;
    const std::vector<float> ground = Coverage({RoundedSquare(inset, side, side * 0.2)}, size);
    const std::vector<float> light = Coverage(MarkContours(mark, size, std::round(size * 0.62)), size);
    Picture p;
    p.size = size;
    p.rgba.resize(static_cast<size_t>(size) * size * 4);
    for (size_t i = 0; i < ground.size(); ++i) {
        const float m = std::min(light[i], 1.0f);
        for (int c = 0; c < 3; ++c) p.rgba[i * 4 + c] = static_cast<uint8_t>(std::lround(kAccent[c] * (1 - m) + 255 * m));
        p.rgba[i * 4 + 3] = static_cast<uint8_t>(std::lround(std::max(ground[i], m) * 255));
    }
    return p;
}

std::string EncodePng(const Picture& p) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    PutBig32(header, static_cast<uint32_t>(p.size));
    PutBig32(header, static_cast<uint32_t>(p.size));
    header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, adaptive filters, no interlace
    Chunk(png, "IHDR", header);
    const std::string raw = FilteredRows(p);
    std::string z("\x78\x01", 2);
    z += Deflate(raw);
    PutBig32(z, Adler32(raw));
    Chunk(png, "IDAT", z);
    Chunk(png, "IEND", "");
    return png;
}

std::string IconImageBytes(const Picture& p) {
    if (p.size >= 256) return EncodePng(p);
    const int n = p.size;
    const uint32_t maskStride = static_cast<uint32_t>((n + 31) / 32 * 4);
    std::string out;
    PutLittle(out, 40, 4);                                   // header size
    PutLittle(out, static_cast<uint32_t>(n), 4);             // width
    PutLittle(out, static_cast<uint32_t>(2 * n), 4);         // colour and mask rows
    PutLittle(out, 1, 2);                                    // planes
    PutLittle(out, 32, 2);                                   // bits a pixel
    PutLittle(out, 0, 4);                                    // no compression
    PutLittle(out, static_cast<uint32_t>(n * n * 4) + maskStride * n, 4);
    PutLittle(out, 0, 4);
    PutLittle(out, 0, 4);
    PutLittle(out, 0, 4);
    PutLittle(out, 0, 4);
    for (int y = n - 1; y >= 0; --y)
        for (int x = 0; x < n; ++x) {
            out.push_back(static_cast<char>(p.At(x, y, 2)));
            out.push_back(static_cast<char>(p.At(x, y, 1)));
            out.push_back(static_cast<char>(p.At(x, y, 0)));
            out.push_back(static_cast<char>(p.At(x, y, 3)));
        }
    // The mask marks what is transparent, for those that ignore alpha.
    for (int y = n - 1; y >= 0; --y) {
        std::string line(maskStride, '\0');
        for (int x = 0; x < n; ++x)
            if (p.At(x, y, 3) == 0) line[x / 8] = static_cast<char>(line[x / 8] | (0x80 >> (x % 8)));
        out += line;
    }
    return out;
}

std::string IcoFile(const std::vector<Picture>& pictures) {
    std::string head, body;
    PutLittle(head, 0, 2);
    PutLittle(head, 1, 2);  // icon
    PutLittle(head, static_cast<uint32_t>(pictures.size()), 2);
    uint32_t offset = static_cast<uint32_t>(6 + 16 * pictures.size());
    for (const Picture& p : pictures) {
        const std::string image = IconImageBytes(p);
        head.push_back(static_cast<char>(p.size >= 256 ? 0 : p.size));
        head.push_back(static_cast<char>(p.size >= 256 ? 0 : p.size));
        head.push_back(0);  // no palette
        head.push_back(0);
        PutLittle(head, 1, 2);
        PutLittle(head, 32, 2);
        PutLittle(head, static_cast<uint32_t>(image.size()), 4);
        PutLittle(head, offset, 4);
        offset += static_cast<uint32_t>(image.size());
        body += image;
    }
    return head + body;
}

std::string IconGroupResource(const std::vector<Picture>& pictures) {
    std::string out;
    PutLittle(out, 0, 2);
    PutLittle(out, 1, 2);
    PutLittle(out, static_cast<uint32_t>(pictures.size()), 2);
    uint32_t id = 1;
    for (const Picture& p : pictures) {
        out.push_back(static_cast<char>(p.size >= 256 ? 0 : p.size));
        out.push_back(static_cast<char>(p.size >= 256 ? 0 : p.size));
        out.push_back(0);
        out.push_back(0);
        PutLittle(out, 1, 2);
        PutLittle(out, 32, 2);
        PutLittle(out, static_cast<uint32_t>(IconImageBytes(p).size()), 4);
        PutLittle(out, id++, 2);
    }
    return out;
}

std::string ResourceScript(const std::string& icoPath) {
    std::string escaped;
    for (char c : icoPath) {
        if (c == '\\' || c == '"') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return "// The program icon, drawn at build time.\n" + std::to_string(kIconGroupId) + " ICON \"" + escaped + "\"\n";
}

std::string ResourceSectionsSource(const std::vector<Picture>& pictures) {
    auto section = [](const std::string& name, const std::string& bytes) {
        // Retained ("R"): nothing refers to a resource, and optimised builds
        // leave unreferenced sections out.
        std::string s = "asm(\".pushsection .rsrc." + name + ",\\\"aR\\\"\\n\"\n";
        for (size_t i = 0; i < bytes.size(); i += 32) {
            s += "    \".byte ";
            for (size_t k = i; k < std::min(bytes.size(), i + 32); ++k) {
                char hex[8];
                snprintf(hex, sizeof hex, "%s0x%02x", k == i ? "" : ",", static_cast<unsigned char>(bytes[k]));
                s += hex;
            }
            s += "\\n\"\n";
        }
        return s + "    \".popsection\\n\");\n";
    };
    std::string out =
        "// Generated by bm_icon_gen: the program icon as resources of the program\n"
        "// file, one section each (the icon images of type 3, their group of type 14).\n";
    for (size_t i = 0; i < pictures.size(); ++i) out += section("3." + std::to_string(i + 1), IconImageBytes(pictures[i]));
    out += section("14." + std::to_string(kIconGroupId), IconGroupResource(pictures));
    return out;
}

}  // namespace icons
