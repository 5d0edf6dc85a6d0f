#include <cstdint>
#include <cstring>
#include <string>

#include "platform/base/casemap_table.h"
#include "platform/machine/machine.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_strings.h"

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int bytes, LPWSTR wide, int wideChars) {
    if (codePage != CP_UTF8 || flags != 0 || !text || bytes == 0 || wideChars < 0 || (wideChars > 0 && !wide)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // -1: the text is zero-terminated and the terminator is converted too.
    size_t n = bytes < 0 ? strlen(text) + 1 : static_cast<size_t>(bytes);
    // Plain ASCII, most texts, maps byte for unit without a copy.
    size_t ascii = 0;
    while (ascii < n && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    if (ascii == n) {
        if (wideChars == 0) return static_cast<int>(n);
        if (n > static_cast<size_t>(wideChars)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        for (size_t i = 0; i < n; ++i) wide[i] = static_cast<wchar_t>(text[i]);
        return static_cast<int>(n);
    }
    std::wstring out = winsim::Widen(std::string(text, n));
    if (wideChars == 0) return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(wideChars)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(wide, out.data(), out.size() * sizeof(wchar_t));
    return static_cast<int>(out.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideChars, LPSTR text, int bytes,
                        LPCSTR defaultChar, LPBOOL usedDefault) {
    if (codePage != CP_UTF8 || flags != 0 || !wide || wideChars == 0 || bytes < 0 || (bytes > 0 && !text) ||
        defaultChar || usedDefault) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = wideChars < 0 ? wcslen(wide) + 1 : static_cast<size_t>(wideChars);
    size_t ascii = 0;
    while (ascii < n && static_cast<uint32_t>(wide[ascii]) < 0x80) ++ascii;
    if (ascii == n) {
        if (bytes == 0) return static_cast<int>(n);
        if (n > static_cast<size_t>(bytes)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>(wide[i]);
        return static_cast<int>(n);
    }
    std::string out = winsim::Narrow(std::wstring(wide, n));
    if (bytes == 0) return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(bytes)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(text, out.data(), out.size());
    return static_cast<int>(out.size());
}

namespace {

// Simple one-to-one case mapping of one UTF-16 unit; anything outside the
// Basic Multilingual Plane, and the surrogates, stay as they are.
template <size_t N>
wchar_t MapCase(const winsim::CaseRun (&runs)[N], wchar_t c) {
    uint32_t u = static_cast<uint32_t>(c);
    if (u > 0xFFFF) return c;
    size_t lo = 0, hi = N;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (runs[mid].first <= u)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0) return c;
    const winsim::CaseRun& r = runs[lo - 1];
    if (u > r.last || (u - r.first) % r.stride != 0) return c;
    return static_cast<wchar_t>(static_cast<int32_t>(u) + r.delta);
}

// Walks a wide string as the UTF-16 units Windows would compare: a code point
// above U+FFFF counts as its surrogate pair.
class Utf16Units {
public:
    Utf16Units(const wchar_t* text, size_t length) : text_(text), length_(length) {}
    bool Next(uint32_t& unit) {
        if (pendingLow_) {
            unit = pendingLow_;
            pendingLow_ = 0;
            return true;
        }
        if (pos_ >= length_) return false;
        uint32_t c = static_cast<uint32_t>(text_[pos_++]);
        if (c > 0xFFFF && c <= 0x10FFFF) {
            c -= 0x10000;
            unit = 0xD800 + (c >> 10);
            pendingLow_ = 0xDC00 + (c & 0x3FF);
        } else {
            unit = c > 0x10FFFF ? 0xFFFD : c;
        }
        return true;
    }

private:
    const wchar_t* text_;
    size_t length_;
    size_t pos_ = 0;
    uint32_t pendingLow_ = 0;
};

}  // namespace

wchar_t winsim::ToLowerChar(wchar_t c) { return MapCase(kLowerRuns, c); }
wchar_t winsim::ToUpperChar(wchar_t c) { return MapCase(kUpperRuns, c); }

DWORD CharLowerBuffW(LPWSTR text, DWORD length) {
    if (!text) return 0;
    for (DWORD i = 0; i < length; ++i) text[i] = winsim::ToLowerChar(text[i]);
    return length;
}

int CompareStringOrdinal(LPCWSTR a, int aLength, LPCWSTR b, int bLength, BOOL ignoreCase) {
    if (!a || !b || aLength < -1 || bLength < -1 || (ignoreCase != FALSE && ignoreCase != TRUE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t na = aLength < 0 ? wcslen(a) : static_cast<size_t>(aLength);
    size_t nb = bLength < 0 ? wcslen(b) : static_cast<size_t>(bLength);
    Utf16Units ua(a, na), ub(b, nb);
    for (;;) {
        uint32_t x = 0, y = 0;
        bool hasX = ua.Next(x), hasY = ub.Next(y);
        if (!hasX || !hasY) {
            if (hasX == hasY) return CSTR_EQUAL;
            return hasX ? CSTR_GREATER_THAN : CSTR_LESS_THAN;
        }
        if (ignoreCase) {
            // Windows upper-cases both sides; surrogate units map to themselves.
            x = static_cast<uint32_t>(winsim::ToUpperChar(static_cast<wchar_t>(x)));
            y = static_cast<uint32_t>(winsim::ToUpperChar(static_cast<wchar_t>(y)));
        }
        if (x != y) return x < y ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
    }
}
