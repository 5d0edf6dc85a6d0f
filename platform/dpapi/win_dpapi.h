// Data protection (DPAPI): data sealed for the calling user, so that only a
// process of the same user on the same computer can open it again.
#pragma once

#include "platform/base/win_types.h"

struct DATA_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
typedef DATA_BLOB* PDATA_BLOB;
typedef DATA_BLOB CRYPT_INTEGER_BLOB;

struct CRYPTPROTECT_PROMPTSTRUCT {
    DWORD cbSize;
    DWORD dwPromptFlags;
    HWND hwndApp;
    LPCWSTR szPrompt;
};
typedef CRYPTPROTECT_PROMPTSTRUCT* PCRYPTPROTECT_PROMPTSTRUCT;

#define CRYPTPROTECT_UI_FORBIDDEN 0x1

#ifndef NTE_BAD_DATA
#define NTE_BAD_DATA ((HRESULT)0x80090005L)
#endif
#ifndef NTE_BAD_KEY_STATE
#define NTE_BAD_KEY_STATE ((HRESULT)0x8009000BL)
#endif

// The output blob is freed with LocalFree. Only the user's scope is offered:
// `flags` may hold CRYPTPROTECT_UI_FORBIDDEN, nothing else; the optional
// entropy must be given again to unprotect. A blob of another user or
// another computer fails with NTE_BAD_KEY_STATE, a changed or malformed one
// with ERROR_INVALID_DATA; the description (LocalFree) is optional.
BOOL CryptProtectData(DATA_BLOB* dataIn, LPCWSTR description, DATA_BLOB* entropy, PVOID reserved,
                      CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* dataOut);
BOOL CryptUnprotectData(DATA_BLOB* dataIn, LPWSTR* description, DATA_BLOB* entropy, PVOID reserved,
                        CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* dataOut);
