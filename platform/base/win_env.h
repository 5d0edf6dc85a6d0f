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

#define MAX_COMPUTERNAME_LENGTH 15
// The machine's NetBIOS name. `size` holds the buffer's characters; on
// success the name's length, on ERROR_BUFFER_OVERFLOW the size needed.
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);

namespace winsim {
struct Identity;
// The variables Windows gives a process of `identity` on this machine (for
// the platform's process and session areas, which build environment blocks).
std::vector<std::pair<std::wstring, std::wstring>> MachineEnvironment(const Identity& identity);
}  // namespace winsim
