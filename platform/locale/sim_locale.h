// The simulated machine's interface language per user, for tests and the
// winsim tool. Internal to the platform layer; the system's code sees only
// win.h.
#pragma once

#include <string>
#include <vector>

namespace winsim {

// The Windows interface language of a user (by SID; empty means the machine's
// default, which applies to every user without one of their own). Only
// locale names the machine knows are accepted, in any letter case; stored in
// their usual spelling ("zh-TW").
bool SetUiLanguage(const std::wstring& locale, const std::wstring& userSid, std::string* error);
// The user's own language, else the machine's default, else "en-US".
std::wstring UiLanguageOf(const std::wstring& userSid);
// Forgets a user's own language (or the machine's default, for an empty SID).
bool ClearUiLanguage(const std::wstring& userSid, std::string* error);

// The locale names the machine knows, in table order.
std::vector<std::wstring> KnownLocaleNames();

}  // namespace winsim
