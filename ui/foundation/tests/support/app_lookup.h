// The program's lookup of the application entry that covers a path, as the
// controller does it, for tests of discovery and configuration edits.
#pragma once

#include <string>

#include "shared/config.h"
#include "ui/foundation/known_apps.h"

// Exact (expanded, ignoring case) before wildcard entries; -1 for none.
int FindAppIn(const Config& config, const std::wstring& path);
// A lookup over the given configuration, which must outlive it.
AppLookup LookupOf(const Config& config);
