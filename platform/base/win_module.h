// Modules of the running process: the program's own file and the system
// libraries that count as loaded.
#pragma once

#include "platform/base/win_types.h"

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
HMODULE GetModuleHandleW(LPCWSTR moduleName);

// System libraries of the stand-in, loaded by name, and their exports by
// name or ordinal. Only libraries whose exports the stand-in provides load;
// others fail with ERROR_MOD_NOT_FOUND.
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
typedef INT_PTR(WINAPI* FARPROC)();
HMODULE LoadLibraryW(LPCWSTR fileName);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);

// What RtlGetVersion of ntdll.dll fills.
struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
};
typedef OSVERSIONINFOW RTL_OSVERSIONINFOW;
typedef OSVERSIONINFOW* PRTL_OSVERSIONINFOW;
#define VER_PLATFORM_WIN32_NT 2
