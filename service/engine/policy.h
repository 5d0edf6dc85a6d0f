// Rule resolution: the application entries of a configuration turned into
// filter targets (with the trust model that records a program's signer or
// hashes the first time and keeps a changed program blocked), the DNS servers
// that "$dns" stands for, and the effective configuration that is filtered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/config.h"
#include "service/engine/policy_types.h"
#include "service/engine/resolution_key.h"

// Entry paths of the last resolution that have a kept-blocked file or
// service; under ConfigLock.
std::vector<std::wstring>& ChangedApps();

// Replaces `targets` and `key`; appends to `warnings`; sets `changed` (never
// clears it) when it recorded a signer, a product or a hash in `config`.
void ResolveRules(std::vector<FilterTarget>& targets, Config& config, bool& changed,
                  std::vector<std::wstring>& warnings, ResolutionKey& key);
// The same with the key's text.
void ResolveRules(std::vector<FilterTarget>& targets, Config& config, bool& changed,
                  std::vector<std::wstring>& warnings, std::wstring& key);
// The same, with `usns` replaced by the update sequence number each target's
// file had when this resolution evaluated it, in target order (kUsnNotRead
// of fileid.h where it read none).
void ResolveRules(std::vector<FilterTarget>& targets, std::vector<int64_t>& usns, Config& config, bool& changed,
                  std::vector<std::wstring>& warnings, ResolutionKey& key);
// The same resolution when only its key is wanted (and what it records in
// `config`, its warnings and ChangedApps): the targets are not kept.
void ResolveKey(Config& config, bool& changed, std::vector<std::wstring>& warnings, ResolutionKey& key);
// The same with the changed programs into `changedApps` instead of
// ChangedApps: it needs no lock but that of the configuration it is given.
void ResolveKey(Config& config, bool& changed, std::vector<std::wstring>& warnings, ResolutionKey& key,
                std::vector<std::wstring>& changedApps);

// The most characters the environment variables of one configuration's
// paths expand into, all together (16,384 paths of 256 characters each). A
// variable can hold 32,767; without a bound, thousands of entries naming it
// would take minutes and gigabytes at every apply and every pass of the main
// loop. A resolution skips the entries past it.
inline constexpr size_t kMaxExpandedCharacters = size_t{1} << 22;
// Whether the paths of the application entries, the rules and the recorded
// applications expand within the bound, worked out without expanding them;
// false with the error text for the user when they do not.
bool ExpansionWithinBound(const Config& config, std::wstring& error);

// The DNS servers of the adapters that are up, without duplicates, joined by
// ", "; empty when there are none or the adapters cannot be read.
std::wstring DnsServers();

// The configuration that becomes filters: "$dns" expanded (a rule left with
// nothing is switched off), then the blocklist, update and module rules.
// The module rules append their items to `key`.
Config BuildEffectiveConfig(const Config& config, const std::wstring& dns, std::vector<std::wstring>& warnings,
                            ResolutionKey& key);
// The same, appending the module items' text to `key`.
Config BuildEffectiveConfig(const Config& config, const std::wstring& dns, std::vector<std::wstring>& warnings,
                            std::wstring& key);
// The same without the application entries (an apply filters the targets
// resolved from them instead), so they are not copied once more.
Config BuildFilteredConfig(const Config& config, const std::wstring& dns, std::vector<std::wstring>& warnings,
                           ResolutionKey& key);

// The text form of the app-container SID of a package name; empty when it
// cannot be derived.
std::wstring PackageSidOf(const std::wstring& packageName);
