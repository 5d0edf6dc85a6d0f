#include "shared/service_queries.h"

#include <algorithm>

#include "shared/paths.h"
#include "shared/text.h"

std::wstring ServiceProgramPath(const std::wstring& commandLine) {
    std::wstring text = Trim(commandLine);
    std::wstring path;
    if (!text.empty() && text[0] == L'"') {
        size_t close = text.find(L'"', 1);
        path = close == std::wstring::npos ? text.substr(1) : text.substr(1, close - 1);
    } else {
        size_t exe = ToLower(text).find(L".exe");
        if (exe != std::wstring::npos) {
            path = text.substr(0, exe + 4);
        } else {
            size_t blank = text.find(L' ');
            path = blank == std::wstring::npos ? text : text.substr(0, blank);
        }
    }
    if (path.find(L'%') != std::wstring::npos) path = ExpandEnv(path);
    const std::wstring root = ExpandEnv(L"%SystemRoot%");
    const std::wstring lower = ToLower(path);
    if (lower.rfind(L"\\systemroot\\", 0) == 0) return root + path.substr(11);
    if (lower.rfind(L"system32\\", 0) == 0) return root + L"\\" + path;
    if (lower.rfind(L"\\??\\", 0) == 0) return path.substr(4);
    return path;
}

bool ReadServiceInfo(SC_HANDLE service, const std::wstring& name, ServiceInfo& info) {
    DWORD needed = 0;
    QueryServiceConfigW(service, nullptr, 0, &needed);
    if (needed == 0) return false;
    std::vector<BYTE> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service, config, needed, &needed)) return false;
    if (!(config->dwServiceType & (SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS))) return false;

    ServiceInfo result;
    result.name = name;
    result.displayName = config->lpDisplayName && *config->lpDisplayName ? config->lpDisplayName : name;
    result.programPath = ServiceProgramPath(config->lpBinaryPathName ? config->lpBinaryPathName : L"");
    SERVICE_SID_INFO sidInfo{};
    DWORD sidInfoSize = 0;
    if (QueryServiceConfig2W(service, SERVICE_CONFIG_SERVICE_SID_INFO, reinterpret_cast<LPBYTE>(&sidInfo),
                             sizeof sidInfo, &sidInfoSize))
        result.sidType = sidInfo.dwServiceSidType;
    result.sid = ServiceSid(name);
    SERVICE_STATUS status{};
    if (QueryServiceStatus(service, &status)) result.state = status.dwCurrentState;
    info = std::move(result);
    return true;
}

bool QueryServiceInfo(const std::wstring& name, ServiceInfo& info) {
    ServiceHandleCloser manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager.get()) return false;
    ServiceHandleCloser service(OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
    if (!service.get()) return false;
    return ReadServiceInfo(service.get(), name, info);
}

std::wstring ServiceSid(const std::wstring& name) {
    const std::wstring account = L"NT SERVICE\\" + name;
    DWORD sidSize = 0, domainSize = 0;
    SID_NAME_USE use;
    LookupAccountNameW(nullptr, account.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
    if (sidSize == 0) return {};
    std::vector<BYTE> sid(sidSize);
    std::vector<wchar_t> domain(domainSize + 1);
    if (!LookupAccountNameW(nullptr, account.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use))
        return {};
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid.data(), &text)) return {};
    std::wstring result = text;
    LocalFree(text);
    return result;
}

bool ServiceDisplayNameLess(const ServiceInfo& a, const ServiceInfo& b) {
    return CompareStringEx(LOCALE_NAME_USER_DEFAULT, LINGUISTIC_IGNORECASE, a.displayName.c_str(), -1,
                           b.displayName.c_str(), -1, nullptr, nullptr, 0) == CSTR_LESS_THAN;
}

bool EnumServiceStatuses(SC_HANDLE manager, DWORD serviceType, DWORD serviceState,
                         std::vector<ServiceStatusEntry>& out) {
    // The manager fills at most 256 KiB per call, whatever the buffer.
    std::vector<BYTE> buffer(256 * 1024);
    DWORD resume = 0;
    for (int calls = 0; calls < 4096; ++calls) {
        DWORD needed = 0, count = 0;
        const BOOL done = EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, serviceType, serviceState,
                                                buffer.data(), static_cast<DWORD>(buffer.size()), &needed, &count,
                                                &resume, nullptr);
        const DWORD error = done ? ERROR_SUCCESS : GetLastError();
        if (!done && error != ERROR_MORE_DATA) return false;
        const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
        for (DWORD i = 0; i < count; ++i) {
            ServiceStatusEntry entry;
            entry.name = entries[i].lpServiceName ? entries[i].lpServiceName : L"";
            entry.displayName = entries[i].lpDisplayName ? entries[i].lpDisplayName : L"";
            entry.status = entries[i].ServiceStatusProcess;
            out.push_back(std::move(entry));
        }
        if (done) return true;
        if (count == 0) return false;  // not even one more entry fits
    }
    return false;
}

std::vector<ServiceInfo> EnumServicesSorted() {
    std::vector<ServiceInfo> list;
    ServiceHandleCloser manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
    if (!manager.get()) return list;
    std::vector<ServiceStatusEntry> entries;
    if (!EnumServiceStatuses(manager.get(), SERVICE_WIN32, SERVICE_STATE_ALL, entries)) return list;
    for (const ServiceStatusEntry& entry : entries) {
        ServiceHandleCloser service(
            OpenServiceW(manager.get(), entry.name.c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
        if (!service.get()) continue;
        ServiceInfo info;
        if (ReadServiceInfo(service.get(), entry.name, info)) list.push_back(std::move(info));
    }
    std::sort(list.begin(), list.end(), ServiceDisplayNameLess);
    return list;
}
