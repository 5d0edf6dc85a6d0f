// The user interface program's own version and build, as its About line,
// the update row and the diagnostics file name them.
#pragma once

inline constexpr const wchar_t* kUiVersion = L"1.2.2";
inline constexpr const wchar_t* kUiBuild = L"48";
