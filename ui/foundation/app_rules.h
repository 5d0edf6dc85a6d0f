// Small edits of a configuration for the first-run setup: predefined rules
// on or off by name, a program allowed or blocked, and the app paths of
// the Windows components the setup allows or blocks as a whole. They change
// only the configuration given. UI thread only.
#pragma once

#include <string>
#include <vector>

#include "shared/config.h"
#include "ui/foundation/known_apps.h"

// The enabled flag of the first rule of exactly that name; false for none.
bool IsRuleEnabled(const Config& config, const wchar_t* name);
// Sets the first rule of that name; when there is none and the rule is to be
// on, appends the predefined rule of that exact name (turned on), if any.
void SetRuleEnabled(Config& config, const wchar_t* name, bool on, bool addIfMissing);
// The program's own entry gets the action: the one the program's lookup
// finds (when the edited copy still holds it at that index and its expanded
// path is the expanded path), else the last entry whose expanded path is the
// expanded path. Without one a new entry is appended; an entry that only
// covers the path through a wildcard is left as it was.
void SetAppAllowed(const AppLookup& app, Config& config, const std::wstring& path, bool allow);

// The update worker's programs: in the servicing stack's versioned folders
// and in System32.
std::vector<std::wstring> FindUpdateWorkerPaths();
// The Microsoft Defender engine in its versioned platform folders.
std::wstring FindDefenderEngine();
// The Microsoft Defender core service, in Program Files and in the
// versioned platform folders.
std::vector<std::wstring> FindDefenderCoreService();
