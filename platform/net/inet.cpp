// The text forms of IP addresses, parsed and written here rather than by the
// C library, whose inet_pton accepts and refuses different texts than
// Windows does. Only ASCII digits and letters count, whatever the locale.
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/base/win_errors.h"
#include "platform/net/win_inet.h"

namespace {

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// Exactly four decimal parts of 0 to 255 over [p, end). Windows' strict form
// has no octal or hexadecimal parts; a part with a leading zero ("010") is
// refused rather than read as decimal, since other tools read it as octal
// and a firewall must not let one text name two addresses.
bool ParseIpv4(const wchar_t* p, const wchar_t* end, UCHAR out[4]) {
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (p == end || *p != L'.') return false;
            ++p;
        }
        if (p == end || !IsDigit(*p)) return false;
        if (*p == L'0' && p + 1 != end && IsDigit(p[1])) return false;
        unsigned value = 0;
        int digits = 0;
        while (p != end && IsDigit(*p)) {
            if (++digits > 3) return false;
            value = value * 10 + static_cast<unsigned>(*p - L'0');
            ++p;
        }
        if (value > 255) return false;
        out[part] = static_cast<UCHAR>(value);
    }
    return p == end;
}

// Eight groups of one to four hexadecimal digits, one "::" standing for one or
// more zero groups, and optionally a dotted IPv4 address as the last 32 bits.
// No brackets, zone ("%...") or port: those are not part of an address.
bool ParseIpv6(const wchar_t* p, const wchar_t* end, UCHAR out[16]) {
    unsigned groups[8] = {};
    int count = 0;
    int gap = -1;  // index of the group before which "::" stands
    if (p == end) return false;
    if (*p == L':') {
        if (p + 1 == end || p[1] != L':') return false;
        gap = 0;
        p += 2;
    }
    while (p != end) {
        const wchar_t* start = p;
        unsigned value = 0;
        int digits = 0;
        while (p != end && HexValue(*p) >= 0) {
            if (++digits > 4) return false;
            value = value * 16 + static_cast<unsigned>(HexValue(*p));
            ++p;
        }
        if (p != end && *p == L'.') {
            UCHAR v4[4];
            if (count > 6 || !ParseIpv4(start, end, v4)) return false;
            groups[count++] = (static_cast<unsigned>(v4[0]) << 8) | v4[1];
            groups[count++] = (static_cast<unsigned>(v4[2]) << 8) | v4[3];
            break;
        }
        if (digits == 0 || count == 8) return false;
        groups[count++] = value;
        if (p == end) break;
        if (*p != L':') return false;
        ++p;
        if (p == end) return false;  // a single trailing colon
        if (*p == L':') {
            if (gap >= 0) return false;
            gap = count;
            ++p;
        }
    }
    if (gap < 0 ? count != 8 : count > 7) return false;

    unsigned full[8] = {};
    if (gap < 0) {
        std::memcpy(full, groups, sizeof(full));
    } else {
        int tail = count - gap;
        for (int i = 0; i < gap; ++i) full[i] = groups[i];
        for (int i = 0; i < tail; ++i) full[8 - tail + i] = groups[gap + i];
    }
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<UCHAR>(full[i] >> 8);
        out[2 * i + 1] = static_cast<UCHAR>(full[i] & 0xFF);
    }
    return true;
}

void AppendDecimal(std::wstring& s, unsigned value) {
    wchar_t digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) s += digits[--n];
}

void AppendDotted(std::wstring& s, const UCHAR* b) {
    for (int i = 0; i < 4; ++i) {
        if (i > 0) s += L'.';
        AppendDecimal(s, b[i]);
    }
}

void AppendHex(std::wstring& s, unsigned value) {
    static const wchar_t kDigits[] = L"0123456789abcdef";
    wchar_t buf[4];
    int n = 0;
    do {
        buf[n++] = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (n > 0) s += buf[--n];
}

std::wstring FormatIpv6(const UCHAR* b) {
    unsigned w[8];
    for (int i = 0; i < 8; ++i) w[i] = (static_cast<unsigned>(b[2 * i]) << 8) | b[2 * i + 1];

    // The address kinds Windows writes with a dotted IPv4 tail: IPv4-mapped
    // (::ffff:a.b.c.d), IPv4-compatible (::a.b.c.d, but not :: and ::1) and
    // ISATAP (interface identifier 0:5efe or 200:5efe).
    bool mapped = w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0 && w[4] == 0 && w[5] == 0xFFFF;
    bool compatible = w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0 && w[4] == 0 && w[5] == 0 &&
                      !(w[6] == 0 && (w[7] == 0 || w[7] == 1));
    bool isatap = (w[4] & 0xFDFF) == 0 && w[5] == 0x5EFE;
    bool dotted = mapped || compatible || isatap;
    int shown = dotted ? 6 : 8;

    // "::" replaces the longest run of two or more zero groups, the first
    // one when two runs are equally long.
    int best = -1, bestLen = 1;
    for (int i = 0; i < shown;) {
        if (w[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < shown && w[j] == 0) ++j;
        if (j - i > bestLen) {
            best = i;
            bestLen = j - i;
        }
        i = j;
    }

    std::wstring s;
    for (int i = 0; i < shown;) {
        if (i == best) {
            s += L"::";
            i += bestLen;
            continue;
        }
        if (!s.empty() && s.back() != L':') s += L':';
        AppendHex(s, w[i]);
        ++i;
    }
    if (dotted) {
        if (!s.empty() && s.back() != L':') s += L':';
        AppendDotted(s, b + 12);
    }
    return s;
}

}  // namespace

int WSAGetLastError() { return static_cast<int>(GetLastError()); }

INT InetPtonW(INT family, PCWSTR text, PVOID address) {
    if (family != AF_INET && family != AF_INET6) {
        SetLastError(WSAEAFNOSUPPORT);
        return -1;
    }
    if (!text || !address) {
        SetLastError(WSAEFAULT);
        return -1;
    }
    const wchar_t* end = text + std::wcslen(text);
    if (family == AF_INET) {
        UCHAR bytes[4];
        if (!ParseIpv4(text, end, bytes)) return 0;
        std::memcpy(address, bytes, sizeof(bytes));
        return 1;
    }
    UCHAR bytes[16];
    if (!ParseIpv6(text, end, bytes)) return 0;
    std::memcpy(address, bytes, sizeof(bytes));
    return 1;
}

PCWSTR InetNtopW(INT family, const void* address, PWSTR buffer, size_t bufferChars) {
    if (family != AF_INET && family != AF_INET6) {
        SetLastError(WSAEAFNOSUPPORT);
        return nullptr;
    }
    if (!address || !buffer || bufferChars == 0) {
        SetLastError(WSA_INVALID_PARAMETER);
        return nullptr;
    }
    const UCHAR* bytes = static_cast<const UCHAR*>(address);
    std::wstring text;
    if (family == AF_INET) {
        text.reserve(15);
        AppendDotted(text, bytes);
    } else {
        text = FormatIpv6(bytes);
    }
    if (text.size() + 1 > bufferChars) {
        SetLastError(WSA_INVALID_PARAMETER);
        return nullptr;
    }
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return buffer;
}
