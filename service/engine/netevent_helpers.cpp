#include "service/engine/netevent_helpers.h"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "shared/paths.h"
#include "shared/service_queries.h"

namespace {

constexpr size_t kDevicePathCacheLimit = 2000;
constexpr uint64_t kServiceCacheMs = 5000;

std::mutex DevicePathCacheLock;
std::unordered_map<std::wstring, std::wstring> DevicePathCache;

std::mutex ServiceNameCacheLock;
std::unordered_map<DWORD, std::wstring> ServiceNameCache;
uint64_t ServiceNameCacheTick = 0;  // 0: never filled

bool PrefixEqualsNoCase(const std::wstring& text, const std::wstring& prefix) {
    return text.size() >= prefix.size() &&
           CompareStringOrdinal(text.c_str(), static_cast<int>(prefix.size()), prefix.c_str(),
                                static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

std::wstring ConvertDevicePath(const std::wstring& path) {
    if (path.empty() || path[0] != L'\\') return path;
    static const std::wstring kMup = L"\\device\\mup\\";
    if (PrefixEqualsNoCase(path, kMup)) return L"\\\\" + path.substr(kMup.size());
    WCHAR drives[512];
    DWORD length = GetLogicalDriveStringsW(512, drives);
    if (length == 0 || length > 512) return path;
    for (const WCHAR* drive = drives; *drive; drive += wcslen(drive) + 1) {
        if (wcslen(drive) < 2) continue;
        WCHAR name[3] = {drive[0], drive[1], 0};
        WCHAR target[1024];
        if (!QueryDosDeviceW(name, target, 1024)) continue;
        std::wstring device = target;  // the first name of the list
        if (device.empty() || device.size() >= path.size() || path[device.size()] != L'\\') continue;
        if (!PrefixEqualsNoCase(path, device)) continue;
        return std::wstring(name) + path.substr(device.size());
    }
    return path;
}

}  // namespace

std::wstring DevicePathToDosPath(const std::wstring& devicePath) {
    {
        std::lock_guard<std::mutex> lock(DevicePathCacheLock);
        auto it = DevicePathCache.find(devicePath);
        if (it != DevicePathCache.end()) return it->second;
    }
    std::wstring result = ConvertDevicePath(devicePath);
    if (result.size() > 2 && (result[1] == L':' || result[0] == L'\\')) result = FinalPath(result);
    std::lock_guard<std::mutex> lock(DevicePathCacheLock);
    if (DevicePathCache.size() > kDevicePathCacheLimit) DevicePathCache.clear();
    DevicePathCache[devicePath] = result;
    return result;
}

std::wstring Ipv4ToText(uint32_t address) {
    uint32_t network = htonl(address);
    WCHAR buffer[64];
    if (!InetNtopW(AF_INET, &network, buffer, 64)) return L"";
    return buffer;
}

std::wstring Ipv6ToText(const uint8_t (&address)[16]) {
    WCHAR buffer[64];
    if (!InetNtopW(AF_INET6, address, buffer, 64)) return L"";
    return buffer;
}

DWORD FindPortOwner(uint8_t protocol, ULONG family, uint16_t localPort) {
    const bool tcp = protocol == 6;
    std::vector<BYTE> buffer;
    DWORD size = 0;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    for (int call = 0; call < 3; ++call) {
        PVOID table = buffer.empty() ? nullptr : buffer.data();
        result = tcp ? GetExtendedTcpTable(table, &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0)
                     : GetExtendedUdpTable(table, &size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
        if (result != ERROR_INSUFFICIENT_BUFFER) break;
        // Ports come and go between the calls; leave room for a few more rows.
        size += 2048;
        buffer.assign(size, 0);
    }
    if (result != ERROR_SUCCESS || buffer.size() < sizeof(DWORD)) return 0;
    auto match = [&](const auto* table) -> DWORD {
        for (DWORD i = 0; i < table->dwNumEntries; ++i)
            if (ntohs(static_cast<uint16_t>(table->table[i].dwLocalPort)) == localPort)
                return table->table[i].dwOwningPid;
        return 0;
    };
    const BYTE* data = buffer.data();
    if (tcp) {
        return family == AF_INET6 ? match(reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(data))
                                  : match(reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(data));
    }
    return family == AF_INET6 ? match(reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(data))
                              : match(reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(data));
}

namespace {

// Process id -> key name of the one service it hosts; empty for several.
// The caller holds ServiceNameCacheLock.
void RefreshServiceNames() {
    ServiceNameCache.clear();
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
    if (!manager) return;
    std::vector<ServiceStatusEntry> services;
    EnumServiceStatuses(manager, SERVICE_WIN32, SERVICE_ACTIVE, services);
    for (const ServiceStatusEntry& service : services) {
        const DWORD pid = service.status.dwProcessId;
        if (pid == 0 || service.name.empty()) continue;
        auto [it, added] = ServiceNameCache.emplace(pid, service.name);
        if (!added) it->second.clear();
    }
    CloseServiceHandle(manager);
}

}  // namespace

std::wstring PortOwnerService(uint8_t protocol, bool ipv6, uint16_t localPort) {
    if ((protocol != 6 && protocol != 17) || localPort == 0) return L"";
    ULONG family = ipv6 ? AF_INET6 : AF_INET;
    DWORD pid = FindPortOwner(protocol, family, localPort);
    if (pid == 0) pid = FindPortOwner(protocol, ipv6 ? AF_INET : AF_INET6, localPort);
    if (pid == 0) return L"";
    std::lock_guard<std::mutex> lock(ServiceNameCacheLock);
    uint64_t now = GetTickCount64();
    if (ServiceNameCacheTick == 0 || now - ServiceNameCacheTick >= kServiceCacheMs) {
        ServiceNameCacheTick = now;
        RefreshServiceNames();
    }
    auto it = ServiceNameCache.find(pid);
    return it == ServiceNameCache.end() ? L"" : it->second;
}

size_t DevicePathCacheSize() {
    std::lock_guard<std::mutex> lock(DevicePathCacheLock);
    return DevicePathCache.size();
}

void ResetNetEventHelperCaches() {
    {
        std::lock_guard<std::mutex> lock(DevicePathCacheLock);
        DevicePathCache.clear();
    }
    std::lock_guard<std::mutex> lock(ServiceNameCacheLock);
    ServiceNameCache.clear();
    ServiceNameCacheTick = 0;
}
