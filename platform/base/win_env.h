// The process's Windows environment: the block its creator gave it, or the
// creator's own environment when it gave none, else (a process started from
// outside the machine, or by the service manager) the machine's variables
// for the current account; changed by SetEnvironmentVariableW in this
// process only.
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
// The whole environment as a block of "NAME=value" strings ending in an
// empty one; freed with FreeEnvironmentStringsW.
LPWCH GetEnvironmentStringsW();
BOOL FreeEnvironmentStringsW(LPWCH block);

#define MAX_COMPUTERNAME_LENGTH 15
// The machine's NetBIOS name. `size` holds the buffer's characters; on
// success the name's length, on ERROR_BUFFER_OVERFLOW the size needed.
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);

namespace winsim {
struct Identity;
// The variables Windows gives a process of `identity` on this machine (for
// the platform's process and session areas, which build environment blocks).
std::vector<std::pair<std::wstring, std::wstring>> MachineEnvironment(const Identity& identity);
// This process's Windows environment as it stands now.
std::vector<std::pair<std::wstring, std::wstring>> CurrentEnvironment();
// How a created process receives its Windows environment: the host
// variable kEnvironmentVariable holding the encoded block. Variables named
// WINSIM_* are the layer's own and never part of it.
constexpr const char* kEnvironmentVariable = "WINSIM_ENVIRONMENT";
std::string EncodeEnvironment(const std::vector<std::pair<std::wstring, std::wstring>>& variables);
// Splits a "NAME=value" block ending in an empty string into the Windows
// variables and the layer's own WINSIM_* ones.
void SplitEnvironmentBlock(const wchar_t* block, std::vector<std::pair<std::wstring, std::wstring>>& windows,
                           std::vector<std::pair<std::wstring, std::wstring>>& own);
}  // namespace winsim
