#include "service/engine/wfp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "service/engine/filters.h"
#include "service/engine/flat_set.h"
#include "service/engine/logs.h"
#include "service/engine/wfp_identity.h"
#include "shared/text.h"

const GUID kWfpProviderKey = {0x6B2A1F30, 0x7C4E, 0x4D8A, {0x9F, 0x13, 0x2E, 0x5B, 0x8C, 0x71, 0xA0, 0xD4}};
const GUID kWfpSublayerKey = {0x9D4E6A12, 0x3B7F, 0x4C21, {0x8E, 0x95, 0xA1, 0xC3, 0xF0, 0xB2, 0xD7, 0x46}};

GUID BootFilterKey(int index) {
    GUID key = {0xE1B7C3A0, 0x5D2F, 0x4A6E, {0xB8, 0xC9, 0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x50}};
    key.Data4[7] = static_cast<BYTE>(0x50 + index);
    return key;
}

WfpEngine& TheWfpEngine() {
    static WfpEngine engine;
    return engine;
}

namespace {

constexpr DWORD kLocalSystemRights = 0xF07FF;
// READ_CONTROL, WRITE_DAC, read transactions, classify, enumerate, open,
// read, read statistics and subscribe: no add, write, delete or write
// transaction.
constexpr DWORD kAdministratorRights = 0x603F4;
constexpr UINT32 kEnumPage = 512;

bool SucceededOrMissing(DWORD result, HRESULT notFound) {
    return result == ERROR_SUCCESS || result == static_cast<DWORD>(notFound);
}

PSECURITY_DESCRIPTOR DescriptorFromText(DWORD adminRights) {
    const std::wstring sddl =
        Format(L"D:P(A;;0x%x;;;SY)(A;;0x%x;;;BA)", kLocalSystemRights, adminRights);
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        return nullptr;
    return sd;
}

PACL DaclOf(PSECURITY_DESCRIPTOR sd) {
    if (!sd) return nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present) return nullptr;
    return dacl;
}

// Full access for SY and BA, for objects an administrator is to delete or
// link to.
PSECURITY_DESCRIPTOR UnlockSd() {
    static PSECURITY_DESCRIPTOR const sd = DescriptorFromText(kLocalSystemRights);
    return sd;
}

PACL UnlockDacl() { return DaclOf(UnlockSd()); }

// The texts below are built straight into the fingerprint: one apply makes
// tens of thousands of them, so no intermediate strings and no formatter.
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

void AppendDecimal(std::string& text, unsigned long long number) {
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    text.append(p, end);
}

// Lower-case hexadecimal without leading zeros, as "%lx" writes it.
void AppendHex(std::string& text, unsigned long number) {
    char digits[16];
    char* end = digits + sizeof digits;
    char* p = end;
    do {
        *--p = kHexLower[number & 0xF];
        number >>= 4;
    } while (number != 0);
    text.append(p, end);
}

// Every byte as two lower-case hexadecimal digits ("%02x").
// The two digits of every byte value, looked up at once.
struct HexPairs {
    char pairs[256][2];
    constexpr HexPairs() : pairs() {
        for (int b = 0; b < 256; ++b) {
            pairs[b][0] = kHexLower[b >> 4];
            pairs[b][1] = kHexLower[b & 0xF];
        }
    }
};
constexpr HexPairs kHexPairs;

void AppendBytes(std::string& text, const UINT8* bytes, size_t count) {
    const size_t at = text.size();
    text.resize(at + count * 2);
    char* out = text.data() + at;
    size_t i = 0;
    // A program's app id, of every program at every apply: the digits of
    // four bytes are put together and stored at once.
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 4 <= count; i += 4, out += 8) {
            uint64_t eight = 0;
            for (size_t k = 0; k < 4; ++k) {
                uint16_t pair;
                std::memcpy(&pair, kHexPairs.pairs[bytes[i + k]], 2);
                eight |= static_cast<uint64_t>(pair) << (16 * k);
            }
            std::memcpy(out, &eight, 8);
        }
    }
    for (; i < count; ++i, out += 2) std::memcpy(out, kHexPairs.pairs[bytes[i]], 2);
}

// The registry form of StringFromGUID2: braces, upper case, 38 characters.
template <typename Char>
void WriteGuid(Char* out, const GUID& guid) {
    auto hex = [&out](unsigned long value, int digits) {
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *out++ = static_cast<Char>(kHexUpper[(value >> shift) & 0xF]);
    };
    *out++ = static_cast<Char>('{');
    hex(guid.Data1, 8);
    *out++ = static_cast<Char>('-');
    hex(guid.Data2, 4);
    *out++ = static_cast<Char>('-');
    hex(guid.Data3, 4);
    *out++ = static_cast<Char>('-');
    hex(guid.Data4[0], 2);
    hex(guid.Data4[1], 2);
    *out++ = static_cast<Char>('-');
    for (int i = 2; i < 8; ++i) hex(guid.Data4[i], 2);
    *out++ = static_cast<Char>('}');
}

constexpr size_t kGuidTextLength = 38;

void AppendGuid(std::string& text, const GUID& guid) {
    const size_t at = text.size();
    text.resize(at + kGuidTextLength);
    WriteGuid(text.data() + at, guid);
}

// What the fingerprints of one enumeration repeat from filter to filter:
// the texts of the few GUIDs they name (layers, the sublayer, the provider,
// condition fields) and the hexadecimal of the last byte blob (a program's
// app id, which its filters share and the engine lists one after another).
struct FingerprintTexts {
    static constexpr int kGuids = 8;
    GUID guids[kGuids] = {};
    char texts[kGuids][kGuidTextLength] = {};
    int used = 0, next = 0;
    std::vector<UINT8> blob;
    std::string blobHex;
};

template <typename Value>
void ValueText(std::string& text, const Value& value, FingerprintTexts* cache = nullptr) {
    text += 't';
    AppendDecimal(text, static_cast<unsigned>(value.type));
    text += ':';
    switch (value.type) {
        case FWP_UINT8:
            AppendDecimal(text, value.uint8);
            break;
        case FWP_UINT16:
            AppendDecimal(text, value.uint16);
            break;
        case FWP_UINT32:
            AppendDecimal(text, value.uint32);
            break;
        case FWP_UINT64:
            if (value.uint64) AppendDecimal(text, *value.uint64);
            break;
        case FWP_BYTE_BLOB_TYPE:
            if (!value.byteBlob || !value.byteBlob->data) break;
            if (!cache) {
                AppendBytes(text, value.byteBlob->data, value.byteBlob->size);
                break;
            }
            if (cache->blob.size() != value.byteBlob->size ||
                !std::equal(cache->blob.begin(), cache->blob.end(), value.byteBlob->data)) {
                cache->blob.assign(value.byteBlob->data, value.byteBlob->data + value.byteBlob->size);
                cache->blobHex.clear();
                AppendBytes(cache->blobHex, value.byteBlob->data, value.byteBlob->size);
            }
            text += cache->blobHex;
            break;
        default:
            if constexpr (std::is_same_v<Value, FWP_CONDITION_VALUE0>) {
                if (value.type == FWP_V4_ADDR_MASK) {
                    if (value.v4AddrMask) {
                        AppendHex(text, value.v4AddrMask->addr);
                        text += '/';
                        AppendHex(text, value.v4AddrMask->mask);
                    }
                    break;
                }
                if (value.type == FWP_V6_ADDR_MASK) {
                    if (value.v6AddrMask) {
                        AppendBytes(text, value.v6AddrMask->addr, sizeof value.v6AddrMask->addr);
                        text += '/';
                        AppendDecimal(text, value.v6AddrMask->prefixLength);
                    }
                    break;
                }
                if (value.type == FWP_RANGE_TYPE) {
                    if (value.rangeValue) {
                        text += '[';
                        ValueText(text, value.rangeValue->valueLow);
                        text += '-';
                        ValueText(text, value.rangeValue->valueHigh);
                        text += ']';
                    }
                    break;
                }
            }
            text += '?';
            break;
    }
}

bool IsBootFilterKey(const GUID& key) {
    // Asked for every filter of every enumeration: the eight keys differ
    // only in their last byte.
    const GUID first = BootFilterKey(0);
    return std::memcmp(&key, &first, sizeof(GUID) - 1) == 0 && key.Data4[7] >= first.Data4[7] &&
           key.Data4[7] < first.Data4[7] + kBootFilterCount;
}

bool IsOwnFilter(const FWPM_FILTER0& filter) {
    const bool ours = (filter.providerKey && *filter.providerKey == kWfpProviderKey) ||
                      filter.subLayerKey == kWfpSublayerKey;
    if (!ours) return false;
    return (filter.flags & FWPM_FILTER_FLAG_BOOTTIME) == 0 && !IsBootFilterKey(filter.filterKey);
}

// One attempt at the boot-time filters; false with the attempt's error text.
bool BootFilterAttempt(WfpEngine& engine, bool install, bool allowLoopback, bool withProvider,
                       std::wstring& error, bool& beginFailed) {
    beginFailed = false;
    DWORD result = FwpmTransactionBegin0(engine.handle, 0);
    if (result != ERROR_SUCCESS) {
        error = L"FwpmTransactionBegin0: " + ErrorText(result);
        beginFailed = true;
        return false;
    }
    for (int i = 0; i < kBootFilterCount; ++i) {
        const GUID key = BootFilterKey(i);
        result = FwpmFilterDeleteByKey0(engine.handle, &key);
        if (!SucceededOrMissing(result, FWP_E_FILTER_NOT_FOUND)) {
            error = L"FwpmFilterDeleteByKey0 (boot): " + ErrorText(result);
            FwpmTransactionAbort0(engine.handle);
            return false;
        }
    }
    if (install) {
        static const GUID* const layers[4] = {&FWPM_LAYER_ALE_AUTH_CONNECT_V4, &FWPM_LAYER_ALE_AUTH_CONNECT_V6,
                                              &FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4,
                                              &FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6};
        const int count = allowLoopback ? 8 : 4;
        for (int i = 0; i < count; ++i) {
            const bool loopback = i >= 4;
            std::wstring name = loopback ? L"Brackmoor - Boot-time loopback" : L"Brackmoor - Boot-time block";
            std::wstring description = L"Brackmoor firewall";
            GUID providerKey = kWfpProviderKey;
            FilterConditions conditions;
            FWPM_FILTER0 filter = {};
            filter.filterKey = BootFilterKey(i);
            filter.displayData.name = name.data();
            filter.displayData.description = description.data();
            filter.flags = FWPM_FILTER_FLAG_BOOTTIME;
            if (!loopback && withProvider) filter.flags |= FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT;
            if (withProvider) {
                filter.providerKey = &providerKey;
                filter.subLayerKey = kWfpSublayerKey;
            }
            filter.layerKey = *layers[i % 4];
            filter.weight.type = FWP_UINT8;
            filter.weight.uint8 = loopback ? 14 : 0;
            if (loopback) {
                AddLoopbackCondition(conditions);
                filter.numFilterConditions = static_cast<UINT32>(conditions.conditions.size());
                filter.filterCondition = conditions.conditions.data();
            }
            filter.action.type = loopback ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
            UINT64 id = 0;
            result = FwpmFilterAdd0(engine.handle, &filter, nullptr, &id);
            if (result != ERROR_SUCCESS) {
                error = L"FwpmFilterAdd0 (" + name + L"): " + ErrorText(result);
                FwpmTransactionAbort0(engine.handle);
                return false;
            }
        }
    }
    result = FwpmTransactionCommit0(engine.handle);
    if (result != ERROR_SUCCESS) {
        error = L"FwpmTransactionCommit0 (boot): " + ErrorText(result);
        return false;
    }
    engine.expected_boot_filters = install ? (allowLoopback ? 8 : 4) : 0;
    return true;
}

}  // namespace

// ---- session and object security --------------------------------------

std::atomic<int> wfp_identity::localSystemState{0};

PSECURITY_DESCRIPTOR WfpObjectSd() {
    static PSECURITY_DESCRIPTOR const sd = DescriptorFromText(kAdministratorRights);
    return sd;
}

bool IsLocalSystem() {
    const int state = wfp_identity::localSystemState.load();
    if (state != 0) return state == 2;
    bool system = false;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        DWORD needed = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
        if (needed > 0) {
            std::vector<BYTE> buffer(needed);
            if (GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed)) {
                const TOKEN_USER* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
                system = IsWellKnownSid(user->User.Sid, WinLocalSystemSid) != FALSE;
            }
        }
        CloseHandle(token);
    }
    wfp_identity::localSystemState.store(system ? 2 : 1);
    return system;
}

void LockWfpObject(const wchar_t* object, DWORD result) {
    // What was logged last, for the provider and for anything else: the
    // object's name and the result. Every apply comes here twice.
    struct Last {
        std::wstring word;
        DWORD result = 0;
        bool logged = false;
    };
    static std::mutex lock;
    static Last lastProvider, lastOther;
    const std::wstring_view word = object ? object : L"";
    std::lock_guard<std::mutex> guard(lock);
    Last& last = word == L"provider" ? lastProvider : lastOther;
    if (last.logged && last.result == result && last.word == word) return;
    last.word.assign(word);
    last.result = result;
    last.logged = true;
    if (result == ERROR_SUCCESS)
        ServiceLog(L"WFP %s locked (administrators may not delete or change it)", last.word.c_str());
    else
        ServiceLog(L"Locking the WFP %s failed: %s", last.word.c_str(), ErrorText(result).c_str());
}

namespace {

// The descriptor of a provider or sublayer the session adds. The service's
// own objects are locked from the start; an administrator's console could
// not link its sublayer and filters to objects locked against it, so what it
// adds grants full access to SY and BA until the service locks it at its
// next start.
PSECURITY_DESCRIPTOR NewObjectSd() { return IsLocalSystem() ? WfpObjectSd() : UnlockSd(); }

DWORD AddProvider(WfpEngine& engine) {
    std::wstring name = L"Brackmoor";
    std::wstring description = L"Brackmoor strict whitelist firewall";
    FWPM_PROVIDER0 provider = {};
    provider.providerKey = kWfpProviderKey;
    provider.displayData.name = name.data();
    provider.displayData.description = description.data();
    provider.flags = FWPM_PROVIDER_FLAG_PERSISTENT;
    return FwpmProviderAdd0(engine.handle, &provider, NewObjectSd());
}

DWORD AddSublayer(WfpEngine& engine) {
    std::wstring name = L"Brackmoor";
    std::wstring description = L"Brackmoor filters";
    GUID providerKey = kWfpProviderKey;
    FWPM_SUBLAYER0 sublayer = {};
    sublayer.subLayerKey = kWfpSublayerKey;
    sublayer.displayData.name = name.data();
    sublayer.displayData.description = description.data();
    sublayer.flags = FWPM_SUBLAYER_FLAG_PERSISTENT;
    sublayer.providerKey = &providerKey;
    sublayer.weight = 0xFFFF;
    return FwpmSubLayerAdd0(engine.handle, &sublayer, NewObjectSd());
}

}  // namespace

bool EnsureProviderSublayer(WfpEngine& engine, std::wstring& error) {
    // Security is set only outside a transaction (the engine refuses it
    // inside one); the callers open none before this.
    PACL lockDacl = DaclOf(WfpObjectSd());
    DWORD result = AddProvider(engine);
    if (result == static_cast<DWORD>(FWP_E_ALREADY_EXISTS)) {
        if (lockDacl && IsLocalSystem()) {
            const DWORD locked = FwpmProviderSetSecurityInfoByKey0(engine.handle, &kWfpProviderKey,
                                                                   DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                                                   lockDacl, nullptr);
            LockWfpObject(L"provider", locked);
        }
    } else if (result != ERROR_SUCCESS) {
        error = L"FwpmProviderAdd0: " + ErrorText(result);
        return false;
    }

    result = AddSublayer(engine);
    if (result == static_cast<DWORD>(FWP_E_ALREADY_EXISTS)) {
        if (lockDacl && IsLocalSystem()) {
            const DWORD locked = FwpmSubLayerSetSecurityInfoByKey0(engine.handle, &kWfpSublayerKey,
                                                                   DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                                                   lockDacl, nullptr);
            LockWfpObject(L"sublayer", locked);
        }
    } else if (result != ERROR_SUCCESS) {
        error = L"FwpmSubLayerAdd0: " + ErrorText(result);
        return false;
    }
    return true;
}

void CALLBACK SetEventCallback(void* context, const FWPM_FILTER_CHANGE0*) {
    if (context) SetEvent(static_cast<HANDLE>(context));
}

namespace {

// The session alone; the caller holds EngineLock.
bool OpenSession(WfpEngine& engine, std::wstring& error) {
    std::wstring name = L"Brackmoor";
    FWPM_SESSION0 session = {};
    session.displayData.name = name.data();
    session.flags = 0;  // persistent objects outlive the session
    session.txnWaitTimeoutInMSec = 15000;
    session.kernelMode = FALSE;
    HANDLE handle = nullptr;
    const DWORD result = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &handle);
    if (result != ERROR_SUCCESS) {
        engine.handle = nullptr;
        error = L"FwpmEngineOpen0: " + ErrorText(result);
        return false;
    }
    engine.handle = handle;
    return true;
}

}  // namespace

bool OpenEngine(WfpEngine& engine, std::wstring& error) {
    std::lock_guard<std::recursive_mutex> guard(engine.EngineLock);
    if (engine.handle) return true;
    if (!OpenSession(engine, error)) return false;

    if (!EnsureProviderSublayer(engine, error)) {
        FwpmEngineClose0(engine.handle);
        engine.handle = nullptr;
        return false;
    }

    if (engine.wake_event) {
        FWPM_FILTER_SUBSCRIPTION0 subscription = {};
        subscription.enumTemplate = nullptr;
        subscription.flags = FWPM_SUBSCRIPTION_FLAG_NOTIFY_ON_ADD | FWPM_SUBSCRIPTION_FLAG_NOTIFY_ON_DELETE;
        HANDLE change = nullptr;
        if (FwpmFilterSubscribeChanges0(engine.handle, &subscription, SetEventCallback, engine.wake_event,
                                        &change) == ERROR_SUCCESS)
            engine.change_subscription = change;
        else
            engine.change_subscription = nullptr;
    }
    return true;
}

void CloseEngine(WfpEngine& engine) {
    std::lock_guard<std::recursive_mutex> guard(engine.EngineLock);
    if (engine.handle && engine.change_subscription)
        FwpmFilterUnsubscribeChanges0(engine.handle, engine.change_subscription);
    engine.change_subscription = nullptr;
    if (engine.handle) FwpmEngineClose0(engine.handle);
    engine.handle = nullptr;
}

bool IsEngineOpen() {
    WfpEngine& engine = TheWfpEngine();
    std::lock_guard<std::recursive_mutex> guard(engine.EngineLock);
    return engine.handle != nullptr;
}

void SetWfpSecurity(WfpEngine& engine, const std::vector<GUID>& filterKeys, bool alsoSublayerAndProvider) {
    if (IsLocalSystem()) return;
    PACL dacl = UnlockDacl();
    if (!dacl) return;
    // A filter that has gone meanwhile is no error.
    for (const GUID& key : filterKeys)
        FwpmFilterSetSecurityInfoByKey0(engine.handle, &key, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                                        nullptr);
    if (alsoSublayerAndProvider) {
        FwpmSubLayerSetSecurityInfoByKey0(engine.handle, &kWfpSublayerKey, DACL_SECURITY_INFORMATION, nullptr,
                                          nullptr, dacl, nullptr);
        FwpmProviderSetSecurityInfoByKey0(engine.handle, &kWfpProviderKey, DACL_SECURITY_INFORMATION, nullptr,
                                          nullptr, dacl, nullptr);
    }
}

size_t FilterCount() {
    WfpEngine& engine = TheWfpEngine();
    std::lock_guard<std::mutex> guard(engine.StatsLock);
    return engine.filters.size();
}

bool LookupFilter(UINT64 filterId, FilterInfo& info) {
    WfpEngine& engine = TheWfpEngine();
    std::lock_guard<std::mutex> guard(engine.StatsLock);
    return engine.filters.Lookup(filterId, info);
}

// ---- fingerprints -------------------------------------------------------

bool ParseGuidText(const std::wstring& text, GUID& guid) {
    // Where each byte's two digits stand in "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
    static constexpr unsigned char kAt[16] = {1, 3, 5, 7, 10, 12, 15, 17, 20, 22, 25, 27, 29, 31, 33, 35};
    if (text.size() != kGuidTextLength || text[0] != L'{' || text[9] != L'-' || text[14] != L'-' ||
        text[19] != L'-' || text[24] != L'-' || text[37] != L'}')
        return false;
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) {
        int value = 0;
        for (int k = 0; k < 2; ++k) {
            const wchar_t c = text[kAt[i] + k];
            int d;
            if (c >= L'0' && c <= L'9')
                d = c - L'0';
            else if (c >= L'A' && c <= L'F')
                d = c - L'A' + 10;
            else
                return false;
            value = value * 16 + d;
        }
        bytes[i] = static_cast<unsigned char>(value);
    }
    guid.Data1 = static_cast<decltype(guid.Data1)>((static_cast<uint32_t>(bytes[0]) << 24) |
                                                   (static_cast<uint32_t>(bytes[1]) << 16) |
                                                   (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3]);
    guid.Data2 = static_cast<decltype(guid.Data2)>((bytes[4] << 8) | bytes[5]);
    guid.Data3 = static_cast<decltype(guid.Data3)>((bytes[6] << 8) | bytes[7]);
    std::memcpy(guid.Data4, bytes + 8, 8);
    return true;
}

std::string GuidText(const GUID& guid) {
    std::string text;
    AppendGuid(text, guid);
    return text;
}

std::wstring GuidWideText(const GUID& guid) {
    std::wstring text(kGuidTextLength, L'\0');
    WriteGuid(text.data(), guid);
    return text;
}

// ---- the filter map ------------------------------------------------------------

void FilterMap::clear() {
    records_.clear();
    names_.clear();
}

void FilterMap::reserve(size_t filters) { records_.reserve(filters); }

FilterInfo FilterMap::InfoAt(size_t at) const {
    const Record& record = records_[at];
    FilterInfo info;
    info.direction = record.direction;
    info.kind = record.kind;
    info.name.assign(NameOf(record));
    return info;
}

size_t FilterMap::LowerBound(UINT64 id) const {
    return static_cast<size_t>(
        std::lower_bound(records_.begin(), records_.end(), id, [](const Record& r, UINT64 k) { return r.id < k; }) -
        records_.begin());
}

FilterMap::const_iterator FilterMap::find(UINT64 id) const {
    const size_t at = LowerBound(id);
    if (at == records_.size() || records_[at].id != id) return end();
    return const_iterator(this, at);
}

bool FilterMap::Lookup(UINT64 id, FilterInfo& info) const {
    const const_iterator it = find(id);
    if (it == end()) return false;
    info = InfoAt(it.position());
    return true;
}

void FilterMap::insert_or_assign(UINT64 id, const FilterInfo& info) {
    insert_or_assign(id, info.direction, info.kind, info.name);
}

void FilterMap::insert_or_assign(UINT64 id, uint32_t direction, uint32_t kind, std::wstring_view name) {
    Record record{id, direction & 1u, kind, 0, static_cast<uint32_t>(name.size())};
    // A program's or rule's filters follow each other: their name is kept once.
    const Record* last = records_.empty() ? nullptr : &records_.back();
    if (last && NameOf(*last) == name) {
        record.nameAt = last->nameAt;
    } else {
        record.nameAt = static_cast<uint32_t>(names_.size());
        names_.append(name);
    }
    // Ids come from the engine in rising order: almost always the end.
    if (records_.empty() || records_.back().id < id) {
        records_.push_back(record);
        return;
    }
    const size_t at = LowerBound(id);
    if (at < records_.size() && records_[at].id == id)
        records_[at] = record;
    else
        records_.insert(records_.begin() + static_cast<std::ptrdiff_t>(at), record);
}

void FilterMap::swap(FilterMap& other) noexcept {
    records_.swap(other.records_);
    names_.swap(other.names_);
}

bool FilterMap::operator==(const FilterMap& other) const {
    if (records_.size() != other.records_.size()) return false;
    for (size_t i = 0; i < records_.size(); ++i) {
        const Record& a = records_[i];
        const Record& b = other.records_[i];
        if (a.id != b.id || a.direction != b.direction || a.kind != b.kind || NameOf(a) != other.NameOf(b))
            return false;
    }
    return true;
}

// ---- the fingerprint map ----------------------------------------------------

FingerprintMap::value_type FingerprintMap::EntryAt(size_t at) const {
    const Entry& entry = entries_[at];
    return value_type(GuidWideText(entry.key), Text(entry));
}

std::string FingerprintMap::Text(const Entry& entry) const {
    std::string text;
    text.reserve(entry.headLength + entry.tailLength);
    text.append(pieces_, entry.headAt, entry.headLength);
    text.append(pieces_, entry.tailAt, entry.tailLength);
    return text;
}

void FingerprintMap::clear() {
    entries_.clear();
    pieces_.clear();
}

size_t FingerprintMap::LowerBound(const GUID& key) const {
    return static_cast<size_t>(
        std::lower_bound(entries_.begin(), entries_.end(), key,
                         [](const Entry& entry, const GUID& k) { return GuidTextLess(entry.key, k); }) -
        entries_.begin());
}

FingerprintMap::const_iterator FingerprintMap::find(const GUID& key) const {
    const size_t at = LowerBound(key);
    if (at == entries_.size() || entries_[at].key != key) return end();
    return const_iterator(this, at);
}

FingerprintMap::const_iterator FingerprintMap::find(const std::wstring& keyText) const {
    GUID key;
    if (!ParseGuidText(keyText, key)) return end();
    return find(key);
}

std::string FingerprintMap::at(const std::wstring& keyText) const {
    const const_iterator it = find(keyText);
    if (it == end()) throw std::out_of_range("FingerprintMap::at");
    return Text(entries_[it.position()]);
}

bool FingerprintMap::Lookup(const GUID& key, std::string& fingerprint) const {
    const const_iterator it = find(key);
    if (it == end()) return false;
    fingerprint = Text(entries_[it.position()]);
    return true;
}

void FingerprintMap::Set(const GUID& key, std::string_view fingerprint) {
    const Entry entry{key, static_cast<uint32_t>(pieces_.size()), static_cast<uint32_t>(fingerprint.size()), 0, 0};
    pieces_.append(fingerprint);
    const size_t at = LowerBound(key);
    if (at < entries_.size() && entries_[at].key == key)
        entries_[at] = entry;
    else
        entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), entry);
}

size_t FingerprintMap::erase(const GUID& key) {
    const size_t at = LowerBound(key);
    if (at == entries_.size() || entries_[at].key != key) return 0;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    return 1;
}

size_t FingerprintMap::erase(const std::wstring& keyText) {
    GUID key;
    return ParseGuidText(keyText, key) ? erase(key) : 0;
}

void FingerprintMap::swap(FingerprintMap& other) noexcept {
    entries_.swap(other.entries_);
    pieces_.swap(other.pieces_);
}

bool FingerprintMap::operator==(const FingerprintMap& other) const {
    if (entries_.size() != other.entries_.size()) return false;
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].key != other.entries_[i].key || Text(entries_[i]) != other.Text(other.entries_[i]))
            return false;
    return true;
}

// The pieces written so far, by the hash of their text.
namespace {
struct PieceHash {
    const std::string* pieces;
    size_t operator()(FingerprintMap::Builder::Piece piece) const {
        return std::hash<std::string_view>{}(std::string_view(*pieces).substr(piece.first, piece.second));
    }
};
struct PieceEqual {
    const std::string* pieces;
    bool operator()(FingerprintMap::Builder::Piece kept, std::string_view text) const {
        return kept.second == text.size() && pieces->compare(kept.first, text.size(), text) == 0;
    }
};
}  // namespace

struct FingerprintMap::Builder::Index : FlatSet<Piece, PieceHash, PieceEqual> {
    Index(size_t expected, const std::string& pieces)
        : FlatSet(std::max<size_t>(32, expected), PieceHash{&pieces}, PieceEqual{&pieces}) {}
};

FingerprintMap::Builder::Builder(FingerprintMap& map, size_t entries, size_t textBytes)
    // The index grows as pieces come: an enumeration's builder looks up
    // only the few heads.
    : map_(map), index_(new Index(std::min<size_t>(entries, 256), map.pieces_)) {
    map_.entries_.reserve(map_.entries_.size() + entries);
    map_.pieces_.reserve(map_.pieces_.size() + textBytes);
}

FingerprintMap::Builder::~Builder() {
    index_.reset();
    auto less = [](const Entry& a, const Entry& b) { return GuidTextLess(a.key, b.key); };
    if (!std::is_sorted(map_.entries_.begin(), map_.entries_.end(), less))
        SortByGuidText(map_.entries_, [](const Entry& entry) -> const GUID& { return entry.key; });
    if (map_.pieces_.capacity() > map_.pieces_.size() + map_.pieces_.size() / 4 + 4096) map_.pieces_.shrink_to_fit();
    if (map_.entries_.capacity() > 2 * map_.entries_.size() + 64) map_.entries_.shrink_to_fit();
}

uint32_t FingerprintMap::Builder::Intern(std::string_view piece) {
    const size_t hash = std::hash<std::string_view>{}(piece);
    if (const Piece* kept = index_->Find(piece, hash)) return kept->first;
    std::string& pieces = map_.pieces_;
    const auto at = static_cast<uint32_t>(pieces.size());
    pieces.append(piece);
    index_->Add(Piece{at, static_cast<uint32_t>(piece.size())}, hash);
    return at;
}

FingerprintMap::Builder::Piece FingerprintMap::Builder::Keep(std::string_view piece) {
    return {Intern(piece), static_cast<uint32_t>(piece.size())};
}

FingerprintMap::Builder::Piece FingerprintMap::Builder::KeepApart(std::string_view piece) {
    std::string& pieces = map_.pieces_;
    const auto at = static_cast<uint32_t>(pieces.size());
    pieces.append(piece);
    return {at, static_cast<uint32_t>(piece.size())};
}

std::string_view FingerprintMap::Builder::Text(Piece piece) const {
    return std::string_view(map_.pieces_).substr(piece.first, piece.second);
}

void FingerprintMap::Builder::Add(const GUID& key, Piece head, Piece tail) {
    map_.entries_.push_back(Entry{key, head.first, head.second, tail.first, tail.second});
}

void FingerprintMap::Builder::Add(const GUID& key, std::string_view text) {
    // What precedes the conditions is shared by many filters, the
    // conditions often by a program's filters: each is kept once.
    const size_t split = std::min(text.find("|c"), text.size());
    const Piece head = Keep(text.substr(0, split));
    Add(key, head, Keep(text.substr(split)));
}

void FilterValueText(std::string& text, const FWP_VALUE0& value) { ValueText(text, value); }

void FilterValueText(std::string& text, const FWP_CONDITION_VALUE0& value) { ValueText(text, value); }

namespace {

// About how long a filter's fingerprint is, so its text is allocated once
// and not much larger than it needs (the map of them stays resident).
size_t FingerprintLength(const FWPM_FILTER0& filter) {
    size_t length = 3 * kGuidTextLength + 32;
    for (UINT32 i = 0; i < filter.numFilterConditions && filter.filterCondition; ++i) {
        const FWP_CONDITION_VALUE0& value = filter.filterCondition[i].conditionValue;
        length += kGuidTextLength + 24;
        if (value.type == FWP_BYTE_BLOB_TYPE && value.byteBlob) length += 2 * value.byteBlob->size;
        if (value.type == FWP_V6_ADDR_MASK) length += 36;
    }
    return length;
}

// A GUID's text, taken from the cache when it is one of the few every
// filter names.
void AppendGuid(std::string& text, const GUID& guid, FingerprintTexts* cache) {
    if (!cache) return AppendGuid(text, guid);
    for (int i = 0; i < cache->used; ++i)
        if (cache->guids[i] == guid) {
            text.append(cache->texts[i], kGuidTextLength);
            return;
        }
    const int slot = cache->next;
    cache->next = (cache->next + 1) % FingerprintTexts::kGuids;
    cache->used = std::max(cache->used, slot + 1);
    cache->guids[slot] = guid;
    WriteGuid(cache->texts[slot], guid);
    text.append(cache->texts[slot], kGuidTextLength);
}

// What precedes the conditions: layer, sublayer, action, flags, weight and
// provider.
void AppendHead(std::string& text, const FWPM_FILTER0& filter, FingerprintTexts* cache) {
    AppendGuid(text, filter.layerKey, cache);
    text += '|';
    AppendGuid(text, filter.subLayerKey, cache);
    text += "|a";
    AppendDecimal(text, filter.action.type);
    text += "|f";
    AppendDecimal(text, filter.flags);
    text += "|w";
    ValueText(text, filter.weight);
    text += "|p";
    if (filter.providerKey)
        AppendGuid(text, *filter.providerKey, cache);
    else
        text += '-';
}

void AppendConditions(std::string& text, const FWPM_FILTER0& filter, FingerprintTexts* cache) {
    for (UINT32 i = 0; i < filter.numFilterConditions && filter.filterCondition; ++i) {
        const FWPM_FILTER_CONDITION0& condition = filter.filterCondition[i];
        text += "|c";
        AppendGuid(text, condition.fieldKey, cache);
        text += 'm';
        AppendDecimal(text, static_cast<unsigned>(condition.matchType));
        text += '=';
        ValueText(text, condition.conditionValue, cache);
    }
}

// Returns where the conditions begin in `text`.
size_t AppendFingerprint(std::string& text, const FWPM_FILTER0& filter, FingerprintTexts* cache = nullptr) {
    text.reserve(text.size() + FingerprintLength(filter));
    AppendHead(text, filter, cache);
    const size_t conditionsAt = text.size();
    AppendConditions(text, filter, cache);
    return conditionsAt;
}

// ---- the head's form: what its text says, as bytes ------------------------
// Writing a head's text costs far more than comparing what it is made of,
// and the filters of a layer share one, so its text is written once per
// form. Each part of a form has a fixed size or says its size, so equal
// forms are equal texts.

template <typename T>
void AppendRaw(std::string& form, const T& value) {
    form.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Reads what ValueText reads of a weight, and no more.
void ValueForm(std::string& form, const FWP_VALUE0& value) {
    AppendRaw(form, static_cast<uint32_t>(value.type));
    switch (value.type) {
        case FWP_UINT8:
            AppendRaw(form, value.uint8);
            break;
        case FWP_UINT16:
            AppendRaw(form, value.uint16);
            break;
        case FWP_UINT32:
            AppendRaw(form, value.uint32);
            break;
        case FWP_UINT64:
            AppendRaw(form, static_cast<uint8_t>(value.uint64 != nullptr));
            if (value.uint64) AppendRaw(form, *value.uint64);
            break;
        case FWP_BYTE_BLOB_TYPE: {
            const bool there = value.byteBlob && value.byteBlob->data;
            AppendRaw(form, static_cast<uint32_t>(there ? value.byteBlob->size : 0));
            if (there) form.append(reinterpret_cast<const char*>(value.byteBlob->data), value.byteBlob->size);
            break;
        }
        default:
            break;
    }
}

void HeadForm(std::string& form, const FWPM_FILTER0& filter) {
    AppendRaw(form, filter.layerKey);
    AppendRaw(form, filter.subLayerKey);
    AppendRaw(form, static_cast<uint32_t>(filter.action.type));
    AppendRaw(form, static_cast<uint32_t>(filter.flags));
    ValueForm(form, filter.weight);
    AppendRaw(form, static_cast<uint8_t>(filter.providerKey != nullptr));
    if (filter.providerKey) AppendRaw(form, *filter.providerKey);
}

// ---- the same comparisons made in place -------------------------------
// Building a form costs a copy of every value (a program's app id above
// all); two filters of one page of the enumeration are compared where they
// lie instead, reading exactly what the forms read.

template <typename Value>
bool SameValue(const Value& a, const Value& b) {
    if (a.type != b.type) return false;
    switch (a.type) {
        case FWP_UINT8:
            return a.uint8 == b.uint8;
        case FWP_UINT16:
            return a.uint16 == b.uint16;
        case FWP_UINT32:
            return a.uint32 == b.uint32;
        case FWP_UINT64:
            if ((a.uint64 != nullptr) != (b.uint64 != nullptr)) return false;
            return !a.uint64 || *a.uint64 == *b.uint64;
        case FWP_BYTE_BLOB_TYPE: {
            const UINT32 sizeA = a.byteBlob && a.byteBlob->data ? a.byteBlob->size : 0;
            const UINT32 sizeB = b.byteBlob && b.byteBlob->data ? b.byteBlob->size : 0;
            return sizeA == sizeB && (sizeA == 0 || std::memcmp(a.byteBlob->data, b.byteBlob->data, sizeA) == 0);
        }
        default:
            break;
    }
    if constexpr (std::is_same_v<Value, FWP_CONDITION_VALUE0>) {
        switch (a.type) {
            case FWP_V4_ADDR_MASK:
                if ((a.v4AddrMask != nullptr) != (b.v4AddrMask != nullptr)) return false;
                return !a.v4AddrMask ||
                       (a.v4AddrMask->addr == b.v4AddrMask->addr && a.v4AddrMask->mask == b.v4AddrMask->mask);
            case FWP_V6_ADDR_MASK:
                if ((a.v6AddrMask != nullptr) != (b.v6AddrMask != nullptr)) return false;
                return !a.v6AddrMask ||
                       (std::memcmp(a.v6AddrMask->addr, b.v6AddrMask->addr, sizeof a.v6AddrMask->addr) == 0 &&
                        a.v6AddrMask->prefixLength == b.v6AddrMask->prefixLength);
            case FWP_RANGE_TYPE:
                if ((a.rangeValue != nullptr) != (b.rangeValue != nullptr)) return false;
                return !a.rangeValue || (SameValue(a.rangeValue->valueLow, b.rangeValue->valueLow) &&
                                         SameValue(a.rangeValue->valueHigh, b.rangeValue->valueHigh));
            default:
                break;
        }
    }
    return true;
}

bool SameConditions(const FWPM_FILTER0& a, const FWPM_FILTER0& b) {
    const UINT32 count = a.filterCondition ? a.numFilterConditions : 0;
    if (count != (b.filterCondition ? b.numFilterConditions : 0)) return false;
    for (UINT32 i = 0; i < count; ++i) {
        const FWPM_FILTER_CONDITION0& x = a.filterCondition[i];
        const FWPM_FILTER_CONDITION0& y = b.filterCondition[i];
        if (x.fieldKey != y.fieldKey || x.matchType != y.matchType || !SameValue(x.conditionValue, y.conditionValue))
            return false;
    }
    return true;
}

// What HeadForm reads, as one record compared whole, for the weights a
// filter has in practice (none, or a number held in place); MakeHeadKey
// says false for another, whose head is compared by its form.
struct HeadKey {
    GUID layer, sublayer, provider;
    uint32_t action, flags, weightType, weight, hasProvider;
    uint32_t unused;  // zero: the record is read as whole words
};
static_assert(sizeof(HeadKey) % 8 == 0, "read as words");
static_assert(std::has_unique_object_representations_v<HeadKey>, "compared by its bytes");

bool MakeHeadKey(const FWPM_FILTER0& filter, HeadKey& key) {
    std::memset(&key, 0, sizeof key);
    switch (filter.weight.type) {
        case FWP_EMPTY:
            break;
        case FWP_UINT8:
            key.weight = filter.weight.uint8;
            break;
        case FWP_UINT16:
            key.weight = filter.weight.uint16;
            break;
        case FWP_UINT32:
            key.weight = filter.weight.uint32;
            break;
        default:
            return false;
    }
    key.weightType = static_cast<uint32_t>(filter.weight.type);
    key.layer = filter.layerKey;
    key.sublayer = filter.subLayerKey;
    key.action = static_cast<uint32_t>(filter.action.type);
    key.flags = static_cast<uint32_t>(filter.flags);
    key.hasProvider = filter.providerKey != nullptr;
    if (filter.providerKey) key.provider = *filter.providerKey;
    return true;
}

// A head's record read as words: hashed for its place in the set of heads,
// and compared without a call for each filter.
uint64_t HeadKeyWord(const HeadKey& key, size_t at) {
    uint64_t word;
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(&key) + 8 * at, 8);
    return word;
}

size_t HeadKeyHash(const HeadKey& key) {
    uint64_t h = 0;
    for (size_t at = 0; at < sizeof(HeadKey) / 8; ++at) h = (h ^ HeadKeyWord(key, at)) * 0x9E3779B97F4A7C15ull;
    // The set keeps the low half, which the products above fill only from
    // the words' low halves.
    return static_cast<size_t>(h ^ (h >> 32));
}

bool SameHeadKey(const HeadKey& a, const HeadKey& b) {
    uint64_t differ = 0;
    for (size_t at = 0; at < sizeof(HeadKey) / 8; ++at) differ |= HeadKeyWord(a, at) ^ HeadKeyWord(b, at);
    return differ == 0;
}

// The pieces of one enumeration's fingerprints. A head's text is written
// only for a head not met before (heads are few); the conditions differ from
// filter to filter more often than not, so their text is written and kept
// once for the filters of equal conditions that follow each other. The
// enumeration says when a page of it is let go.
class FingerprintPieces {
public:
    using Piece = FingerprintMap::Builder::Piece;
    explicit FingerprintPieces(FingerprintMap::Builder& builder)
        : builder_(builder), keyedIndex_(64, KeyedHash{&keyedHeads_}, KeyedEqual{&keyedHeads_}) {}

    void Add(const FWPM_FILTER0& filter) {
        builder_.Add(filter.filterKey, Head(filter), Conditions(filter));
        previous_ = &filter;
    }
    // The filters handed in so far are gone.
    void PageEnds() { previous_ = nullptr; }

private:
    Piece Head(const FWPM_FILTER0& filter) {
        HeadKey key;
        if (!MakeHeadKey(filter, key)) return HeadByForm(filter);
        // Heads are few (a few dozen at most), but a program's filters take
        // turns among several of them: each is found by its hash.
        const size_t hash = HeadKeyHash(key);
        if (const uint32_t* at = keyedIndex_.Find(key, hash)) return keyedHeads_[*at].second;
        keyedHeads_.emplace_back(key, HeadByForm(filter));
        keyedIndex_.Add(static_cast<uint32_t>(keyedHeads_.size() - 1), hash);
        return keyedHeads_.back().second;
    }

    Piece HeadByForm(const FWPM_FILTER0& filter) {
        form_.clear();
        HeadForm(form_, filter);
        for (size_t i = heads_.size(); i-- > 0;)
            if (heads_[i].first == form_) {
                if (i + 1 != heads_.size()) std::swap(heads_[i], heads_.back());
                return heads_.back().second;
            }
        text_.clear();
        AppendHead(text_, filter, &texts_);
        heads_.emplace_back(form_, builder_.Keep(text_));
        return heads_.back().second;
    }

    Piece Conditions(const FWPM_FILTER0& filter) {
        if (previous_ && SameConditions(*previous_, filter)) return lastTail_;
        text_.clear();
        AppendConditions(text_, filter, &texts_);
        // The first of a page is written again and is often the last one's.
        // Others are kept without a search for an equal text: filters of
        // equal conditions come together (those of one program or rule),
        // and hashing every program's text cost more than all the rest of
        // keeping it.
        if (lastTailKept_ && builder_.Text(lastTail_) == text_) return lastTail_;
        lastTail_ = builder_.KeepApart(text_);
        lastTailKept_ = true;
        return lastTail_;
    }

    using KeyedHeads = std::vector<std::pair<HeadKey, Piece>>;
    struct KeyedHash {
        const KeyedHeads* heads;
        size_t operator()(uint32_t at) const { return HeadKeyHash((*heads)[at].first); }
    };
    struct KeyedEqual {
        const KeyedHeads* heads;
        bool operator()(uint32_t at, const HeadKey& key) const { return SameHeadKey((*heads)[at].first, key); }
    };

    FingerprintMap::Builder& builder_;
    // Each head with where its text was kept, and their places by hash.
    KeyedHeads keyedHeads_;
    FlatSet<uint32_t, KeyedHash, KeyedEqual> keyedIndex_;
    std::vector<std::pair<std::string, Piece>> heads_;
    std::string form_, text_;
    // The filter added last while its page is held, and its conditions'
    // piece.
    const FWPM_FILTER0* previous_ = nullptr;
    Piece lastTail_{};
    bool lastTailKept_ = false;
    FingerprintTexts texts_;
};

}  // namespace

std::string FilterFingerprint(const FWPM_FILTER0& filter) {
    std::string text;
    AppendFingerprint(text, filter);
    return text;
}

namespace {

// EnumOwnFilters; with a filter, only the keys it admits get a text. Each
// page of the enumeration is let go once its texts are written, so no copy
// of all filters is held beside the engine's.
template <class Admit>
bool EnumOwn(WfpEngine& engine, std::vector<GUID>& keys, std::wstring& error, FingerprintMap* fingerprints,
             const Admit& admit, bool sortKeys) {
    keys.clear();
    HANDLE enumHandle = nullptr;
    DWORD result = FwpmFilterCreateEnumHandle0(engine.handle, nullptr, &enumHandle);
    if (result != ERROR_SUCCESS) {
        error = L"FwpmFilterCreateEnumHandle0: " + ErrorText(result);
        return false;
    }
    std::optional<FingerprintMap::Builder> builder;
    std::optional<FingerprintPieces> pieces;
    if (fingerprints) {
        // Sized as the engine's map, which may be the one filled: emptied
        // only now, a listing that cannot begin leaves it as it was.
        const size_t entries = engine.fingerprints.size(), textBytes = engine.fingerprints.TextBytes();
        fingerprints->clear();
        builder.emplace(*fingerprints, entries, textBytes);
        pieces.emplace(*builder);
    }
    for (;;) {
        FWPM_FILTER0** entries = nullptr;
        UINT32 count = 0;
        result = FwpmFilterEnum0(engine.handle, enumHandle, kEnumPage, &entries, &count);
        if (result != ERROR_SUCCESS) {
            error = L"FwpmFilterEnum0: " + ErrorText(result);
            FwpmFilterDestroyEnumHandle0(engine.handle, enumHandle);
            return false;
        }
        for (UINT32 i = 0; i < count; ++i) {
            const FWPM_FILTER0& filter = *entries[i];
            if (!IsOwnFilter(filter)) continue;
            keys.push_back(filter.filterKey);
            if (!builder || !admit(filter.filterKey)) continue;
            pieces->Add(filter);
        }
        if (pieces) pieces->PageEnds();
        if (entries) FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
        if (count < kEnumPage) break;
    }
    FwpmFilterDestroyEnumHandle0(engine.handle, enumHandle);
    // With fingerprints, the keys are handed out in the order of their
    // texts, as the map holds them.
    if (fingerprints && sortKeys) std::sort(keys.begin(), keys.end(), GuidTextOrder{});
    return true;
}

}  // namespace

bool EnumOwnFilters(WfpEngine& engine, std::vector<GUID>& keys, std::wstring& error,
                    FingerprintMap* fingerprints) {
    return EnumOwn(engine, keys, error, fingerprints, [](const GUID&) { return true; }, true);
}

namespace {

// A list of keys sorted by GuidTextLess, asked whether it holds a key: the
// list is cut by the first bits of the keys' first part (the part it is
// sorted by first), so a question reads a key or two where a search of the
// whole list compares a dozen. The cuts are at most 4,096 and held in place:
// an allocation this large at every replacement would make the heap sort
// through what the replacement freed. Keys are made at random; others' keys
// that crowd one cut only cost their own lookups time.
class SortedKeys {
public:
    explicit SortedKeys(const std::vector<GUID>& sorted) : keys_(sorted) {
        while ((size_t{1} << bits_) < keys_.size() && bits_ < kMostBits) ++bits_;
        const size_t cuts = size_t{1} << bits_;
        size_t at = 0;
        for (size_t cut = 0; cut < cuts; ++cut) {
            while (at < keys_.size() && Cut(keys_[at]) < cut) ++at;
            starts_[cut] = static_cast<uint32_t>(at);
        }
        starts_[cuts] = static_cast<uint32_t>(keys_.size());
    }
    bool Contains(const GUID& key) const {
        const size_t cut = Cut(key);
        for (size_t i = starts_[cut]; i < starts_[cut + 1]; ++i)
            if (keys_[i] == key) return true;
        return false;
    }

private:
    static constexpr int kMostBits = 12;
    size_t Cut(const GUID& key) const { return static_cast<uint32_t>(key.Data1) >> (32 - bits_); }
    const std::vector<GUID>& keys_;
    int bits_ = 1;
    std::array<uint32_t, (size_t{1} << kMostBits) + 1> starts_;
};

}  // namespace

bool EnumOwnFiltersOf(WfpEngine& engine, const std::vector<GUID>& only, std::vector<GUID>& keys,
                      std::wstring& error, FingerprintMap& fingerprints) {
    // Asked for every filter the enumeration meets.
    const SortedKeys admitted(only);
    const auto admit = [&admitted](const GUID& key) { return admitted.Contains(key); };
    return EnumOwn(engine, keys, error, &fingerprints, admit, false);
}

bool HoldsOwnFilters(WfpEngine& engine) {
    if (!engine.handle) return false;
    HANDLE enumHandle = nullptr;
    if (FwpmFilterCreateEnumHandle0(engine.handle, nullptr, &enumHandle) != ERROR_SUCCESS) return false;
    bool found = false;
    for (;;) {
        FWPM_FILTER0** entries = nullptr;
        UINT32 count = 0;
        if (FwpmFilterEnum0(engine.handle, enumHandle, kEnumPage, &entries, &count) != ERROR_SUCCESS) break;
        for (UINT32 i = 0; i < count && !found; ++i) found = IsOwnFilter(*entries[i]);
        if (entries) FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
        if (found || count < kEnumPage) break;
    }
    FwpmFilterDestroyEnumHandle0(engine.handle, enumHandle);
    return found;
}

// ---- replacement ----------------------------------------------------------

namespace {

std::vector<GUID> BootFilterKeys() {
    std::vector<GUID> keys;
    for (int i = 0; i < kBootFilterCount; ++i) keys.push_back(BootFilterKey(i));
    return keys;
}

// The own sublayer's weight differs from the one the service gives it.
bool SublayerMoved(WfpEngine& engine) {
    FWPM_SUBLAYER0* current = nullptr;
    if (FwpmSubLayerGetByKey0(engine.handle, &kWfpSublayerKey, &current) != ERROR_SUCCESS || !current) return false;
    const bool moved = current->weight != 0xFFFF;
    FwpmFreeMemory0(reinterpret_cast<void**>(&current));
    return moved;
}

// Inside the open transaction: the boot-time filters and the sublayer go,
// and the sublayer is added again as the service makes it. The provider is
// left alone: it was made sure of before the transaction, and no security
// can be set inside one.
bool RecreateSublayer(WfpEngine& engine, std::wstring& error) {
    for (const GUID& key : BootFilterKeys()) {
        DWORD result = FwpmFilterDeleteByKey0(engine.handle, &key);
        if (!SucceededOrMissing(result, FWP_E_FILTER_NOT_FOUND)) {
            error = L"FwpmFilterDeleteByKey0 (boot): " + ErrorText(result);
            return false;
        }
    }
    DWORD result = FwpmSubLayerDeleteByKey0(engine.handle, &kWfpSublayerKey);
    if (result != ERROR_SUCCESS) {
        error = L"FwpmSubLayerDeleteByKey0: " + ErrorText(result);
        return false;
    }
    result = AddSublayer(engine);
    if (result != ERROR_SUCCESS) {
        error = L"FwpmSubLayerAdd0: " + ErrorText(result);
        return false;
    }
    engine.expected_boot_filters = 0;
    return true;
}

}  // namespace

bool ReplaceFilters(const Config& effective, const std::vector<FilterTarget>& targets,
                    std::vector<std::wstring>& warnings, std::wstring& error) {
    return ReplaceFilters(TheWfpEngine(), effective, targets, warnings, error);
}

bool ReplaceFilters(WfpEngine& engine, const Config& effective, const std::vector<FilterTarget>& targets,
                    std::vector<std::wstring>& warnings, std::wstring& error) {
    std::lock_guard<std::recursive_mutex> guard(engine.EngineLock);
    if (!engine.handle) {
        error = L"WFP engine is not open";
        return false;
    }
    if (!EnsureProviderSublayer(engine, error)) return false;

    // One list of keys for both enumerations, kept with the engine: a
    // block this large, allocated and freed at every replacement, makes the
    // heap sort through everything freed before it.
    std::vector<GUID>& oldKeys = engine.enum_keys;
    if (!EnumOwnFilters(engine, oldKeys, error)) return false;
    // Lets an administrator's console run delete what the service locked;
    // before the transaction, as the engine sets no security inside one.
    SetWfpSecurity(engine, oldKeys, false);
    if (SublayerMoved(engine)) SetWfpSecurity(engine, BootFilterKeys(), true);

    DWORD result = FwpmTransactionBegin0(engine.handle, 0);
    if (result != ERROR_SUCCESS) {
        error = L"FwpmTransactionBegin0: " + ErrorText(result);
        return false;
    }
    for (const GUID& key : oldKeys) {
        result = FwpmFilterDeleteByKey0(engine.handle, &key);
        if (!SucceededOrMissing(result, FWP_E_FILTER_NOT_FOUND)) {
            FwpmTransactionAbort0(engine.handle);
            error = L"FwpmFilterDeleteByKey0: " + ErrorText(result);
            return false;
        }
    }

    // A sublayer whose weight was changed from outside is put back with its
    // own weight; WFP changes a weight only by deleting and adding again,
    // which needs the sublayer empty (the boot-time filters come back with
    // the apply that follows).
    if (SublayerMoved(engine) && !RecreateSublayer(engine, error)) {
        FwpmTransactionAbort0(engine.handle);
        return false;
    }

    // The map before the last one, emptied, becomes the new one; whatever
    // map is left at the end (the one replaced, or the new one after a
    // failure) is emptied and kept for the next replacement.
    FilterMap newFilters;
    newFilters.swap(engine.spare_filters);
    struct KeepSpare {
        FilterMap& left;
        WfpEngine& engine;
        ~KeepSpare() {
            left.clear();
            // Room for far more filters than are in force is let go.
            if (left.capacity() > 2 * engine.filters.size() + 64) FilterMap().swap(left);
            engine.spare_filters.swap(left);
        }
    } keepSpare{newFilters, engine};
    engine.added_keys.clear();
    if (effective.enabled) {
        if (!BuildFilters(engine, effective, targets, newFilters, warnings, error)) {
            FwpmTransactionAbort0(engine.handle);
            return false;
        }
    }

    result = FwpmTransactionCommit0(engine.handle);
    if (result != ERROR_SUCCESS) {
        // Nothing of the transaction stays; the old filters are in force.
        error = L"FwpmTransactionCommit0: " + ErrorText(result);
        return false;
    }

    std::vector<GUID>& presentKeys = engine.enum_keys;
    std::wstring enumError;
    // Filters others placed in the own sublayer are never recorded.
    std::vector<GUID>& added = engine.added_keys;
    SortByGuidText(added, [](const GUID& key) -> const GUID& { return key; });
    // The keys only serve as the next replacement's buffer. The new
    // fingerprints are written where the replaced filters' were, not beside
    // them: megabytes with a large policy. A listing that cannot begin
    // leaves the old ones, one cut short leaves part of the new ones; either
    // way the next check finds them wrong and restores.
    if (!EnumOwnFiltersOf(engine, added, presentKeys, enumError, engine.fingerprints))
        warnings.push_back(L"Cannot record the applied filters for integrity checks: " + enumError);

    engine.IntegrityBlocksActive.store(false);
    {
        std::lock_guard<std::mutex> stats(engine.StatsLock);
        engine.filters.swap(newFilters);
    }
    return true;
}

// ---- boot-time filters ----------------------------------------------------

int CountBootFilters() { return CountBootFilters(TheWfpEngine()); }

int CountBootFilters(WfpEngine& engine) {
    int count = 0;
    for (int i = 0; i < kBootFilterCount; ++i) {
        const GUID key = BootFilterKey(i);
        FWPM_FILTER0* filter = nullptr;
        if (FwpmFilterGetByKey0(engine.handle, &key, &filter) == ERROR_SUCCESS) {
            ++count;
            if (filter) FwpmFreeMemory0(reinterpret_cast<void**>(&filter));
        }
    }
    return count;
}

bool InstallBootFilters(bool install, bool allowLoopback, std::wstring& error) {
    return InstallBootFilters(TheWfpEngine(), install, allowLoopback, error);
}

bool InstallBootFilters(WfpEngine& engine, bool install, bool allowLoopback, std::wstring& error) {
    std::lock_guard<std::recursive_mutex> guard(engine.EngineLock);
    if (!engine.handle) {
        error = L"WFP engine is not open";
        return false;
    }
    // Bound to the own provider first; without provider and sublayer when
    // that is refused.
    const int attempts = install ? 2 : 1;
    std::wstring firstError, lastError;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::wstring attemptError;
        bool beginFailed = false;
        if (BootFilterAttempt(engine, install, allowLoopback, attempt == 0, attemptError, beginFailed)) return true;
        if (beginFailed) {
            error = attemptError;
            return false;
        }
        if (attempt == 0) firstError = attemptError;
        lastError = attemptError;
    }
    error = (!firstError.empty() && firstError != lastError) ? firstError + L"; " + lastError : lastError;
    engine.expected_boot_filters = CountBootFilters(engine);
    return false;
}

// ---- removal ---------------------------------------------------------------

bool RemoveAllFilters(bool alsoProviderAndSublayer, std::wstring& error) {
    // A session of its own that creates nothing: an administrator may not
    // link a new sublayer to the locked provider, so recreating a missing one
    // here would fail and leave a locked provider behind.
    WfpEngine engine;
    bool ok = false;
    {
        std::lock_guard<std::recursive_mutex> guard(engine.EngineLock);
        if (!OpenSession(engine, error)) return false;
        [&] {
            if (!engine.handle) {
                error = L"WFP engine is not open";
                return;
            }
            std::vector<GUID> keys;
            if (!EnumOwnFilters(engine, keys, error)) return;
            SetWfpSecurity(engine, keys, alsoProviderAndSublayer);
            for (int i = 0; i < kBootFilterCount; ++i) keys.push_back(BootFilterKey(i));

            DWORD result = FwpmTransactionBegin0(engine.handle, 0);
            if (result != ERROR_SUCCESS) {
                error = L"FwpmTransactionBegin0: " + ErrorText(result);
                return;
            }
            for (const GUID& key : keys) {
                result = FwpmFilterDeleteByKey0(engine.handle, &key);
                if (!SucceededOrMissing(result, FWP_E_FILTER_NOT_FOUND)) {
                    FwpmTransactionAbort0(engine.handle);
                    error = L"FwpmFilterDeleteByKey0: " + ErrorText(result);
                    return;
                }
            }
            if (alsoProviderAndSublayer) {
                result = FwpmSubLayerDeleteByKey0(engine.handle, &kWfpSublayerKey);
                if (!SucceededOrMissing(result, FWP_E_SUBLAYER_NOT_FOUND)) {
                    FwpmTransactionAbort0(engine.handle);
                    error = L"FwpmSubLayerDeleteByKey0: " + ErrorText(result);
                    return;
                }
                result = FwpmProviderDeleteByKey0(engine.handle, &kWfpProviderKey);
                if (!SucceededOrMissing(result, FWP_E_PROVIDER_NOT_FOUND)) {
                    FwpmTransactionAbort0(engine.handle);
                    error = L"FwpmProviderDeleteByKey0: " + ErrorText(result);
                    return;
                }
            }
            result = FwpmTransactionCommit0(engine.handle);
            if (result != ERROR_SUCCESS) {
                error = L"FwpmTransactionCommit0: " + ErrorText(result);
                return;
            }
            engine.fingerprints.clear();
            {
                std::lock_guard<std::mutex> stats(engine.StatsLock);
                engine.filters.clear();
            }
            ok = true;
        }();
    }
    CloseEngine(engine);
    return ok;
}
