// The process's Windows environment: the machine's variables for the current
// account, changed by SetEnvironmentVariableW in this process only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/base/win_types.h"

// The source and the result are limited to 32,767 characters with their
// terminating zero; a longer one fails with 0 (ERROR_INVALID_PARAMETER for the
// source, ERROR_INSUFFICIENT_BUFFER for the result).
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);

namespace winsim {
struct Identity;
// The variables Windows gives a process of `identity` on this machine (for
// the platform's process and session areas, which build environment blocks).
std::vector<std::pair<std::wstring, std::wstring>> MachineEnvironment(const Identity& identity);
}  // namespace winsim
