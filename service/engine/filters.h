// Turning a prepared configuration and its resolved targets into filters of
// the own sublayer. The precedence of the firewall is the filter weight.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "platform/win.h"
#include "shared/config.h"
#include "service/engine/policy_types.h"
#include "service/engine/wfp.h"

// Filter weights, highest first: the first matching filter decides.
enum : UINT8 {
    kWeightIntegrityBlock = 15,
    kWeightLoopback = 14,
    kWeightBlockRule = 13,
    kWeightBlockedApp = 12,
    kWeightAllowRule = 11,
    kWeightAllowedApp = 10,
    kWeightServiceBlock = 1,
    kWeightBlockAll = 0,
};

// The conditions of one filter under construction and the values they point
// to. The value containers never move their elements, so every pointer stays
// valid until the filter has been added; lists, because most filters hold
// one value or none and an empty list costs nothing.
struct FilterConditions {
    std::vector<FWPM_FILTER_CONDITION0> conditions;
    std::list<std::vector<UINT8>> bytes;
    std::list<FWP_BYTE_BLOB> blobs;
    std::list<FWP_RANGE0> ranges;
    std::list<FWP_V6_ADDR_AND_MASK> v6;
};

// Appends a condition with an empty value for the caller to fill.
FWPM_FILTER_CONDITION0& AddCondition(FilterConditions& builder, const GUID& field, FWP_MATCH_TYPE match);
void AddProtocolCondition(FilterConditions& builder, UINT8 protocol);
void AddAppIdCondition(FilterConditions& builder, std::vector<UINT8> appId);
// Matches connections of the user or service SID; false (and nothing added)
// when the SID's descriptor cannot be built.
bool AddUserCondition(FilterConditions& builder, const std::wstring& sid);
// False (and nothing added) for an invalid package SID.
bool AddPackageCondition(FilterConditions& builder, const std::wstring& packageSid);
void AddLoopbackCondition(FilterConditions& builder);

// The bytes the engine compares with a connection's program: the lower-case
// device path in UTF-16 with its terminating zero, built by hand for a file
// that does not exist (yet) from its full path as GetFullPathNameW gives it;
// "System" for the kernel. False for a path that names no fixed file
// (relative, drive-relative, or too long once expanded).
bool AppIdFromPath(const std::wstring& path, std::vector<UINT8>& appId);
// UTF-16LE bytes of `text` with the terminating zero, as the engine stores
// app ids.
void Utf16Bytes(const std::wstring& text, std::vector<UINT8>& out);

struct SvchostService {
    std::wstring name;
    std::wstring sid;

    bool operator==(const SvchostService&) const = default;
};
// The services hosted in svchost.exe; refreshed at most every ten minutes.
std::vector<SvchostService> SvchostServices();

// Where AddFilter puts what it added.
// The most filters of each action one build adds. A real configuration needs
// a few hundred (four per blocked program, two to four per allowed program or
// rule); these keep an apply of any accepted configuration to seconds. Allow
// filters beyond the limit are left out with a warning (the programs stay
// blocked); needing more block filters fails the build, since leaving one out
// would let through what the user blocked.
constexpr size_t kMaxPermitFilters = 20000;
constexpr size_t kMaxBlockFilters = 20000;

struct FilterSink {
    WfpEngine& engine;
    std::wstring& error;
    FilterMap& filters;
    size_t permits = 0;
    size_t blocks = 0;
    std::wstring firstPermitLeftOut{};  // the name of the first allow filter over the limit
    // Buffers one program's filters are built in, kept for the next program.
    struct Scratch {
        FilterConditions conditions;
        std::vector<UINT8> appId;
        FWP_BYTE_BLOB appIdBlob{};
        std::wstring displayName;
    } scratch{};
};

// One filter "Brackmoor - <name>" in the own sublayer, inside the open
// transaction. direction 0 out, 1 in; ipVersion 0 IPv4, 1 IPv6.
bool AddFilter(FilterSink& sink, const std::wstring& name, uint32_t direction, uint32_t ipVersion, bool permit,
               UINT8 weight, const FilterConditions& conditions, uint32_t kind, const std::wstring& infoName);
// The same with the whole display name ("Brackmoor - <name>") given, for
// callers that add several filters of one name.
bool AddNamedFilter(FilterSink& sink, const std::wstring& displayName, uint32_t direction, uint32_t ipVersion,
                    bool permit, UINT8 weight, const FilterConditions& conditions, uint32_t kind,
                    const std::wstring& infoName);

// Every filter of the configuration; false at the first failed add. Items
// that cannot be expressed are skipped with a warning.
bool BuildFilters(WfpEngine& engine, const Config& config, const std::vector<FilterTarget>& targets,
                  FilterMap& newFilters, std::vector<std::wstring>& warnings, std::wstring& error);
