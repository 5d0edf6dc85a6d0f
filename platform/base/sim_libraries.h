// The system libraries of the stand-in, for tests: the Windows build the
// machine reports, the calls made to uxtheme.dll's unnamed exports, and the
// registration of exports that GetProcAddress finds.
#pragma once

#include <string>
#include <vector>

#include "platform/base/win_module.h"

namespace winsim {

// The build RtlGetVersion reports for the whole machine (Windows 10.0.<build>);
// 22631 until a test sets another.
void SetWindowsBuild(DWORD build);
DWORD WindowsBuild();

// uxtheme.dll's exports by ordinal 135 (the preferred app mode, its argument
// kept) and 136 (flush the menu themes), as this process called them.
struct UxthemeCall {
    WORD ordinal;
    INT_PTR argument;
};
std::vector<UxthemeCall> UxthemeCalls();
void ClearUxthemeCalls();

// An export of a library of the stand-in; the library then loads by name.
void RegisterExport(const std::wstring& dll, const std::string& name, FARPROC function);
void RegisterExport(const std::wstring& dll, WORD ordinal, FARPROC function);

}  // namespace winsim
