// UTF-8 <-> wide text of the layer: every host path, name and text that
// crosses into Linux goes through here, so the file is built optimised (see
// ../CMakeLists.txt) whatever the build.
#include <cstdint>
#include <string>

#include "platform/machine/machine.h"

namespace winsim {

namespace {

// One code point: U+FFFD for a surrogate left alone or a value beyond
// U+10FFFF; `i` moves past a pair.
uint32_t NextCodePoint(const std::wstring& text, size_t& i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
        uint32_t low = static_cast<uint32_t>(text[i + 1]);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        }
    }
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    return c;
}

size_t Utf8Length(uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

}  // namespace

// Measured first and written through a pointer: appending a byte at a time
// calls into the string's out-of-line members, which in a debug build cost
// more than the conversion itself.
std::string Narrow(const std::wstring& text) {
    size_t bytes = 0;
    for (size_t i = 0; i < text.size(); ++i) bytes += Utf8Length(NextCodePoint(text, i));
    std::string out(bytes, '\0');
    char* o = out.data();
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = NextCodePoint(text, i);
        switch (Utf8Length(c)) {
            case 1:
                *o++ = static_cast<char>(c);
                break;
            case 2:
                *o++ = static_cast<char>(0xC0 | (c >> 6));
                *o++ = static_cast<char>(0x80 | (c & 0x3F));
                break;
            case 3:
                *o++ = static_cast<char>(0xE0 | (c >> 12));
                *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                *o++ = static_cast<char>(0x80 | (c & 0x3F));
                break;
            default:
                *o++ = static_cast<char>(0xF0 | (c >> 18));
                *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                *o++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::wstring Widen(const std::string& text) {
    // Invalid input becomes U+FFFD per maximal ill-formed subpart, the
    // replacement practice of the Unicode standard.
    // Never more characters than bytes: written through a pointer, as above.
    std::wstring out(text.size(), L'\0');
    wchar_t* o = out.data();
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        unsigned char b = s[i];
        if (b < 0x80) {
            *o++ = static_cast<wchar_t>(b);
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2; cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3; cp = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;  // no encoded surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4; cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            *o++ = static_cast<wchar_t>(0xFFFD);
            ++i;
            continue;
        }
        size_t j = 1;
        for (; j < len && i + j < n; ++j) {
            unsigned char c = s[i + j];
            unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
            if (c < l || c > h) break;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (j < len) {
            *o++ = static_cast<wchar_t>(0xFFFD);
            i += j;
            continue;
        }
        *o++ = static_cast<wchar_t>(cp);
        i += len;
    }
    out.resize(static_cast<size_t>(o - out.data()));
    return out;
}

}  // namespace winsim
