// The notice the service shows in a user's session after an update when the
// user interface cannot open there: its window needs an administrator's
// token, which a standard user's session does not have. In the language the
// window had; the service shows it without the user interface's texts.
#pragma once

#include <string>

// The notice's title.
inline constexpr const wchar_t* kUpdateNoticeTitle = L"Brackmoor";

// The notice in the language of this code ("de", "pt-BR", "zh-Hans", any
// case); English for an empty or unknown code.
std::wstring UpdateNoticeText(const std::wstring& language);

// Whether `language` may be kept as a language code: 1 to 16 letters,
// digits and hyphens.
bool PlausibleLanguageCode(const std::wstring& language);
