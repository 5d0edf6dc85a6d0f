/*
 * Builds the firewall's WFP filters and adds them one at a time to an open engine. BuildFilters
 * drives it: the catch-all blocks first, then shared-service blocks, loopback, the user's rules
 * and finally the resolved targets. Each step collects conditions in a FilterConditions, whose
 * lists own the values the conditions point to, and hands them to AddFilter or AddNamedFilter.
 * Those count the filter against the limits and record its key and id in the shared FilterSink. A
 * false return means an add failed or the block limit was hit, and it ends the build; an item
 * skipped with a warning returns true, so the rest still get their filters.
 */
#include "service/engine/filters.h"

#include <iterator>

#include "shared/netparse.h"
#include "shared/paths.h"
#include "shared/service_queries.h"
#include "shared/text.h"
#include "service/engine/appids.h"
#include "service/engine/side_by_side.h"
#include "service/engine/watch.h"

void Utf16Bytes(const std::wstring& text, std::vector<UINT8>& out) {
    // Written in place, as ToUtf16 converts (every program's app id at every
    // apply): a character past the 16 bits takes a surrogate pair, one past
    // Unicode the replacement character.
    auto paired = [](uint32_t c) { return c > 0xFFFF && c <= 0x10FFFF; };
    // The extra unit is the terminating zero, which is part of an app id. "System" needs 6 + 1 = 7
    // units, so 14 bytes. Surrogate pairs are counted only where wchar_t is wider than 16 bits;
    // elsewhere the text already holds its pairs as two units. The count must match what the loop
    // below writes, because that loop writes through a raw pointer.
    size_t units = text.size() + 1;
    if constexpr (sizeof(wchar_t) > 2)
        for (wchar_t wc : text) units += paired(static_cast<uint32_t>(wc));
    out.resize(units * 2);
    UINT8* at = out.data();
    auto put = [&at](uint32_t unit) {
        *at++ = static_cast<UINT8>(unit & 0xFF);
        *at++ = static_cast<UINT8>(unit >> 8);
    };
    for (wchar_t wc : text) {
        uint32_t c = static_cast<uint32_t>(wc);
        if (c <= 0xFFFF) {
            put(c);
        } else if (c <= 0x10FFFF) {
            // U+1F600 leaves 0xF600 here: the upper ten bits give 0xD800 + 0x3D = 0xD83D, the
            // lower ten 0xDC00 + 0x200 = 0xDE00.
            c -= 0x10000;
            put(0xD800 + (c >> 10));
            put(0xDC00 + (c & 0x3FF));
        } else {
            put(0xFFFD);
        }
    }
    put(0);
}

namespace {

// AddNamedFilter cuts this prefix off again by its length, so display names passed there must
// start with it.
const wchar_t kFilterNamePrefix[] = L"Brackmoor - ";

// Looked up by direction x 2 + IP version.
const GUID* const kLayers[4] = {
    &FWPM_LAYER_ALE_AUTH_CONNECT_V4,
    &FWPM_LAYER_ALE_AUTH_CONNECT_V6,
    &FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4,
    &FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6,
};

// The canonical text of a SID, or empty when the text is no SID. Only this
// form goes into descriptor text, so a crafted value cannot add entries.
std::wstring CanonicalSid(const std::wstring& text) {
    PSID sid = nullptr;
    if (text.empty() || !ConvertStringSidToSidW(text.c_str(), &sid)) return {};
    std::wstring result;
    LPWSTR canonical = nullptr;
    if (ConvertSidToStringSidW(sid, &canonical)) {
        result = canonical;
        LocalFree(canonical);
    }
    // Both the SID and its text come from LocalAlloc and are freed separately; the SID is freed
    // even when turning it back into text failed.
    LocalFree(sid);
    return result;
}

// GetFullPathNameW of the path; empty when it fails.
std::wstring FullPathName(const std::wstring& path) {
    // The sizing call counts the terminating zero, the second one does not: for "C:\a" they return
    // 5 and 4. A second result that is not below the size means the answer no longer fits, and the
    // buffer then holds no usable path.
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return {};
    std::wstring full(size, L'\0');
    const DWORD n = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (n == 0 || n >= size) return {};
    full.resize(n);
    return full;
}

// One address becomes an equality test, a wider span a range with both ends included. Several
// address conditions in one filter are alternatives, since WFP joins conditions on the same field
// with OR and different fields with AND.
void AddV4AddressCondition(FilterConditions& builder, const AddressEntry& entry) {
    if (entry.v4First == entry.v4Last) {
        FWPM_FILTER_CONDITION0& c = AddCondition(builder, FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL);
        c.conditionValue.type = FWP_UINT32;
        c.conditionValue.uint32 = entry.v4First;
        return;
    }
    // The range sits in the builder's list, so the pointer stored below stays good when later
    // addresses or ports add more ranges.
    FWP_RANGE0& range = builder.ranges.emplace_back();
    range.valueLow.type = FWP_UINT32;
    range.valueLow.uint32 = entry.v4First;
    range.valueHigh.type = FWP_UINT32;
    range.valueHigh.uint32 = entry.v4Last;
    FWPM_FILTER_CONDITION0& c = AddCondition(builder, FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_RANGE);
    c.conditionValue.type = FWP_RANGE_TYPE;
    c.conditionValue.rangeValue = &range;
}

// An IPv6 entry is stored as address and prefix length, so a single host is simply the longest
// prefix, 128, and needs no case of its own.
void AddV6AddressCondition(FilterConditions& builder, const AddressEntry& entry) {
    FWP_V6_ADDR_AND_MASK& value = builder.v6.emplace_back();
    for (size_t i = 0; i < FWP_V6_ADDR_SIZE; ++i) value.addr[i] = entry.v6Addr[i];
    value.prefixLength = entry.v6Prefix;
    FWPM_FILTER_CONDITION0& c = AddCondition(builder, FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL);
    c.conditionValue.type = FWP_V6_ADDR_MASK;
    c.conditionValue.v6AddrMask = &value;
}

// Serves remote and local ports alike through `field`. Ports 80 to 80 become an equality test,
// 8000 to 8100 a range that includes both ends.
void AddPortCondition(FilterConditions& builder, const GUID& field, const PortRange& ports) {
    if (ports.first == ports.last) {
        FWPM_FILTER_CONDITION0& c = AddCondition(builder, field, FWP_MATCH_EQUAL);
        c.conditionValue.type = FWP_UINT16;
        c.conditionValue.uint16 = ports.first;
        return;
    }
    FWP_RANGE0& range = builder.ranges.emplace_back();
    range.valueLow.type = FWP_UINT16;
    range.valueLow.uint16 = ports.first;
    range.valueHigh.type = FWP_UINT16;
    range.valueHigh.uint16 = ports.last;
    FWPM_FILTER_CONDITION0& c = AddCondition(builder, field, FWP_MATCH_RANGE);
    c.conditionValue.type = FWP_RANGE_TYPE;
    c.conditionValue.rangeValue = &range;
}

// The directions a rule covers, outbound first.
std::vector<uint32_t> RuleDirections(int32_t direction) {
    // Any value other than in or both counts as outbound.
    if (direction == kDirectionIn) return {kFilterInbound};
    if (direction == kDirectionBoth) return {kFilterOutbound, kFilterInbound};
    return {kFilterOutbound};
}

// Adds up to four filters for a rule, one for each direction and IP version it covers. An
// unreadable list or an application that cannot be resolved skips the whole rule with a warning
// and still returns true; only a failed add returns false.
bool BuildRuleFilters(FilterSink& sink, const Rule& rule, std::vector<std::wstring>& warnings) {
    std::vector<AddressEntry> addresses;
    std::vector<PortRange> remotePorts, localPorts;
    std::wstring parseError;
    // Evaluation stops at the first list that fails, so the warning carries the error of that
    // list.
    if (!ParseAddressList(rule.remote, addresses, &parseError) ||
        !ParsePortList(rule.remote_ports, remotePorts, &parseError) ||
        !ParsePortList(rule.local_ports, localPorts, &parseError)) {
        warnings.push_back(L"Rule '" + rule.name + L"' skipped: " + parseError);
        return true;
    }
    std::vector<UINT8> appId;
    if (!rule.app.empty() && !AppIdFromPath(rule.app, appId)) {
        warnings.push_back(L"Rule '" + rule.name + L"' skipped: cannot resolve application " + rule.app);
        return true;
    }
    bool hasV4 = false, hasV6 = false;
    for (const AddressEntry& entry : addresses) (entry.family == 4 ? hasV4 : hasV6) = true;

    const std::wstring name = L"Rule: " + rule.name;
    for (uint32_t direction : RuleDirections(rule.direction)) {
        for (uint32_t ipVersion = 0; ipVersion < 2; ++ipVersion) {
            const bool v4 = ipVersion == 0;
            // A rule with only IPv4 addresses must get no IPv6 filter: it would carry no address
            // condition and so match every IPv6 address. An empty address list means any address,
            // and both versions are built.
            if (!addresses.empty() && !(v4 ? hasV4 : hasV6)) continue;
            // Protocol 1 is ICMP and exists only on IPv4; 58 is ICMPv6 and exists only on IPv6.
            if ((rule.protocol == 1 && !v4) || (rule.protocol == 58 && v4)) continue;

            FilterConditions conditions;
            // Protocol 0 stands for any protocol, so no condition is added.
            if (rule.protocol != 0) AddProtocolCondition(conditions, static_cast<UINT8>(rule.protocol));
            for (const AddressEntry& entry : addresses) {
                if ((entry.family == 4) != v4) continue;
                if (v4)
                    AddV4AddressCondition(conditions, entry);
                else
                    AddV6AddressCondition(conditions, entry);
            }
            for (const PortRange& ports : remotePorts)
                AddPortCondition(conditions, FWPM_CONDITION_IP_REMOTE_PORT, ports);
            for (const PortRange& ports : localPorts)
                AddPortCondition(conditions, FWPM_CONDITION_IP_LOCAL_PORT, ports);
            if (!rule.app.empty()) AddAppIdCondition(conditions, appId);
            if (!rule.user.empty() && !AddUserCondition(conditions, rule.user)) break;

            if (!AddFilter(sink, name, direction, ipVersion, rule.action,
                           rule.action ? kWeightAllowRule : kWeightBlockRule, conditions, kFilterKindRule,
                           rule.name))
                return false;
        }
    }
    return true;
}

// A program's app id, looked up before the filters are added: the one the
// apply's resolution refreshed, read where it is kept, or one of its own.
struct KnownAppId {
    bool found = false;
    // Points to bytes owned elsewhere, which must stay alive and unchanged until the target's
    // filters are added. Null means the result of the separate lookup, if it succeeded, is in
    // `appId`.
    const std::vector<UINT8>* current = nullptr;
    std::vector<UINT8> appId;
};

// From this many programs on, their app ids are looked up side by side, at
// least this many for each thread.
constexpr size_t kAppIdsSideBySideFrom = 256;
constexpr size_t kAppIdsPerThread = 128;

// Adds the filters of one target, which is matched by package SID, or else by program path, with a
// service SID as a further condition where there is one. `known` holds the result of an earlier
// lookup; when it is null the path is resolved here. A target that cannot be resolved is skipped
// with a warning and returns true.
bool BuildTargetFilters(FilterSink& sink, const FilterTarget& target, std::vector<std::wstring>& warnings,
                        KnownAppId* known) {
    // Every filter of a target has the same conditions: built once. A
    // program's app id goes into the sink's buffers, which the next target
    // reuses; the conditions of a service or package are few.
    FilterConditions serviceOrPackage;
    // Only the condition vector of the shared buffers is cleared for the next target, not the
    // lists behind it. Service and package conditions put their SID bytes into those lists, which
    // would grow from target to target, so they use a local builder that is freed on return.
    FilterConditions& conditions = target.service_sid.empty() && target.package_sid.empty()
                                       ? sink.scratch.conditions
                                       : serviceOrPackage;
    conditions.conditions.clear();
    if (target.package_sid.empty()) {
        std::vector<UINT8>& appId = sink.scratch.appId;
        // The swap hands over the looked-up bytes without copying them.
        if (known && !known->current) appId.swap(known->appId);
        // With `known`, a lookup that failed earlier is not tried again.
        if (known ? !known->found : !AppIdFromPath(target.path, appId)) {
            warnings.push_back(L"Cannot resolve application path: " + target.path);
            return true;
        }
        // The engine copies what the filter points to; nothing is changed.
        const std::vector<UINT8>& bytes = known && known->current ? *known->current : appId;
        // The blob lives in the sink, so the pointer in the condition outlasts this block and is
        // still valid when the filters are added further down.
        FWP_BYTE_BLOB& blob = sink.scratch.appIdBlob;
        blob.size = static_cast<UINT32>(bytes.size());
        blob.data = const_cast<UINT8*>(bytes.data());
        FWPM_FILTER_CONDITION0& c = AddCondition(conditions, FWPM_CONDITION_ALE_APP_ID, FWP_MATCH_EQUAL);
        c.conditionValue.type = FWP_BYTE_BLOB_TYPE;
        c.conditionValue.byteBlob = &blob;
    } else if (!AddPackageCondition(conditions, target.package_sid)) {
        warnings.push_back(L"App package rule skipped (invalid package SID): " + target.label);
        return true;
    }
    // This condition joins the program's with AND: for a service in a shared host process, both
    // the executable and the service SID must match, so the other services in that executable are
    // unaffected.
    if (!target.service_sid.empty() && !AddUserCondition(conditions, target.service_sid)) {
        warnings.push_back(L"Service rule skipped (invalid service SID): " + target.label);
        return true;
    }

    std::wstring& displayName = sink.scratch.displayName;
    displayName = kFilterNamePrefix;
    displayName += target.allow ? L"Allow " : target.integrity ? L"Integrity block " : L"Block ";
    if (target.label.empty()) {
        // FileNameOf, appended in place (looked for from the end by hand:
        // find_last_of searches its set anew for every character).
        size_t name = target.path.size();
        while (name > 0 && target.path[name - 1] != L'\\' && target.path[name - 1] != L'/') --name;
        // For "C:\a\b.exe" the scan stops at 5 and "b.exe" is appended; a path without a separator
        // is appended whole.
        displayName.append(target.path, name);
    } else {
        displayName += target.label;
    }
    // `allow` is tested first, so an allowed target gets 10 even if `integrity` is set; otherwise
    // an integrity block gets 15 and a plain block 12.
    const UINT8 weight = target.allow ? kWeightAllowedApp
                         : target.integrity ? kWeightIntegrityBlock
                                            : kWeightBlockedApp;
    // The filter map gets the full path where the display name has only the file name, so programs
    // of the same name in different folders stay distinguishable.
    const std::wstring& infoName = target.label.empty() ? target.path : target.label;

    // A block covers both directions, giving four filters. An allowed target without `inbound`
    // gets two, both outbound, and its inbound traffic is left to the lower-weighted filters.
    const uint32_t directions = !target.allow || target.inbound ? 2 : 1;
    for (uint32_t direction = 0; direction < directions; ++direction)
        for (uint32_t ipVersion = 0; ipVersion < 2; ++ipVersion)
            if (!AddNamedFilter(sink, displayName, direction, ipVersion, target.allow, weight, conditions,
                                kFilterKindApp, infoName))
                return false;
    return true;
}

}  // namespace

// The reference points into a vector and is good only until the next condition is added, so
// callers fill in the value at once.
FWPM_FILTER_CONDITION0& AddCondition(FilterConditions& builder, const GUID& field, FWP_MATCH_TYPE match) {
    FWPM_FILTER_CONDITION0& condition = builder.conditions.emplace_back();
    condition = {};
    condition.fieldKey = field;
    condition.matchType = match;
    condition.conditionValue.type = FWP_EMPTY;
    return condition;
}

void AddProtocolCondition(FilterConditions& builder, UINT8 protocol) {
    FWPM_FILTER_CONDITION0& c = AddCondition(builder, FWPM_CONDITION_IP_PROTOCOL, FWP_MATCH_EQUAL);
    c.conditionValue.type = FWP_UINT8;
    c.conditionValue.uint8 = protocol;
}

// Takes the bytes by value and moves them into the builder, which then owns them; the blob points
// into that buffer, so it must not be resized afterwards.
void AddAppIdCondition(FilterConditions& builder, std::vector<UINT8> appId) {
    std::vector<UINT8>& bytes = builder.bytes.emplace_back(std::move(appId));
    FWP_BYTE_BLOB& blob = builder.blobs.emplace_back();
    blob.size = static_cast<UINT32>(bytes.size());
    blob.data = bytes.data();
    FWPM_FILTER_CONDITION0& c = AddCondition(builder, FWPM_CONDITION_ALE_APP_ID, FWP_MATCH_EQUAL);
    c.conditionValue.type = FWP_BYTE_BLOB_TYPE;
    c.conditionValue.byteBlob = &blob;
}

// Each way to fail returns before anything is put into the builder, so after false the caller can
// drop the item or go on with the builder as it was.
bool AddUserCondition(FilterConditions& builder, const std::wstring& sid) {
    const std::wstring canonical = CanonicalSid(sid);
    if (canonical.empty()) return false;
    // Owner Local Service; the SID alone holds the match right (0x1, "CC").
    const std::wstring sddl = L"O:LSD:(A;;CC;;;" + canonical + L")";
    PSECURITY_DESCRIPTOR sd = nullptr;
    ULONG size = 0;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, &size) || !sd)
        return false;
    if (size == 0) size = GetSecurityDescriptorLength(sd);
    const UINT8* raw = static_cast<const UINT8*>(sd);
    // The converted descriptor is self-relative, one block with offsets instead of pointers, so a
    // plain byte copy remains valid after the original is freed.
    std::vector<UINT8>& bytes = builder.bytes.emplace_back(raw, raw + size);
    LocalFree(sd);
    FWP_BYTE_BLOB& blob = builder.blobs.emplace_back();
    blob.size = static_cast<UINT32>(bytes.size());
    blob.data = bytes.data();
    FWPM_FILTER_CONDITION0& c = AddCondition(builder, FWPM_CONDITION_ALE_USER_ID, FWP_MATCH_EQUAL);
    c.conditionValue.type = FWP_SECURITY_DESCRIPTOR_TYPE;
    c.conditionValue.sd = &blob;
    return true;
}

// A SID is one flat block, so its bytes can be copied before the system's buffer is freed. Unlike
// the user condition, the value points straight to the SID, with no blob between.
bool AddPackageCondition(FilterConditions& builder, const std::wstring& packageSid) {
    PSID sid = nullptr;
    if (packageSid.empty() || !ConvertStringSidToSidW(packageSid.c_str(), &sid)) return false;
    const UINT8* raw = static_cast<const UINT8*>(sid);
    std::vector<UINT8>& bytes = builder.bytes.emplace_back(raw, raw + GetLengthSid(sid));
    LocalFree(sid);
    FWPM_FILTER_CONDITION0& c = AddCondition(builder, FWPM_CONDITION_ALE_PACKAGE_ID, FWP_MATCH_EQUAL);
    c.conditionValue.type = FWP_SID;
    c.conditionValue.sid = reinterpret_cast<SID*>(bytes.data());
    return true;
}

void AddLoopbackCondition(FilterConditions& builder) {
    FWPM_FILTER_CONDITION0& c = AddCondition(builder, FWPM_CONDITION_FLAGS, FWP_MATCH_FLAGS_ALL_SET);
    c.conditionValue.type = FWP_UINT32;
    c.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
}

// Tries the kernel's name, then the engine's own conversion, then a conversion by hand for files
// the engine cannot resolve. `appId` is written only on success. "C:tool.exe" is refused, because
// it depends on the current folder of drive C.
bool AppIdFromPath(const std::wstring& path, std::vector<UINT8>& appId) {
    if (path.size() == 6 && EqualsNoCase(path, L"System")) {
        Utf16Bytes(L"System", appId);
        return true;
    }
    // A path without variables is used as it is, without a copy.
    std::wstring expandedCopy;
    const bool hasVariables = path.find(L'%') != std::wstring::npos;
    if (hasVariables && !ExpandEnvChecked(path, expandedCopy)) return false;
    const std::wstring& expanded = hasVariables ? expandedCopy : path;
    // A path relative to a drive's current folder names nothing fixed.
    if (expanded.size() >= 2 && expanded[1] == L':' &&
        (expanded.size() == 2 || (expanded[2] != L'\\' && expanded[2] != L'/')))
        return false;
    FWP_BYTE_BLOB* blob = nullptr;
    // The bytes are copied out because the blob belongs to the engine's allocator and has to go
    // back through FwpmFreeMemory0.
    if (FwpmGetAppIdFromFileName0(expanded.c_str(), &blob) == ERROR_SUCCESS && blob) {
        appId.assign(blob->data, blob->data + blob->size);
        FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
        return true;
    }
    // A file that does not exist yet: the same form by hand, from the path
    // as Windows would resolve it, so "..", "." and "/" name what the file
    // will be opened as.
    const std::wstring local = WithoutLongPathPrefix(expanded);
    const bool unc = local.size() >= 2 && local[0] == L'\\' && local[1] == L'\\';
    const bool onDrive = local.size() >= 3 && local[1] == L':' && (local[2] == L'\\' || local[2] == L'/');
    // Any other form would be completed from this process's own current folder and name an
    // unintended file.
    if (!unc && !onDrive) return false;
    const std::wstring full = FullPathName(local);
    std::wstring device;
    if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\') {
        // "\\srv\share\a.exe" becomes "\device\mup\srv\share\a.exe".
        device = L"\\device\\mup\\" + full.substr(2);
    } else if (full.size() >= 3 && full[1] == L':') {
        const std::wstring drive = full.substr(0, 2);
        wchar_t target[1024] = {};
        // If C: maps to "\Device\HarddiskVolume3", "C:\Apps\a.exe" becomes
        // "\Device\HarddiskVolume3\Apps\a.exe". The call can return several strings in a row, and
        // building a string from the buffer takes just the first. A drive with no mapping leaves
        // `device` empty, and the lookup fails.
        if (QueryDosDeviceW(drive.c_str(), target, 1024) != 0) device = std::wstring(target) + full.substr(2);
    }
    if (device.empty()) return false;
    // Lower-cased after joining, because the mapped device name also contains capitals and the
    // engine's own ids are lower case.
    CharLowerBuffW(device.data(), static_cast<DWORD>(device.size()));
    Utf16Bytes(device, appId);
    return true;
}

std::vector<SvchostService> SvchostServices() {
    // Only the filter builder uses it, under EngineLock.
    static std::vector<SvchostService> cache;
    static ULONGLONG filledAt = 0;
    // Kept apart from the time so that an empty list also counts as filled and is not enumerated
    // again on each call.
    static bool filled = false;
    const ULONGLONG now = GetTickCount64();
    // 600000 ms are ten minutes. A service installed in the meantime shows up only after that. The
    // caller gets a copy, so a later refill does not affect it.
    if (filled && now - filledAt < 600000) return cache;
    cache.clear();
    for (const ServiceInfo& info : EnumServicesSorted()) {
        // With SID type 0 a service runs without its own SID in the process token, so a filter on
        // that SID would match nothing.
        if (info.programPath.empty() || info.sid.empty() || info.sidType == 0) continue;
        if (!EqualsNoCase(FileNameOf(info.programPath), L"svchost.exe")) continue;
        cache.push_back({info.name, info.sid});
    }
    filledAt = now;
    filled = true;
    return cache;
}

bool AddFilter(FilterSink& sink, const std::wstring& name, uint32_t direction, uint32_t ipVersion, bool permit,
               UINT8 weight, const FilterConditions& conditions, uint32_t kind, const std::wstring& infoName) {
    return AddNamedFilter(sink, kFilterNamePrefix + name, direction, ipVersion, permit, weight, conditions, kind,
                          infoName);
}

// Checks the limit for the action, fills the filter, adds it, and only then updates the counters,
// keys and map, so these describe filters the engine has accepted. The conditions and what they
// point to need to live only until this call returns.
bool AddNamedFilter(FilterSink& sink, const std::wstring& displayName, uint32_t direction, uint32_t ipVersion,
                    bool permit, UINT8 weight, const FilterConditions& conditions, uint32_t kind,
                    const std::wstring& infoName) {
    // After 20000 accepted allow filters the next one is left out and still reported as success,
    // so blocks that come later are still added. The limit counts filters, not programs, so a
    // program may have some of its filters and lack others.
    if (permit && sink.permits >= kMaxPermitFilters) {
        // The array size includes the terminating zero: 13 - 1 = 12 characters are cut off. Only
        // the first name is kept, for the single warning at the end of the build.
        if (sink.firstPermitLeftOut.empty()) sink.firstPermitLeftOut = displayName.substr(std::size(kFilterNamePrefix) - 1);
        return true;
    }
    if (!permit && sink.blocks >= kMaxBlockFilters) {
        sink.error = Format(L"too many block filters: the block rules and blocked applications need more than %zu",
                            kMaxBlockFilters);
        return false;
    }
    // The engine copies what the filter points to; nothing here is changed.
    static wchar_t description[] = L"Brackmoor firewall";
    // The filter structure wants a pointer to a non-const GUID, hence the local copy.
    GUID providerKey = kWfpProviderKey;

    FWPM_FILTER0 filter = {};
    // The key is chosen here rather than by the engine, so it can be put into `added_keys` to
    // identify the filter later.
    CoCreateGuid(&filter.filterKey);
    filter.displayData.name = const_cast<wchar_t*>(displayName.c_str());
    filter.displayData.description = description;
    // Persistent filters survive a restart of the filtering engine and of the machine.
    filter.flags = FWPM_FILTER_FLAG_PERSISTENT | FWPM_FILTER_FLAG_INDEXED;
    // Clearing the action right makes a block final, so a filter in a lower-priority sublayer
    // cannot permit the connection again. Permits leave the right in place, and another sublayer
    // may still block.
    if (!permit) filter.flags |= FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT;
    filter.providerKey = &providerKey;
    // Inbound IPv6 gives 1 x 2 + 1 = 3, the last layer. The masks keep the index within the four
    // entries.
    filter.layerKey = *kLayers[(direction & 1) * 2 + (ipVersion & 1)];
    filter.subLayerKey = kWfpSublayerKey;
    // An 8-bit weight selects one of sixteen ranges, 0 to 15, and the engine picks the exact
    // weight inside it. The constants therefore order the classes of filters, not two filters of
    // the same class.
    filter.weight.type = FWP_UINT8;
    filter.weight.uint8 = weight;
    filter.numFilterConditions = static_cast<UINT32>(conditions.conditions.size());
    // With no conditions the filter matches everything at its layer, which the block-all filters
    // rely on.
    filter.filterCondition = conditions.conditions.empty()
                                 ? nullptr
                                 : const_cast<FWPM_FILTER_CONDITION0*>(conditions.conditions.data());
    filter.action.type = permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;

    UINT64 id = 0;
    const DWORD result = FwpmFilterAdd0(sink.engine.handle, &filter, WfpObjectSd(), &id);
    if (result != ERROR_SUCCESS) {
        sink.error = L"FwpmFilterAdd0 (" + displayName + L"): " + ErrorText(result);
        return false;
    }
    ++(permit ? sink.permits : sink.blocks);
    sink.engine.added_keys.push_back(filter.filterKey);
    // Keyed by the run-time id the engine has just assigned, not by the GUID.
    sink.filters.insert_or_assign(id, direction, kind, infoName);
    return true;
}

// Weights decide which filter wins, so the order of adding matters only for the limits: loopback
// and rules use up the allow filters before the targets do. On false, `newFilters` and
// `added_keys` may already hold the filters added so far, and `error` says why the build stopped.
bool BuildFilters(WfpEngine& engine, const Config& config, const std::vector<FilterTarget>& targets,
                  FilterMap& newFilters, std::vector<std::wstring>& warnings, std::wstring& error) {
    FilterSink sink{engine, error, newFilters};
    const FilterConditions none;
    // Only a reservation: four filters for each rule and target, plus room for the fixed ones. 10
    // rules and 90 targets reserve 64 + 4 x 100 = 464.
    const size_t expected = 64 + 4 * (config.rules.size() + targets.size());
    newFilters.reserve(expected);
    engine.added_keys.reserve(expected);

    // Whatever nothing else permits falls through to these.
    for (uint32_t direction = 0; direction < 2; ++direction) {
        const wchar_t* name = direction == kFilterOutbound ? L"Block all outbound" : L"Block all inbound";
        for (uint32_t ipVersion = 0; ipVersion < 2; ++ipVersion)
            if (!AddFilter(sink, name, direction, ipVersion, false, kWeightBlockAll, none, kFilterKindDefault, L""))
                return false;
    }

    // They block nothing that block-all does not, but name the service in
    // the events of shared svchost processes.
    std::vector<UINT8> svchostId;
    // If the path cannot be resolved the service filters are simply left out; block-all still
    // covers that traffic.
    if (AppIdFromPath(ExpandEnv(L"%SystemRoot%\\System32\\svchost.exe"), svchostId)) {
        for (const SvchostService& service : SvchostServices()) {
            FilterConditions conditions;
            AddAppIdCondition(conditions, svchostId);
            if (!AddUserCondition(conditions, service.sid)) continue;
            // Weight 1 lies just above block-all, so the service's filter is the one that decides
            // and gets reported, while any allow filter still outranks it.
            for (uint32_t ipVersion = 0; ipVersion < 2; ++ipVersion)
                if (!AddFilter(sink, L"Block service " + service.name, kFilterOutbound, ipVersion, false,
                               kWeightServiceBlock, conditions, kFilterKindDefault, service.name))
                    return false;
        }
    }

    // At weight 14 loopback traffic passes even where a rule or a blocked program would match;
    // only integrity blocks, at 15, come before it. When the setting is off, loopback is treated
    // like other traffic.
    if (config.allow_loopback) {
        FilterConditions loopback;
        AddLoopbackCondition(loopback);
        for (uint32_t direction = 0; direction < 2; ++direction)
            for (uint32_t ipVersion = 0; ipVersion < 2; ++ipVersion)
                if (!AddFilter(sink, L"Loopback", direction, ipVersion, true, kWeightLoopback, loopback,
                               kFilterKindLoopback, L""))
                    return false;
    }

    for (const Rule& rule : config.rules) {
        if (!rule.enabled) continue;
        if (!BuildRuleFilters(sink, rule, warnings)) return false;
    }

    // The programs' app ids are looked up before their filters are added in
    // order: those the apply's resolution refreshed are taken as they are,
    // on this thread (as the targets carry them, or from where they are
    // kept: that costs less than a thread's start), and the others looked up
    // side by side.
    std::vector<KnownAppId> known;
    // With fewer targets `known` stays empty, and each target resolves its own path as its filters
    // are built.
    if (targets.size() >= kAppIdsSideBySideFrom) {
        known.resize(targets.size());
        std::vector<size_t> missing;
        for (size_t i = 0; i < targets.size(); ++i) {
            // Package targets need no app id. Their entry stays at its defaults and is not read,
            // since BuildTargetFilters takes the package branch.
            if (!targets[i].package_sid.empty()) continue;
            known[i].current = targets[i].app_id.bytes ? targets[i].app_id.bytes : CurrentAppId(targets[i].path);
            if (known[i].current)
                known[i].found = true;
            else
                missing.push_back(i);
        }
        // The indices in `missing` are distinct, so each call writes only its own element of
        // `known` and needs no lock. `known` must not be resized while this runs, and all lookups
        // must be finished before the loop below reads them.
        ForEachSideBySide(missing.size(), kAppIdsPerThread, [&](size_t k) {
            KnownAppId& id = known[missing[k]];
            id.found = AppIdFromPath(targets[missing[k]].path, id.appId);
        });
    }
    for (size_t i = 0; i < targets.size(); ++i)
        if (!BuildTargetFilters(sink, targets[i], warnings, known.empty() ? nullptr : &known[i])) return false;
    // Reaching the allow limit is no failure: the build succeeds and the user is told where the
    // allow filters stopped.
    if (!sink.firstPermitLeftOut.empty())
        warnings.push_back(Format(L"Allow filter limit of %zu reached: ", kMaxPermitFilters) + L"'" +
                           sink.firstPermitLeftOut + L"' and the allow rules and allowed applications after it get "
                           L"no filters, so they stay blocked");
    return true;
}
