// Where the user guide is looked for.
#pragma once

#include <array>
#include <string>

// The guide's file for a language code: "navod.html" (sk), "guide.html"
// (en), else "guide-<code>.html".
std::wstring GuideFileName(const std::wstring& languageCode);
// The files tried, in order: the language's guide, then the English one, both
// in the program folder's "help" folder.
std::array<std::wstring, 2> GuideCandidates(const std::wstring& programDir, const std::wstring& languageCode);
