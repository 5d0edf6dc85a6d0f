// App containers: the SID of a package's app container, derived from the
// container's name (the package moniker). Freed with FreeSid.
#pragma once

#include "platform/base/win_types.h"

// First sub-authority of every app-container SID (S-1-15-2-...).
#define SECURITY_APP_PACKAGE_BASE_RID 0x00000002L

// S_OK with a new SID, or E_INVALIDARG for a null argument or a name that is
// empty, longer than 64 characters or holds a character other than letters,
// digits, "-", "_", "." and the space.
HRESULT DeriveAppContainerSidFromAppContainerName(PCWSTR pszAppContainerName, PSID* ppsidAppContainerSid);
