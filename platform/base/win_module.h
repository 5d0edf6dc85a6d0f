// Modules of the running process: the program's own file and the system
// libraries that count as loaded.
#pragma once

#include "platform/base/win_types.h"

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
HMODULE GetModuleHandleW(LPCWSTR moduleName);
