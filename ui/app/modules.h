// Reading the service's module list. The service is outside input for this
// elevated program: members of the wrong kind read as their defaults, and
// the lists are bounded.
#pragma once

#include <cstddef>

#include "shared/json.h"
#include "ui/app/module_state.h"

// Modules read of one "get_modules" reply, and entries read of each
// module's lists; the service knows of a handful of modules.
constexpr size_t kMaxModuleRecords = 256;
constexpr size_t kMaxModuleEntries = 256;

// One module object of the reply; anything but an object gives an empty record.
ModuleItem ModuleItemFromJson(const Json& object);
// The "modules" array of an ok reply, in order; empty when there is none.
std::vector<ModuleItem> ReadModulesReply(const Json& reply);
