// The service's one session with the filtering engine: its own provider and
// sublayer, the descriptor that locks its objects against administrators,
// the one-transaction replacement of all its filters with their
// fingerprints, the boot-time filters and the removal of everything.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/win.h"
#include "shared/config.h"
#include "service/engine/policy_types.h"

// What the service remembers about each of its own filters, so that a net
// event can be attributed to the rule or program behind it.
enum : uint32_t {
    kFilterOutbound = 0,  // ALE connect layers
    kFilterInbound = 1,   // ALE receive/accept layers
};
enum : uint32_t {
    kFilterKindDefault = 0,   // block-all and per-service blocks
    kFilterKindApp = 1,       // application targets and integrity blocks
    kFilterKindRule = 2,
    kFilterKindLoopback = 3,
};
struct FilterInfo {
    uint32_t direction = kFilterOutbound;
    uint32_t kind = kFilterKindDefault;
    // Rule name, target label or path, service name of a per-service block;
    // empty otherwise.
    std::wstring name;

    bool operator==(const FilterInfo&) const = default;
};

// Filter id -> what it is.
using FilterMap = std::unordered_map<UINT64, FilterInfo>;
// Filter key as GUID text -> fingerprint text (UTF-8).
using FingerprintMap = std::map<std::wstring, std::string>;

// The process-wide filtering state. Lock order: EngineLock, then StatsLock.
struct WfpEngine {
    WfpEngine() = default;
    WfpEngine(const WfpEngine&) = delete;
    WfpEngine& operator=(const WfpEngine&) = delete;

    HANDLE handle = nullptr;             // the open session; null while closed
    std::recursive_mutex EngineLock;     // guards handle and every use of the session
    std::mutex StatsLock;                // guards filters
    FilterMap filters;                   // the filters of the last successful replacement
    FilterMap spare_filters;             // empty; its buckets serve the next replacement's map
    FingerprintMap fingerprints;         // the filters checked for tampering
    std::vector<GUID> added_keys;        // keys added by the replacement that is running
    std::vector<GUID> enum_keys;         // the keys a replacement enumerates, kept for the next
    // -1 unknown, else how many boot-time filters should exist.
    int32_t expected_boot_filters = -1;
    HANDLE wake_event = nullptr;         // set on every filter change; null: no subscription
    HANDLE change_subscription = nullptr;
    // Integrity blocks were added outside a full replacement; the main loop
    // re-applies while it is set.
    std::atomic<bool> IntegrityBlocksActive{false};
};

// The service's instance.
WfpEngine& TheWfpEngine();

// Fixed keys, the same on every computer.
extern const GUID kWfpProviderKey;  // {6B2A1F30-7C4E-4D8A-9F13-2E5B8C71A0D4}
extern const GUID kWfpSublayerKey;  // {9D4E6A12-3B7F-4C21-8E95-A1C3F0B2D746}
constexpr int kBootFilterCount = 8;
// {E1B7C3A0-5D2F-4A6E-B8C9-0F1E2D3C4B50} + index, index 0 to 7.
GUID BootFilterKey(int index);

// ---- session and object security --------------------------------------

// Opens the session unless it is open, makes sure of provider and sublayer
// and, when the engine has a wake event, subscribes to filter changes.
bool OpenEngine(WfpEngine& engine, std::wstring& error);
// Ends the subscription and closes the session; the persistent objects stay.
void CloseEngine(WfpEngine& engine);
// Whether the service's instance has an open session.
bool IsEngineOpen();
// Adds provider and sublayer, or locks them again when they exist (only as
// LocalSystem). The caller holds EngineLock.
bool EnsureProviderSublayer(WfpEngine& engine, std::wstring& error);
// LocalSystem full access, administrators read-only; built once, never freed;
// null when it cannot be built.
PSECURITY_DESCRIPTOR WfpObjectSd();
// Logs the outcome of re-locking "provider" or "sublayer", once per distinct
// outcome.
void LockWfpObject(const wchar_t* object, DWORD result);
// Whether this process runs as LocalSystem; decided once.
bool IsLocalSystem();
// Grants full access back on the listed filters (and on sublayer and
// provider) so that an administrator can delete them. Nothing as LocalSystem.
void SetWfpSecurity(WfpEngine& engine, const std::vector<GUID>& filterKeys, bool alsoSublayerAndProvider);
// Number of own filters of the service's instance.
size_t FilterCount();
// What is known of one of the service's own filters; false for any other id.
bool LookupFilter(UINT64 filterId, FilterInfo& info);
// Filter-change callback: sets the event passed as context.
void CALLBACK SetEventCallback(void* context, const FWPM_FILTER_CHANGE0* change);

// ---- replacement, fingerprints, boot-time filters ----------------------

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, UTF-8.
std::string GuidText(const GUID& guid);
// The same text in UTF-16, as the fingerprint map holds it.
std::wstring GuidWideText(const GUID& guid);
// The GUID of such a UTF-16 text; false for any other text.
bool ParseGuidText(const std::wstring& text, GUID& guid);
// The order of the texts of two GUIDs.
bool GuidTextLess(const GUID& a, const GUID& b);
// "t<type>:" and the value (ranges recursively), appended to `text`.
void FilterValueText(std::string& text, const FWP_VALUE0& value);
void FilterValueText(std::string& text, const FWP_CONDITION_VALUE0& value);
// The comparable text of a filter as the engine enumerates it: layer,
// sublayer, action, flags, weight, provider and conditions, never the key.
std::string FilterFingerprint(const FWPM_FILTER0& filter);
// Every filter in the own provider or sublayer except the boot-time ones;
// with a map, their fingerprints by key text and the keys in the order of
// their texts. The caller holds EngineLock.
bool EnumOwnFilters(WfpEngine& engine, std::vector<GUID>& keys, std::wstring& error,
                    FingerprintMap* fingerprints = nullptr);
// How many of the eight boot-time keys exist.
int CountBootFilters();
int CountBootFilters(WfpEngine& engine);
// Deletes every own filter and adds the configuration's in one transaction;
// on any failure the previous filters, their map and fingerprints stay.
bool ReplaceFilters(const Config& effective, const std::vector<FilterTarget>& targets,
                    std::vector<std::wstring>& warnings, std::wstring& error);
bool ReplaceFilters(WfpEngine& engine, const Config& effective, const std::vector<FilterTarget>& targets,
                    std::vector<std::wstring>& warnings, std::wstring& error);
// Installs (block, and loopback permits when allowed) or removes the
// boot-time filters.
bool InstallBootFilters(bool install, bool allowLoopback, std::wstring& error);
bool InstallBootFilters(WfpEngine& engine, bool install, bool allowLoopback, std::wstring& error);
// With a session of its own: deletes every own and boot-time filter, and on
// request the sublayer and the provider.
bool RemoveAllFilters(bool alsoProviderAndSublayer, std::wstring& error);
