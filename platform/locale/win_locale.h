// The user's interface language and locale-formatted dates.
#pragma once

#include "platform/base/win_types.h"

typedef WORD LANGID;
typedef DWORD LCID;

#define LOCALE_NAME_MAX_LENGTH 85
#define DATE_SHORTDATE 0x00000001

#ifndef ERROR_INSUFFICIENT_BUFFER
#define ERROR_INSUFFICIENT_BUFFER 122L
#endif
#ifndef ERROR_INVALID_FLAGS
#define ERROR_INVALID_FLAGS 1004L
#endif

// The language of the signed-in user's Windows interface.
LANGID GetUserDefaultUILanguage();
// The locale name ("sk-SK") of an identifier; characters written with the
// terminating zero, or 0 with GetLastError set. A size of 0 asks for the length.
int LCIDToLocaleName(LCID locale, LPWSTR name, int nameChars, DWORD flags);
// The date in the locale's short date pattern (DATE_SHORTDATE and no
// picture) or in the given picture of d, dd, M, MM, y, yy, yyyy and 'quoted'
// text. Characters written with the terminating zero; a size of 0 asks for the
// length; 0 on failure with GetLastError set. A null locale name is the
// user's default locale.
int GetDateFormatEx(LPCWSTR localeName, DWORD flags, const SYSTEMTIME* date, LPCWSTR format, LPWSTR dateText,
                    int dateChars, LPCWSTR calendar);
