// Crypt32's text forms of binary data: Base64 to bytes.
#pragma once

#include "platform/base/win_types.h"

#define CRYPT_STRING_BASE64 0x00000001

// Decodes cchString characters (0: up to the terminating zero). White space
// (space, tab, CR, LF) is skipped; "=" may only end the text. A null
// pbBinary asks for the size; a buffer too small gives ERROR_MORE_DATA with
// the size needed; text that is not Base64 gives ERROR_INVALID_DATA.
BOOL CryptStringToBinaryA(LPCSTR pszString, DWORD cchString, DWORD dwFlags, BYTE* pbBinary, DWORD* pcbBinary,
                          DWORD* pdwSkip, DWORD* pdwFlags);
