// ShellExecuteW: opening a document, folder or program as the shell does.
#pragma once

#include "platform/base/win_types.h"
#include "platform/windows/win_user.h"

#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_NOASSOC 31

#ifndef ERROR_NO_ASSOCIATION
#define ERROR_NO_ASSOCIATION 1155L
#endif

// Greater than 32 on success, else one of the SE_ERR_ values (GetLastError
// has the Windows error). Verbs: null or "open", "explore" (folders), "edit"
// (text documents), "runas" (programs). On this machine nothing is started:
// what would be opened, with which verb and program, is recorded for tests
// and for 'winsim opened'.
HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                        INT showCmd);
