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

// An open service handle. Each holds a lock file of the machine while it is
// open, so every process sees whether a service marked for deletion still
// has handles (a process that dies releases its locks).
class ServiceObject : public KObject {
public:
    ServiceObject(std::wstring name, DWORD access);
    ~ServiceObject() override;
    const std::wstring name;
    const DWORD access;

private:
    int lockFd_ = -1;
    std::string lockPath_;
};

// Whether any process holds a handle to the service; lock files of handles
// whose process ended are removed on the way.
bool ServiceHandlesOpen(const std::wstring& name);
// Removes a service marked for deletion once it has stopped and its last
// handle is closed, as the manager does.
void FinishDeletion(const std::wstring& name);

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
