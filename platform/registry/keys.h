// Open keys and their change notifications. Internal to the registry area.
#pragma once

#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/registry/win_registry.h"

namespace winsim::reg {

// A key: a hive (kMachineHive, a user SID, or empty for the root of
// HKEY_USERS) and the path inside it.
struct Where {
    std::wstring hive;
    std::vector<std::wstring> path;
};

// One-shot watch of a key for the next change that `filter` covers.
LSTATUS AddWatch(uintptr_t keyId, const Where& where, bool subtree, DWORD filter, HANDLE event);
// The key was closed: its watches end and their events are signalled.
void EndWatches(uintptr_t keyId);

}  // namespace winsim::reg
