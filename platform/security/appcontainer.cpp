// App-container SIDs from container names.
//
// The SID is S-1-15-2 followed by seven sub-authorities: the first 28 bytes of
// the SHA-256 of the lower-cased name in UTF-16LE, read as little-endian
// 32-bit words. The same name always gives the same SID, names that differ
// only in letter case give the same SID, and every process of the machine
// agrees on it without any state.
#include <string>

#include "platform/base/sha.h"
#include "platform/security/win_appcontainer.h"
#include "platform/base/win_errors.h"
#include "platform/security/win_sid.h"

namespace {

constexpr size_t kMaxNameChars = 64;

bool NameCharAllowed(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' ||
           c == L'_' || c == L'.' || c == L' ';
}

}  // namespace

HRESULT DeriveAppContainerSidFromAppContainerName(PCWSTR pszAppContainerName, PSID* ppsidAppContainerSid) {
    if (!pszAppContainerName || !ppsidAppContainerSid) return E_INVALIDARG;
    *ppsidAppContainerSid = nullptr;
    std::string utf16le;
    size_t length = 0;
    for (const wchar_t* p = pszAppContainerName; *p; ++p) {
        // Every allowed character is ASCII, so one UTF-16 unit each.
        if (!NameCharAllowed(*p) || ++length > kMaxNameChars) return E_INVALIDARG;
        wchar_t c = (*p >= L'A' && *p <= L'Z') ? static_cast<wchar_t>(*p - L'A' + L'a') : *p;
        utf16le += static_cast<char>(c & 0xFF);
        utf16le += '\0';
    }
    if (length == 0) return E_INVALIDARG;

    unsigned char digest[winsim::Sha256::kDigestSize];
    winsim::Sha256Of(utf16le.data(), utf16le.size(), digest);
    DWORD words[7];
    for (int i = 0; i < 7; ++i)
        words[i] = static_cast<DWORD>(digest[4 * i]) | (static_cast<DWORD>(digest[4 * i + 1]) << 8) |
                   (static_cast<DWORD>(digest[4 * i + 2]) << 16) | (static_cast<DWORD>(digest[4 * i + 3]) << 24);
    SID_IDENTIFIER_AUTHORITY authority = SECURITY_APP_PACKAGE_AUTHORITY;
    PSID sid = nullptr;
    if (!AllocateAndInitializeSid(&authority, 8, SECURITY_APP_PACKAGE_BASE_RID, words[0], words[1], words[2],
                                  words[3], words[4], words[5], words[6], &sid))
        return E_OUTOFMEMORY;
    *ppsidAppContainerSid = sid;
    return S_OK;
}
