// Which system libraries count as "loaded" in this process. The filtering
// engine stand-in notes "fwpuclnt.dll" on first use, so GetModuleHandleW and
// the message tables behave as they would on Windows.
#pragma once

#include <string>

namespace winsim {
void NoteModuleLoaded(const std::wstring& dllName);
bool IsModuleLoaded(const std::wstring& dllName);
}  // namespace winsim
