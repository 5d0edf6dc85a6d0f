// What the service manager's source files share. Internal to scm/.
#pragma once

#include <memory>
#include <string>

#include "platform/base/handles.h"
#include "platform/scm/service_db.h"
#include "platform/scm/win_svc.h"

namespace winsim::scm {

class ManagerObject : public KObject {
public:
    explicit ManagerObject(DWORD access) : access(access) {}
    const DWORD access;
};

class ServiceObject : public KObject {
public:
    ServiceObject(std::wstring name, DWORD access) : name(std::move(name)), access(access) {}
    const std::wstring name;
    const DWORD access;
};

bool SameServiceName(const std::wstring& a, const std::wstring& b);
// LocalSystem or an elevated administrator.
bool Privileged();
DWORD MapServiceAccess(DWORD access);
// The service behind a handle that holds `needed`; null with the last error.
std::shared_ptr<ServiceObject> ServiceFor(SC_HANDLE handle, DWORD needed);
bool ValidServiceName(const wchar_t* name);
SERVICE_STATUS_PROCESS StatusOf(const ServiceRecord& r);
bool RecordOf(const ServiceObject& service, ServiceRecord& record);

// Environment variables through which a started program learns its role.
constexpr const char* kMonitorVariable = "WINSIM_SCM_MONITOR";  // the service's name: watch over it
constexpr const char* kServiceVariable = "WINSIM_SCM_SERVICE";  // the service's name: run it
constexpr const char* kRunVariable = "WINSIM_SCM_RUN";          // the run id of the start

// The abstract socket on which a service's dispatcher takes controls.
std::string ControlSocketName(const std::wstring& serviceName);

}  // namespace winsim::scm
