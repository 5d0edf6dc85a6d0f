#include <cstring>

#include "platform/base/win_errors.h"
#include "platform/machine/machine.h"
#include "platform/registry/hive.h"
#include "platform/registry/sim_registry.h"

namespace winsim::reg {
namespace {

// "HKLM\a\b" -> hive and path; false for an unknown root or a bad name.
bool Parse(const std::wstring& keyPath, std::wstring& hive, std::vector<std::wstring>& path) {
    std::vector<std::wstring> parts;
    size_t start = 0;
    while (start <= keyPath.size()) {
        size_t slash = keyPath.find(L'\\', start);
        if (slash == std::wstring::npos) slash = keyPath.size();
        std::wstring part = keyPath.substr(start, slash - start);
        if (!part.empty()) parts.push_back(part);
        else if (slash != keyPath.size()) return false;
        start = slash + 1;
    }
    if (parts.empty()) return false;
    std::wstring root = Fold(parts[0]);
    parts.erase(parts.begin());
    if (root == L"HKLM" || root == L"HKEY_LOCAL_MACHINE") {
        hive = kMachineHive;
    } else if (root == L"HKCU" || root == L"HKEY_CURRENT_USER") {
        hive = Fold(CurrentIdentity().sid);
    } else if (root == L"HKU" || root == L"HKEY_USERS") {
        if (parts.empty() || !IsUserHiveName(parts[0])) return false;
        hive = Fold(parts[0]);
        parts.erase(parts.begin());
    } else {
        return false;
    }
    path = parts;
    return !hive.empty();
}

const Key* Find(const std::wstring& keyPath, std::shared_ptr<const Hive>& hold) {
    std::wstring hive;
    std::vector<std::wstring> path;
    if (!Parse(keyPath, hive, path)) return nullptr;
    hold = LoadHive(hive);
    return FindKey(hold->root, path);
}

}  // namespace

bool PutValue(const std::wstring& keyPath, const std::wstring& name, DWORD type, const std::string& data) {
    std::wstring hive;
    std::vector<std::wstring> path;
    if (!Parse(keyPath, hive, path)) return false;
    return UpdateHive(hive, [&](Hive& h, uint64_t generation, bool& changed) -> LSTATUS {
               Key* key = &h.root;
               for (const auto& part : path) {
                   auto it = key->subkeys.find(Fold(part));
                   if (it == key->subkeys.end()) {
                       key->nameSeq = generation;
                       it = key->subkeys.emplace(Fold(part), Key()).first;
                       it->second.name = part;
                   }
                   key = &it->second;
               }
               key->values[Fold(name)] = {name, type, data};
               key->valueSeq = generation;
               changed = true;
               return ERROR_SUCCESS;
           }) == ERROR_SUCCESS;
}

bool PutString(const std::wstring& keyPath, const std::wstring& name, const std::wstring& text, DWORD type) {
    std::wstring terminated = text;
    terminated += L'\0';
    if (type == REG_MULTI_SZ) terminated += L'\0';
    return PutValue(keyPath, name, type, ToUtf16(terminated));
}

bool PutDword(const std::wstring& keyPath, const std::wstring& name, DWORD value) {
    return PutValue(keyPath, name, REG_DWORD, std::string(reinterpret_cast<const char*>(&value), sizeof value));
}

bool PutQword(const std::wstring& keyPath, const std::wstring& name, ULONGLONG value) {
    return PutValue(keyPath, name, REG_QWORD, std::string(reinterpret_cast<const char*>(&value), sizeof value));
}

bool GetValue(const std::wstring& keyPath, const std::wstring& name, DWORD& type, std::string& data) {
    std::shared_ptr<const Hive> hold;
    const Key* key = Find(keyPath, hold);
    if (!key) return false;
    auto it = key->values.find(Fold(name));
    if (it == key->values.end()) return false;
    type = it->second.type;
    data = it->second.data;
    return true;
}

bool GetString(const std::wstring& keyPath, const std::wstring& name, std::wstring& text) {
    DWORD type;
    std::string data;
    if (!GetValue(keyPath, name, type, data) || (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ))
        return false;
    text = FromUtf16(data);
    text = text.c_str();
    return true;
}

bool GetDword(const std::wstring& keyPath, const std::wstring& name, DWORD& value) {
    DWORD type;
    std::string data;
    if (!GetValue(keyPath, name, type, data) || type != REG_DWORD || data.size() != sizeof value) return false;
    memcpy(&value, data.data(), sizeof value);
    return true;
}

bool GetQword(const std::wstring& keyPath, const std::wstring& name, ULONGLONG& value) {
    DWORD type;
    std::string data;
    if (!GetValue(keyPath, name, type, data) || type != REG_QWORD || data.size() != sizeof value) return false;
    memcpy(&value, data.data(), sizeof value);
    return true;
}

bool KeyExists(const std::wstring& keyPath) {
    std::shared_ptr<const Hive> hold;
    return Find(keyPath, hold) != nullptr;
}

bool DeleteValue(const std::wstring& keyPath, const std::wstring& name) {
    std::wstring hive;
    std::vector<std::wstring> path;
    if (!Parse(keyPath, hive, path)) return false;
    return UpdateHive(hive, [&](Hive& h, uint64_t generation, bool& changed) -> LSTATUS {
               Key* key = FindKey(h.root, path);
               if (!key || !key->values.erase(Fold(name))) return ERROR_FILE_NOT_FOUND;
               key->valueSeq = generation;
               changed = true;
               return ERROR_SUCCESS;
           }) == ERROR_SUCCESS;
}

bool DeleteKey(const std::wstring& keyPath) {
    std::wstring hive;
    std::vector<std::wstring> path;
    if (!Parse(keyPath, hive, path) || path.empty()) return false;
    return UpdateHive(hive, [&](Hive& h, uint64_t generation, bool& changed) -> LSTATUS {
               Key* parent = FindKey(h.root, std::vector<std::wstring>(path.begin(), path.end() - 1));
               if (!parent || !parent->subkeys.erase(Fold(path.back()))) return ERROR_FILE_NOT_FOUND;
               parent->nameSeq = generation;
               changed = true;
               return ERROR_SUCCESS;
           }) == ERROR_SUCCESS;
}

std::vector<std::wstring> SubkeyNames(const std::wstring& keyPath) {
    std::vector<std::wstring> names;
    std::shared_ptr<const Hive> hold;
    if (const Key* key = Find(keyPath, hold))
        for (const auto& [fold, sub] : key->subkeys) names.push_back(sub.name);
    return names;
}

std::vector<std::wstring> ValueNames(const std::wstring& keyPath) {
    std::vector<std::wstring> names;
    std::shared_ptr<const Hive> hold;
    if (const Key* key = Find(keyPath, hold))
        for (const auto& [fold, v] : key->values) names.push_back(v.name);
    return names;
}

}  // namespace winsim::reg
