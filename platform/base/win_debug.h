// Debugger output.
#pragma once

#include "platform/base/win_types.h"

// Goes to standard error when WINSIM_DEBUG_OUTPUT is set (there is no
// debugger to receive it otherwise).
void OutputDebugStringW(LPCWSTR text);
