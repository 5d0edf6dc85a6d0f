// GUIDs: new random keys and their registry text form.
#pragma once

#include "platform/base/win_types.h"

typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;

// A new random (version 4) GUID.
HRESULT CoCreateGuid(GUID* pguid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case; returns the
// characters written including the terminating zero (39), or 0 when the
// buffer holds fewer than 39.
int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
