// Code-page conversion and ordinal comparison of wide strings. wchar_t holds
// one Unicode code point here (UTF-32) and a UTF-16 code unit on Windows; the
// conversions combine a surrogate pair found in a wide string.
#pragma once

#include "platform/base/win_types.h"

#define CP_ACP 0
#define CP_UTF8 65001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_ERR_INVALID_CHARS 0x00000080

#define CSTR_LESS_THAN 1
#define CSTR_EQUAL 2
#define CSTR_GREATER_THAN 3

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int bytes, LPWSTR wide, int wideChars);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideChars, LPSTR text, int bytes,
                        LPCSTR defaultChar, LPBOOL usedDefault);
DWORD CharLowerBuffW(LPWSTR text, DWORD length);
int CompareStringOrdinal(LPCWSTR a, int aLength, LPCWSTR b, int bLength, BOOL ignoreCase);

namespace winsim {
// The simple case mapping behind CharLowerBuffW and CompareStringOrdinal, for
// the platform layer's own case-blind matching (paths, names).
wchar_t ToLowerChar(wchar_t c);
wchar_t ToUpperChar(wchar_t c);
}  // namespace winsim
