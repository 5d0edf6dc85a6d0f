// CryptStringToBinaryA for Base64 text.
#include <cstring>
#include <vector>

#include "platform/base/win_errors.h"
#include "platform/trust/win_cryptstring.h"

namespace {

int Sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool Decode(const char* text, size_t length, std::vector<BYTE>& out) {
    unsigned accumulator = 0;
    int bits = 0;
    size_t digits = 0;
    size_t fill = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            ++fill;
            continue;
        }
        const int value = Sextet(c);
        if (value < 0 || fill) return false;  // nothing follows the fill
        ++digits;
        accumulator = (accumulator << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<BYTE>(accumulator >> bits));
            accumulator &= (1u << bits) - 1;
        }
    }
    if (digits % 4 == 1 || fill > 2) return false;
    if (fill && (digits + fill) % 4 != 0) return false;
    return true;
}

}  // namespace

BOOL CryptStringToBinaryA(LPCSTR pszString, DWORD cchString, DWORD dwFlags, BYTE* pbBinary, DWORD* pcbBinary,
                          DWORD* pdwSkip, DWORD* pdwFlags) {
    if (!pszString || !pcbBinary || dwFlags != CRYPT_STRING_BASE64) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const size_t length = cchString ? cchString : strlen(pszString);
    std::vector<BYTE> bytes;
    if (!Decode(pszString, length, bytes)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    if (pdwSkip) *pdwSkip = 0;
    if (pdwFlags) *pdwFlags = CRYPT_STRING_BASE64;
    if (!pbBinary) {
        *pcbBinary = static_cast<DWORD>(bytes.size());
        return TRUE;
    }
    if (*pcbBinary < bytes.size()) {
        *pcbBinary = static_cast<DWORD>(bytes.size());
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    if (!bytes.empty()) memcpy(pbBinary, bytes.data(), bytes.size());
    *pcbBinary = static_cast<DWORD>(bytes.size());
    return TRUE;
}
