// Registry functions over the stored hives. HKEY_CURRENT_USER is the hive of
// the calling identity's SID, looked up on every call so a test can switch
// identities.
#include <cstring>
#include <map>
#include <mutex>

#include "platform/base/win_env.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_sync.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_time.h"
#include "platform/registry/hive.h"
#include "platform/registry/keys.h"
#include "platform/registry/sim_registry.h"
#include "platform/registry/win_registry.h"
#include "platform/security/win_security.h"

namespace winsim::reg {
namespace {

constexpr REGSAM kReadRights = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE;
constexpr REGSAM kAllRights = kReadRights | kWriteRights;
const wchar_t kSystemSid[] = L"S-1-5-18";

struct OpenKey {
    Where where;
    REGSAM access;
};

std::mutex g_keysMutex;
std::map<uintptr_t, OpenKey>& Keys() {
    static auto* keys = new std::map<uintptr_t, OpenKey>;
    return *keys;
}
uintptr_t g_nextKey = 0x1000;

struct Faults {
    std::mutex mutex;
    LSTATUS error = ERROR_SUCCESS;
    int remaining = 0;  // -1: every write
} g_faults;

// The error a test asked the next write to fail with, else ERROR_SUCCESS.
LSTATUS TakeFault() {
    std::lock_guard<std::mutex> guard(g_faults.mutex);
    if (g_faults.remaining == 0) return ERROR_SUCCESS;
    if (g_faults.remaining > 0) --g_faults.remaining;
    return g_faults.error;
}

bool SameSid(const std::wstring& a, const std::wstring& b) { return Fold(a) == Fold(b); }

bool Privileged(const Identity& id) {
    return id.account == Account::LocalSystem || (id.account == Account::Administrator && id.elevated);
}

bool CanRead(const std::wstring& hive, const Identity& id) {
    if (hive.empty() || hive == kMachineHive) return true;
    return SameSid(hive, id.sid) || Privileged(id);
}

bool CanWrite(const std::wstring& hive, const Identity& id) {
    if (hive.empty()) return false;
    if (hive == kMachineHive) return Privileged(id);
    return SameSid(hive, id.sid) || Privileged(id);
}

// A user hive is there once written, and always for the caller and SYSTEM.
bool UserHiveLoaded(const std::wstring& sid, const Identity& id) {
    return SameSid(sid, id.sid) || SameSid(sid, kSystemSid) || HiveExists(sid);
}

bool Base(HKEY key, OpenKey& out) {
    auto value = reinterpret_cast<uintptr_t>(key);
    if (key == HKEY_LOCAL_MACHINE) {
        out = {{kMachineHive, {}}, kAllRights};
    } else if (key == HKEY_CURRENT_USER) {
        out = {{Fold(CurrentIdentity().sid), {}}, kAllRights};
    } else if (key == HKEY_USERS) {
        out = {{L"", {}}, kAllRights};
    } else {
        std::lock_guard<std::mutex> guard(g_keysMutex);
        auto it = Keys().find(value);
        if (it == Keys().end()) return false;
        out = it->second;
    }
    return true;
}

bool IsSoftware(const std::wstring& name) { return Fold(name) == L"SOFTWARE"; }

// The key `subKey` names below `base`, in the view the flags ask for: the
// 32-bit view of HKLM\SOFTWARE is its WOW6432Node subkey; every other key is
// shared by both views.
LSTATUS Resolve(const Where& base, LPCWSTR subKey, bool view32, Where& out) {
    out = base;
    if (subKey && *subKey) {
        if (subKey[0] == L'\\') return ERROR_BAD_PATHNAME;
        std::wstring rest = subKey;
        size_t start = 0;
        while (start < rest.size()) {
            size_t slash = rest.find(L'\\', start);
            if (slash == std::wstring::npos) slash = rest.size();
            std::wstring name = rest.substr(start, slash - start);
            if (name.empty()) return ERROR_BAD_PATHNAME;
            if (name.size() > 255) return ERROR_INVALID_PARAMETER;
            out.path.push_back(name);
            start = slash + 1;
        }
    }
    if (out.hive.empty() && !out.path.empty()) {
        out.hive = Fold(out.path.front());
        out.path.erase(out.path.begin());
        if (!IsUserHiveName(out.hive) || !UserHiveLoaded(out.hive, CurrentIdentity())) return ERROR_FILE_NOT_FOUND;
    }
    if (view32 && out.hive == kMachineHive && !out.path.empty() && IsSoftware(out.path[0]) &&
        (out.path.size() < 2 || Fold(out.path[1]) != L"WOW6432NODE"))
        out.path.insert(out.path.begin() + 1, L"WOW6432Node");
    return ERROR_SUCCESS;
}

// Existing keys keep the case they were created with.
bool Exists(const Where& where, Where* actual = nullptr) {
    if (where.hive.empty()) {
        if (actual) *actual = where;
        return true;
    }
    auto hive = LoadHive(where.hive);
    const Key* key = &hive->root;
    if (actual) *actual = {where.hive, {}};
    for (const auto& name : where.path) {
        auto it = key->subkeys.find(Fold(name));
        if (it == key->subkeys.end()) return false;
        key = &it->second;
        if (actual) actual->path.push_back(key->name);
    }
    return true;
}

LSTATUS CheckRights(const Where& where, REGSAM wanted) {
    Identity id = CurrentIdentity();
    if ((wanted & kReadRights) && !CanRead(where.hive, id)) return ERROR_ACCESS_DENIED;
    if ((wanted & kWriteRights) && !CanWrite(where.hive, id)) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

HKEY NewKey(const Where& where, REGSAM access) {
    std::lock_guard<std::mutex> guard(g_keysMutex);
    uintptr_t id = g_nextKey;
    g_nextKey += 4;
    Keys()[id] = {where, access};
    return reinterpret_cast<HKEY>(id);
}

// Access the handle grants, checked against the caller's rights on the hive.
REGSAM Granted(REGSAM desired) {
    REGSAM wanted = desired & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
    if (wanted & 0x10000000u) wanted = kAllRights;  // GENERIC_ALL
    if (wanted & 0x80000000u) wanted |= kReadRights;  // GENERIC_READ
    if (wanted & 0x40000000u) wanted |= KEY_SET_VALUE | KEY_CREATE_SUB_KEY;  // GENERIC_WRITE
    return wanted;
}

LSTATUS ValueKey(HKEY key, LPCWSTR subKey, bool view32, REGSAM needed, Where& where) {
    OpenKey base;
    if (!Base(key, base)) return ERROR_INVALID_HANDLE;
    if (!(base.access & needed)) return ERROR_ACCESS_DENIED;
    LSTATUS status = Resolve(base.where, subKey, view32, where);
    if (status != ERROR_SUCCESS) return status;
    return CheckRights(where, needed);
}

bool IsString(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

}  // namespace

std::string ToUtf16(const std::wstring& text) {
    std::string out;
    auto unit = [&](uint32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>((u >> 8) & 0xFF);
    };
    for (wchar_t wc : text) {
        uint32_t c = static_cast<uint32_t>(wc);
        if (c > 0xFFFF && c <= 0x10FFFF) {
            c -= 0x10000;
            unit(0xD800 + (c >> 10));
            unit(0xDC00 + (c & 0x3FF));
        } else {
            unit(c & 0xFFFF);
        }
    }
    return out;
}

std::wstring FromUtf16(const std::string& bytes) {
    std::wstring out;
    size_t n = bytes.size() / 2;
    for (size_t i = 0; i < n; ++i) {
        uint32_t u = static_cast<unsigned char>(bytes[2 * i]) | (static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
        if (sizeof(wchar_t) > 2 && u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
            uint32_t low =
                static_cast<unsigned char>(bytes[2 * i + 2]) | (static_cast<unsigned char>(bytes[2 * i + 3]) << 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        out += static_cast<wchar_t>(u);
    }
    return out;
}

namespace {

// Value data as the caller passes it -> as stored.
std::string Stored(DWORD type, const BYTE* data, DWORD size) {
    if (!data || !size) return {};
    if (!IsString(type)) return std::string(reinterpret_cast<const char*>(data), size);
    std::wstring units(size / sizeof(wchar_t), L'\0');
    memcpy(units.data(), data, units.size() * sizeof(wchar_t));
    return ToUtf16(units);
}

// Stored data -> as the caller receives it.
std::string Host(const Value& v) {
    if (!IsString(v.type)) return v.data;
    std::wstring units = FromUtf16(v.data);
    return std::string(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(wchar_t));
}

// The size protocol shared by the query functions: a null buffer asks for
// the size, a short one gets ERROR_MORE_DATA and the size needed.
LSTATUS CopyOut(const std::string& bytes, BYTE* data, LPDWORD size) {
    if (!size) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    DWORD need = static_cast<DWORD>(bytes.size());
    if (!data) {
        *size = need;
        return ERROR_SUCCESS;
    }
    if (*size < need) {
        *size = need;
        return ERROR_MORE_DATA;
    }
    if (need) memcpy(data, bytes.data(), need);
    *size = need;
    return ERROR_SUCCESS;
}

LSTATUS FindValue(const Where& where, LPCWSTR name, Value& out) {
    if (where.hive.empty()) return ERROR_FILE_NOT_FOUND;
    auto hive = LoadHive(where.hive);
    const Key* key = FindKey(hive->root, where.path);
    if (!key) return ERROR_FILE_NOT_FOUND;
    auto it = key->values.find(Fold(name ? name : L""));
    if (it == key->values.end()) return ERROR_FILE_NOT_FOUND;
    out = it->second;
    return ERROR_SUCCESS;
}

uint64_t Now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Creates the missing keys of `path`; `created` tells whether the last was.
Key* CreatePath(Hive& hive, const std::vector<std::wstring>& path, uint64_t generation, bool& created) {
    Key* key = &hive.root;
    created = false;
    for (const auto& name : path) {
        auto it = key->subkeys.find(Fold(name));
        if (it != key->subkeys.end()) {
            key = &it->second;
            created = false;
            continue;
        }
        key->nameSeq = generation;
        key->lastWrite = Now();
        Key& sub = key->subkeys[Fold(name)];
        sub.name = name;
        sub.lastWrite = Now();
        key = &sub;
        created = true;
    }
    return key;
}

LSTATUS SetValue(const Where& where, bool create, const std::wstring& name, DWORD type, std::string data) {
    if (where.hive.empty()) return ERROR_ACCESS_DENIED;
    return UpdateHive(where.hive, [&](Hive& hive, uint64_t generation, bool& changed) -> LSTATUS {
        Key* key;
        if (create) {
            bool created;
            key = CreatePath(hive, where.path, generation, created);
        } else {
            key = FindKey(hive.root, where.path);
            if (!key) return ERROR_KEY_DELETED;
        }
        key->values[Fold(name)] = {name, type, std::move(data)};
        key->valueSeq = generation;
        key->lastWrite = Now();
        changed = true;
        return ERROR_SUCCESS;
    });
}

LSTATUS DeleteValue(const Where& where, const std::wstring& name, LSTATUS missingKey) {
    if (where.hive.empty()) return ERROR_ACCESS_DENIED;
    return UpdateHive(where.hive, [&](Hive& hive, uint64_t generation, bool& changed) -> LSTATUS {
        Key* key = FindKey(hive.root, where.path);
        if (!key) return missingKey;
        if (!key->values.erase(Fold(name))) return ERROR_FILE_NOT_FOUND;
        key->valueSeq = generation;
        key->lastWrite = Now();
        changed = true;
        return ERROR_SUCCESS;
    });
}

DWORD TypeBit(DWORD type) {
    switch (type) {
    case REG_NONE: return RRF_RT_REG_NONE;
    case REG_SZ: return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY: return RRF_RT_REG_BINARY;
    case REG_DWORD: return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD: return RRF_RT_REG_QWORD;
    default: return 0;
    }
}

}  // namespace

void FailWrites(LSTATUS error, int count) {
    std::lock_guard<std::mutex> guard(g_faults.mutex);
    g_faults.error = error;
    g_faults.remaining = error == ERROR_SUCCESS ? 0 : count;
}

void ClearWriteFailures() { FailWrites(ERROR_SUCCESS, 0); }

}  // namespace winsim::reg

using namespace winsim;
using namespace winsim::reg;

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    (void)options;
    if ((desired & KEY_WOW64_32KEY) && (desired & KEY_WOW64_64KEY)) return ERROR_INVALID_PARAMETER;
    OpenKey base;
    if (!Base(key, base)) return ERROR_INVALID_HANDLE;
    Where where, actual;
    LSTATUS status = Resolve(base.where, subKey, desired & KEY_WOW64_32KEY, where);
    if (status != ERROR_SUCCESS) return status;
    if (!Exists(where, &actual)) return ERROR_FILE_NOT_FOUND;
    REGSAM access = Granted(desired);
    if ((status = CheckRights(actual, access)) != ERROR_SUCCESS) return status;
    *result = NewKey(actual, access);
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className, DWORD options, REGSAM desired,
                        LPSECURITY_ATTRIBUTES securityAttributes, PHKEY result, LPDWORD disposition) {
    (void)reserved, (void)className, (void)options, (void)securityAttributes;
    if (!result || !subKey) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if ((desired & KEY_WOW64_32KEY) && (desired & KEY_WOW64_64KEY)) return ERROR_INVALID_PARAMETER;
    OpenKey base;
    if (!Base(key, base)) return ERROR_INVALID_HANDLE;
    Where where, actual;
    LSTATUS status = Resolve(base.where, subKey, desired & KEY_WOW64_32KEY, where);
    if (status != ERROR_SUCCESS) return status;
    REGSAM access = Granted(desired);
    if ((status = CheckRights(where, access)) != ERROR_SUCCESS) return status;
    if (!Exists(where, &actual)) {
        if (!(base.access & KEY_CREATE_SUB_KEY) || where.hive.empty() ||
            !CanWrite(where.hive, CurrentIdentity()))
            return ERROR_ACCESS_DENIED;
        if ((status = TakeFault()) != ERROR_SUCCESS) return status;
        status = UpdateHive(where.hive, [&](Hive& hive, uint64_t generation, bool& changed) -> LSTATUS {
            bool created;
            CreatePath(hive, where.path, generation, created);
            changed = created;
            if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
            return ERROR_SUCCESS;
        });
        if (status != ERROR_SUCCESS) return status;
        Exists(where, &actual);
    } else if (disposition) {
        *disposition = REG_OPENED_EXISTING_KEY;
    }
    *result = NewKey(actual, access);
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_USERS) return ERROR_SUCCESS;
    auto id = reinterpret_cast<uintptr_t>(key);
    {
        std::lock_guard<std::mutex> guard(g_keysMutex);
        if (!Keys().erase(id)) return ERROR_INVALID_HANDLE;
    }
    EndWatches(id);
    return ERROR_SUCCESS;
}

LSTATUS RegGetValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD flags, LPDWORD type, PVOID data,
                     LPDWORD dataSize) {
    DWORD allowed = flags & RRF_RT_ANY;
    bool noExpand = flags & RRF_NOEXPAND;
    DWORD original = dataSize ? *dataSize : 0;
    auto fail = [&](LSTATUS status) {
        if ((flags & RRF_ZEROONFAILURE) && data && original) memset(data, 0, original);
        return status;
    };
    // Asking for REG_EXPAND_SZ needs RRF_NOEXPAND, also beside REG_SZ (which
    // alone takes an expandable string expanded); only RRF_RT_ANY is exempt.
    if (!allowed || (data && !dataSize) ||
        ((allowed & RRF_RT_REG_EXPAND_SZ) && !noExpand && allowed != RRF_RT_ANY) ||
        ((flags & RRF_SUBKEY_WOW6432KEY) && (flags & RRF_SUBKEY_WOW6464KEY)))
        return fail(ERROR_INVALID_PARAMETER);
    Where where;
    LSTATUS status = ValueKey(key, subKey, flags & RRF_SUBKEY_WOW6432KEY, KEY_QUERY_VALUE, where);
    Value v;
    if (status == ERROR_SUCCESS) status = FindValue(where, valueName, v);
    if (status != ERROR_SUCCESS) return fail(status);

    DWORD effective = v.type == REG_EXPAND_SZ && !noExpand ? REG_SZ : v.type;
    DWORD bit = TypeBit(v.type == REG_EXPAND_SZ && !noExpand ? REG_SZ : v.type);
    if (allowed != RRF_RT_ANY && !(bit & allowed)) return fail(ERROR_UNSUPPORTED_TYPE);
    size_t size = v.data.size();
    if ((v.type == REG_DWORD && size != 4) || (v.type == REG_QWORD && size != 8)) return fail(ERROR_DATATYPE_MISMATCH);
    // A binary value stands in for a number only when it has a number's size.
    if (v.type == REG_BINARY && allowed == RRF_RT_DWORD && size != 4) return fail(ERROR_DATATYPE_MISMATCH);
    if (v.type == REG_BINARY && allowed == RRF_RT_QWORD && size != 8) return fail(ERROR_DATATYPE_MISMATCH);

    std::string bytes;
    // What a size query reports: the stored size, unless the string is
    // expanded. A string stored without its terminator then needs more room
    // than the query said, as on Windows.
    size_t reported = 0;
    if (IsString(v.type)) {
        std::wstring units = FromUtf16(v.data);
        reported = units.size() * sizeof(wchar_t);
        // Strings always come back terminated, lists with their final empty string.
        if (units.empty() || units.back() != L'\0') units += L'\0';
        if (v.type == REG_MULTI_SZ && (units.size() < 2 || units[units.size() - 2] != L'\0')) units += L'\0';
        if (effective == REG_SZ && v.type == REG_EXPAND_SZ) {
            std::wstring source(units.c_str());
            DWORD n = ExpandEnvironmentStringsW(source.c_str(), nullptr, 0);
            std::wstring expanded(n ? n : 1, L'\0');
            if (n && ExpandEnvironmentStringsW(source.c_str(), expanded.data(), n) == 0) expanded.assign(1, L'\0');
            units = expanded;
            reported = units.size() * sizeof(wchar_t);
        }
        bytes.assign(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(wchar_t));
    } else {
        bytes = v.data;
        reported = bytes.size();
    }
    if (type) *type = effective;
    if (!data && dataSize) {
        *dataSize = static_cast<DWORD>(reported);
        return ERROR_SUCCESS;
    }
    status = CopyOut(bytes, static_cast<BYTE*>(data), dataSize);
    if (status != ERROR_SUCCESS && (flags & RRF_ZEROONFAILURE) && data && original) memset(data, 0, original);
    return status;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, BYTE* data, LPDWORD dataSize) {
    if (reserved || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
    Where where;
    LSTATUS status = ValueKey(key, nullptr, false, KEY_QUERY_VALUE, where);
    Value v;
    if (status == ERROR_SUCCESS) status = FindValue(where, valueName, v);
    if (status != ERROR_SUCCESS) return status;
    if (type) *type = v.type;
    return CopyOut(Host(v), data, dataSize);
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataSize) {
    if (reserved || (!data && dataSize)) return ERROR_INVALID_PARAMETER;
    Where where;
    LSTATUS status = ValueKey(key, nullptr, false, KEY_SET_VALUE, where);
    if (status == ERROR_SUCCESS) status = TakeFault();
    if (status != ERROR_SUCCESS) return status;
    return SetValue(where, false, valueName ? valueName : L"", type, Stored(type, data, dataSize));
}

LSTATUS RegSetKeyValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD type, LPCVOID data, DWORD dataSize) {
    if (!data && dataSize) return ERROR_INVALID_PARAMETER;
    bool sub = subKey && *subKey;
    Where where;
    LSTATUS status = ValueKey(key, subKey, false, sub ? KEY_SET_VALUE | KEY_CREATE_SUB_KEY : KEY_SET_VALUE, where);
    if (status == ERROR_SUCCESS) status = TakeFault();
    if (status != ERROR_SUCCESS) return status;
    return SetValue(where, true, valueName ? valueName : L"", type,
                    Stored(type, static_cast<const BYTE*>(data), dataSize));
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
    Where where;
    LSTATUS status = ValueKey(key, nullptr, false, KEY_SET_VALUE, where);
    if (status == ERROR_SUCCESS) status = TakeFault();
    if (status != ERROR_SUCCESS) return status;
    return DeleteValue(where, valueName ? valueName : L"", ERROR_KEY_DELETED);
}

LSTATUS RegDeleteKeyValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName) {
    Where where;
    LSTATUS status = ValueKey(key, subKey, false, KEY_SET_VALUE, where);
    if (status == ERROR_SUCCESS) status = TakeFault();
    if (status != ERROR_SUCCESS) return status;
    return DeleteValue(where, valueName ? valueName : L"", ERROR_FILE_NOT_FOUND);
}

// Windows promises no order; here subkeys and values come sorted by their
// upper-cased names (how Windows compares them), so every process sees the
// same indexes.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved, LPWSTR className,
                      LPDWORD classLength, LPFILETIME lastWriteTime) {
    if (!name || !nameLength || reserved) return ERROR_INVALID_PARAMETER;
    Where where;
    LSTATUS status = ValueKey(key, nullptr, false, KEY_ENUMERATE_SUB_KEYS, where);
    if (status != ERROR_SUCCESS) return status;
    std::wstring found;
    uint64_t written = 0;
    if (where.hive.empty()) {
        std::map<std::wstring, std::wstring> sids;
        for (const auto& sid : StoredUserHives()) sids[Fold(sid)] = sid;
        sids[kSystemSid] = kSystemSid;
        std::wstring own = CurrentIdentity().sid;
        if (!own.empty()) sids[Fold(own)] = own;
        if (index >= sids.size()) return ERROR_NO_MORE_ITEMS;
        found = std::next(sids.begin(), index)->second;
    } else {
        auto hive = LoadHive(where.hive);
        const Key* k = FindKey(hive->root, where.path);
        if (!k) return ERROR_KEY_DELETED;
        if (index >= k->subkeys.size()) return ERROR_NO_MORE_ITEMS;
        const Key& sub = std::next(k->subkeys.begin(), index)->second;
        found = sub.name;
        written = sub.lastWrite;
    }
    if (found.size() + 1 > *nameLength) return ERROR_MORE_DATA;
    memcpy(name, found.c_str(), (found.size() + 1) * sizeof(wchar_t));
    *nameLength = static_cast<DWORD>(found.size());
    if (className && classLength && *classLength) className[0] = L'\0';
    if (classLength) *classLength = 0;
    if (lastWriteTime) {
        lastWriteTime->dwLowDateTime = static_cast<DWORD>(written);
        lastWriteTime->dwHighDateTime = static_cast<DWORD>(written >> 32);
    }
    return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameLength, LPDWORD reserved,
                      LPDWORD type, BYTE* data, LPDWORD dataSize) {
    if (!valueName || !valueNameLength || reserved || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
    Where where;
    LSTATUS status = ValueKey(key, nullptr, false, KEY_QUERY_VALUE, where);
    if (status != ERROR_SUCCESS) return status;
    if (where.hive.empty()) return ERROR_NO_MORE_ITEMS;
    auto hive = LoadHive(where.hive);
    const Key* k = FindKey(hive->root, where.path);
    if (!k) return ERROR_KEY_DELETED;
    if (index >= k->values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = std::next(k->values.begin(), index)->second;
    if (v.name.size() + 1 > *valueNameLength) return ERROR_MORE_DATA;
    memcpy(valueName, v.name.c_str(), (v.name.size() + 1) * sizeof(wchar_t));
    *valueNameLength = static_cast<DWORD>(v.name.size());
    if (type) *type = v.type;
    return CopyOut(Host(v), data, dataSize);
}

LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD notifyFilter, HANDLE event, BOOL asynchronous) {
    const DWORD kFilters = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET |
                           REG_NOTIFY_CHANGE_SECURITY;
    if (!(notifyFilter & kFilters) || (notifyFilter & ~(kFilters | REG_NOTIFY_THREAD_AGNOSTIC)) ||
        (asynchronous && !event))
        return ERROR_INVALID_PARAMETER;
    // A watch belongs to an opened key, so closing it ends the watch; those
    // on a predefined key last as long as the process.
    OpenKey open;
    if (!Base(key, open)) return ERROR_INVALID_HANDLE;
    if (!(open.access & KEY_NOTIFY)) return ERROR_ACCESS_DENIED;
    LSTATUS status = CheckRights(open.where, KEY_NOTIFY);
    if (status != ERROR_SUCCESS) return status;
    HANDLE wait = asynchronous ? event : CreateEventW(nullptr, TRUE, FALSE, nullptr);
    status = AddWatch(reinterpret_cast<uintptr_t>(key), open.where, watchSubtree, notifyFilter, wait);
    if (status == ERROR_SUCCESS && !asynchronous) WaitForSingleObject(wait, INFINITE);
    if (!asynchronous) CloseHandle(wait);
    return status;
}
