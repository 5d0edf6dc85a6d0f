// Locale-aware comparison of texts.
#pragma once

#include "platform/base/win_types.h"

typedef LONG_PTR LPARAM;

#define LOCALE_NAME_USER_DEFAULT nullptr

#define NORM_IGNORECASE 0x00000001
#define NORM_IGNORENONSPACE 0x00000002
#define LINGUISTIC_IGNORECASE 0x00000010
#define LINGUISTIC_IGNOREDIACRITIC 0x00000020

#ifndef ERROR_INVALID_FLAGS
#define ERROR_INVALID_FLAGS 1004L
#endif

struct NLSVERSIONINFO {
    DWORD dwNLSVersionInfoSize;
    DWORD dwNLSVersion;
    DWORD dwDefinedVersion;
    DWORD dwEffectiveId;
    GUID guidCustomVersion;
};
typedef NLSVERSIONINFO* LPNLSVERSIONINFO;

// CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN (win_strings.h); 0 on
// failure. A length of -1 means a null-terminated text.
int CompareStringEx(LPCWSTR localeName, DWORD flags, LPCWSTR text1, int length1, LPCWSTR text2, int length2,
                    LPNLSVERSIONINFO version, LPVOID reserved, LPARAM param);
