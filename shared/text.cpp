#include "shared/text.h"

#include <cstdint>

std::string ToUtf8(const std::wstring& text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                            nullptr);
    if (n <= 0) return {};
    out.resize(static_cast<size_t>(n));
    return out;
}

std::wstring FromUtf8(const std::string& text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    if (n <= 0) return {};
    out.resize(static_cast<size_t>(n));
    return out;
}

namespace {

bool IsHigh(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// UTF-16 units of the character at i; `step` is how many wchar_t it spans.
size_t UnitsAt(const std::wstring& text, size_t i, size_t& step) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    step = 1;
    if (c > 0xFFFF && c <= 0x10FFFF) return 2;
    if (IsHigh(c) && i + 1 < text.size() && IsLow(static_cast<uint32_t>(text[i + 1]))) {
        step = 2;  // a pair already stored as two units
        return 2;
    }
    return 1;
}

}  // namespace

size_t Utf16Length(const std::wstring& text) {
    size_t units = 0;
    for (size_t i = 0; i < text.size();) {
        size_t step;
        units += UnitsAt(text, i, step);
        i += step;
    }
    return units;
}

std::wstring Utf16Prefix(const std::wstring& text, size_t units) {
    size_t used = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t step;
        size_t u = UnitsAt(text, i, step);
        if (used + u > units) {
            // Windows would keep the high surrogate of a cut pair; it has no
            // meaning alone, so it becomes U+FFFD as the UTF-8 writer makes it.
            if (used < units) return text.substr(0, i) + L'\xFFFD';
            break;
        }
        used += u;
        i += step;
    }
    return text.substr(0, i);
}

std::u16string ToUtf16(const std::wstring& text) {
    std::u16string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        uint32_t c = static_cast<uint32_t>(wc);
        if (c > 0xFFFF && c <= 0x10FFFF) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else if (c > 0x10FFFF) {
            out += static_cast<char16_t>(0xFFFD);
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

std::wstring FromUtf16(const std::u16string& text) {
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        // Only a 32-bit wchar_t holds a whole character; a 16-bit one keeps the
        // pair as its two units.
        if (sizeof(wchar_t) > 2 && IsHigh(c) && i + 1 < text.size() && IsLow(text[i + 1])) {
            out += static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else {
            out += static_cast<wchar_t>(c);
        }
    }
    return out;
}

int CompareUtf16(const std::wstring& a, const std::wstring& b) {
    std::u16string ua = ToUtf16(a), ub = ToUtf16(b);
    return ua.compare(ub) < 0 ? -1 : (ua == ub ? 0 : 1);
}

std::wstring ToLower(std::wstring text) {
    LowerCaseInPlace(text);
    return text;
}

void LowerCaseInPlace(std::wstring& text) {
    wchar_t* units = text.data();
    const size_t count = text.size();
    // Without a branch per character, so the compiler makes both loops wide.
    uint32_t all = 0;
    for (size_t i = 0; i < count; ++i) all |= static_cast<uint32_t>(units[i]);
    if (all >= 0x80) {
        CharLowerBuffW(units, static_cast<DWORD>(count));
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        const auto unit = static_cast<uint32_t>(units[i]);
        units[i] = static_cast<wchar_t>(unit + (unit - L'A' < 26u ? 32u : 0u));
    }
}

bool EqualsNoCase(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

}  // namespace

std::wstring Trim(const std::wstring& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::vector<std::wstring> Split(const std::wstring& text, const wchar_t* separators) {
    std::vector<std::wstring> pieces;
    const std::wstring set = separators ? separators : L"";
    size_t start = 0;
    for (;;) {
        size_t sep = set.empty() || start >= text.size() ? std::wstring::npos : text.find_first_of(set, start);
        std::wstring piece = Trim(text.substr(start, sep == std::wstring::npos ? std::wstring::npos : sep - start));
        if (!piece.empty()) pieces.push_back(std::move(piece));
        if (sep == std::wstring::npos) return pieces;
        start = sep + 1;
    }
}

namespace {

// One conversion of a Windows format: "%[flags][width][.precision][size]type".
struct Spec {
    std::wstring flags;
    int width = -1;
    int precision = -1;
    enum Size { Default, Char, Short, Long32, Int64, SizeT, LongDouble, Wide, Narrow } size = Default;
    wchar_t type = 0;
};

// The width counts UTF-16 units, as the text would on Windows.
void Pad(std::wstring& out, const std::wstring& body, const Spec& spec) {
    size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
    bool left = spec.flags.find(L'-') != std::wstring::npos;
    size_t units = Utf16Length(body);
    size_t fill = units < width ? width - units : 0;
    if (!left) out.append(fill, L' ');
    out += body;
    if (left) out.append(fill, L' ');
}

// Formats one number through the C library with a format it understands.
template <class T>
std::wstring Number(const Spec& spec, const wchar_t* size, wchar_t type, T value) {
    std::wstring format = L"%" + spec.flags;
    if (spec.width >= 0) format += std::to_wstring(spec.width);
    if (spec.precision >= 0) format += L"." + std::to_wstring(spec.precision);
    format += size;
    format += type;
    // A wide field or a long fraction needs more than the usual buffer. When
    // it does not fit, one C library reports failure and another the length
    // it would have needed, so grow and retry on either.
    std::wstring buf(512, L'\0');
    for (;;) {
        int n = swprintf(buf.data(), buf.size(), format.c_str(), value);
        if (n >= 0 && static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        if (buf.size() >= (1u << 20)) return {};
        buf.resize(buf.size() * 4);
    }
}

}  // namespace

std::wstring FormatV(const wchar_t* format, va_list args) {
    std::wstring out;
    if (!format) return out;
    va_list ap;
    va_copy(ap, args);
    const wchar_t* p = format;
    // Output past the cut is never kept; stop formatting once it is reached.
    const size_t limit = 4095;
    while (*p && out.size() <= limit * 2) {
        if (*p != L'%') {
            out += *p++;
            continue;
        }
        const wchar_t* start = p++;
        if (*p == L'%') {
            out += L'%';
            ++p;
            continue;
        }
        Spec spec;
        while (*p && std::wcschr(L"-+ #0", *p)) spec.flags += *p++;
        if (*p == L'*') {
            spec.width = va_arg(ap, int);
            if (spec.width < 0) {
                spec.flags += L'-';
                spec.width = -spec.width;
            }
            ++p;
        } else {
            while (*p >= L'0' && *p <= L'9') spec.width = (spec.width < 0 ? 0 : spec.width * 10) + (*p++ - L'0');
        }
        if (*p == L'.') {
            ++p;
            spec.precision = 0;
            if (*p == L'*') {
                spec.precision = va_arg(ap, int);
                if (spec.precision < 0) spec.precision = -1;  // as if none were given
                ++p;
            } else {
                while (*p >= L'0' && *p <= L'9') spec.precision = spec.precision * 10 + (*p++ - L'0');
            }
        }
        if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4') {
            spec.size = Spec::Int64;
            p += 3;
        } else if (p[0] == L'I' && p[1] == L'3' && p[2] == L'2') {
            spec.size = Spec::Long32;
            p += 3;
        } else if (*p == L'I' || *p == L'z' || *p == L't' || *p == L'j') {
            spec.size = *p == L'j' ? Spec::Int64 : Spec::SizeT;
            ++p;
        } else if (p[0] == L'h' && p[1] == L'h') {
            spec.size = Spec::Char;
            p += 2;
        } else if (*p == L'h') {
            spec.size = Spec::Narrow;  // also "short" for the integer types
            ++p;
        } else if (p[0] == L'l' && p[1] == L'l') {
            spec.size = Spec::Int64;
            p += 2;
        } else if (*p == L'l' || *p == L'w') {
            spec.size = Spec::Wide;  // also "long" (32-bit on Windows) for the integer types
            ++p;
        } else if (*p == L'L') {
            spec.size = Spec::LongDouble;
            ++p;
        }
        spec.type = *p;
        if (!spec.type) {
            out += start;
            break;
        }
        ++p;
        switch (spec.type) {
        case L'd':
        case L'i': {
            long long v;
            if (spec.size == Spec::Int64) v = va_arg(ap, long long);
            else if (spec.size == Spec::SizeT) v = static_cast<long long>(va_arg(ap, ptrdiff_t));
            else v = va_arg(ap, int);
            if (spec.size == Spec::Narrow) v = static_cast<short>(v);
            if (spec.size == Spec::Char) v = static_cast<signed char>(v);
            if (spec.size == Spec::Wide || spec.size == Spec::Long32 || spec.size == Spec::Default)
                v = static_cast<int32_t>(v);
            out += Number(spec, L"ll", L'd', v);
            break;
        }
        case L'u':
        case L'x':
        case L'X':
        case L'o': {
            unsigned long long v;
            if (spec.size == Spec::Int64) v = va_arg(ap, unsigned long long);
            else if (spec.size == Spec::SizeT) v = va_arg(ap, size_t);
            else v = va_arg(ap, unsigned int);
            if (spec.size == Spec::Narrow) v = static_cast<unsigned short>(v);
            if (spec.size == Spec::Char) v = static_cast<unsigned char>(v);
            if (spec.size == Spec::Wide || spec.size == Spec::Long32 || spec.size == Spec::Default)
                v = static_cast<uint32_t>(v);
            out += Number(spec, L"ll", spec.type, v);
            break;
        }
        case L'e':
        case L'E':
        case L'f':
        case L'F':
        case L'g':
        case L'G':
        case L'a':
        case L'A':
            out += Number(spec, L"", spec.type, va_arg(ap, double));
            break;
        case L'p': {
            // Windows shows a pointer as 16 upper-case hexadecimal digits.
            Spec hex;
            hex.flags = L"0";
            hex.width = 16;
            std::wstring body = Number(hex, L"ll", L'X',
                                       static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(ap, void*))));
            Pad(out, body, spec);
            break;
        }
        case L'c':
        case L'C': {
            // In the wide functions %c is a wide character and %C a narrow one.
            int c = va_arg(ap, int);
            bool narrow = spec.size == Spec::Narrow || (spec.type == L'C' && spec.size != Spec::Wide);
            wchar_t ch = narrow ? static_cast<wchar_t>(static_cast<unsigned char>(c)) : static_cast<wchar_t>(c);
            Pad(out, std::wstring(1, ch), spec);
            break;
        }
        case L's':
        case L'S':
        case L'Z': {
            bool narrow = spec.size == Spec::Narrow || (spec.type == L'S' && spec.size != Spec::Wide);
            std::wstring body;
            if (narrow) {
                const char* s = va_arg(ap, const char*);
                body = s ? FromUtf8(s) : L"(null)";
            } else {
                const wchar_t* s = va_arg(ap, const wchar_t*);
                body = s ? s : L"(null)";
            }
            if (spec.precision >= 0) body = Utf16Prefix(body, static_cast<size_t>(spec.precision));
            Pad(out, body, spec);
            break;
        }
        case L'n':
            // Writing through the argument list is refused, as Windows does by default.
            (void)va_arg(ap, void*);
            break;
        default:
            out.append(start, p);
            break;
        }
    }
    va_end(ap);
    if (out.size() > limit) return Utf16Prefix(out, limit);
    return Utf16Length(out) > limit ? Utf16Prefix(out, limit) : out;
}

std::wstring Format(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring out = FormatV(format, args);
    va_end(args);
    return out;
}

std::wstring ErrorText(DWORD code) {
    const DWORD flags = FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER;
    LPWSTR buffer = nullptr;
    DWORD n = FormatMessageW(flags | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0,
                             reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (n == 0) {
        if (buffer) LocalFree(buffer);
        buffer = nullptr;
        // The filtering engine's and WinHTTP's texts, only when their library
        // is already loaded: the system's table has neither.
        for (const wchar_t* library : {L"fwpuclnt.dll", L"winhttp.dll"}) {
            HMODULE module = GetModuleHandleW(library);
            if (!module) continue;
            n = FormatMessageW(flags | FORMAT_MESSAGE_FROM_HMODULE, module, code, 0,
                               reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
            if (n != 0) break;
            if (buffer) LocalFree(buffer);
            buffer = nullptr;
        }
    }
    std::wstring text;
    if (n != 0 && buffer) text = Trim(std::wstring(buffer, n));
    if (buffer) LocalFree(buffer);
    return Format(L"0x%08X%s%s", code, text.empty() ? L"" : L" - ", text.c_str());
}
