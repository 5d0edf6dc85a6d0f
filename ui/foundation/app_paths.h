// Finding the file behind an application path, and Windows
// services looked up once per run. UI thread only.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "shared/service_queries.h"

// One service as first looked up; a failed lookup is kept too.
struct ServiceCacheEntry {
    bool found = false;
    ServiceInfo info;
};
// Keyed by the lower-case service name; entries are never removed, so a
// record handed out stays valid until exit.
using ServiceCacheMap = std::unordered_map<std::wstring, ServiceCacheEntry>;
ServiceCacheMap& ServiceCache();

// The record of a "service:" app path's service, or null when the text
// is no such path, names no service or the service cannot be read.
// Asks the service manager at most once per service and run.
const ServiceInfo* LookupService(const std::wstring& spec);
// Every record becomes the cached, found record of its service.
void FillServiceCache(const std::vector<ServiceInfo>& services);

// A path that exists on this computer for the app path, or empty:
// "System" gives the kernel's path (not tested), "service:" the service's
// program, a path with %VARIABLES% its expansion, and one with "*" or "?"
// the match whose names are greatest in code-unit order at each wildcard
// level and that leads to an existing file, within 2000 steps.
std::wstring ResolveAppPath(const std::wstring& spec);
// The step budget of one wildcard resolution.
constexpr int kResolveBudget = 2000;
