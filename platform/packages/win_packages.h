// App packages: the installed packages of a package family, and indirect
// strings, which name a string in a package's resources.
#pragma once

#include "platform/base/win_types.h"

// ERROR_INSUFFICIENT_BUFFER with the counts needed when either buffer is too
// small (or null); ERROR_SUCCESS with the full names pointing into `buffer`.
LONG GetPackagesByPackageFamily(PCWSTR packageFamilyName, UINT32* count, PWSTR* packageFullNames,
                                UINT32* bufferLength, WCHAR* buffer);

// "@{<package full name>?ms-resource:<uri>}" gives the package's string of
// that resource; a text that does not begin with "@" is copied as it is.
// The result is cut to `outSize` - 1 characters.
HRESULT SHLoadIndirectString(LPCWSTR source, LPWSTR out, UINT outSize, void** reserved);
