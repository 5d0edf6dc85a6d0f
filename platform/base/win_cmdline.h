// The process's command line as Windows keeps it, and its splitting into
// arguments by the shell's rules.
#pragma once

#include "platform/base/win_types.h"

// The whole command line: the program and its arguments, each quoted when it
// holds a blank or a quote (quotes and the backslashes before them escaped),
// so that CommandLineToArgvW gives the arguments back.
LPWSTR GetCommandLineW();
// Splits a command line: arguments are separated by blanks and tabs; double
// quotes group, 2n backslashes before a quote give n and the quote works,
// 2n+1 give n and a literal quote, "" inside quotes is one quote; the first
// argument (the program) ends at the first blank or tab outside quotes and
// takes backslashes as they stand. An empty line gives the program's path.
// One block freed with LocalFree; null with ERROR_INVALID_PARAMETER for a
// null count.
LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* count);
