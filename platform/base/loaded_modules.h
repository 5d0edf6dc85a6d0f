// Which system libraries count as "loaded" in this process. The filtering
// engine stand-in notes "fwpuclnt.dll" on first use, so GetModuleHandleW and
// the message tables behave as they would on Windows.
#pragma once

#include <string>

#include "platform/base/win_types.h"

namespace winsim {
void NoteModuleLoaded(const std::wstring& dllName);
bool IsModuleLoaded(const std::wstring& dllName);
// A library whose exports the stand-in provides (libraries.cpp), by name:
// its module handle, or null with ERROR_MOD_NOT_FOUND.
HMODULE LoadSystemLibrary(LPCWSTR fileName);
// A handle that LoadSystemLibrary or GetModuleHandleW gave.
bool IsSystemLibraryHandle(HMODULE module);
}  // namespace winsim
