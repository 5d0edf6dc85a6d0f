// The starting state of the application details for one path.
#pragma once

#include <string>

#include "shared/config.h"

// A copy of the last entry whose path equals `path` ignoring case; else a new
// allowed entry of the path that follows updates.
AppEntry DetailsEntryFor(const Config& config, const std::wstring& path);
// The example in the hint on wildcards: the user's local application data
// folder followed by "\Discord\app-*\Discord.exe" (the suffix alone when
// the folder is not known).
std::wstring WildcardExamplePath();
