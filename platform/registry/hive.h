// The stored registry: one hive file per root (the machine's, and one per
// user SID) in the machine folder, shared by every process of the machine.
// Internal to the platform layer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/registry/win_registry.h"

namespace winsim::reg {

// The hive of HKEY_LOCAL_MACHINE; user hives are named by their SID.
extern const wchar_t kMachineHive[];

// Strings are kept as UTF-16LE bytes whatever the host's wchar_t, numbers
// and binaries as given.
struct Value {
    std::wstring name;
    DWORD type = 0;
    std::string data;
};

struct Key {
    std::wstring name;  // as created
    uint64_t lastWrite = 0;  // FILETIME
    // Hive generation of the last value change and of the last subkey
    // creation or deletion, for change notifications.
    uint64_t valueSeq = 0;
    uint64_t nameSeq = 0;
    // Both keyed by Fold(name), so enumeration is case-insensitively sorted.
    std::map<std::wstring, Key> subkeys;
    std::map<std::wstring, Value> values;
};

struct Hive {
    uint64_t generation = 0;
    Key root;
};

// Case folding used for key and value names.
std::wstring Fold(const std::wstring& name);

// A user hive's name is a SID ("S-" and digits and dashes), which also keeps
// its file inside the registry folder.
bool IsUserHiveName(const std::wstring& sid);
// Host path of a hive's file.
std::string HivePath(const std::wstring& hive);
bool HiveExists(const std::wstring& hive);
// SIDs of the user hives stored on the machine.
std::vector<std::wstring> StoredUserHives();

// The hive as stored now (empty when missing or unreadable).
std::shared_ptr<const Hive> LoadHive(const std::wstring& hive);
// Read-modify-write of a hive, serialised across processes and written
// atomically. `change` returns the result; the hive is written only when it
// returns ERROR_SUCCESS and set `changed`. A new generation is passed in.
LSTATUS UpdateHive(const std::wstring& hive, const std::function<LSTATUS(Hive&, uint64_t generation, bool& changed)>& change);

const Key* FindKey(const Key& root, const std::vector<std::wstring>& path);
Key* FindKey(Key& root, const std::vector<std::wstring>& path);

// Called after this process changed a hive (set by the notification code).
extern void (*g_hiveChanged)(const std::wstring& hive);

}  // namespace winsim::reg
