// Where Windows keeps things: the system folder and the caller's folder for
// temporary files, and unique temporary files in it.
#pragma once

#include "platform/base/win_types.h"

// "C:\Windows\system32"; the length, or the size needed when `size` is too small.
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
// %TMP%, else %TEMP%, else %USERPROFILE%, else the Windows folder, with a
// final backslash; the length, or the size needed when `size` is too small.
DWORD GetTempPathW(DWORD size, LPWSTR buffer);
// "<path><first 3 characters of prefix><hex number>.tmp". With unique 0 the
// number is chosen so that no file has that name and the empty file is
// created; otherwise the name is only made. `tempFileName` has room for
// MAX_PATH characters. The number, or 0 on failure.
UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR tempFileName);
