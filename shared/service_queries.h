// Facts about Windows services read from the Service Control Manager: the
// program file, the service SID and its type, and the state. Read only.
#pragma once

#include <string>
#include <vector>

#include "platform/win.h"

struct ServiceInfo {
    std::wstring name;         // the key name as passed in
    std::wstring displayName;  // the key name when the service has none
    std::wstring programPath;  // normalised from the configured command line
    std::wstring sid;          // "S-1-5-80-..."; empty when the lookup fails
    DWORD sidType = 0;         // SERVICE_SID_TYPE_*; 0 when the query fails
    DWORD state = 0;           // SERVICE_STOPPED ... SERVICE_PAUSED; 0 when the query fails
};

// Closes a service or manager handle when it leaves scope.
class ServiceHandleCloser {
public:
    explicit ServiceHandleCloser(SC_HANDLE handle) : handle_(handle) {}
    ~ServiceHandleCloser() {
        if (handle_) CloseServiceHandle(handle_);
    }
    ServiceHandleCloser(const ServiceHandleCloser&) = delete;
    ServiceHandleCloser& operator=(const ServiceHandleCloser&) = delete;
    SC_HANDLE get() const { return handle_; }

private:
    SC_HANDLE handle_;
};

// `service` must have SERVICE_QUERY_CONFIG and SERVICE_QUERY_STATUS. False for
// a driver or when the configuration cannot be read; `info` is then untouched.
bool ReadServiceInfo(SC_HANDLE service, const std::wstring& name, ServiceInfo& info);
bool QueryServiceInfo(const std::wstring& name, ServiceInfo& info);
// Every Win32 service, by display name; services that cannot be read are left out.
std::vector<ServiceInfo> EnumServicesSorted();
// Key name and status of every service of the type and state (as
// EnumServicesStatusExW takes them). The manager gives at most 256 KiB per
// call, so this asks again from where the last answer ended. False when a
// call failed otherwise; what came before stays in `out`.
struct ServiceStatusEntry {
    std::wstring name;
    std::wstring displayName;
    SERVICE_STATUS_PROCESS status;
};
bool EnumServiceStatuses(SC_HANDLE manager, DWORD serviceType, DWORD serviceState,
                         std::vector<ServiceStatusEntry>& out);
// The text form of the SID of "NT SERVICE\<name>"; empty when the lookup fails.
std::wstring ServiceSid(const std::wstring& name);
// Ascending by display name, case ignored, by the user's language rules.
bool ServiceDisplayNameLess(const ServiceInfo& a, const ServiceInfo& b);
// The program file named by a service's command line: the quoted path, else
// the text up to ".exe" or the first blank; variables expanded, and the
// "\SystemRoot\", "system32\" and "\??\" forms turned into plain paths.
std::wstring ServiceProgramPath(const std::wstring& commandLine);
